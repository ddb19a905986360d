// The outside command runner of the board, as a thread of the simulated
// board: it takes shell-command requests (type 4000) from the system message
// queue, acts on the board for the command forms the system issues, and
// answers each with one reply (type 5000) once the command has finished.
// A line it does not know is logged, refused and still answered; nothing
// ever reaches the host shell.
#pragma once

#include <string>

namespace sim::runner {

// Runs one command line on the board (the forms are listed in forms.cpp).
// Returns its exit status (0 done, 1 failed, 127 refused); *output gets what
// it prints on its standard output (else that goes to stdout), its errors go
// to stderr. Every line is appended to the trace.
int run(const std::string& line, std::string* output);

// The trace of every line run since the sandbox was made, one per line:
// "<status> <command line>" (a host path below the sandbox root).
std::string trace_path();

// Starts and stops the queue thread; plat::system and plat::popen go to
// run() while it is started.
int start(std::string* error);
void stop();

}  // namespace sim::runner
