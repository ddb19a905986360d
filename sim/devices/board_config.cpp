#include "devices/board_config.h"

#include <fstream>

#include "plat/host.h"

namespace sim::devices {
namespace {

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

}  // namespace

std::string board_config_value(const std::string& key, const std::string& fallback) {
  std::string value = fallback;
  const std::string root = plat::host::root();
  if (root.empty()) return value;
  std::ifstream in(root + "/state/board.conf");
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line.substr(0, line.find('#')));
    const size_t eq = line.find('=');
    if (eq != std::string::npos && trim(line.substr(0, eq)) == key) value = trim(line.substr(eq + 1));
  }
  return value;
}

}  // namespace sim::devices
