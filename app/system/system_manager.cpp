/*
 * Boots the recorder, polls for power messages and shuts down in a fixed order. OpenSystem starts
 * the card check and the disk initialisation on threads of their own; these report through the
 * atomic flags below, which the boot polls instead of joining the threads. AppStart waits for the
 * disk and camera flags, asks for the first recording, starts XApp_main on another thread and
 * stays in its loop. CloseSystem is entered from that loop or from the fatal-signal callback.
 * OpenSystem has to come first, since it starts the disk thread AppStart waits for.
 */
#include "system/system_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "disk/disk_card.h"
#include "disk/disk_integrity.h"
#include "disk/disk_manager.h"
#include "encoder/encoder_audio.h"
#include "event/event_gsensor.h"
#include "hal/quince/hal_display_mux.h"
#include "io/audio_codec_power.h"
#include "io/func_file.h"
#include "io/hw_access.h"
#include "io/sd_log.h"
#include "io/view_state.h"
#include "io/xapp_thread.h"
#include "not_yet_built.h"
#include "plat/board_paths.h"
#include "plat/plat.h"
#include "qva/qva_sleep.h"
#include "record/write_util.h"
#include "system/config.h"
#include "system/device_model.h"
#include "system/device_table.h"
#include "system/liveness.h"
#include "system/msg_ack.h"
#include "system/msg_queue.h"
#include "system/signal_handler.h"
#include "system/thread_registry.h"
#include "system/voice_prompt.h"
#include "system/watchdog.h"

std::atomic<int32_t> PreSDCardDetectionCheckEnf_F{0};
std::atomic<int32_t> __FSCK_ReCheckNeeded{0};
std::atomic<int32_t> InitDiskCheckEnf_F{0};
std::atomic<int32_t> InitFrontCameraCheckEnf_F{0};
std::atomic<int32_t> InitRearCameraCheckEnf_F{0};
std::atomic<int32_t> DiskEject_Reboot_F{0};
std::atomic<int32_t> DiskInsert_Reboot_F{0};
std::atomic<int32_t> PowerOff_At_Boot_F{0};
std::atomic<int32_t> ReadyForDiskRecord{0};
std::atomic<int32_t> gVideoDisplayInitialized{0};
std::atomic<int32_t> ReadyToSpeakerOutput{0};
std::atomic<int32_t> NoFileCloseVoiceMsg_F{0};

// No lock guards these two arrays. The detection thread fills them before it sets
// PreSDCardDetectionCheckEnf_F, and OpenSystem goes on to the mount only after it has seen that
// flag.
char DEVICE_NAME_SD[64];
char g_SDCARD_DEV_NAME[32];

namespace {

// The unbounded boot waits say every 30 s that they are still waiting, so a
// hang shows on the console.
constexpr int kWaitReportMs = 30000;

bool exists(const char* board_path) { return plat::access(board_path, F_OK) == 0; }

// Polls cond every step_ms without a limit, logging every 30 s.
template <typename Cond>
int wait_until(Cond cond, int step_ms, const char* what) {
  // Counts sleeps, not elapsed time, so time spent inside cond is not included. With a 25 ms step
  // the report comes at step 1200 (1200 * 25 = 30000), with 10 ms at step 3000; a step that does
  // not divide 30000 reports less often. A condition that already holds gives 0.
  int steps = 0;
  while (!cond()) {
    msleep(step_ms);
    ++steps;
    if ((steps * step_ms) % kWaitReportMs == 0) std::printf("[%s:%d] still waiting for %s (%d s)\n", __FILE__, __LINE__, what, steps * step_ms / 1000);
  }
  return steps;
}


}  // namespace

// ---- SD card at boot -------------------------------------------------------------

int XApp_SdCard_DevDetect(void) {
  // Two waits of at most 160 * 25 ms = 4 s each: first for the card's name, then for its node.
  // Once a name is found the lookup is not repeated, so a node that never appears ends the search
  // with 1 and leaves both names filled in.
  for (int attempt = 0; attempt < 160; ++attempt) {
    std::memset(g_SDCARD_DEV_NAME, 0, sizeof g_SDCARD_DEV_NAME);
    std::memset(DEVICE_NAME_SD, 0, sizeof DEVICE_NAME_SD);
    if (DiskManagerGetSDcardDevName(g_SDCARD_DEV_NAME, sizeof g_SDCARD_DEV_NAME) == 0 && g_SDCARD_DEV_NAME[0]) {
      std::snprintf(DEVICE_NAME_SD, sizeof DEVICE_NAME_SD, "%s%s", board_paths::kDevDir, g_SDCARD_DEV_NAME);
      for (int check = 0; check < 160; ++check) {
        if (exists(DEVICE_NAME_SD)) return 0;
        msleep(25);
      }
      return 1;
    }
    msleep(25);
  }
  return 1;
}

