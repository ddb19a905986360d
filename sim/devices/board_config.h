// The board configuration in the sandbox, state/board.conf: one "key=value"
// a line, '#' starts a comment, blanks around key and value do not count.
// It says how the simulated board is fitted (the codec backend, the
// G-sensor chip); each device reads its entry when it is put in its
// power-on state.
#pragma once

#include <string>

namespace sim::devices {

// The value of the last line naming key, or fallback when none does (or
// the file or the sandbox is missing).
std::string board_config_value(const std::string& key, const std::string& fallback);

}  // namespace sim::devices
