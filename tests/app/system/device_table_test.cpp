// The device record of the compiled-in model and its getters.
#include <climits>
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "system/device_table.h"

namespace {

// The tests edit the one shared device record, so SetUp has it rebuilt by OpenDeviceConfig and
// then runs the path update with the sub streams off. That order matters, as the update works on
// the opened record.
class DeviceTable : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = OpenDeviceConfig();
    SystemDeviceConfigUpdatePath(record_, 0);
  }
  DeviceConfig* record_ = nullptr;
};

// Holds just the values that differ between the two cameras; what they share is written out in the
// loop of the test.
struct CameraExpect {
  int cam;
  int sensor;
  int main_path, sub_path;
  int sedes;
};

TEST_F(DeviceTable, CompiledInModelHasTwoHdCameras) {
  // An ASSERT, because the rest reads partly through record_ and partly through the getters, which
  // makes sense only if both reach the same record.
  ASSERT_EQ(record_, SystemDeviceGetDeviceConfig());
  EXPECT_EQ(+record_->version, 100u);
  EXPECT_STREQ(record_->modelName, "K820VX");
  EXPECT_EQ(record_->liveDisplay, 2);
  EXPECT_EQ(record_->subStream, 0);
  EXPECT_EQ(SystemDeviceGetNetworkUse(), 0);
  EXPECT_EQ(SystemDeviceGetDetectRearcameraUse(), 0);
  EXPECT_EQ(record_->autoBacklightOn, 1);
  EXPECT_EQ(MAX_CAMERA_CHANNEL, 2);

  for (const CameraExpect& e : {CameraExpect{0, SENSOR_MT9D111, 0, 1, 0}, CameraExpect{1, SENSOR_PH1100K, 2, 3, 2}}) {
    SCOPED_TRACE(e.cam);
    const DeviceCameraConfig& c = e.cam == 0 ? record_->frontCamera : record_->rearCamera;
    EXPECT_EQ(SystemDeviceGetDeviceEnable(e.cam), 1);
    EXPECT_EQ(c.sensorType, e.sensor);
    int w = 0, h = 0;
    EXPECT_EQ(SystemDeviceGetRes(e.cam, &w, &h), 0);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    EXPECT_EQ(+c.maxFrameRate, 30);
    EXPECT_EQ(SystemDeviceGetSupportRes(e.cam), 1u);
    EXPECT_EQ(+c.supportResolution1, 255u);
    EXPECT_EQ(+c.supportResolution2, 255u);
    EXPECT_EQ(c.supportSubstream, 0);
    // Sub streams are numbered after the main ones: camera 0 has stream 2 and camera 1 has stream
    // 3. w and h still hold 1280 and 720 here, so the new values must come from this call.
    SystemDeviceGetSubRes(e.cam + 2, &w, &h);
    EXPECT_EQ(w, 480);
    EXPECT_EQ(h, 320);
    EXPECT_EQ(SystemDeviceGetCapturePathMain(e.cam), e.main_path);
    EXPECT_EQ(SystemDeviceGetCapturePathSub(e.cam), e.sub_path);
    EXPECT_EQ(c.sedes, e.sedes);
  }
}

TEST_F(DeviceTable, CapturePathsExistForCamerasZeroAndOneOnly) {
  // Includes both ends of the int range and -1, so a lookup that checked just the upper bound
  // would be caught.
  for (int cam : {2, 3, -1, INT_MIN, INT_MAX}) {
    EXPECT_EQ(SystemDeviceGetCapturePathMain(cam), -1) << cam;
    EXPECT_EQ(SystemDeviceGetCapturePathSub(cam), -1) << cam;
  }
}

TEST_F(DeviceTable, SubResolutionOfOtherStreamsLeavesTheOutputsAlone) {
  for (int stream : {0, 1, 4, -1}) {
    // -7 is no possible size, so an output that was written, even with 0, would show. The test is
    // repeated with fresh markers for each stream.
    int w = -7, h = -7;
    SystemDeviceGetSubRes(stream, &w, &h);
    EXPECT_EQ(w, -7) << stream;
    EXPECT_EQ(h, -7) << stream;
  }
}

// rear_enable and bSubStream are the inputs; the rest is expected: the sub size and switch of each
// camera, and the record's overall subStream flag.
struct SubStreamCase {
  const char* what;
  int rear_enable;
  int bSubStream;
  int front_sub_w, front_sub_h, front_on;
  int rear_sub_w, rear_sub_h, rear_on;
  int feature;
};

