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
// Stops recording at once; returns the acknowledgement result (0 done).
int _XAppIf_StopRecordingRightNow(void);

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
// Releases the power hold, then asks the sub-microcontroller for a reset.
[[noreturn]] void _XApp_System_Reset(void);

// ---- platform services ---------------------------------------------------------------
void XApp_FuncKey_ScanDetect(void);
void XApp_FuncFile_ScanDetect(void);
void XApp_LogWrite(const char* code);

// ---- threads, boot-logo progress and profiling -----------------------------------------------
using XAppThreadBody = void* (*)(void*);
// Starts a detached thread; 0 started, 1 failed.
int _XAppIf_CreateSingleTimeThread(XAppThreadBody body);
int _XAppIf_CreateXAppMainThread(XAppThreadBody body);
// kind 1 starts the progress (step count 0), 0 adds one step (at most 17),
// -1 fills it.
void _XApp_LogoProgress_AddStep(int kind);
// Waits until all 17 steps have been announced.
void WaitForLogoProgressThreadEnd(void);
void _XAppIf_Profiling_Start(const char* label);
void _XAppIf_Profiling_End(void);

// ---- configuration and device table ---------------------------------------------------------
struct SystemConfig;
struct DeviceConfig;
// A zeroed record (never none, which would end the process).
SystemConfig* LoadSystemConfig(void);
DeviceConfig* OpenDeviceConfig(void);
void PreOpenDrivers(void);
void SystemDeviceOpenDrivers(DeviceConfig* device);
int SetDeviceOfModel(DeviceConfig* device, SystemConfig* config);
void SystemDeviceConfigUpdatePath(DeviceConfig* device, int sub_stream);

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
int hal_display_enable_mux(int on);
void IspControlInit(void);

// ---- recording chain and events ---------------------------------------------------------------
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
