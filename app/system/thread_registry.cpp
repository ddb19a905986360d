/*
 * Keeps a status word and a command word per slot in one static array; relaxed atomics suffice
 * because seeing a word promises nothing about other data the writing thread has stored.
 */
#include "system/thread_registry.h"

namespace {

ThreadStatus g_threads[THREAD_SLOT_COUNT];

bool valid(int slot) { return slot >= 0 && slot < THREAD_SLOT_COUNT; }

}  // namespace

void XApp_ThreadStatus_SetSta(int slot, int32_t status) {
  if (valid(slot)) g_threads[slot].status.store(status, std::memory_order_relaxed);
}

int32_t XApp_ThreadStatus_GetSta(int slot) {
  return valid(slot) ? g_threads[slot].status.load(std::memory_order_relaxed) : 0;
}

void XApp_ThreadStatus_SetCmd(int slot, int32_t cmd) {
  if (valid(slot)) g_threads[slot].cmd.store(cmd, std::memory_order_relaxed);
}

int32_t XApp_ThreadStatus_GetCmd(int slot) {
  return valid(slot) ? g_threads[slot].cmd.load(std::memory_order_relaxed) : 0;
}

void XApp_ThreadStatus_Send_DieAll(void) {
  for (auto& t : g_threads) t.cmd.store(THREAD_CMD_DIE, std::memory_order_relaxed);
}

uint32_t XApp_ThreadStatus_GetSta32(void) {
  uint32_t mask = 0;
  // The 21 slots fit in the 32-bit mask; with only slots 0 and 8 running the result is 0x101.
  for (int n = 0; n < THREAD_SLOT_COUNT; ++n) {
    if (g_threads[n].status.load(std::memory_order_relaxed) != 0) mask |= 1u << n;
  }
  return mask;
}
