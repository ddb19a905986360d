/*
 * Keeps the settings record in memory, fills it with compiled-in defaults and serves it through
 * small accessors. LoadSystemConfig must run first, since until then the record is all zero;
 * running it again wipes later changes, including the rates SetDeviceOfModel wrote. Camera
 * accessors go through one of two range checks, block() or in_record(), before they touch a
 * channel's block. Setters cut values to the width of the field, and many getters return pointers
 * straight into the record, so writes through them take effect at once. The frame-rate functions
 * at the end work from the encoder's tables and a separate total instead of the record.
 */
#include "system/config.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "encoder/encoder_video.h"
#include "not_yet_built.h"
#include "plat/plat.h"
#include "system/device_table.h"

namespace {

// The one live record. It has static storage, so pointers handed out by the accessors stay valid
// for the whole run, though a reload changes what they point at.
SystemConfig g_runtime;
SystemConfig g_stored;  // the stored defaults: always zero
// Zero until SetMaxFPS runs, which MakeDefaultConfig does as its last step.
int g_total_fps = 0;

// Channels compare as unsigned so that a negative one is out of range too;
// the block count bounds them whatever MAX_CAMERA_CHANNEL holds.
bool in_record(int ch) { return static_cast<unsigned>(ch) < static_cast<unsigned>(CFG_CAMERA_BLOCKS); }
// Channel MAX_CAMERA_CHANNEL itself is accepted: with two cameras 0, 1 and 2 yield a block and 3
// yields null. A negative channel turns into a huge unsigned value and fails the first test.
CfgCamera* block(int ch) {
  if (static_cast<unsigned>(ch) > MAX_CAMERA_CHANNEL || !in_record(ch)) return nullptr;
  return &g_runtime.Camera[ch];
}

// At most five characters each, so they fit the nine-byte Title with room for the terminator.
constexpr const char* kTitles[3] = {"FRONT", " REAR", " CAM "};

// Default per-channel rates by row (speed factor and channel count).
constexpr uint8_t kNtscFps[6][16] = {
    {15, 15, 15, 15},
    {4, 4, 4, 4, 4, 4, 4, 2},
    {8, 7, 8, 7, 8, 7, 8, 7},
    {2, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 2, 1},
    {4, 4, 4, 4, 4, 4, 4, 2, 4, 4, 4, 4, 4, 4, 4, 2},
    {8, 8, 7, 7, 8, 8, 7, 7, 8, 8, 7, 7, 8, 8, 7, 7},
};
// Both tables have a fixed width of 16, and entries not listed are zero. Row 0 therefore holds
// rates for four channels and rows 1 and 2 for eight.
constexpr uint8_t kPalFps[6][16] = {
    {6, 6, 6, 7},
    {3, 3, 3, 3, 3, 3, 3, 4},
    {6, 7, 6, 6, 6, 7, 6, 6},
    {2, 2, 2, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1},
    {4, 3, 3, 3, 3, 3, 3, 3, 4, 3, 3, 3, 3, 3, 3, 3},
    {7, 6, 6, 6, 7, 6, 6, 6, 7, 6, 6, 6, 7, 6, 6, 6},
};
// Indexed directly by MAX_DVR_SPEED, which must therefore stay within 0 to 3.
constexpr int kSpeedFactor[4] = {1, 1, 2, 4};

}  // namespace

// ---- record management ------------------------------------------------------------------

SystemConfig* LoadSystemConfig(int, char**) {
  std::memset(&g_runtime, 0, sizeof g_runtime);
  MakeDefaultConfig(&g_runtime, 0, 2);
  return &g_runtime;
}

