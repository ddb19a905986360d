// The recording chain alone in the benchmark's process, its cameras stepped
// (a second of frames handed over at a time): batch work, the benchmark's
// second line.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct BatchResult {
  double recorded_minutes = 0;
  double chain_cpu = 0;  // seconds: the record manager's threads (the reader runs in the recording thread)
  double wall = 0;
  std::vector<std::string> files;  // the recordings, host paths (in dir)
};

// Records minutes of 2 x 1280x720 at 30 fps with the model codec and sound
// into a sandbox under dir. 0, or 1 with a message.
int record_batch(int minutes, const std::string& dir, BatchResult* out, std::string* error);

}  // namespace bench
