// The spine of drvcap: the boot sequence, the power loop and the orderly
// shutdown, with the process-wide flags the start-up threads report through.
#pragma once

#include <atomic>
#include <cstdint>

// Process-wide flags: 0 or 1, one writer each, polled by the other side.
extern std::atomic<int32_t> PreSDCardDetectionCheckEnf_F;
extern std::atomic<int32_t> __FSCK_ReCheckNeeded;
extern std::atomic<int32_t> InitDiskCheckEnf_F;
extern std::atomic<int32_t> InitFrontCameraCheckEnf_F;
extern std::atomic<int32_t> InitRearCameraCheckEnf_F;
extern std::atomic<int32_t> DiskEject_Reboot_F;
extern std::atomic<int32_t> DiskInsert_Reboot_F;
extern std::atomic<int32_t> PowerOff_At_Boot_F;
extern std::atomic<int32_t> ReadyForDiskRecord;
extern std::atomic<int32_t> gVideoDisplayInitialized;
extern std::atomic<int32_t> ReadyToSpeakerOutput;
extern std::atomic<int32_t> NoFileCloseVoiceMsg_F;

// The boot sequence; returns when every start-up step has run.
void OpenSystem(int argc, char** argv);
// Last start-up steps, then the power loop; never returns.
[[noreturn]] int AppStart(void);
// Orderly shutdown: mode 1 power off, any other value reset. Never returns.
// Only the first call shuts down; a later one (a second signal, a power
// message during a signal shutdown) waits for the first to finish.
[[noreturn]] void CloseSystem(int mode);
// The shutdown of the fatal-signal path: CloseSystem(1).
[[noreturn]] void SystemSignalHandlerCallBack(void);
// Installs the fatal-signal handler with SystemSignalHandlerCallBack.
int ProcessSignalHandlerInit(void);

void* PreSDCardDetectionThread(void* unused);
// 0 when the card's device node appeared, 1 when the card or its node did not.
int XApp_SdCard_DevDetect(void);
// 0 when the card mounts again after the file-system check, 1 otherwise.
int XApp_SdCard_ChkDsk(void);
void* DiskInitThread(void* unused);
void* XAppMain_Thread(void* unused);
void PrintVersionInfo(void);

// The card's block device ("/dev/" + partition name) and its name, found by
// the boot-time detection.
extern char DEVICE_NAME_SD[64];
extern char g_SDCARD_DEV_NAME[32];
