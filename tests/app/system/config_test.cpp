// The configuration record: the defaults the rest of the system reads, the
// camera-channel bounds and the few setters.
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encoder/encoder_video.h"
#include "system/config.h"
#include "system/device_table.h"

namespace {

// The records as start-up leaves them before the camera detection: the
// configuration first (the device record still empty), then the device
// record.
class Config : public ::testing::Test {
 protected:
  // The device record is zeroed first because the configuration defaults take the model name and
  // resolution codes from it; a record left filled by an earlier test would change them.
  // OpenDeviceConfig comes last, so the configuration under test was built against an empty device
  // record.
  void SetUp() override {
    std::memset(SystemDeviceGetDeviceConfig(), 0, sizeof(DeviceConfig));
    LoadSystemConfig(0, nullptr);
    OpenDeviceConfig();
  }
  // These frame-rate globals lie outside the configuration record and are changed by the
  // frame-rate limit test, so they are put back by hand to the 30 that the defaults test expects.
  void TearDown() override {
    sX_VideoFPS[0][0] = sX_VideoFPS[0][1] = sX_VideoFPS[1][0] = sX_VideoFPS[1][1] = 30;
    sX_VideoMaxFPS[0] = sX_VideoMaxFPS[1] = 30;
  }
};

// One row of the defaults table. The reader's result is widened to long long, so byte fields, ints
// and the 32-bit disk flag compare as one type; 0xffffffff stays a positive number there and would
// not equal a signed -1.
struct Default {
  const char* what;
  std::function<long long()> read;
  long long value;
};

// The rows hold lambdas, so nothing is read while the table is built; the readings happen in the
// loop below it. Rows with no reader function of their own go straight to the run-time record
// through c.
TEST_F(Config, DefaultsThatTheOtherModulesRead) {
  const SystemConfig* c = GetConfigRunTime();
  const std::vector<Default> defaults = {
      // encoder, OSD, writers
      {"resolution ch0 (device record still empty)", [] { return CfgReadRecordResolution(0); }, 0},
      {"resolution ch1", [] { return CfgReadRecordResolution(1); }, 0},
      {"resolution ch2", [] { return CfgReadRecordResolution(2); }, 0},
      {"video format", [] { return CfgReadSystemVideoFormat(); }, 0},
      {"video out path", [] { return CfgReadSystemVideoOutPath(); }, 1},
      {"record fps ch0", [c] { return c->Camera[0].Record.nFPS; }, 30},
      {"park fps ch1", [c] { return c->Camera[1].Record.nParkFPS; }, 30},
      {"quality ch0", [c] { return c->Camera[0].Record.nQuality; }, 2},
      {"current fps ch0", [] { return CfgReadRecordFPS(0); }, 30},
      {"current parking fps ch1", [] { return CfgReadParkingFPS(1); }, 30},
      {"total fps, mode 2", [] { return GetMaxFPS(2); }, 120},
      {"total fps, other mode", [] { return GetMaxFPS(1); }, 0},
      // record manager, stream-queue reader
      {"file type AVI1", [] { return CfgReadRecordFileType(); }, 1},
      {"record mode", [] { return CfgReadRecordRecMode(0); }, 3},
      {"pre-event", [] { return CfgReadRecordPreRecord(); }, 1},
      {"overwrite", [] { return CfgReadRecordOverWrite(); }, 1},
      {"system overwrite", [] { return CfgReadSystemOverWrite(); }, 1},
      {"auto fps", [] { return CfgReadRecordFPSAuto(); }, 1},
      {"sub stream", [] { return CfgReadRecordSubStream(); }, 0},
      {"audio ch0", [] { return CfgReadRecordAudioChannel(0); }, 1},
      {"audio ch1", [] { return CfgReadRecordAudioChannel(1); }, 1},
      {"all audio off", [] { return IsAllAudioOff(); }, 0},
      // G-sensor and events
      {"g-sensor sensitivity", [] { return CfgReadSensorGsensor(); }, 3},
      {"g-sensor events", [] { return CfgReadSensorSelectEvent(); }, 1},
      {"sensor buzzer", [] { return CfgReadSensorBuzzerTime(); }, 0},
      {"sensor post-event time", [] { return CfgReadSensorPostRecTime(); }, 10},
      {"motion post-event time", [] { return CfgReadMotionPostRecTime(0); }, 10},
      {"motion on ch0", [] { return CfgReadMotionEnable(0); }, 1},
      {"motion sensitivity ch1", [] { return CfgReadMotionSensitityValue(1); }, 3},
      // voice prompts
      {"speaker channel", [] { return CfgGetSpeakerAudioChannel(); }, 1},
      {"speaker volume", [] { return CfgGetSpeakerAudioVolume(); }, 6},
      {"record volume", [] { return CfgGetRecordAudioVolume(); }, 6},
      // clock, GPS, UI
      {"time format YMD", [] { return CfgReadSystemTimeFormat(); }, 1},
      {"time zone UTC+09:00", [] { return CfgReadSystemTimeZone(); }, 11},
      {"speedometer", [] { return CfgReadSystemSpeedometer(); }, 0},
      {"over-speed", [] { return CfgReadSystemOverspeed(); }, 100},
      {"log set", [] { return CfgReadSystemLogSet(); }, 15},
      {"language", [] { return CfgReadSystemLanguage(); }, 1},
      {"driving-info time stamp bit", [c] { return c->display[2] & 1; }, 1},
      {"disk flag", [] { return CfgReadDiskFlag(); }, 0xffffffffLL},
      {"version", [] {
         // Packs the three version digits into one number: 1 * 100 + 2 * 10 + 0 = 120, which
         // agrees with the text "1.2.0" that the firmware version test expects.
         return CfgReadSystemFirmwareVersion_major() * 100 + CfgReadSystemFirmwareVersion_minor1() * 10 +
                CfgReadSystemFirmwareVersion_minor2();
       },
       120},
      {"display order ch1", [] { return CfgReadDisplayChannelMode()[1]; }, 1},
  };
  // EXPECT lets the loop go on after a wrong row, so one run lists all the defaults that differ,
  // each under its label.
  for (const auto& d : defaults) EXPECT_EQ(d.read(), d.value) << d.what;

  // The titles are compared with their padding: the spaces in " REAR" and " CAM " are part of the
  // stored text and bring both to the five characters of "FRONT".
  EXPECT_STREQ(CfgReadCameraTitle(0), "FRONT");
  EXPECT_STREQ(CfgReadCameraTitle(1), " REAR");
  EXPECT_STREQ(CfgReadCameraTitle(2), " CAM ");
  EXPECT_STREQ(CfgReadSystemPassword(), "");
  EXPECT_STREQ(c->modelName, "") << "the device record is built after this one";
  EXPECT_EQ(CfgReadCamera(3), nullptr);
}

// Built again once the device record exists, the defaults take its model
// name and each block its camera's first resolution code; block 2 is not
// the front camera.
TEST_F(Config, DefaultsFollowTheDeviceRecord) {
  // This edits the shared device record in place; the next SetUp clears it again.
  DeviceConfig* d = SystemDeviceGetDeviceConfig();
  d->frontCamera.supportResolution0 = 0x100;  // only the low byte counts
  d->rearCamera.supportResolution0 = 8;
  // The record starts uninitialised, so the zero expected in block 3 further down has to be
  // written by MakeDefaultConfig itself.
  SystemConfig rec;
  ASSERT_EQ(MakeDefaultConfig(&rec, 1, 2), 0);
  EXPECT_STREQ(rec.modelName, "K820VX");
  // 0x100 has a low byte of 0, so the stored code is 0. Block 2 takes the rear camera's 8, as
  // block 1 does.
  EXPECT_EQ(rec.Camera[0].Record.nResol, 0);
  EXPECT_EQ(rec.Camera[1].Record.nResol, 8);
  EXPECT_EQ(rec.Camera[2].Record.nResol, 8);
  EXPECT_EQ(rec.Camera[3].Record.nFPS, 0) << "blocks 3 and 4 stay zero";
  EXPECT_EQ(rec.System.bPAL, 1);
  // The call above filled a local record, yet the total for mode 2 drops from 120 to 100, so
  // building a PAL record also changes state outside it. Tests that expect 120 rely on SetUp to
  // bring it back.
  EXPECT_EQ(GetMaxFPS(2), 100);
  EXPECT_EQ(MakeDefaultConfig(nullptr, 0, 2), -1);
}

// Out-of-range channels, negative ones included, read the noted default and
// write nothing, whatever the setter.
TEST_F(Config, ChannelsOutsideTheCamerasReadDefaultsAndWriteNothing) {
  // 3 and 4 are blocks that exist in the record but lie past the camera bound, and 5 is the first
  // number past the record. The negative values would slip through a check of the upper bound
  // alone, and INT_MAX would overflow in a check that adds one.
  for (int ch : {3, 4, 5, 255, 1000, INT_MAX, -1, -2, INT_MIN}) {
    SCOPED_TRACE(ch);
    // A byte copy of the whole record, padding included, so that the memcmp at the end of the turn
    // notices a write to any field, not just those with a reader.
    SystemConfig before;
    std::memcpy(&before, GetConfigRunTime(), sizeof before);

    // The defaults differ by kind: 255 for a resolution or mode, where 0 is a real resolution
    // code, 0 for flags and rates, and a null pointer for blocks, titles and areas.
    EXPECT_EQ(CfgReadRecordResolution(ch), 255);
    EXPECT_EQ(CfgReadRecordRecMode(ch), 255);
    EXPECT_EQ(CfgReadCurrentRecordMode(ch), 255);
    EXPECT_EQ(CfgReadRecordAudioChannel(ch), 0);
    EXPECT_EQ(CfgReadRecordScheduleIndex(ch), 0);
    EXPECT_EQ(CfgReadMotionEnable(ch), 0);
    EXPECT_EQ(CfgReadMotionSensitityValue(ch), 0);
    EXPECT_EQ(CfgReadMotionTrace(ch), 0);
    EXPECT_EQ(CfgReadRecordAutoParkingMode(ch), 0);
    EXPECT_EQ(CfgReadCamera(ch), nullptr);
    EXPECT_EQ(CfgReadCameraTitle(ch), nullptr);
    EXPECT_EQ(CfgReadMotionArea(ch), nullptr);
    EXPECT_EQ(CfgReadRecordFPS(ch), 0);
    EXPECT_EQ(CfgReadParkingFPS(ch), 0);

    // The setters hand back the value they were given even when the channel is refused, so the
    // result does not tell a caller whether anything was stored. UpdateMotonTraceInfo differs and
    // returns 0 here.
    EXPECT_EQ(CfgSetRecordQuality(ch, 7), 7);
    EXPECT_EQ(CfgSetRecordAudioChannel(ch, 255), 255);
    EXPECT_EQ(CfgSetMotionSensitityValue(ch, 9), 9);
    EXPECT_EQ(UpdateMotonTraceInfo(ch, 1), 0);
    EXPECT_EQ(CfgSetSpeakerAudioChannel(ch, 0x25), 0x25);
    EXPECT_EQ(CfgSetRecordAudioVolume(ch, 1), 1);
    EXPECT_EQ(CfgSetSpeakerAudioVolume(ch, 1), 1);
    // These three reach every block of the record, but not past it.
    if (ch > 4 || ch < 0) {
      // Channels 3 and 4 are skipped because this call would really change those blocks, and the
      // comparison below would then fail.
      CfgSetRecordResolution(ch, 8);
      EXPECT_EQ(CfgReadRecordSchedule(ch), nullptr);
      EXPECT_EQ(CfgReadMotionDetectEnable(ch), 0);
    }
    EXPECT_EQ(std::memcmp(&before, GetConfigRunTime(), sizeof before), 0);
  }
}

// Channel 2 is accepted while two cameras are in use; with one camera it is
// out of range. The current-mode reader takes only the cameras in use.
TEST_F(Config, TheBoundFollowsTheCamerasInUse) {
  // The two bounds differ by one. With two cameras the resolution reader takes 0 to 2, its limit
  // included, while the current-mode reader takes 0 and 1; with one camera they take 0 to 1 and
  // just 0.
  CfgSetRecordResolution(2, 8);
  EXPECT_EQ(CfgReadRecordResolution(2), 8);
  EXPECT_EQ(CfgReadCurrentRecordMode(1), 3);
  EXPECT_EQ(CfgReadCurrentRecordMode(2), 255);

  // The count is a global, so it is set back to 2 below. The checks in between are EXPECT, not
  // ASSERT, so a failure still reaches that line.
  MAX_CAMERA_CHANNEL = 1;
  EXPECT_EQ(CfgReadRecordResolution(2), 255);
  EXPECT_EQ(CfgReadRecordResolution(1), 0);
  EXPECT_EQ(CfgReadCurrentRecordMode(1), 255);
  EXPECT_EQ(CfgReadCurrentRecordMode(0), 3);
  MAX_CAMERA_CHANNEL = 2;

  // Blocks 3 and 4 exist in the record though no camera uses them.
  CfgSetRecordResolution(4, 1);
  // Read straight from the record, because CfgReadRecordResolution refuses channel 4 and would
  // give 255.
  EXPECT_EQ(GetConfigRunTime()->Camera[4].Record.nResol, 1);
  // The last schedule entry of block 4 is 2, so the schedule is not among the fields left zero in
  // the unused blocks.
  EXPECT_EQ(CfgReadRecordSchedule(4)[CFG_SCHEDULE_SIZE - 1], 2);
}

TEST_F(Config, SettersChangeOnlyTheirField) {
  SystemConfig* c = GetConfigRunTime();
  // Both nibbles start non-zero to show which one survives. 0x25 gives its low nibble 5, shifted
  // to 0x50, and joined with the kept 0xa this makes 0x5a; the 2 is dropped, though the setter
  // still returns the full 0x25.
  c->audioChannel = 0x1a;
  EXPECT_EQ(CfgSetSpeakerAudioChannel(0, 0x25), 0x25);
  EXPECT_EQ(c->audioChannel, 0x5a) << "low nibble kept, v's low 4 bits in the high nibble";
  EXPECT_EQ(CfgGetSpeakerAudioChannel(), 5);

  // The setter writes the record field, while the reader goes on giving 1. The record volume below
  // behaves alike: 2 is stored and 6 is read, so the field itself has to be checked.
  CfgSetSystemLanguage(3);
  EXPECT_EQ(c->System.nLanguage, 3);
  EXPECT_EQ(CfgReadSystemLanguage(), 1);

  CfgSetRecordAudioVolume(0, 2);
  EXPECT_EQ(c->recordAudioVolume, 2);
  EXPECT_EQ(CfgGetRecordAudioVolume(), 6);

  // 255 turns a channel's audio off. Covering the cameras in use is enough for IsAllAudioOff; the
  // further blocks are left as they were.
  for (int ch = 0; ch < MAX_CAMERA_CHANNEL; ++ch) CfgSetRecordAudioChannel(ch, 255);
  EXPECT_EQ(IsAllAudioOff(), 1);
}

TEST_F(Config, CurrentFrameRatesAreLimitedToTheChannelMaximum) {
  sX_VideoFPS[0][0] = 60;
  sX_VideoFPS[1][1] = 10;
  sX_VideoMaxFPS[1] = 5;
  // A reading is the smaller of the current rate and the channel's maximum: 60 against 30 gives
  // 30, and 10 against 5 gives 5. Channel 1's recording rate was left at 30 and still reads 5.
  EXPECT_EQ(CfgReadRecordFPS(0), 30);
  EXPECT_EQ(CfgReadParkingFPS(1), 5);
  EXPECT_EQ(CfgReadRecordFPS(1), 5);
  EXPECT_EQ(CfgReadParkingFPS(0), 30);
}

TEST_F(Config, DefaultFrameRateRow) {
  int out[16] = {};
  // The returned total belongs to the mode and is 120 for both rows, while the second argument
  // picks the rates written: 15 per camera for row 0, 6 for row 1.
  EXPECT_EQ(GetDefaultFPS(2, 0, out), 120);
  EXPECT_EQ(out[0], 15);
  EXPECT_EQ(out[1], 15);
  EXPECT_EQ(out[2], 0) << "one rate per camera in use";
  EXPECT_EQ(GetDefaultFPS(2, 1, out), 120);
  EXPECT_EQ(out[0], 6);
  // A marker that is no valid rate: a mode without a row returns 0 and must leave the caller's
  // array untouched.
  out[0] = -1;
  EXPECT_EQ(GetDefaultFPS(1, 0, out), 0);
  EXPECT_EQ(out[0], -1);
}

TEST_F(Config, FirmwareVersionTextIsCutToTheBuffer) {
  char full[32];
  ASSERT_EQ(CfgReadSystemFirmwareVersion(full, sizeof full), 0);
  EXPECT_STREQ(full, "1.2.0/130619");
  // Six bytes hold "1.2.0" and its terminator, so the cut falls just before the slash. The fill
  // with 'x' makes sure the terminator comes from the call.
  char small[6];
  std::memset(small, 'x', sizeof small);
  ASSERT_EQ(CfgReadSystemFirmwareVersion(small, sizeof small), 0);
  EXPECT_STREQ(small, "1.2.0");
  EXPECT_EQ(CfgReadSystemFirmwareVersion(nullptr, 8), -1);
}

// The helpers for a stored copy that does not exist: it is all zero.
TEST_F(Config, TheStoredDefaultsAreEmpty) {
  // 1 means the run-time record differs from the stored copy: the defaults are not all zero. Once
  // the zero copy has been made the run-time record, the same call gives 0.
  EXPECT_EQ(CheckConfigFromStroage(), 1);
  SystemConfig rec;
  // Filled with a non-zero pattern so that the zeros must come from the load and not from whatever
  // the stack held.
  std::memset(&rec, 0xee, sizeof rec);
  ASSERT_EQ(LoadConfigFromStroage(&rec), 0);
  SetConfigRunTime(&rec);
  EXPECT_EQ(CheckConfigFromStroage(), 0);
  EXPECT_EQ(CfgReadRecordFileType(), 0);
  // No value is checked here: the call with a null record just has to return.
  SetConfigRunTime(nullptr);
  EXPECT_EQ(PrintConfig(nullptr), -1);
  EXPECT_EQ(PrintUsing("drvcap"), 0) << "prints and returns";
}

}  // namespace
