// The benchmarks' scratch folders (sandboxes, copies, tool output): removed
// when they go out of scope, and by the signal guard when the benchmark is
// stopped (Ctrl-C, SIGTERM), which also stops the boards it started.
#pragma once

#include <sys/types.h>

#include <string>

namespace bench {

class ScratchDir {
 public:
  // $TMPDIR (or /tmp)/drvcap-<tag>-XXXXXX
  explicit ScratchDir(const std::string& tag);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Call first in main, before any thread starts: SIGINT, SIGTERM and SIGHUP
// then go to a thread that kills the children registered, removes every
// scratch folder that exists and ends the benchmark (status 128 + signal).
void clean_up_on_signals();
void child_started(pid_t pid);
void child_ended(pid_t pid);

}  // namespace bench
