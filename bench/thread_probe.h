// The table the thread probe (thread_probe.cpp, loaded into the host drvcap
// with LD_PRELOAD by the recording benchmark) keeps in a shared file, and
// the benchmark reads while the board runs: per thread, where it started and
// the heap and anonymous mappings it holds.
#pragma once

#include <atomic>
#include <cstdint>

namespace bench::probe {

// The environment variable naming the table's file; the benchmark creates
// it at its full size.
inline constexpr const char* kTableEnv = "DRVCAP_BENCH_PROBE";

// How a thread started.
enum class Start : uint32_t {
  kFirst = 1,    // the process's first thread (or one the probe saw first elsewhere)
  kRoutine = 2,  // pthread_create with this start routine
  kCallable = 3  // std::thread: `at` is the vtable of the callable it runs
};

struct Slot {
  std::atomic<int32_t> tid;  // 0 while free
  std::atomic<uint32_t> start;
  std::atomic<uint64_t> at;  // run-time address (see Start)
  // Bytes this thread took and gave back: heap blocks (their usable size)
  // and anonymous mappings, and apart from them the heap blocks it took and
  // gave back inside the kernel (a module's file operation running on it).
  // Their differences are what it holds, counting blocks another thread
  // freed against that thread.
  std::atomic<int64_t> heap_taken, heap_given;
  std::atomic<int64_t> mapped_taken, mapped_given;
  std::atomic<int64_t> kernel_taken, kernel_given;
};
static_assert(sizeof(Slot) == 64);

inline constexpr uint32_t kMagic = 0x50524f42;  // "PROB"
inline constexpr unsigned kSlots = 4096;

struct Table {
  std::atomic<uint32_t> magic;
  std::atomic<uint32_t> used;          // slots claimed so far
  std::atomic<uint64_t> program_base;  // load address of the executable (symbol values are relative to it)
  uint8_t pad[48];
  Slot slots[kSlots];
};

}  // namespace bench::probe