void PrintTo(const SubStreamCase& k, std::ostream* os) { *os << k.what; }

class DeviceTableSubStream : public DeviceTable, public ::testing::WithParamInterface<SubStreamCase> {};

TEST_P(DeviceTableSubStream, UpdatePathSwitchesTheSubStreams) {
  const SubStreamCase& k = GetParam();
  // Must come before the update, which looks at the rear camera's enable flag to decide whether
  // its sub stream is switched on. SetUp has already left both cameras at 480x320 and off.
  record_->rearCamera.enable = static_cast<uint8_t>(k.rear_enable);
  EXPECT_EQ(SystemDeviceConfigUpdatePath(record_, k.bSubStream), 1);
  EXPECT_EQ(+record_->frontCamera.subWidth, k.front_sub_w);
  EXPECT_EQ(+record_->frontCamera.subHeight, k.front_sub_h);
  EXPECT_EQ(record_->frontCamera.supportSubstream, k.front_on);
  EXPECT_EQ(+record_->rearCamera.subWidth, k.rear_sub_w);
  EXPECT_EQ(+record_->rearCamera.subHeight, k.rear_sub_h);
  EXPECT_EQ(record_->rearCamera.supportSubstream, k.rear_on);
  EXPECT_EQ(record_->subStream, k.feature);
  // The rear capture paths stay 2 and 3 in every case, even with the rear camera disabled or the
  // sub streams off.
  EXPECT_EQ(SystemDeviceGetCapturePathMain(1), 2);
  EXPECT_EQ(SystemDeviceGetCapturePathSub(1), 3);
}

// Exactly 1 switches the sub streams on and raises them to 640x360; 2 counts as off. With the rear
// disabled, its sub stream stays off at 480x320 while the front and the overall flag still go on.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceTableSubStream,
    ::testing::Values(SubStreamCase{"OffAtStartUp", 1, 0, 480, 320, 0, 480, 320, 0, 0},
                      SubStreamCase{"OnBothCameras", 1, 1, 640, 360, 1, 640, 360, 1, 1},
                      SubStreamCase{"OnRearDisabled", 0, 1, 640, 360, 1, 480, 320, 0, 1},
                      SubStreamCase{"AnyValueButOneIsOff", 1, 2, 480, 320, 0, 480, 320, 0, 0}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(DeviceTable, ModelNameIsAlwaysTerminatedInTheCallersBuffer) {
  char buf[32];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(SystemDeviceGetModelName(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "K820VX");

  // Four bytes leave room for three characters and the terminator, so "K820VX" is cut to "K82" and
  // the call still reports success.
  char small[4];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(SystemDeviceGetModelName(small, sizeof small), 1);
  EXPECT_STREQ(small, "K82");

  // A name filling the whole field has no terminator of its own.
  std::memset(record_->modelName, 'M', sizeof record_->modelName);
  // Larger than the name field, so the copy has to stop at the end of the field by its size and
  // add a terminator; running on would pick up the bytes behind it.
  char big[64];
  std::memset(big, 'x', sizeof big);
  EXPECT_EQ(SystemDeviceGetModelName(big, sizeof big), 1);
  EXPECT_EQ(std::strlen(big), sizeof record_->modelName);

  // A null buffer or a size of 0 leaves no room even for a terminator, and the result is 0 instead
  // of 1.
  EXPECT_EQ(SystemDeviceGetModelName(nullptr, 8), 0);
  EXPECT_EQ(SystemDeviceGetModelName(buf, 0), 0);
}

TEST_F(DeviceTable, SettersChangeTheNamedCamera) {
  SystemDeviceSetRes(0, 1920, 1080);
  SystemDeviceSetsupportResolution0(7, 8);  // any non-zero camera is the rear one
  // Cleared first, since the rear camera is enabled in the compiled-in record and the setter's
  // effect would not show.
  record_->rearCamera.enable = 0;
  SystemDeviceSetDeviceEnable(1);
  int w = 0, h = 0;
  SystemDeviceGetRes(0, &w, &h);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  SystemDeviceGetRes(1, &w, &h);
  // w still held the front camera's 1920, so 1280 shows both that the getter wrote it and that the
  // front setter left the rear alone.
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(SystemDeviceGetSupportRes(1), 8u);
  EXPECT_EQ(SystemDeviceGetSupportRes(0), 1u);
  EXPECT_EQ(SystemDeviceGetDeviceEnable(1), 1);
}

}  // namespace