// Clears the whole record first and then sets the fields whose default is not zero, so a field not
// named here, such as the password or AutoParkingMode, starts as zero.
int MakeDefaultConfig(SystemConfig* record, int bPAL, int mode) {
  if (!record) return -1;
  SystemConfig& c = *record;
  std::memset(&c, 0, sizeof c);
  SystemDeviceGetModelName(c.modelName, sizeof c.modelName);
  c.versionMajor = 1;
  c.versionMinor1 = 2;
  c.versionMinor2 = 0;
  c.diskFlag = 0xffffffffu;
  // The speaker channel sits in the high nibble: 1 << 4 is 0x10, which CfgGetSpeakerAudioChannel
  // shifts back to 1.
  c.audioChannel = 1 << 4;
  c.recordAudioVolume = 6;
  c.speakerAudioVolume = 6;
  c.display[2] = 31;

  c.System.bPAL = static_cast<uint8_t>(bPAL);
  c.System.nVGA = 1;
  c.System.nLanguage = 1;
  c.System.nLogSet = 15;
  c.System.nOverspeed = 100;
  c.System.timeinfo.nTimeFormat = 1;
  c.System.timeinfo.nTimezone = 11;

  // Fills three of the five blocks. Blocks 3 and 4 stay zero, their channel number included, so
  // PrintConfig lists both as CH0.
  for (int i = 0; i < 3; ++i) {
    CfgCamera& cam = c.Camera[i];
    cam.channel = static_cast<uint8_t>(i);
    // Copies the letters without a terminator; the zeros left by the memset above end the string.
    // Without that clearing the title could run on into old bytes.
    std::memcpy(cam.Title, kTitles[i], std::strlen(kTitles[i]));
    cam.Color.nContrast = cam.Color.nBright = cam.Color.nHue = cam.Color.nSaturation = 50;
    cam.Motion.bEnable = 1;
    cam.Motion.Sensitivity = {3, 3, 3, 3};
    cam.Motion.nPostEventRecTime = 10;
    // Starting values: SetDeviceOfModel later replaces the normal and parking rates of blocks 0
    // and 1.
    cam.Record.nFPS = 30;
    cam.Record.nQuality = 2;
    cam.Record.bAudio = 1;
    cam.Record.nSchedule = 1;
    // Block 2 takes the rear camera's codes, as every non-front camera does.
    cam.Record.nResol = static_cast<uint8_t>(SystemDeviceGetSupportRes(i) & 0xff);
    cam.Record.nParkFPS = 30;
    cam.Record.nParkQuality = 2;
    cam.Record.nMode = static_cast<uint8_t>(mode);
  }

  c.Sensor.nSenseGsensor = 3;
  c.Sensor.bGSensorEvent = 1;
  c.Sensor.nPostEventRecTime = 10;
  // Writes 2 into every byte of the five tables, which is 5 x 168 = 840 hours.
  std::memset(c.Schedule, 2, sizeof c.Schedule);

  c.RecMan.SystemMode = 1;
  // The mode is the high nibble, so 0x30 reads back as 3 through CfgReadRecordRecMode.
  c.RecMan.ReocrdMode = 0x30;
  c.RecMan.bOverWrite = 1;
  c.RecMan.bAuto = 1;
  c.RecMan.bPreEventRec = 1;
  c.RecMan.bAVI = 1;
  // Entry 0 is already zero, so channels 0 and 1 map to themselves and the other entries stay 0.
  c.channelMap[1] = 1;

  // Changes the process-wide total, even when record is a caller's own copy and not the runtime
  // record.
  SetMaxFPS(bPAL);
  return 0;
}

SystemConfig* GetConfigRunTime(void) { return &g_runtime; }

// Replaces the record in place, so pointers obtained earlier now show the new values. Null leaves
// it as it was.
void SetConfigRunTime(const SystemConfig* record) {
  if (record) std::memcpy(&g_runtime, record, sizeof g_runtime);
}

// Clears the stored record before looking at the argument, so that happens even when the call
// returns -1. On success the caller's record is all zero.
int LoadConfigFromStroage(SystemConfig* record) {
  std::memset(&g_stored, 0, sizeof g_stored);
  if (!record) return -1;
  std::memcpy(record, &g_stored, sizeof *record);
  return 0;
}

int CheckConfigFromStroage(void) {
  // Comparing raw bytes works because the structs are packed and have no padding. Once the
  // defaults are loaded the records differ, so the result is 1; neither record is changed.
  if (std::memcmp(&g_runtime, &g_stored, sizeof g_runtime) == 0) return 0;
  std::printf("%s::%d >> config data will be update\n", __func__, __LINE__);
  return 1;
}

void ClearSystemPassword(void) { std::memset(g_runtime.System.Password, 0, sizeof g_runtime.System.Password); }

// Reports success without writing anything.
int CfgSaveToStorageAndSDcard(void) { return 0; }

