// Stand-in bodies of the entry points declared in not_yet_built.h. Each does
// the least its caller needs; an entry leaves this file when its module is
// built.
#include "not_yet_built.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "disk/disk_manager.h"
#include "encoder/encoder_video.h"
#include "event/event_manager.h"
#include "hal/quince/hal_capture.h"
#include "hal/quince/hal_display_mux.h"
#include "hal/quince/hal_pmic.h"
#include "io/hw_access.h"
#include "io/xapp_thread.h"
#include "plat/board_paths.h"
#include "plat/plat.h"
#include "qva/qva_sleep.h"
#include "record/record_manager.h"
#include "system/config.h"
#include "system/msg_ack.h"
#include "system/msg_queue.h"
#include "system/system_manager.h"
#include "system/thread_registry.h"

namespace {

void not_built(const char* what) { std::printf("[not built yet] %s\n", what); }

// Set by XApp_StopApp and polled by XApp_main. Nothing here clears it, so a UI loop entered after
// a stop returns at once.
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
// Blocks its caller until XApp_StopApp is called from another thread, and notices the stop after
// at most about one 50 ms sleep.
void XApp_main(void) {
  not_built("UI loop: idles until stopped");
  while (!g_ui_stop) msleep(50);
}
void XApp_StopApp(void) { g_ui_stop = true; }
void XApp_NMI_Signal(void) {}
void XApp_DrawLogo_Progress(int) {}
void XAppIf_INMsgSys_Debug1_Display(int, const char*) {}
void XAppIf_INMsgSys_Debug2_Display(void) {}
int _XAppIf_StopRecordingRightNow(void) {
  // The wait is opened before the command goes out, so that an acknowledgement that comes back
  // quickly is not missed.
  _XApp_MsgAck_WaitSleepIn("Record Stop For _XAppIf_StopRecordingRightNow");
  _XApp_SendEventMsg(300, 1);
  return _XApp_MsgAck_WaitSleepOut(300, 150, "Record Stop For _XAppIf_StopRecordingRightNow");
}
void XAppIf_INMsgSys_RecModeChanged(int value, const char* reason) {
  std::printf(" XAPPIF : INMsgSys : Record mode changed (%d) : %s \n", value, reason ? reason : "");
}
const char* XApp_GetModel_Name_pStr(void) { return "K820VX"; }
const char* XApp_GetModel_SDVolName_pStr(void) { return "K820VX"; }
std::atomic<int32_t> menu_format_set_flag{0};
void _XApp_FormatChkMarking_Set(int) {}
int XAppIf_GetEventRecPostTimeSec(void) { return 10; }
int XAppIf_GetEventRecPreTimeSec(void) { return 10; }
// The front camera is always there. Channel 1 follows XAppIf_SupportRearCam at the moment of the
// call, so it reads 0 before the camera set-up has run; -1 or 2 gives 0.
int _XApp_IsCamChExist(int ch) { return ch == 0 ? 1 : ch == 1 ? (XAppIf_SupportRearCam == 1 ? 1 : 0) : 0; }
int XAppIf_IN_Get_CamChStatus(int* state) {
  if (state) *state = XAppIf_SupportRearCam == 1 ? 3 : 1;
  return 0;
}
void start_draw_record_osd_by_overlay(void) {}
int GetPlaySnapshotStatus(void) { return 0; }

// ---- playback ----------------------------------------------------------------------
int init_playback_manager(void) { return 0; }
int _PrepareWallPaper(void) { return 1; }
void _XAppIf_PlayMode_CloseAllFiles(void) {}

// ---- firmware update -----------------------------------------------------------------
void fw_up_MainBranch(void) {
  not_built("firmware update run: resetting");
  // Does not return, so neither does this function, as its noreturn declaration requires.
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
  // The restart comes from outside this process, so the loop holds the calling thread until then;
  // a noreturn function must not run off its end.
  for (;;) msleep(1000);
}

// ---- clock -------------------------------------------------------------
void _XAppIf_InitRTC(void) {}

// ---- cameras, view state, display, ISP -------------------------------------------------------------
std::atomic<int32_t> XAppIf_SupportRearCam{0};
namespace {
// The encoder control switches every encoder path off before it starts the
// cameras; the set-up threads switch them on once the cameras stream.
void* camera_encoder_paths(void*) {
  // The initialised flag is tested first, so that the node states are asked only once the capture
  // is set up. Both nodes must be found streaming in the same pass; while one is not, the thread
  // keeps polling every 25 ms without a limit and neither path is switched on.
  while (!XApp_IsCaptureInitialized() || hal_capture_get_status(0) != CAPTURE_STATE_STREAMING ||
         hal_capture_get_status(1) != CAPTURE_STATE_STREAMING)
    msleep(25);
  XAppHal_capture_Enable_EncoderPath(0, 1);
  XAppHal_capture_Enable_EncoderPath(1, 1);
  return nullptr;
}
}  // namespace
void _XAppIf_CameraSensor_I2C_InitThread(void) {
  InitFrontCameraCheckEnf_F = 1;
  InitRearCameraCheckEnf_F = 1;
  // One of the 17 steps the progress thread counts. Without it the bar would stop short of full,
  // unless the count is set to 17 at once, and WaitForLogoProgressThreadEnd, which has no time
  // limit, would go on waiting.
  _XApp_LogoProgress_AddStep(0);  // the front camera's set-up step
  XAppIf_SupportRearCam = 1;      // the rear camera is connected
  _XAppIf_CreateSingleTimeThread(camera_encoder_paths);
}
void IspControlInit(void) {}

// ---- recording chain and events ---------------------------------------------------------------
int set_record_led_mode(int) { return 1; }
namespace {
std::atomic<int> g_record_led{0};
// Static storage: event_init_motion hands out its address, so it stays valid for the whole run and
// must not be freed.
event_trigger_t g_motion_trigger;
// Written only by the key handler's mode-change thread, after the change call has returned; starts
// as 0, normal.
std::atomic<int> g_last_record_mode{0};
std::mutex g_mode_change_lock;
}  // namespace
int led_set_status(int code) {
  g_record_led = code;
  return 1;
}
int led_get_status(void) { return g_record_led; }
void jpeg_snapshot_capture_end(void) {}
void jpeg_snapshot_capture_start(void) { not_built("snapshot"); }
int EncoderSnapshotOpen(void) { return 0; }
int EncoderSnapshotClose(void) { return 1; }
void init_motion(void) {}
void set_motion_stop(void) {}
event_trigger_t* event_init_motion(void) {
  g_motion_trigger.type = QV_EVENT_TYPE_MOTION;
  return &g_motion_trigger;
}
void event_deinit_motion(void) {}
int reset_event_motion_status(void) {
  g_motion_trigger.start_t = 0;
  g_motion_trigger.end_t = 0;
  return 1;
}
int set_event_motion_endtime(int, uint32_t) { return 1; }
int EventMotionSetEnable(int) { return 1; }
void sw_motiondetect_stop(void) {
  const MOTION off{};
  hal_capture_motion_set_ctrl(&off);
}
void event_init_gps(void) {}
std::atomic<int32_t> _XApp_GPS_UpdateSystemTimeSta{0};
std::atomic<int32_t> _XApp_GPS_UpdateSystemTimeDisable{0};
int InitTouchScreen(void) { return -1; }
void XAppIf_KeyBtnEvent(int code, int pressed) {
  // Releases are dropped, and presses too unless the card status is 0, so neither a manual record
  // nor a mode change starts from here without a ready card.
  if (!pressed || _XAppIf_IN_GetStatus_SdCard() != 0) return;
  if (code == 32) {
    _XAppIf_StartManualRecord();
  } else if (code == 33) {
    // The UI runs the mode change on its own thread, under its lock.
    std::thread([] {
      // Held across the whole change. With two quick presses the second thread waits here and then
      // reads the mode the first one's call left behind, rather than both acting on the same old
      // mode.
      std::lock_guard<std::mutex> g(g_mode_change_lock);
      // The bit is tested rather than the whole value, so parking counts here even when other mode
      // bits are set.
      if (get_record_system_mode() & RECORD_MODE_PARKING) {
        _XAppIf_BackToNormalRecord();
        g_last_record_mode = 0;
      } else {
        _XAppIf_StartParkingRecord();
        g_last_record_mode = 1;
      }
    }).detach();
  }
}
// The mode last asked for by key, not the recorder's state: a change made elsewhere does not show
// here, while _XAppIf_Get_IsParkingMode asks the recorder itself.
int _XApp_GetLastRecordMode(void) { return g_last_record_mode; }
int _XAppIf_Get_IsParkingMode(void) { return get_record_system_mode() == RECORD_MODE_PARKING ? 1 : 0; }
void _XAppIf_SubMiconIf_Set_ForcedParking(int) {}
void _XApp_ParkingMode_TimerStart(void) {}
void _XApp_ParkingMode_TimerStop(void) {}

// ---- device monitor and LEDs ------------------------------------------------------------------------
void InitDevice(void) { hal_pmic_open(); }
void SetRecevingPowerMessage(int) {}
// The index is added to pin 17, so index 1 gives 18; another index is ignored, and any non-zero on
// becomes level 1.
void _XApp_LED_RG(int index, int on) {
  // Red is 4/17, green 4/18.
  if (index == 0 || index == 1) _XAppIf_GPIO_Set(4, 17 + index, on ? 1 : 0);
}
void _XApp_ACC_AutoParking_Reset_TimeCheck(void) {}
void _XApp_ACC_AutoParking_Detect_Start(void) {}
void _XApp_ACC_AutoParking_Detect_Stop(void) {}