int XApp_SdCard_ChkDsk(void) { return DiskRunFSCK(DEVICE_NAME_SD) == 1 ? 0 : 1; }

void* PreSDCardDetectionThread(void*) {
  // The result is not tested: the check runs on whatever DEVICE_NAME_SD holds, and its outcome
  // alone decides the recheck flag.
  XApp_SdCard_DevDetect();
  if (XApp_SdCard_ChkDsk() != 0) __FSCK_ReCheckNeeded = 1;
  // Set last, and after a failure as well: OpenSystem waits for it without a limit, so a missing
  // card must not leave it at 0.
  PreSDCardDetectionCheckEnf_F = 1;
  return nullptr;
}

void* DiskInitThread(void*) {
  init_disk_manager();
  InitDiskCheckEnf_F = 1;
  return nullptr;
}

void* XAppMain_Thread(void*) {
  XApp_ThreadStatus_SetSta(THREAD_ID_XAPP_MAIN, 1);
  XApp_main();
  std::printf("XAPPMAIN Thread Killed!!\n");
  XApp_ThreadStatus_SetSta(THREAD_ID_XAPP_MAIN, 0);
  return nullptr;
}

void PrintVersionInfo(void) {
  std::printf("**********  START Application  **********\n");
  std::printf("        APP. VERSION       = %d.%d.%d/%02d%02d%02d\n", 1, 2, 0, 13, 6, 19);
  std::printf("        BUILD TIME         = %s %s\n", __TIME__, __DATE__);
  std::printf("        ProcessID = %d\n", static_cast<int>(getpid()));
}

// ---- boot ------------------------------------------------------------------------

int ProcessSignalHandlerInit(void) { return OpenSignalHandler(SystemSignalHandlerCallBack); }

void OpenSystem(int argc, char** argv) {
  // 1-2: fatal signals, boot line states, power hold.
  OpenSignalHandler(SystemSignalHandlerCallBack);
  _XAppIf_IoPort_Init();
  _XAppIf_GPIO_SetDirection(6, 16, 1);
  _XAppIf_GPIO_Set(6, 16, 1);
  // 3-4
  XAppIf_OUT_Set_LCD_OnOff(0);
  // Started this early so that the card waits overlap the logo and settings steps; the result is
  // collected at step 11.
  _XAppIf_CreateSingleTimeThread(PreSDCardDetectionThread);

  // 5
  _XAppIf_Profiling_Start("Draw LOGO");
  InitFrameBuffer();
  XApp_Init();
  XApp_DrawLogo();
  XApp_SettingsInit_OnInit(1);
  XAppIf_OUT_Set_LCD_OnOff(1);
  _XAppIf_GPIO_Set(5, 28, 0);
  _XAppIf_GPIO_SetDirection(5, 28, 1);
  _XAppIf_Profiling_End();

  // 6
  XApp_FuncKey_ScanDetect();

  // 7
  _XAppIf_Profiling_Start("Init App Common");
  CRITICAL_SECTION_INIT();
  SystemMsgQueueOpen();
  std::printf(">>>>>1.[app] First, system call is used by this\n");
  // The boot blocks in each of these calls until the command runner has answered, so that process
  // has to be running by now.
  SYSTEM_RUN("echo 0 > /proc/sys/kernel/hung_task_timeout_secs");
  std::printf(">>>>>2.[app] First, system call is used by this\n");
  SYSTEM_RUN("echo 4096 > /proc/sys/vm/min_free_kbytes");
  SYSTEM_RUN("echo 500 > /proc/sys/vm/dirty_expire_centisecs");
  SYSTEM_RUN("echo 500 > /proc/sys/vm/dirty_writeback_centisecs");
  SYSTEM_RUN("echo 5 > /proc/sys/vm/dirty_background_ratio");
  SYSTEM_RUN("echo 1 > /proc/sys/vm/dirty_ratio");
  SYSTEM_RUN("echo 1 > /proc/sys/vm/vfs_cache_pressure");
  SYSTEM_RUN("echo 100 > /proc/sys/vm/overcommit_ratio");
  msleep(10);
  _XAppIf_Profiling_End();

  // 8-9
  _XApp_LogoProgress_AddStep(1);
  PreOpenDrivers();

  // 10
  _XAppIf_Profiling_Start("Kernel Boot Finish");
  wait_until([] { return exists(board_paths::kBootEndMarker); }, 10, board_paths::kBootEndMarker);
  _XAppIf_Profiling_End();

  // 11
  _XAppIf_Profiling_Start("SD CARD Detect & Chkdsk");
  int waits = wait_until([] { return PreSDCardDetectionCheckEnf_F.load() != 0; }, 10, "the SD card check");
  std::printf(" WaitFor_PreSDCardDetectionThread Wait:%d\n", waits);
  _XAppIf_Profiling_End();

  // 12-16
  XApp_SdCard_WaitForMount();
  // Before the boot puts its folder and log on the card.
  DiskCheckNoteCardAsFound();
  _XAppIf_Profiling_Start("Init Audio Encoder");
  audio_encoder_init();
  _XAppIf_Profiling_End();
  init_speaker();
  _XAppIf_InitRTC();
  write_util_check_dir(board_paths::kSdSystemDir);

  // 17-20
  XApp_FuncFile_ScanDetect();
  XApp_LogWrite("SS");
  XApp_SettingsInit_OnInit(0);
  _XApp_FWUP_Main();
  _XApp_FullHD_to_HD_DownScale_Apply();

  // 21-23
  _XAppIf_CameraSensor_I2C_InitThread();
  WdtKeepAlive(25);
  _XAppIf_CreateSingleTimeThread(DiskInitThread);
  WdtKeepAlive(25);
  _XAppIf_Prepare_SubMicomApplicationMode();
  _XApp_LogoProgress_AddStep(0);

  // 24-26
  SystemConfig* config = LoadSystemConfig(argc, argv);
  if (!config) {
    std::printf("ERROR. load config\n");
    std::exit(0);
  }
  DeviceConfig* device = OpenDeviceConfig();
  SystemDeviceOpenDrivers(device);
  InitDevice();
  SetDeviceOfModel(device, config);
  SystemDeviceConfigUpdatePath(device, 0);

  // 27
  _XApp_LogoProgress_AddStep(0);
  ReadyToSpeakerOutput = 1;
}

