// The command forms the system issues, each with what the board does for
// it. A line matches a form only as a whole: literal text exactly (blanks
// included), "%s" one word without shell syntax, "%d" a decimal number,
// "%p" a module's name=value parameters.
#pragma once

#include <string>

namespace sim::runner {

struct Output {
  std::string out;  // standard output (what popen reads)
  std::string err;  // standard error (the console)
};

// The exit status of a board command (0 done, non-zero failed), or 127 for
// a line that is none; nothing of such a line is run.
int run_form(const std::string& line, Output* io);

}  // namespace sim::runner
