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
#include "plat/board_paths.h"
#include "plat/plat.h"
#include "qva/qva_sleep.h"
#include "system/system_manager.h"

namespace {

void not_built(const char* what) { std::printf("[not built yet] %s\n", what); }

std::atomic<bool> g_ui_stop{false};

std::mutex g_progress_lock;
std::condition_variable g_progress_changed;
int g_progress_steps = 0;
constexpr int kProgressSteps = 17;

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
int _XAppIf_StopRecordingRightNow(void) { return 0; }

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
void _XApp_System_Reset(void) {
  // The power hold goes first; the reset line then asks the
  // sub-microcontroller to restart the board, which ends this process.
  _XAppIf_GPIO_Set(6, 16, 0);
  _XAppIf_GPIO_SetDirection(5, 28, 1);
  _XAppIf_GPIO_Set(5, 28, 1);
  for (;;) msleep(1000);
}

// ---- platform services ---------------------------------------------------------------
void XApp_FuncKey_ScanDetect(void) {}
void XApp_FuncFile_ScanDetect(void) {}
void XApp_LogWrite(const char*) {}

// ---- threads, boot-logo progress and profiling -----------------------------------------------
int _XAppIf_CreateSingleTimeThread(XAppThreadBody body) {
  pthread_t t;
  if (pthread_create(&t, nullptr, body, nullptr) != 0) {
    std::printf(" XAppIf : thread create error : ");
    return 1;
  }
  pthread_detach(t);
  return 0;
}

int _XAppIf_CreateXAppMainThread(XAppThreadBody body) {
  std::printf(" ##### _XAppIf_CreateXAppMainThread ##### ");
  return _XAppIf_CreateSingleTimeThread(body);
}

void _XApp_LogoProgress_AddStep(int kind) {
  std::lock_guard<std::mutex> g(g_progress_lock);
  if (g_progress_steps < kProgressSteps) ++g_progress_steps;
  if (kind == 1) g_progress_steps = 0;
  if (kind == -1) g_progress_steps = kProgressSteps;
  g_progress_changed.notify_all();
}

void WaitForLogoProgressThreadEnd(void) {
  std::unique_lock<std::mutex> g(g_progress_lock);
  g_progress_changed.wait(g, [] { return g_progress_steps >= kProgressSteps; });
}

void _XAppIf_Profiling_Start(const char*) {}
void _XAppIf_Profiling_End(void) {}

// ---- configuration and device table ---------------------------------------------------------
struct SystemConfig {
  unsigned char bytes[1024];
};
struct DeviceConfig {
  unsigned char bytes[1024];
};

SystemConfig* LoadSystemConfig(void) {
  static SystemConfig config;
  std::memset(&config, 0, sizeof config);
  return &config;
}
DeviceConfig* OpenDeviceConfig(void) {
  static DeviceConfig device;
  return &device;
}
void PreOpenDrivers(void) {
  // One progress step per module of the fixed load order.
  for (int i = 0; i < 11; ++i) _XApp_LogoProgress_AddStep(0);
}
void SystemDeviceOpenDrivers(DeviceConfig*) {}
int SetDeviceOfModel(DeviceConfig*, SystemConfig*) { return 0; }
void SystemDeviceConfigUpdatePath(DeviceConfig*, int) {}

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
int hal_display_enable_mux(int) { return 0; }
void IspControlInit(void) {}

// ---- recording chain and events ---------------------------------------------------------------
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