int AppStart(void) {
  _PrepareWallPaper();
  hal_display_enable_mux(1);
  std::printf("\033[1;33m############# INITIALIZE PROC - WAITING..    ############# ====>> \033[0m\n");
  // A card pulled or inserted meanwhile ends the wait, as the boot will not go on to record then.
  // PowerOff_At_Boot_F does not: it is looked at only afterwards.
  int waits = wait_until(
      [] {
        return (InitDiskCheckEnf_F && InitRearCameraCheckEnf_F && InitFrontCameraCheckEnf_F) || DiskEject_Reboot_F ||
               DiskInsert_Reboot_F;
      },
      25, "the disk and the cameras");
  _XApp_LogoProgress_AddStep(0);
  std::printf("\033[1;33m############# INITIALIZE PROC - END(%4d ms) ############# <<==== \033[0m\n", waits * 25);

  ReadyForDiskRecord = 1;
  gVideoDisplayInitialized = 1;
  init_motion();
  event_init_gps();
  SetRecevingPowerMessage(1);

  // With one of these flags set neither the recording nor the main thread is started, but the loop
  // below still runs and takes the power message.
  if (PowerOff_At_Boot_F || DiskEject_Reboot_F || DiskInsert_Reboot_F) {
    std::printf("\033[1;31m############# PowerOff At Booting !!!!! #############\033[0m\n");
  } else {
    int sd = _XAppIf_IN_GetStatus_SdCard();
    if (sd == 0) {
      std::printf("\033[1;32m############# FIRST NORMAL RECORD #############\033[0m\n");
      _XApp_SendEventMsg(301, 0);
    } else {
      std::printf("## DO NORMAL FAIL(%d,%d)\n", sd, GetSdcardStatus());
    }
    if (!DiskInsert_Reboot_F) {
      WaitForLogoProgressThreadEnd();
      _XAppIf_CreateXAppMainThread(XAppMain_Thread);
    }
  }

  for (;;) {
    SystemMsg msg;
    // Does not block, so the check below runs about twice a second. One message is taken per turn,
    // so a power message can wait about half a second.
    if (SystemMsgQueueRcv(&msg, MSGTYPE_MAIN, 1) > 0) {
      switch (msg.cmd) {
        case MSG_POWER_OFF:
          std::printf("############### MSG_POWER_OFF ###############\n");
          // No break is needed: CloseSystem never returns, so control cannot fall into the reset
          // case.
          CloseSystem(1);
        case MSG_POWER_RESET:
          std::printf("############### MSG_POWER_RESET ###############\n");
          CloseSystem(0);
        case MSG_POWER_ON:
          std::printf("############### MSG_POWER_ON ###############\n");
          break;
        default:
          break;
      }
    }
    CRITICAL_SECTION_CHECK();
    msleep(500);
  }
}

// ---- shutdown ------------------------------------------------------------------------

void SystemSignalHandlerCallBack(void) { CloseSystem(1); }

