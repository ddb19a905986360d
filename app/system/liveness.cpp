/*
 * Counts how many checks each armed slot has lived through and reports one that passes its limit.
 * IN and OUT both go through set, which restarts the count, and CHECK advances it; a lock in each
 * slot keeps these apart.
 */
#include "system/liveness.h"

#include <cstdint>
#include <cstdio>
#include <mutex>

namespace {

struct CriticalSection {
  int32_t active = 0;
  int32_t limit = 0;
  int32_t count = 0;
  std::mutex lock;
};

CriticalSection g_sections[CRITICAL_SECTION_COUNT];

// Indexed by slot number, so the order must follow the CRITICAL_SECTION constants.
const char* const kNames[CRITICAL_SECTION_COUNT] = {
    "CRITICAL_SECTION_SYSTEM",        "CRITICAL_SECTION_ENCODER",       "CRITICAL_SECTION_ENCODER_POLL",
    "CRITICAL_SECTION_ENCODER_VPUSH", "CRITICAL_SECTION_ENCODER_APUSH", "CRITICAL_SECTION_RECORD_NORMAL",
    "CRITICAL_SECTION_RECORD_EVENT",  "CRITICAL_SECTION_UNKNOW",
};

bool valid(int slot) { return slot >= 0 && slot < CRITICAL_SECTION_COUNT; }

void set(int slot, int32_t active, int32_t limit) {
  CriticalSection& s = g_sections[slot];
  std::lock_guard<std::mutex> guard(s.lock);
  s.count = 0;
  s.limit = limit;
  s.active = active;
}

}  // namespace

int CRITICAL_SECTION_INIT(void) {
  for (int slot = 0; slot < CRITICAL_SECTION_COUNT; ++slot) set(slot, 0, 0);
  return 0;
}

int CRITICAL_SECTION_IN(int slot, int limit) {
  if (valid(slot)) set(slot, 1, limit);
  return 0;
}

int CRITICAL_SECTION_OUT(int slot) {
  if (valid(slot)) set(slot, 0, 0);
  return 0;
}

int CRITICAL_SECTION_CHECK(void) {
  for (int slot = 0; slot < CRITICAL_SECTION_COUNT; ++slot) {
    CriticalSection& s = g_sections[slot];
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.active) continue;
    ++s.count;
    // With limit 3 the first three checks pass and the fourth reports. The slot stays armed, so
    // each later check reports it again until OUT or a new IN.
    if (s.count > s.limit) {
      std::fprintf(stderr, "\n################# WATCHDOG : ");
      std::fprintf(stderr, "%s [%d] #################\n\n", kNames[slot], static_cast<int>(s.count));
      return 1;
    }
  }
  return 1;
}
