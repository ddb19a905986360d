// Child processes of the benchmarks: tools run to the end (their output and
// CPU time), and the board started in the background.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

enum class Output {
  kDiscard,  // standard output to /dev/null; errors kept
  kCapture   // standard output kept; errors kept
};

struct Child {
  int status = -1;  // exit status, or -1 when it could not run or was killed
  double cpu = 0;   // user and system seconds
  std::string out, err;
};

// Runs args[0] (found on PATH) and waits for it.
Child run_child(const std::vector<std::string>& args, Output output);

// Starts a program with this environment added to (and replacing the same
// names in) the benchmark's own; its output and errors go to log. Returns
// its pid, or -1.
pid_t spawn(const std::string& program, const std::vector<std::string>& env, const std::string& log);

}  // namespace bench
