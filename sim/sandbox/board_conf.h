// The board configuration of a sandbox, state/board.conf: one "key=value"
// a line, '#' starts a comment, blanks around key and value do not count.
// Header-only, so that the kernel's codec kit and the sound card's plugins
// read it the same way as the board's devices without linking them.
#pragma once

#include <fstream>
#include <string>

namespace sim::sandbox {

inline std::string trim_blanks(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

inline std::string board_conf_path(const std::string& root) { return root + "/state/board.conf"; }

// The value of the last line naming key, or fallback when none does (or
// the file or the sandbox root is missing).
inline std::string board_conf_value(const std::string& root, const std::string& key, const std::string& fallback) {
  std::string value = fallback;
  if (root.empty()) return value;
  std::ifstream in(board_conf_path(root));
  std::string line;
  while (std::getline(in, line)) {
    line = trim_blanks(line.substr(0, line.find('#')));
    const size_t eq = line.find('=');
    if (eq != std::string::npos && trim_blanks(line.substr(0, eq)) == key) value = trim_blanks(line.substr(eq + 1));
  }
  return value;
}

}  // namespace sim::sandbox
