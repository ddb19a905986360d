// The per-model adjustment: camera detection by front sensor and the
// frame-rate plan of the fitted cameras.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_nodes.h"
#include "system/config.h"
#include "system/device_model.h"
#include "system/device_table.h"

namespace {

// A marker for the rear resolution that differs from the codes 0, 1 and 8 used in the plans, so a
// plan that leaves the field alone can be told from one that writes it.
constexpr uint8_t kUnchanged = 42;

class DeviceModel : public ::testing::Test {
 protected:
  // Start-up order: configuration record, device record, then the model.
  void SetUp() override {
    // Cleared before the configuration is built, since its defaults copy the camera resolution
    // codes and an earlier test may have edited them.
    std::memset(SystemDeviceGetDeviceConfig(), 0, sizeof(DeviceConfig));
    config_ = LoadSystemConfig(0, nullptr);
    device_ = OpenDeviceConfig();
  }
  // Both pointers refer to shared records that the loaders own, so nothing is freed here, and a
  // change made through them is seen by the CfgRead functions too.
  SystemConfig* config_ = nullptr;
  DeviceConfig* device_ = nullptr;
};

// The three values of a camera's plan, held as int so that byte fields print as numbers. The
// defaulted comparison checks them together, and PrintTo shows a mismatch as, for example, "25/15
// res 0".
struct Rates {
  int fps, park, res;
  bool operator==(const Rates&) const = default;
};

void PrintTo(const Rates& r, std::ostream* os) { *os << r.fps << "/" << r.park << " res " << r.res; }

Rates rates_of(const CfgRecord& r) { return {r.nFPS, r.nParkFPS, r.nResol}; }

TEST_F(DeviceModel, CompiledInRecordGetsTheTwoHdCameraPlan) {
  // Both flags are set to the opposite of what is expected below, so the call itself has to switch
  // the sub stream off and the file type back to AVI.
  config_->RecMan.bSubStream = 1;
  config_->RecMan.bAVI = 0;
  // Drops the windows recorded earlier, so the list read below comes from this call.
  capture_nodes::clear_windows();
  ASSERT_EQ(SetDeviceOfModel(device_, config_), 0);
  // The rear streams take the whole 1280x720 picture.
  const auto windows = capture_nodes::windows();
  // Must stop the test when it fails: the loop starts at size() - 2, which would wrap round to a
  // huge index on a shorter list.
  ASSERT_GE(windows.size(), 2u);
  for (size_t i = windows.size() - 2; i < windows.size(); ++i) {
    // Only the last two settings count here, and their order matters: node 1 comes first, then
    // node 3.
    EXPECT_EQ(windows[i].node, i == windows.size() - 2 ? 1 : 3);
    const camera_frame_rect& r = windows[i].rect;
    EXPECT_EQ((std::vector<int>{r.x, r.y, r.width, r.height}), (std::vector<int>{0, 0, 1280, 720}));
  }
  EXPECT_EQ(rates_of(config_->Camera[0].Record), (Rates{30, 30, 1}));
  EXPECT_EQ(rates_of(config_->Camera[1].Record), (Rates{30, 30, 1}));
  EXPECT_EQ(CfgReadRecordResolution(0), 1);
  EXPECT_EQ(CfgReadRecordSubStream(), 0);
  EXPECT_EQ(CfgReadRecordFileType(), 1);
  EXPECT_EQ(MAX_CAMERA_CHANNEL, 2);
  EXPECT_EQ(SetDeviceOfModel(nullptr, config_), -1);
  EXPECT_EQ(SetDeviceOfModel(device_, nullptr), -1);
}

// The inputs come first: whether each camera is enabled, its size and the video standard. The
// expected plan for front and rear follows.
struct PlanCase {
  const char* name;
  int front_enable, front_w, front_h;
  int rear_enable, rear_w, rear_h;
  int pal;
  Rates front, rear;
};

// Without this, gtest would print the raw bytes of the struct as the parameter of a failing case.
void PrintTo(const PlanCase& k, std::ostream* os) { *os << k.name; }

class FrameRatePlan : public DeviceModel, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(FrameRatePlan, FollowsTheFittedCameras) {
  const PlanCase& k = GetParam();
  device_->frontCamera.enable = static_cast<uint8_t>(k.front_enable);
  device_->frontCamera.width = static_cast<uint16_t>(k.front_w);
  device_->frontCamera.height = static_cast<uint16_t>(k.front_h);
  device_->rearCamera.enable = static_cast<uint8_t>(k.rear_enable);
  device_->rearCamera.width = static_cast<uint16_t>(k.rear_w);
  device_->rearCamera.height = static_cast<uint16_t>(k.rear_h);
  config_->System.bPAL = static_cast<uint8_t>(k.pal);
  // Set before the call, because the plans for a lone front camera zero the rear rates but leave
  // this code as it was.
  config_->Camera[1].Record.nResol = kUnchanged;

