// Entry points that start-up, shutdown and the built modules call, whose own
// modules are not built yet. They are declared here, in one place, and
// defined in not_yet_built.cpp; each does the least its caller needs (and
// what a boot wait depends on). When a module is built, its entries move to
// the module's own header and leave these two files.
#pragma once

#include <atomic>
#include <cstdint>

// Built since, declared in their own headers; callers that still take them
// from here keep compiling.
#include "hal/quince/hal_capture.h"
#include "hal/quince/hal_display_mux.h"
#include "io/view_state.h"
#include "record/write_util.h"
#include "record/record_manager.h"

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
// 15 s for its acknowledgement. 0 when acknowledged, 2 after the time-out.
int _XAppIf_StopRecordingRightNow(void);
// Tells the UI that the record state changed (it prints the reason).
void XAppIf_INMsgSys_RecModeChanged(int value, const char* reason);
// The model name "K820VX".
const char* XApp_GetModel_Name_pStr(void);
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

// ---- clock, voice prompts, audio -------------------------------------------------------------
void _XAppIf_InitRTC(void);
void init_speaker(void);
void play_audio_notify(int prompt);
void audio_encoder_init(void);
// The audio capture's PCM set-up: channels and bytes per sample.
inline constexpr int NUM_CHANNELS = 1;
inline constexpr int BIT_PER_SAMPLE = 2;
// The audio record's sample bits (16), rate (22050) and block bytes (2048).
int EncoderAudioGetSampleSize(void);
int EncoderAudioGetSpeed(void);
int EncoderAudioGetBufSize(void);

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
// The event manager's thread, for what recording needs: 301 starts
// recording (600), 300 stops it (604 with 300's argument); each waits for
// the record manager and is acknowledged 1, or 2 while the card is not
// ready. Every other event command is taken and dropped.
void init_event_manager(void);
// Clear the command's acknowledgement word, then send it to the event
// manager (300) or the record manager (600) in the second argument word.
// 0 sent; 1 after marking the word failed (2).
int _XApp_SendEventMsg(int cmd, int arg);
int _XApp_SendRecordMsg(int cmd, int arg);
// The AV2 writer set (record file type 0): nothing is written. 0.
int write_avx2_init(void);
int write_avx2_event_init(void);
int write_avx2_msg_open(void);
int write_avx2_msg_close(void);
int write_avx2_data(qv_fsh_t fsh, uint8_t* record);
int write_avx2_event_msg_open(void);
int write_avx2_event_msg_close(void);
int write_avx2_event_data(qv_fsh_t fsh, uint8_t* record);
int write_avx2_event_set_path(uint32_t event_bits);
// The event kinds, as bits of the event status.
enum qv_event_type_t : uint32_t {
  QV_EVENT_TYPE_GSENSOR = 1,
  QV_EVENT_TYPE_MOTION = 2,
  QV_EVENT_TYPE_MANUAL = 4,
};
// Event state: normal mode with no event. The end time is kept: t plus the
// post-event time.
uint32_t get_event_status(void);
uint32_t get_event_endtime(void);
int set_event_endtime(uint32_t t);
int set_event_gsensor_endtime(int ignored, uint32_t t);
int set_event_motion_endtime(int ignored, uint32_t t);
int EventMotionSetEnable(int on);
int CountingParkingEventsIncrease(uint32_t type);
int CountingParkingEventsDecrease(uint32_t type);
int CountingParkingEvents_Get(int which);
void CountingParkingEvents_Init(void);
void _XAppSys_OnExit_EventRecording(void);
// 1 while the event manager waits for the record manager to close its
// files for a stop or a mode change; the record manager clears it.
extern std::atomic<int32_t> NowModeChangedAck;
// The record LED's blink speed (1 fast for an event). 1.
int set_record_led_mode(int fast);
void jpeg_snapshot_capture_end(void);
// The snapshot thread: not started, 0; the close 1.
int EncoderSnapshotOpen(void);
int EncoderSnapshotClose(void);
void init_motion(void);
void set_motion_stop(void);
// Switches the multiplexer's own motion detection off on every channel
// (its all-zero motion-control record).
void sw_motiondetect_stop(void);
void event_init_gps(void);
void event_deinit_gsensor(void);

// ---- disk manager and repair --------------------------------------------------------------------
int init_disk_manager(void);
int XApp_SdCard_WaitForMount(void);
// The card's partition name from /proc/partitions; 0 found, -1 none.
int DiskManagerGetSDcardDevName(char* out, int size);
// The card counts as ready while its folder exists: 1 (ready) or 0; the UI
// code 0 (ready) or 1.
int disk_ready_check(void);
int _XAppIf_IN_GetStatus_SdCard(void);
int GetSdcardStatus(void);
int send_disk_man_close_msg(void);
int _DiskManagerUmount_SDCard(void);
int DiskRunFSCK(const char* device);
int DiskRemoveSystemRunProc(void);

// ---- device monitor and LEDs ------------------------------------------------------------------------
void InitDevice(void);
void SetRecevingPowerMessage(int on);
void _XApp_LED_RG(int index, int on);
// The ignition line's hold-time measurement and the automatic-parking
// detection: nothing yet.
void _XApp_ACC_AutoParking_Reset_TimeCheck(void);
void _XApp_ACC_AutoParking_Detect_Start(void);
void _XApp_ACC_AutoParking_Detect_Stop(void);
