/*
 * Forwards the normal-recording calls to the shared camera AVI code, which works on one static
 * writer state, and joins them with the event writer's functions into a writer set.
 */
#include "record/write_avi.h"

#include "plat/board_paths.h"
#include "record/camera_avi_writer.h"
#include "record/write_avi_event.h"

namespace {

constexpr camera_avi_kind_t kKind = {CameraAviBackend::kMuxer, false, true};
camera_avi_writer_t g_writer{&kKind, nullptr, 0};

}  // namespace

int write_avi_init(void) { return camera_avi_init(&g_writer, board_paths::kSdNormalDir); }
int write_avi_msg_open(void) { return camera_avi_open(&g_writer); }
int write_avi_msg_close(void) { return camera_avi_close(&g_writer); }
int write_avi_data(qv_fsh_t fsh, uint8_t* record) { return camera_avi_data(&g_writer, fsh, record); }
int write_avi_check_ready(void) { return camera_avi_check_ready(&g_writer); }

record_writer_set_t write_avi_writer_set(void) {
  // Positional, so the order must match record_writer_set_t: slots with the same signature, such
  // as msg_open and msg_close, would swap without a compile error.
  return {write_avi_init,          write_avi_event_init,     write_avi_msg_open,        write_avi_msg_close,
          write_avi_data,          write_avi_event_msg_open, write_avi_event_msg_close, write_avi_event_data,
          write_avi_event_set_path};
}