  ASSERT_EQ(SetDeviceOfModel(device_, config_), 0);
  EXPECT_EQ(rates_of(config_->Camera[0].Record), k.front);
  EXPECT_EQ(rates_of(config_->Camera[1].Record), k.rear);
}

constexpr int NTSC = 0, PAL = 1;

// Known combinations run at the full rate, 30 or 25 with PAL, and a 720x480 or 704x480 rear gets
// code 8. A lone front camera is planned for 1920x1080 and 1280x720. Everything else here, a
// disabled front camera included, falls to one plan of 25/15 front and 15/15 rear, which PAL does
// not change.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameRatePlan,
    ::testing::Values(
        PlanCase{"BothHd", 1, 1280, 720, 1, 1280, 720, NTSC, {30, 30, 1}, {30, 30, 1}},
        PlanCase{"HdFront720x480Rear", 1, 1280, 720, 1, 720, 480, NTSC, {30, 30, 1}, {30, 30, 8}},
        PlanCase{"HdFront704x480Rear", 1, 1280, 720, 1, 704, 480, NTSC, {30, 30, 1}, {30, 30, 8}},
        PlanCase{"FullHdFrontOnly", 1, 1920, 1080, 0, 1280, 720, NTSC, {30, 30, 0}, {0, 0, kUnchanged}},
        PlanCase{"HdFrontOnly", 1, 1280, 720, 0, 1280, 720, NTSC, {30, 30, 1}, {0, 0, kUnchanged}},
        PlanCase{"FullHdFrontWithRear", 1, 1920, 1080, 1, 1280, 720, NTSC, {25, 15, 0}, {15, 15, 1}},
        PlanCase{"OtherRearSize", 1, 1280, 720, 1, 640, 480, NTSC, {25, 15, 0}, {15, 15, 1}},
        PlanCase{"OtherFrontOnlySize", 1, 720, 480, 0, 1280, 720, NTSC, {25, 15, 0}, {15, 15, 1}},
        PlanCase{"NoFront", 0, 1280, 720, 1, 1280, 720, NTSC, {25, 15, 0}, {15, 15, 1}},
        PlanCase{"PalBothHd", 1, 1280, 720, 1, 1280, 720, PAL, {25, 25, 1}, {25, 25, 1}},
        PlanCase{"PalHdFront720x480Rear", 1, 1280, 720, 1, 720, 480, PAL, {25, 25, 1}, {25, 25, 8}},
        PlanCase{"PalFullHdFrontOnly", 1, 1920, 1080, 0, 1280, 720, PAL, {25, 25, 0}, {0, 0, kUnchanged}},
        PlanCase{"PalOtherCase", 1, 1920, 1080, 1, 1280, 720, PAL, {25, 15, 0}, {15, 15, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// The fields above the inner comment are written to the device record before the call; those below
// it are what the record and the camera count must hold after it.
struct DetectCase {
  const char* name;
  int sensor;
  int detect;
  int front_w, front_h, front_res0;
  int rear_enable;
  // afterwards
  int cameras;
  int out_front_w, out_front_h, out_front_res0;
  int out_rear_enable;
};

void PrintTo(const DetectCase& k, std::ostream* os) { *os << k.name; }

class Detection : public DeviceModel, public ::testing::WithParamInterface<DetectCase> {};

// The rear camera answers (the capture layer reports it connected).
TEST_P(Detection, AdjustsTheFrontCameraAndTheCameraCount) {
  const DetectCase& k = GetParam();
  device_->frontCamera.sensorType = static_cast<uint8_t>(k.sensor);
  device_->frontCamera.width = static_cast<uint16_t>(k.front_w);
  device_->frontCamera.height = static_cast<uint16_t>(k.front_h);
  device_->frontCamera.supportResolution0 = static_cast<uint32_t>(k.front_res0);
  device_->rearCamera.enable = static_cast<uint8_t>(k.rear_enable);
  device_->useDetectRearCam = static_cast<uint8_t>(k.detect);
  // Starts from 0, a count that no case sets, so a 0 afterwards shows that the model code left it
  // alone.
  MAX_CAMERA_CHANNEL = 0;

  ASSERT_EQ(SetDeviceOfModel(device_, config_), 0);
  EXPECT_EQ(MAX_CAMERA_CHANNEL, k.cameras);
  // The unary plus hands EXPECT_EQ a promoted copy of the value instead of a reference to the
  // record's field.
  EXPECT_EQ(+device_->frontCamera.width, k.out_front_w);
  EXPECT_EQ(+device_->frontCamera.height, k.out_front_h);
  EXPECT_EQ(+device_->frontCamera.supportResolution0, static_cast<uint32_t>(k.out_front_res0));
  EXPECT_EQ(device_->rearCamera.enable, k.out_rear_enable);
  // Back to two cameras, the count that other tests in the same process start from.
  MAX_CAMERA_CHANNEL = 2;
}

// With SENSOR_QIS506X the detect value decides: 1 enables the rear camera and lowers the front
// from 1920x1080 to 1280x720 with code 1, 2 enables the rear and keeps the front size, and 0
// changes nothing, the count included. SENSOR_ZA10S10 gets two cameras with or without detection,
// and SENSOR_MT9D111 leaves the count at 0 although both cameras are enabled.
INSTANTIATE_TEST_SUITE_P(
    Cases, Detection,
    ::testing::Values(
        DetectCase{"Za10s10Detect", SENSOR_ZA10S10, 1, 1280, 720, 1, 1, 2, 1280, 720, 1, 1},
        DetectCase{"Za10s10NoDetect", SENSOR_ZA10S10, 0, 1280, 720, 1, 1, 2, 1280, 720, 1, 1},
        DetectCase{"Qis506xDetect1", SENSOR_QIS506X, 1, 1920, 1080, 0, 0, 2, 1280, 720, 1, 1},
        DetectCase{"Qis506xDetect2", SENSOR_QIS506X, 2, 1920, 1080, 0, 0, 2, 1920, 1080, 0, 1},
        DetectCase{"Qis506xNoDetect", SENSOR_QIS506X, 0, 1920, 1080, 0, 0, 0, 1920, 1080, 0, 0},
        DetectCase{"Mt9d111LeavesTheCount", SENSOR_MT9D111, 1, 1280, 720, 1, 1, 0, 1280, 720, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
