// The thread registry: one slot per worker thread. The thread writes its
// status; others write the command that the thread polls once per turn of
// its loop. No locking: each word has one writer per direction.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int THREAD_ID_EVENT_MANAGER = 0;
constexpr int THREAD_ID_MOTION = 1;
constexpr int THREAD_ID_MOTION_AUX = 2;
constexpr int THREAD_ID_GSENSOR = 3;
constexpr int THREAD_ID_GPS = 4;
constexpr int THREAD_ID_TOUCH = 5;
constexpr int THREAD_ID_KEYPAD = 6;
constexpr int THREAD_ID_DEVICE_CHECK = 7;
constexpr int THREAD_ID_XAPP_MAIN = 8;
constexpr int THREAD_ID_JPEG_SNAPSHOT = 9;
constexpr int THREAD_ID_REARCAM_SERDES = 10;
constexpr int THREAD_ID_AUDIO_RECORD = 11;
// Slot 12 has no thread.
constexpr int THREAD_ID_RECORD_OVERLAY = 13;
constexpr int THREAD_ID_DISK_MANAGER = 14;
constexpr int THREAD_ID_RECORD_MANAGER = 15;
constexpr int THREAD_ID_RECORDING_NORMAL = 16;
constexpr int THREAD_ID_RECORDING_EVENT = 17;
constexpr int THREAD_ID_PLAYBACK_READ = 18;
constexpr int THREAD_ID_SUBMICOM = 19;
constexpr int THREAD_ID_SUBMICOM_ALIVE = 20;
constexpr int THREAD_SLOT_COUNT = 21;

constexpr int32_t THREAD_CMD_DIE = 2;
constexpr int32_t THREAD_CMD_PAUSE = 3;
constexpr int32_t THREAD_CMD_RESUME = 4;

struct ThreadStatus {
  std::atomic<int32_t> status;  // 1 while the thread runs, 0 once it has ended
  std::atomic<int32_t> cmd;     // 0 none, or THREAD_CMD_
};

// A slot outside 0..20 is ignored (reads give 0).
void XApp_ThreadStatus_SetSta(int slot, int32_t status);
int32_t XApp_ThreadStatus_GetSta(int slot);
void XApp_ThreadStatus_SetCmd(int slot, int32_t cmd);
int32_t XApp_ThreadStatus_GetCmd(int slot);
// THREAD_CMD_DIE into every slot.
void XApp_ThreadStatus_Send_DieAll(void);
// Bit n set when slot n's status is non-zero.
uint32_t XApp_ThreadStatus_GetSta32(void);