int PrintConfig(const SystemConfig* record) {
  if (!record) return -1;
  const SystemConfig& c = *record;
  std::printf("\t Printing System Config File\n");
  // The precision stops printing at the end of the field, so a name that fills all 32 bytes
  // without a terminator is not read past. The titles below use the same guard.
  std::printf("modelName = %.*s\n", static_cast<int>(sizeof c.modelName), c.modelName);
  std::printf("version = %d.%d.%d\n", c.versionMajor, c.versionMinor1, c.versionMinor2);
  std::printf("diskFlag = 0x%08x\n", static_cast<unsigned>(c.diskFlag));
  std::printf("audio channel = 0x%02x, record volume = %d, speaker volume = %d\n", c.audioChannel,
              c.recordAudioVolume, c.speakerAudioVolume);
  // Prints all five blocks whatever the camera count, so unused ones appear too.
  for (int i = 0; i < CFG_CAMERA_BLOCKS; ++i) {
    const CfgCamera& cam = c.Camera[i];
    std::printf("Camera CH%d title[%.*s] color(%d,%d,%d,%d,%d) motion(%d, %d/%d/%d/%d, post %d, buzzer %d) "
                "record(fps %d, quality %d, audio %d, schedule %d, res %d, park %d/%d)\n",
                cam.channel, static_cast<int>(sizeof cam.Title), cam.Title, cam.Color.nContrast, cam.Color.nBright,
                cam.Color.nHue, cam.Color.nSaturation, cam.Color.bSharpness, cam.Motion.bEnable,
                cam.Motion.Sensitivity.nSensitivity, cam.Motion.Sensitivity.nSpatial,
                cam.Motion.Sensitivity.nBlackLevel, cam.Motion.Sensitivity.nWhiteLevel, cam.Motion.nPostEventRecTime,
                cam.Motion.nBuzzerTime, cam.Record.nFPS, cam.Record.nQuality, cam.Record.bAudio, cam.Record.nSchedule,
                cam.Record.nResol, cam.Record.nParkFPS, cam.Record.nParkQuality);
  }
  std::printf("PARKING MODE\n  auto parking = %d\n", c.RecMan.AutoParkingMode);
  std::printf("RECORD\n  system mode = %d, record mode = %d, overwrite = %d, auto = %d, sub stream = %d, "
              "pre-event = %d, avi = %d\n",
              c.RecMan.SystemMode, c.RecMan.ReocrdMode >> 4, c.RecMan.bOverWrite, c.RecMan.bAuto, c.RecMan.bSubStream,
              c.RecMan.bPreEventRec, c.RecMan.bAVI);
  std::printf("SENSOR\n  gsensor = %d, event = %d, post = %d, buzzer = %d\n", c.Sensor.nSenseGsensor,
              c.Sensor.bGSensorEvent, c.Sensor.nPostEventRecTime, c.Sensor.nBuzzerTime);
  std::printf("SYSTEM\n  pal = %d, vga = %d, language = %d, log = %u, overspeed = %d, speedometer = %d, "
              "dir indicator = %d, reverse gear = %d, time format = %d, zone = %d, dst = %d\n",
              c.System.bPAL, c.System.nVGA, c.System.nLanguage, static_cast<unsigned>(c.System.nLogSet),
              static_cast<int>(c.System.nOverspeed), c.System.nSpeedometer, c.System.bDirIndicator,
              c.System.bReverseGear, c.System.timeinfo.nTimeFormat, c.System.timeinfo.nTimezone,
              c.System.timeinfo.nDst);
  return 0;
}

int PrintUsing(const char* program) {
  // Passing null for %s is undefined, so a missing name becomes an empty string.
  const char* p = program ? program : "";
  std::printf("==============================================================\n");
  std::printf("  Usage : %s default {ntsc|pal} {cif|hd1|d1}\n", p);
  std::printf("     ex : %s default pal hd1\n", p);
  std::printf("==============================================================\n");
  return 0;
}

int CfgReadSystemFirmwareVersion(char* buffer, size_t size) {
  if (!buffer || size == 0) return -1;
  // The numbers are fixed here and not read from the record; 1, 2, 0 match the version fields set
  // in MakeDefaultConfig, so change both together. The full text has 12 characters and needs 13
  // bytes; a smaller buffer gets a shortened text and the result is still 0.
  std::snprintf(buffer, size, "%d.%d.%d/%02d%02d%02d", 1, 2, 0, 13, 6, 19);
  std::printf("Firmware Version = %s\n", buffer);
  return 0;
}