void CloseSystem(int mode) {
  if (!SystemShutdownBegin()) {
    // Another shutdown is running; it ends the process.
    for (;;) msleep(1000);
  }
  // Read once, so that a card pulled during the shutdown cannot make later steps take a different
  // branch from earlier ones.
  const bool card_gone = DiskEject_Reboot_F != 0;

  WdtKeepAlive(45);  // 1
  close_linux_uart();  // 2
  // This only stores a command; the thread acts on it at its next poll and is not joined here.
  XApp_ThreadStatus_SetCmd(THREAD_ID_SUBMICOM, THREAD_CMD_DIE);
  XApp_ThreadStatus_SetCmd(THREAD_ID_SUBMICOM_ALIVE, THREAD_CMD_DIE);
  XApp_DrawLogo_Reboot();  // 3
  XApp_ThreadStatus_SetCmd(THREAD_ID_REARCAM_SERDES, THREAD_CMD_DIE);

  // 4: the marker that asks the next boot to repair open files is removed
  // only when the recording and the disk manager have both closed cleanly.
  bool recording_closed = true;
  if (!card_gone) {
    NoFileCloseVoiceMsg_F = 1;
    _XAppIf_PlayMode_CloseAllFiles();
    recording_closed = _XAppIf_StopRecordingRightNow() == MSG_WAIT_DONE;  // refused or timed out: not closed
  }

  set_motion_stop();  // 5
  XApp_ThreadStatus_SetCmd(THREAD_ID_MOTION, THREAD_CMD_DIE);
  XApp_ThreadStatus_SetCmd(THREAD_ID_MOTION_AUX, THREAD_CMD_DIE);
  event_deinit_gsensor();
  XApp_ThreadStatus_SetCmd(THREAD_ID_PLAYBACK_READ, THREAD_CMD_DIE);
  XApp_ThreadStatus_SetCmd(THREAD_ID_GSENSOR, THREAD_CMD_DIE);
  XApp_ThreadStatus_SetCmd(THREAD_ID_GPS, THREAD_CMD_DIE);

  XApp_StopApp();  // 6
  XApp_NMI_Signal();

  bool disk_closed = true;  // 7
  if (!card_gone) {
    XApp_LogWrite(mode == 1 ? "SOF" : "SR");
    disk_closed = send_disk_man_close_msg() == 1;
  }

  // 8: after a sync, so that what the marker guards is on the card first.
  // A recording left under its temporary name (its close failed) keeps the
  // marker too, or nothing would ever finish and name it.
  if (!card_gone && recording_closed && disk_closed && write_util_left_open_count() == 0) {
    SYSTEM_RUN("sync");
    DiskRemoveSystemRunProc();
  } else if (!card_gone) {
    std::printf("[%s:%d] recording or disk manager did not close, or a recording was left open: run marker kept "
                "for the repair at next boot\n",
                __FILE__, __LINE__);
  }

  XApp_StopApp();  // 9
  jpeg_snapshot_capture_end();
  _XApp_SendRecordMsg(605, 0);

  // Reaches the record and disk manager slots too, so it has to follow the close waits of steps 4
  // and 7; a thread told to end earlier might leave its files open.
  XApp_ThreadStatus_Send_DieAll();  // 10

  _XApp_LED_RG(0, 1);  // 11
  _XApp_LED_RG(1, 0);

  if (!card_gone) {  // 12
    // The second sync covers what was written since step 8, the removal of the run marker
    // included, before the card is unmounted.
    SYSTEM_RUN("sync");
    _DiskManagerUmount_SDCard();
  }

  _XAppIf_GPIO_SetDirection(4, 27, 1);  // 13
  _XAppIf_GPIO_Set(4, 27, 0);
  _XAppIf_GPIO_SetDirection(3, 21, 1);
  _XAppIf_GPIO_Set(3, 21, 0);
  std::printf("##################### READY FOR POWER OFF!!! #####################\n");
  _XApp_LED_RG(0, 1);
  _XApp_LED_RG(1, 0);

  if (mode == 1) {  // 14
    for (auto [port, pin] : {std::pair{1, 22}, std::pair{6, 17}, std::pair{6, 5}}) {
      _XAppIf_GPIO_SetDirection(port, pin, 1);
      _XAppIf_GPIO_Set(port, pin, 0);
    }
    // With queued 0 the prompt plays on this thread. 1622 is entry 22 of the prompt table
    // (byebye.raw) and 1626 below is entry 26 (reboot.raw). The pause lets the sound run out
    // before the codec is powered down.
    play_audio_notify(1622, 0);
    msleep(500);
    _XApp_AudioCodec_PowerOffSequence();
    // Should this return, the steps below reset the board, so CloseSystem still does not come
    // back.
    _XApp_System_PowerOff();
  } else {
    play_audio_notify(1626, 0);
    msleep(500);
    _XApp_AudioCodec_PowerOffSequence();
  }

  XAppIf_OUT_Set_LCD_OnOff(0);  // 15
  // The reset skips the normal process exit that would flush stdout, so buffered log lines would
  // be lost.
  std::fflush(stdout);
  _XApp_System_Reset();
}
