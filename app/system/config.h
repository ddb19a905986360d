// The runtime configuration record: recording, motion, sensor, display and
// clock settings of up to five camera channels. Rebuilt from compiled-in
// defaults at every start and never stored; the user's own settings live in
// the UI's settings file. Read through the Cfg accessors or the pointer from
// GetConfigRunTime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

constexpr int CFG_CAMERA_BLOCKS = 5;
constexpr int CFG_SCHEDULE_SIZE = 7 * 24;  // one byte per hour of the week
constexpr int CFG_MOTION_AREA_SIZE = 288;
constexpr int MAX_DVR_SPEED = 2;

// Packed: u16 and u32 members are byte-aligned. Read and write them by value
// only, never through their address.
#pragma pack(push, 1)
struct CfgTimeInfo {
  uint8_t nTimeFormat;  // 0 month-day-year, 1 year-month-day, 2 day-month-year
  uint8_t nTimezone;    // index into the time-zone table (11 = UTC+09:00)
  uint8_t nDst;
};

struct CfgSystem {
  uint8_t bPAL;  // 0 NTSC, 1 PAL
  uint8_t nVGA;  // video output path
  char Password[9];  // always empty
  uint8_t nLanguage;
  uint32_t nLogSet;
  uint16_t nOverspeed;
  uint8_t nSpeedometer;
  uint8_t bDirIndicator;
  uint8_t bReverseGear;
  CfgTimeInfo timeinfo;
};

struct CfgColor {
  uint8_t nContrast;
  uint8_t nBright;
  uint8_t nHue;
  uint8_t nSaturation;
  uint8_t bSharpness;
};

struct CfgMotionSensitivity {
  uint8_t nSensitivity;
  uint8_t nSpatial;
  uint8_t nBlackLevel;
  uint8_t nWhiteLevel;
};

struct CfgMotion {
  uint8_t bEnable;
  CfgMotionSensitivity Sensitivity;
  uint8_t Area[CFG_MOTION_AREA_SIZE];
  uint8_t nPostEventRecTime;
  uint8_t nBuzzerTime;
  uint8_t nAlarmOutTime;
  uint8_t nTrace;
};

struct CfgRecord {
  uint8_t nFPS;
  uint8_t nQuality;
  uint8_t bAudio;  // 255: no audio
  uint8_t nSchedule;
  uint8_t nResol;  // 0 1920x1080, 1 1280x720, 8 the 720x480 class
  uint8_t nParkFPS;
  uint8_t nParkQuality;
  uint8_t nMode;
};

struct CfgCamera {
  uint8_t channel;
  char Title[9];
  CfgColor Color;
  CfgMotion Motion;
  CfgRecord Record;
};

struct CfgSensor {
  uint8_t nSenseGsensor;
  uint8_t bGSensorEvent;
  uint8_t nPostEventRecTime;
  uint8_t nBuzzerTime;
};

struct CfgRecMan {
  uint8_t SystemMode;
  uint8_t ReocrdMode;  // high nibble: record mode
  uint8_t AutoParkingMode;
  uint8_t bOverWrite;
  uint8_t bAuto;
  uint8_t bSubStream;
  uint8_t bPreEventRec;
  uint8_t bAVI;  // non-zero AVI1, 0 AV2
};

struct SystemConfig {
  char modelName[32];
  uint8_t versionMajor;
  uint8_t versionMinor1;
  uint8_t versionMinor2;
  uint32_t diskFlag;
  uint8_t audioChannel;  // high nibble: speaker channel
  uint8_t recordAudioVolume;
  uint8_t speakerAudioVolume;
  uint8_t display[6];  // bit 0 of display[2]: time stamp of the driving-information overlay
  CfgSystem System;
  CfgCamera Camera[CFG_CAMERA_BLOCKS];
  CfgSensor Sensor;
  uint8_t Schedule[CFG_CAMERA_BLOCKS][CFG_SCHEDULE_SIZE];
  CfgRecMan RecMan;
  uint8_t channelMap[16];
  uint8_t hddInfo[20];  // only its address is handed out
};
#pragma pack(pop)

static_assert(alignof(SystemConfig) == 1);
static_assert(sizeof(CfgSystem) == 24);
static_assert(offsetof(CfgSystem, nLogSet) == 12 && offsetof(CfgSystem, nOverspeed) == 16);
static_assert(offsetof(CfgCamera, Motion) + offsetof(CfgMotion, Area) == 20);
static_assert(offsetof(CfgCamera, Record) == 312 && sizeof(CfgCamera) == 320);
static_assert(offsetof(SystemConfig, diskFlag) == 35);
static_assert(offsetof(SystemConfig, System) == 48);
static_assert(offsetof(SystemConfig, Camera) == 72);
static_assert(offsetof(SystemConfig, Sensor) == 1672);
static_assert(offsetof(SystemConfig, RecMan) == 2516);
static_assert(offsetof(SystemConfig, channelMap) == 2524);

// ---- record management ------------------------------------------------------------------
// Clears the runtime record and fills it with the defaults (NTSC, mode 2).
// Always the runtime record; the arguments are not used.
SystemConfig* LoadSystemConfig(int argc, char** argv);
// Writes the defaults into record (model name and resolution codes from the
// device record) and sets the total frame rate. 0, or -1 for no record.
int MakeDefaultConfig(SystemConfig* record, int bPAL, int mode);
SystemConfig* GetConfigRunTime(void);

