// Shared between the host implementation files of the seam.
#pragma once

#include <memory>
#include <string>

#include "plat/host.h"

namespace plat::host::detail {

// Which board root a mapped path lies under.
enum class Root { kNone, kDev, kProc, kSys, kOther };

struct Mapped {
  std::string host;       // path below the sandbox root; empty when refused
  std::string board;      // the normalised board path ("/dev/fb0")
  Root root = Root::kNone;
};

// Normalises and maps a board path; sets errno when it is refused.
Mapped map(const char* board_path);

// The open file of a registered device node, or null.
std::shared_ptr<DeviceFile> open_device(const std::string& board_path, int flags, int* fd);

}  // namespace plat::host::detail