// ---- camera-channel accessors --------------------------------------------------------

int CfgReadRecordResolution(int ch) {
  const CfgCamera* c = block(ch);
  // 0 is a valid resolution code, so 255 marks a channel out of range.
  return c ? c->Record.nResol : 255;
}

void CfgSetRecordResolution(int ch, int v) {
  // Uses the wider check, so blocks beyond the current camera count can be set as well.
  if (in_record(ch)) g_runtime.Camera[ch].Record.nResol = static_cast<uint8_t>(v);
}

int CfgReadRecordScheduleIndex(int ch) {
  const CfgCamera* c = block(ch);
  return c ? c->Record.nSchedule : 0;
}

// Returns v as passed, not what was stored: 300 is stored as 44 but returned as 300, and a refused
// channel returns v too. The other setters that return v work the same way, except
// UpdateMotonTraceInfo.
int CfgSetRecordQuality(int ch, int v) {
  if (CfgCamera* c = block(ch)) c->Record.nQuality = static_cast<uint8_t>(v);
  return v;
}

int CfgReadRecordAudioChannel(int ch) {
  const CfgCamera* c = block(ch);
  return c ? c->Record.bAudio : 0;
}

int CfgSetRecordAudioChannel(int ch, int v) {
  if (CfgCamera* c = block(ch)) c->Record.bAudio = static_cast<uint8_t>(v);
  return v;
}

// Gives direct access to the live block, so callers must test for null before use.
CfgCamera* CfgReadCamera(int ch) { return block(ch); }

char* CfgReadCameraTitle(int ch) {
  CfgCamera* c = block(ch);
  return c ? c->Title : nullptr;
}

CfgColor* CfgReadCameraColor(int ch) {
  CfgCamera* c = block(ch);
  return c ? &c->Color : nullptr;
}

CfgMotion* CfgReadMotion(int ch) {
  CfgCamera* c = block(ch);
  return c ? &c->Motion : nullptr;
}

CfgMotionSensitivity* CfgReadMotionSensitity(int ch) {
  CfgCamera* c = block(ch);
  return c ? &c->Motion.Sensitivity : nullptr;
}

uint8_t* CfgReadMotionArea(int ch) {
  CfgCamera* c = block(ch);
  return c ? c->Motion.Area : nullptr;
}

int CfgReadMotionEnable(int ch) {
  const CfgCamera* c = block(ch);
  return c ? c->Motion.bEnable : 0;
}

// Reads the same flag as CfgReadMotionEnable but ignores the camera count. With one camera and the
// defaults, channel 2 gives 1 here and 0 there.
int CfgReadMotionDetectEnable(int ch) { return in_record(ch) ? g_runtime.Camera[ch].Motion.bEnable : 0; }

int CfgReadMotionSensitityValue(int ch) {
  const CfgCamera* c = block(ch);
  return c ? c->Motion.Sensitivity.nSensitivity : 0;
}

int CfgSetMotionSensitityValue(int ch, int v) {
  if (CfgCamera* c = block(ch)) c->Motion.Sensitivity.nSensitivity = static_cast<uint8_t>(v);
  return v;
}

int CfgReadMotionBuzzerTime(int ch) {
  const CfgCamera* c = block(ch);
  return c ? c->Motion.nBuzzerTime : 0;
}

int CfgReadMotionAlarmOutTime(int ch) {
  const CfgCamera* c = block(ch);
  return c ? c->Motion.nAlarmOutTime : 0;
}

int CfgReadMotionTrace(int ch) {
  const CfgCamera* c = block(ch);
  return c ? c->Motion.nTrace : 0;
}

int CfgReadMotionTraceEnable(int ch) { return CfgReadMotionTrace(ch); }

int UpdateMotonTraceInfo(int ch, int v) {
  CfgCamera* c = block(ch);
  // Returns 0 for a refused channel, which looks the same as storing 0.
  if (!c) return 0;
  c->Motion.nTrace = static_cast<uint8_t>(v);
  return v;
}