// Helpers nothing calls. The stored-defaults record is always zero.
void SetConfigRunTime(const SystemConfig* record);
int LoadConfigFromStroage(SystemConfig* record);
int CheckConfigFromStroage(void);  // 0 same as the stored defaults, else 1
void ClearSystemPassword(void);
int CfgSaveToStorageAndSDcard(void);
int PrintConfig(const SystemConfig* record);
// Prints the usage text and returns 0.
int PrintUsing(const char* program);
// Writes the version text ("1.2.0/130619"), cut to size and terminated.
// 0, or -1 for no buffer.
int CfgReadSystemFirmwareVersion(char* buffer, size_t size);

// ---- camera-channel accessors --------------------------------------------------------
// A channel above MAX_CAMERA_CHANNEL (or negative) gets the result noted.
int CfgReadRecordResolution(int ch);        // 255
void CfgSetRecordResolution(int ch, int v);  // any of the five blocks
int CfgReadRecordScheduleIndex(int ch);     // 0
int CfgSetRecordQuality(int ch, int v);     // v
int CfgReadRecordAudioChannel(int ch);      // 0
int CfgSetRecordAudioChannel(int ch, int v);  // v
CfgCamera* CfgReadCamera(int ch);           // null
char* CfgReadCameraTitle(int ch);           // null
CfgColor* CfgReadCameraColor(int ch);       // null
CfgMotion* CfgReadMotion(int ch);           // null
CfgMotionSensitivity* CfgReadMotionSensitity(int ch);  // null
uint8_t* CfgReadMotionArea(int ch);         // null
int CfgReadMotionEnable(int ch);            // 0
int CfgReadMotionDetectEnable(int ch);      // any of the five blocks, else 0
int CfgReadMotionSensitityValue(int ch);    // 0
int CfgSetMotionSensitityValue(int ch, int v);  // v
int CfgReadMotionBuzzerTime(int ch);        // 0
int CfgReadMotionAlarmOutTime(int ch);      // 0
int CfgReadMotionTrace(int ch);             // 0
int CfgReadMotionTraceEnable(int ch);       // 0
int UpdateMotonTraceInfo(int ch, int v);    // 0, else v
int CfgReadRecordRecMode(int ch);           // 255
int CfgReadCurrentRecordMode(int ch);       // 255 outside 0 .. MAX_CAMERA_CHANNEL - 1
int CfgReadRecordAutoParkingMode(int ch);   // 0
uint8_t* CfgReadRecordSchedule(int ch);     // any of the five tables, else null

// ---- record manager ---------------------------------------------------------------------
int CfgReadRecordPreRecord(void);
int CfgReadRecordOverWrite(void);
int CfgReadSystemOverWrite(void);
int CfgReadRecordFPSAuto(void);
int CfgReadRecordSubStream(void);
int CfgReadRecordFileType(void);

// ---- sensor -------------------------------------------------------------------------------
CfgSensor* CfgReadSensor(void);
int CfgReadSensorSelectEvent(void);
int CfgReadSensorGsensor(void);
void CfgSetSensorGsensor(int v);
int CfgReadSensorBuzzerTime(void);

// ---- system -------------------------------------------------------------------------------
char* CfgReadSystemPassword(void);
int CfgReadSystemVideoFormat(void);  // 0 NTSC, 1 PAL
void CfgSetSystemVideoFormat(int v);
void WriteSystemVideoSystem(int v);
int CfgReadSystemVideoOutPath(void);
void SetSystemVideoOutPath(int v);
void CfgSetSystemLanguage(int v);
uint32_t CfgReadSystemLogSet(void);
CfgTimeInfo* CfgReadSystemTimeInfo(void);
int CfgReadSystemTimeFormat(void);
int CfgReadSystemTimeZone(void);
int CfgReadSystemDirIndicator(void);
int CfgReadSystemReverseGear(void);
int CfgReadSystemSpeedometer(void);
int CfgReadSystemOverspeed(void);
int CfgReadSystemFirmwareVersion_major(void);
int CfgReadSystemFirmwareVersion_minor1(void);
int CfgReadSystemFirmwareVersion_minor2(void);

// ---- audio --------------------------------------------------------------------------------
int CfgGetSpeakerAudioChannel(void);
// Stores v's low 4 bits as the speaker channel; v (nothing stored for a
// channel out of range).
int CfgSetSpeakerAudioChannel(int ch, int v);
int CfgSetRecordAudioVolume(int ch, int v);
int CfgGetSpeakerAudioVolume(void);
int CfgSetSpeakerAudioVolume(int ch, int v);
// 1 when every camera in use records no audio (also with no camera).
int IsAllAudioOff(void);

// ---- other parts of the record ---------------------------------------------------------------
uint8_t* CfgReadDisplayChannelMode(void);
uint8_t* CfgReadHDDInfo(void);
uint32_t CfgReadDiskFlag(void);

// ---- fixed answers -------------------------------------------------------------------------
int CfgGetRecordAudioVolume(void);  // 6
int CfgReadSystemLanguage(void);    // 1
int CfgReadSensorPostRecTime(void);  // the UI's event post-record time
int CfgReadMotionPostRecTime(int ch);
time_t CfgReadSystemTime(void);

// ---- frame rates -------------------------------------------------------------------------
// The encoder's current rate of channel ch (normal or parking), limited to
// the channel's maximum; 0 for a channel other than 0 or 1.
int CfgReadRecordFPS(int ch);
int CfgReadParkingFPS(int ch);
// Total frame rate: MAX_DVR_SPEED x 50 (PAL) or x 60 (NTSC).
void SetMaxFPS(int bPAL);
int GetMaxFPS(int mode);  // the total for mode 2, else 0
// Mode 2: copies MAX_CAMERA_CHANNEL per-channel rates of the default row
// into out (room for 16) and returns the total; other modes 0.
int GetDefaultFPS(int mode, int bPAL, int* out);
