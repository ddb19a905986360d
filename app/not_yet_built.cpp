// Stand-in bodies of the entry points declared in not_yet_built.h. Each does
// the least its caller needs; an entry leaves this file when its module is
// built.
#include "not_yet_built.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "hal/quince/hal_watchdog.h"
#include "io/hw_access.h"
#include "io/xapp_thread.h"
#include "plat/board_paths.h"
#include "plat/plat.h"
#include "qva/qva_sleep.h"
#include "system/system_manager.h"

namespace {

void not_built(const char* what) { std::printf("[not built yet] %s\n", what); }

std::atomic<bool> g_ui_stop{false};

}  // namespace

// ---- watchdog device: log only -------------------------------------------------
int hal_watchdog_open(int seconds) {
  std::printf("[watchdog] open, timeout %d s (no watchdog device yet)\n", seconds);
  return 0;
}

int hal_watchdog_stop(void) {
  std::printf("[watchdog] stop (no watchdog device yet)\n");
  return 0;
}

int hal_watchdog_reboot(int seconds) {
  std::printf("[watchdog] reboot in %d s (no watchdog device yet)\n", seconds);
  return 0;
}

// ---- user interface --------------------------------------------------------------
void InitFrameBuffer(void) {}
void XApp_Init(void) {}
void XApp_DrawLogo(void) {}
void XApp_DrawLogo_Reboot(void) {}
void XApp_SettingsInit_OnInit(int) {}
int XAppIf_OUT_Set_LCD_OnOff(int) { return 0; }
void XApp_main(void) {
  not_built("UI loop: idles until stopped");
  while (!g_ui_stop) msleep(50);
}
void XApp_StopApp(void) { g_ui_stop = true; }
void XApp_NMI_Signal(void) {}
void XApp_DrawLogo_Progress(int) {}
void XAppIf_INMsgSys_Debug1_Display(int, const char*) {}
void XAppIf_INMsgSys_Debug2_Display(void) {}
int _XAppIf_StopRecordingRightNow(void) { return 0; }
const char* XApp_GetModel_Name_pStr(void) { return "K820VX"; }
int XAppIf_GetEventRecPostTimeSec(void) { return 10; }

// ---- playback ----------------------------------------------------------------------
int init_playback_manager(void) { return 0; }
int _PrepareWallPaper(void) { return 1; }
void _XAppIf_PlayMode_CloseAllFiles(void) {}

// ---- firmware update -----------------------------------------------------------------
void fw_up_MainBranch(void) {
  not_built("firmware update run: resetting");
  _XApp_System_Reset();
}
void _XApp_FWUP_Main(void) {}

// ---- sub-microcontroller link --------------------------------------------------------------
int UART_Init(void) { return 0; }
void close_linux_uart(void) {}
void _XAppIf_Prepare_SubMicomApplicationMode(void) {}
int _XApp_Get_SystemTemp(void) { return 0; }
void _XApp_System_Reset(void) {
  // The power hold goes first; the reset line then asks the
  // sub-microcontroller to restart the board, which ends this process.
  _XAppIf_GPIO_Set(6, 16, 0);
  _XAppIf_GPIO_SetDirection(5, 28, 1);
  _XAppIf_GPIO_Set(5, 28, 1);
  for (;;) msleep(1000);
}

// ---- clock, voice prompts, audio -------------------------------------------------------------
void _XAppIf_InitRTC(void) {}
void init_speaker(void) { ReadyToSpeakerOutput = 1; }
void play_audio_notify(int) {}
void audio_encoder_init(void) {}
void _XApp_AudioCodec_PowerOffSequence(void) {}

// ---- cameras, view state, display, ISP -------------------------------------------------------------
void _XAppIf_CameraSensor_I2C_InitThread(void) {
  InitFrontCameraCheckEnf_F = 1;
  InitRearCameraCheckEnf_F = 1;
  _XApp_LogoProgress_AddStep(0);  // the front camera's set-up step
}
void _XApp_FullHD_to_HD_DownScale_Apply(void) {}
int _XApp_IsFullHD_to_HD_Scaled(void) { return 0; }
int hal_capture_set_camera_frame(int, int, int, int, int) { return 0; }
// No capture node answers yet; the rear camera counts as connected so that
// the camera detection keeps both cameras.
int hal_capture_isconnected_camera(int, int* width, int* height) {
  if (width) *width = 1280;
  if (height) *height = 720;
  return 0;
}
int hal_display_enable_mux(int) { return 0; }
void IspControlInit(void) {}

// ---- recording chain and events ---------------------------------------------------------------
uint32_t sX_VideoFPS[2][2] = {{30, 30}, {30, 30}};
uint32_t sX_VideoMaxFPS[2] = {30, 30};
void OpenEncoder(void) {
  // The encoder start-up announces two progress steps.
  _XApp_LogoProgress_AddStep(0);
  _XApp_LogoProgress_AddStep(0);
}
void init_recoding(void) {}
void init_event_manager(void) {}
int _XApp_SendEventMsg(int cmd, int) {
  std::printf("[not built yet] event command %d\n", cmd);
  return 0;
}
int _XApp_SendRecordMsg(int, int) { return 0; }
void jpeg_snapshot_capture_end(void) {}
void init_motion(void) {}
void set_motion_stop(void) {}
void event_init_gps(void) {}
void event_deinit_gsensor(void) {}
int write_util_check_dir(const char* dir) {
  struct ::stat st;
  if (plat::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return 1;
  return plat::mkdir(dir, 0755) == 0 ? 1 : 0;
}

// ---- disk manager and repair --------------------------------------------------------------------
int init_disk_manager(void) { return 1; }
int XApp_SdCard_WaitForMount(void) { return 0; }
int DiskManagerGetSDcardDevName(char* out, int size) {
  // The partition of the first "mmcblk" disk: the longer of the first two
  // names (the disk and its partition).
  if (!out || size <= 0) return -1;
  out[0] = '\0';
  FILE* f = plat::fopen(board_paths::kProcPartitions, "r");
  if (!f) return -1;
  char line[256], name[32], best[32] = "";
  int found = 0;
  while (found < 2 && std::fgets(line, sizeof line, f)) {
    int major, minor;
    long blocks;
    if (std::sscanf(line, "%d %d %ld %31s", &major, &minor, &blocks, name) != 4) continue;
    if (!std::strstr(name, "mmcblk")) continue;
    ++found;
    if (std::strlen(name) >= std::strlen(best)) std::snprintf(best, sizeof best, "%s", name);
  }
  std::fclose(f);
  if (!found) {
    std::printf("## Not Found MMCBLK");
    return -1;
  }
  std::snprintf(out, static_cast<size_t>(size), "%s", best);
  return 0;
}
int _XAppIf_IN_GetStatus_SdCard(void) { return 0; }
int GetSdcardStatus(void) { return 0; }
int send_disk_man_close_msg(void) { return 1; }
int _DiskManagerUmount_SDCard(void) { return 0; }
int DiskRunFSCK(const char* device) {
  if (!device || !device[0]) return 0;
  not_built("file-system check");
  return 1;
}
int DiskRemoveSystemRunProc(void) {
  plat::unlink(board_paths::kSdRunMarker);
  return plat::access(board_paths::kSdRunMarker, F_OK) != 0 ? 1 : 0;
}

// ---- device monitor and LEDs ------------------------------------------------------------------------
void InitDevice(void) {}
void SetRecevingPowerMessage(int) {}
void _XApp_LED_RG(int index, int on) {
  // Red is 4/17, green 4/18.
  if (index == 0 || index == 1) _XAppIf_GPIO_Set(4, 17 + index, on ? 1 : 0);
}