// The channel is only checked; the mode is one value shared by the cameras. A nibble is at most
// 15, so 255 cannot be mistaken for a mode.
int CfgReadRecordRecMode(int ch) { return block(ch) ? g_runtime.RecMan.ReocrdMode >> 4 : 255; }

int CfgReadCurrentRecordMode(int ch) {
  // Stricter than block(): with two cameras channel 2 gives 255 here, while CfgReadRecordRecMode
  // still returns the mode.
  if (static_cast<unsigned>(ch) >= MAX_CAMERA_CHANNEL) return 255;
  return g_runtime.RecMan.ReocrdMode >> 4;
}

int CfgReadRecordAutoParkingMode(int ch) { return block(ch) ? g_runtime.RecMan.AutoParkingMode : 0; }

// Points at a row of 168 bytes, one per hour of the week, inside the live record.
uint8_t* CfgReadRecordSchedule(int ch) { return in_record(ch) ? g_runtime.Schedule[ch] : nullptr; }

// ---- record manager ---------------------------------------------------------------------

int CfgReadRecordPreRecord(void) { return g_runtime.RecMan.bPreEventRec; }
int CfgReadRecordOverWrite(void) { return g_runtime.RecMan.bOverWrite; }
int CfgReadSystemOverWrite(void) { return g_runtime.RecMan.bOverWrite; }
int CfgReadRecordFPSAuto(void) { return g_runtime.RecMan.bAuto; }
int CfgReadRecordSubStream(void) { return g_runtime.RecMan.bSubStream; }
int CfgReadRecordFileType(void) { return g_runtime.RecMan.bAVI; }

// ---- sensor -------------------------------------------------------------------------------

CfgSensor* CfgReadSensor(void) { return &g_runtime.Sensor; }
int CfgReadSensorSelectEvent(void) { return g_runtime.Sensor.bGSensorEvent; }
int CfgReadSensorGsensor(void) { return g_runtime.Sensor.nSenseGsensor; }
void CfgSetSensorGsensor(int v) { g_runtime.Sensor.nSenseGsensor = static_cast<uint8_t>(v); }
int CfgReadSensorBuzzerTime(void) { return g_runtime.Sensor.nBuzzerTime; }

// ---- system -------------------------------------------------------------------------------

char* CfgReadSystemPassword(void) { return g_runtime.System.Password; }
int CfgReadSystemVideoFormat(void) { return g_runtime.System.bPAL; }
// Stores the flag alone. The total from GetMaxFPS stays as it was until SetMaxFPS is called.
void CfgSetSystemVideoFormat(int v) { g_runtime.System.bPAL = static_cast<uint8_t>(v); }
void WriteSystemVideoSystem(int v) { g_runtime.System.bPAL = static_cast<uint8_t>(v); }
int CfgReadSystemVideoOutPath(void) { return g_runtime.System.nVGA; }
void SetSystemVideoOutPath(int v) { g_runtime.System.nVGA = static_cast<uint8_t>(v); }
void CfgSetSystemLanguage(int v) { g_runtime.System.nLanguage = static_cast<uint8_t>(v); }
uint32_t CfgReadSystemLogSet(void) { return g_runtime.System.nLogSet; }
CfgTimeInfo* CfgReadSystemTimeInfo(void) { return &g_runtime.System.timeinfo; }
int CfgReadSystemTimeFormat(void) { return g_runtime.System.timeinfo.nTimeFormat; }
int CfgReadSystemTimeZone(void) { return g_runtime.System.timeinfo.nTimezone; }
int CfgReadSystemDirIndicator(void) { return g_runtime.System.bDirIndicator; }
int CfgReadSystemReverseGear(void) { return g_runtime.System.bReverseGear; }
int CfgReadSystemSpeedometer(void) { return g_runtime.System.nSpeedometer; }
int CfgReadSystemOverspeed(void) { return g_runtime.System.nOverspeed; }
int CfgReadSystemFirmwareVersion_major(void) { return g_runtime.versionMajor; }
int CfgReadSystemFirmwareVersion_minor1(void) { return g_runtime.versionMinor1; }
int CfgReadSystemFirmwareVersion_minor2(void) { return g_runtime.versionMinor2; }

// ---- audio --------------------------------------------------------------------------------

int CfgGetSpeakerAudioChannel(void) { return g_runtime.audioChannel >> 4; }

