// Entry points that start-up, shutdown and the built modules call, whose own
// modules are not built yet. They are declared here, in one place, and
// defined in not_yet_built.cpp; each does the least its caller needs (and
// what a boot wait depends on). When a module is built, its entries move to
// the module's own header and leave these two files.
#pragma once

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
// Stops recording at once; returns the acknowledgement result (0 done).
int _XAppIf_StopRecordingRightNow(void);
// The model name "K820VX".
const char* XApp_GetModel_Name_pStr(void);
// The event post-record time in seconds: 10.
int XAppIf_GetEventRecPostTimeSec(void);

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
void _XApp_AudioCodec_PowerOffSequence(void);

// ---- cameras, view state, display, ISP -------------------------------------------------------------
// Starts the camera set-up thread; it sets InitFrontCameraCheckEnf_F and
// InitRearCameraCheckEnf_F.
void _XAppIf_CameraSensor_I2C_InitThread(void);
void _XApp_FullHD_to_HD_DownScale_Apply(void);
// The applied full-HD-to-HD downscale choice: 0 (off) for now.
int _XApp_IsFullHD_to_HD_Scaled(void);
// Sets the capture window of node 0-3: the target size from the middle of
// the sensor picture. 0.
int hal_capture_set_camera_frame(int node, int sensor_width, int sensor_height, int width, int height);
// Reads the node's current capture size; 0 when the camera answers. For now
// every camera, the rear one included, is reported connected.
int hal_capture_isconnected_camera(int node, int* width, int* height);
int hal_display_enable_mux(int on);
void IspControlInit(void);

// ---- recording chain and events ---------------------------------------------------------------
// The encoder's recording rates: [0] normal, [1] parking, by camera channel;
// and each channel's maximum. All 30.
extern uint32_t sX_VideoFPS[2][2];
extern uint32_t sX_VideoMaxFPS[2];
void OpenEncoder(void);
void init_recoding(void);
void init_event_manager(void);
int _XApp_SendEventMsg(int cmd, int arg);
int _XApp_SendRecordMsg(int cmd, int arg);
void jpeg_snapshot_capture_end(void);
void init_motion(void);
void set_motion_stop(void);
void event_init_gps(void);
void event_deinit_gsensor(void);
// Creates the folder when missing; 1 when it exists afterwards.
int write_util_check_dir(const char* dir);

// ---- disk manager and repair --------------------------------------------------------------------
int init_disk_manager(void);
int XApp_SdCard_WaitForMount(void);
// The card's partition name from /proc/partitions; 0 found, -1 none.
int DiskManagerGetSDcardDevName(char* out, int size);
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
