// Capture nodes "/dev/video0".."3" of the test's own for the suites that run
// the per-model adjustment without the board's capture modules: they report
// a 1280x720 format (the rear camera answers) and keep the capture windows
// they are sent. One sandbox root for the whole program.
#pragma once

#include <vector>

#include "uapi/qv_capture.h"

namespace capture_nodes {

struct Window {
  int node;
  camera_frame_rect rect;
};
std::vector<Window> windows();
void clear_windows();

}  // namespace capture_nodes