// ch only decides whether to store; v is the new speaker channel. The low nibble is kept: with
// 0x10 stored, v = 2 gives 0x20, and v = 18 also stores 2 but returns 18.
int CfgSetSpeakerAudioChannel(int ch, int v) {
  if (!block(ch)) return v;
  g_runtime.audioChannel = static_cast<uint8_t>((g_runtime.audioChannel & 0x0f) | ((v & 0x0f) << 4));
  return v;
}

int CfgSetRecordAudioVolume(int ch, int v) {
  if (block(ch)) g_runtime.recordAudioVolume = static_cast<uint8_t>(v);
  return v;
}

int CfgGetSpeakerAudioVolume(void) { return g_runtime.speakerAudioVolume; }

int CfgSetSpeakerAudioVolume(int ch, int v) {
  if (block(ch)) g_runtime.speakerAudioVolume = static_cast<uint8_t>(v);
  return v;
}

int IsAllAudioOff(void) {
  const int n = std::min<int>(MAX_CAMERA_CHANNEL, CFG_CAMERA_BLOCKS);
  for (int ch = 0; ch < n; ++ch)
    if (g_runtime.Camera[ch].Record.bAudio != 255) return 0;
  return 1;
}

// ---- other parts of the record ---------------------------------------------------------------

uint8_t* CfgReadDisplayChannelMode(void) { return g_runtime.channelMap; }
uint8_t* CfgReadHDDInfo(void) { return g_runtime.hddInfo; }
// Returned by value because the packed field lies at offset 35, where a uint32_t pointer would be
// misaligned.
uint32_t CfgReadDiskFlag(void) { return g_runtime.diskFlag; }

// ---- fixed answers -------------------------------------------------------------------------

int CfgGetRecordAudioVolume(void) { return 6; }
// Does not read the field CfgSetSystemLanguage writes, so the answer stays 1 after a change.
int CfgReadSystemLanguage(void) { return 1; }
// Comes from the UI setting, not from nPostEventRecTime in the record, and is cut to 8 bits.
int CfgReadSensorPostRecTime(void) { return static_cast<uint8_t>(XAppIf_GetEventRecPostTimeSec()); }
int CfgReadMotionPostRecTime(int) { return static_cast<uint8_t>(XAppIf_GetEventRecPostTimeSec()); }
time_t CfgReadSystemTime(void) { return plat::time(nullptr); }

// ---- frame rates -------------------------------------------------------------------------

int CfgReadRecordFPS(int ch) {
  // Keeps the index inside the two channels read here; a negative channel becomes large and is
  // refused as well.
  if (static_cast<unsigned>(ch) > 1) return 0;
  // Row 0 holds the normal rates and row 1 the parking rates. A rate of 30 with a maximum of 25
  // gives 25.
  return static_cast<int>(std::min(sX_VideoFPS[0][ch], sX_VideoMaxFPS[ch]));
}

int CfgReadParkingFPS(int ch) {
  if (static_cast<unsigned>(ch) > 1) return 0;
  return static_cast<int>(std::min(sX_VideoFPS[1][ch], sX_VideoMaxFPS[ch]));
}

// With MAX_DVR_SPEED at 2 this gives 100 for PAL and 120 for NTSC.
void SetMaxFPS(int bPAL) { g_total_fps = MAX_DVR_SPEED * (bPAL ? 50 : 60); }

int GetMaxFPS(int mode) { return mode == 2 ? g_total_fps : 0; }

int GetDefaultFPS(int mode, int bPAL, int* out) {
  if (mode != 2) return 0;
  // Integer division picks the row: one to three cameras give 0, four give 1, eight give 2 and
  // sixteen give 4.
  const int row = MAX_DVR_SPEED - 2 + MAX_CAMERA_CHANNEL / 4;
  const auto& table = bPAL ? kPalFps : kNtscFps;
  const int n = std::min<int>(MAX_CAMERA_CHANNEL, 16);
  // A null out or a row outside the tables skips the copy, but the total is still returned. With
  // two cameras and NTSC, out receives 15 and 15.
  if (out && row >= 0 && row < 6)
    for (int i = 0; i < n; ++i) out[i] = table[row][i];
  // The factor for speed 2 is 2, so the result is 120; bPAL only chooses the table.
  return 60 * kSpeedFactor[MAX_DVR_SPEED];
}
