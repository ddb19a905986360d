// Entry points that start-up, shutdown and the built modules call, whose own
// modules are not built yet. They are declared here, in one place, and
// defined in not_yet_built.cpp; each does the least its caller needs (and
// what a boot wait depends on). When a module is built, its entries move to
// the module's own header and leave these two files.
#pragma once

#include <atomic>
#include <cstdint>

// ---- user interface --------------------------------------------------------------
void InitFrameBuffer(void);
void XApp_Init(void);
void XApp_DrawLogo(void);
void XApp_DrawLogo_Reboot(void);
void XApp_SettingsInit_OnInit(int mode);
int XAppIf_OUT_Set_LCD_OnOff(int on);
// The UI loop: runs until XApp_StopApp.
void XApp_main(void);
void XApp_StopApp(void);
void XApp_NMI_Signal(void);
// The boot progress bar below the start logo, 0 to 100 percent.
void XApp_DrawLogo_Progress(int percent);
// Debug-1 text of a line (the interface copies it); redraw of debug-2.
void XAppIf_INMsgSys_Debug1_Display(int line, const char* text);
void XAppIf_INMsgSys_Debug2_Display(void);
// Stops recording at once: event command 300 with argument 1, waiting up to
// 15 s for its acknowledgement. The wait's result: MSG_WAIT_DONE (0) when
// the event manager acknowledged the stop, MSG_WAIT_FAILED (1) when the
// command could not be sent or the event manager refused it, and
// MSG_WAIT_TIMEOUT (2) after the time-out line. Only 0 means the recording
// is closed.
int _XAppIf_StopRecordingRightNow(void);
// Tells the UI that the record state changed (it prints the reason).
void XAppIf_INMsgSys_RecModeChanged(int value, const char* reason);
// The model name "K820VX"; the same text is the card's volume label.
const char* XApp_GetModel_Name_pStr(void);
const char* XApp_GetModel_SDVolName_pStr(void);
// 1 while the UI shows its format question: the disk manager then plays no
// card-error prompt. 0 (no UI yet).
extern std::atomic<int32_t> menu_format_set_flag;
// The UI's format-check marker: nothing.
void _XApp_FormatChkMarking_Set(int value);
// The event post-record time in seconds: 10.
int XAppIf_GetEventRecPostTimeSec(void);
// The event pre-record time in seconds: 10.
int XAppIf_GetEventRecPreTimeSec(void);
// 1 for the front camera (0), for the rear camera (1) while
// XAppIf_SupportRearCam is set; 0 for any other channel.
int _XApp_IsCamChExist(int ch);
// Writes 3 while the rear camera is on, else 1. 0.
int XAppIf_IN_Get_CamChStatus(int* state);
// The on-video text thread: not started yet.
void start_draw_record_osd_by_overlay(void);
// 1 while a snapshot is shown on screen (the audio capture then drops its
// blocks): never.
int GetPlaySnapshotStatus(void);

// ---- playback ----------------------------------------------------------------------
int init_playback_manager(void);
int _PrepareWallPaper(void);
void _XAppIf_PlayMode_CloseAllFiles(void);

// ---- firmware update -----------------------------------------------------------------
[[noreturn]] void fw_up_MainBranch(void);
void _XApp_FWUP_Main(void);

// ---- sub-microcontroller link --------------------------------------------------------------
int UART_Init(void);
void close_linux_uart(void);
void _XAppIf_Prepare_SubMicomApplicationMode(void);
// The last temperature the sub-microcontroller reported.
int _XApp_Get_SystemTemp(void);
// Releases the power hold, then asks the sub-microcontroller for a reset.
[[noreturn]] void _XApp_System_Reset(void);

// ---- watchdog -----------------------------------------------------------------
// The hardware watchdog "/dev/watchdog" (log only until its driver is built).
// Opens the watchdog with a timeout and starts its keep-alive thread.
int hal_watchdog_open(int seconds);
// Stops the keep-alive thread and closes the watchdog.
int hal_watchdog_stop(void);
// Stops the keep-alive thread and sets the timeout: the board resets when it
// runs out.
int hal_watchdog_reboot(int seconds);

// ---- clock -------------------------------------------------------------
void _XAppIf_InitRTC(void);

// ---- cameras, view state, display, ISP -------------------------------------------------------------
// The camera set-up threads: sets InitFrontCameraCheckEnf_F and
// InitRearCameraCheckEnf_F and announces the front camera's progress step
// at once, counts the rear camera in (XAppIf_SupportRearCam), and once the
// capture is initialised and nodes 0 and 1 stream switches both cameras'
// encoder paths on (from a thread of its own).
void _XAppIf_CameraSensor_I2C_InitThread(void);
void IspControlInit(void);
// 1 while the rear camera's capture is on; 0 until a camera set-up thread
// sets it.
extern std::atomic<int32_t> XAppIf_SupportRearCam;

// ---- recording chain and events ---------------------------------------------------------------
// The record LED's blink speed (1 fast for an event). 1.
int set_record_led_mode(int fast);
// The record LED's code (128 normal, 32 parking or motion, 64 and 16
// other events): stored. 1.
int led_set_status(int code);
int led_get_status(void);
void jpeg_snapshot_capture_end(void);
void jpeg_snapshot_capture_start(void);
// The snapshot thread: not started, 0; the close 1.
int EncoderSnapshotOpen(void);
int EncoderSnapshotClose(void);
// Motion detection: off. The motion trigger never reports.
void init_motion(void);
void set_motion_stop(void);
struct event_trigger_t;
event_trigger_t* event_init_motion(void);
void event_deinit_motion(void);
int reset_event_motion_status(void);
int set_event_motion_endtime(int ignored, uint32_t t);
int EventMotionSetEnable(int on);
// Switches the multiplexer's own motion detection off on every channel
// (its all-zero motion-control record).
void sw_motiondetect_stop(void);
void event_init_gps(void);
// The GPS input's clock update: never in progress; the event manager's
// interlock flag is kept.
extern std::atomic<int32_t> _XApp_GPS_UpdateSystemTimeSta;
extern std::atomic<int32_t> _XApp_GPS_UpdateSystemTimeDisable;
// The touch panel: no node, no thread. -1.
int InitTouchScreen(void);
// The UI's key handling, until the UI exists: a press (not the release),
// while the card is ready: 32 starts a manual record, 33 changes between
// normal and parking mode (on a thread of its own, one change at a time).
void XAppIf_KeyBtnEvent(int code, int pressed);
// The record mode the UI last asked for: 0 normal, 1 parking.
int _XApp_GetLastRecordMode(void);
// 1 while the recorder's mode bits hold parking mode.
int _XAppIf_Get_IsParkingMode(void);
// The sub-microcontroller's forced parking; the parking timer. Nothing.
void _XAppIf_SubMiconIf_Set_ForcedParking(int on);
void _XApp_ParkingMode_TimerStart(void);
void _XApp_ParkingMode_TimerStop(void);

// ---- device monitor and LEDs ------------------------------------------------------------------------
// Opens the power-management node (the card-slot report); the device
// monitor's thread is not built yet.
void InitDevice(void);
void SetRecevingPowerMessage(int on);
void _XApp_LED_RG(int index, int on);
// The ignition line's hold-time measurement and the automatic-parking
// detection: nothing yet.
void _XApp_ACC_AutoParking_Reset_TimeCheck(void);
void _XApp_ACC_AutoParking_Detect_Start(void);
void _XApp_ACC_AutoParking_Detect_Stop(void);
