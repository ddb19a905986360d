/*
 * Looks board settings up under the host's current root, which is asked for on each call.
 */
#include "devices/board_config.h"

#include "plat/host.h"
#include "sandbox/board_conf.h"

namespace sim::devices {

std::string board_config_value(const std::string& key, const std::string& fallback) {
  return sim::sandbox::board_conf_value(plat::host::root(), key, fallback);
}

}  // namespace sim::devices
