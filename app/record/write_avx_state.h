// The state record of the writers of the AV2 set (record/write_avx2.h) and
// of the AVS set (record/write_avx.h, record/write_avx_event.h): one
// definition for both. The thread, the index files' descriptors and their
// mapped headers are the AVS writers' own; the AV2 writers keep the two
// headers as buffers in memory.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "record/av2_file.h"
#include "record/write_avx_index.h"

// Path types: NORMAL 0, EVENT 1, PARK 2, MANUAL 4 (3 is never chosen).
inline constexpr int kWriteAvxPathTypes = 5;
inline constexpr uint64_t kWriteAvxMaxFileBytes = 0x0C800000;  // 200 MiB
inline constexpr uint32_t kWriteAvxAv2Seconds = 60;

struct write_avx_t {
  pthread_t thread{};     // AVS: the writer thread
  int thread_result = 0;  // AVS: its creation result
  std::mutex lock;        // open, close and data; the AVS thread's commands
  std::atomic<uint32_t> open{0};
  char folder[260] = {};
  uint64_t space_budget = 0;
  int fp_ti = -1;              // AVS: the time-index file (-1: none)
  TI ti{};                     // the last video frame written, and the channels' totals
  TIH* ti_header = nullptr;    // AV2: a buffer, never written to the file; AVS: the mapped header
  uint32_t ti_started = 0;     // the file's first I-frame has its time-index record
  int fp_ifi = -1;             // AVS: the I-frame index file (-1: none)
  IFIH* ifi_header = nullptr;  // AV2: kAv2IndexBytes, the file's I-frame index; AVS: the mapped header
  IFI ifi{};
  uint32_t path_type = 0;
  char file_name[256] = {};  // the open file's temporary name
  FILE* fp_avx = nullptr;
  SFH sfh{};
  int file_id[kWriteAvxPathTypes] = {};  // -1 before the first file of a folder without recordings
  uint64_t max_size = kWriteAvxMaxFileBytes;
  uint32_t max_seconds = kWriteAvxAv2Seconds;
  int32_t start_sec = 0;  // the file's first I-frame; 0 until then
  uint32_t start_usec = 0;
};
