// A whole board as a person runs it (the host drvcap on a fresh sandbox,
// cameras paced in real time), watched from outside while it records: per
// thread its CPU time (the kernel's count of the thread's own clock), its
// wake-ups and write calls, and through the thread probe where it started
// and the heap it holds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sandbox_dir.h"
#include "symbols.h"
#include "thread_probe.h"

namespace bench {

// Who a thread works for.
enum class Group {
  kChain,     // the recorder's recording chain: reader, record manager, writers, audio capture
  kRecorder,  // the recorder's other threads (main, UI, keys, G-sensor, event and disk managers, ...)
  kEncoder,   // the encoder module's thread
  kMux,       // the multiplexer module's threads
  kBoard      // the simulated board: devices, cameras, kernel services, command runner, control
};
inline constexpr int kGroups = 5;
const char* group_name(Group g);

struct ThreadStat {
  std::string comm;
  double cpu = 0;            // seconds
  long voluntary = 0;        // sleeps, so wake-ups
  long involuntary = 0;      // preemptions
  uint64_t write_calls = 0;  // write system calls
  uint64_t written = 0;      // bytes they wrote
};
using ThreadStats = std::map<int, ThreadStat>;

struct Memory {
  int64_t group_heap[kGroups] = {};    // bytes held (heap and anonymous mappings) by the groups' own code
  int64_t kernel_heap = 0;             // held from allocations inside the kernel, on any thread
  std::map<int, int64_t> thread_heap;  // per thread, its own code's
  long rss_kb = 0, anon_kb = 0, shmem_kb = 0, file_kb = 0;
};

class BoardRun {
 public:
  // codec: "model" or "x264".
  BoardRun(std::string codec, const Symbols* symbols);
  ~BoardRun();
  BoardRun(const BoardRun&) = delete;
  BoardRun& operator=(const BoardRun&) = delete;

  // Boots the board and waits until it records (its first file on the card).
  bool start(std::string* error);
  ThreadStats threads() const;
  Memory memory();
  Group group_of(int tid, const std::string& comm);
  std::string start_of(int tid);  // where the thread started, as the benchmark names it
  uintmax_t card_bytes() const;   // the card's files
  // Powers the board off (supply off) and waits for the end. False when it
  // did not end in order.
  bool stop(std::string* error);
  // The closed recordings on the card (host paths), oldest first.
  std::vector<std::string> recordings() const;
  std::string console() const;
  pid_t pid() const { return pid_; }

 private:
  void note_threads();

  std::string codec_;
  const Symbols* symbols_;
  ScratchDir dir_;
  std::string root_, table_path_, log_;
  const probe::Table* table_ = nullptr;
  pid_t pid_ = -1;
  int64_t main_baseline_ = 0;  // the main thread's heap when the recorder's main began
  struct Known {
    Group group;
    std::string start, comm;
  };
  std::map<int, Known> known_;
};

}  // namespace bench
