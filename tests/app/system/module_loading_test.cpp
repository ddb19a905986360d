// Module loading at boot through the shell-command client, against a
// stand-in command runner on a queue of the test's own.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot_modules.h"
#include "fake_runner.h"
#include "msg_queue_fixture.h"
#include "system/device_table.h"

namespace {

using Lines = std::vector<std::string>;

// Runs the driver-loading calls against a fake runner and compares the exact command lines it
// received. SetUp opens the queue first because the runner is built on its raw id, and TearDown
// destroys the runner before that queue is removed. The state shared between the two calls is
// SensorDrvAlreadyInit: PreOpenDrivers leaves it at 1, after which SystemDeviceOpenDrivers sends
// no sensor modules. The parameterised cases therefore start from 0 and call
// SystemDeviceOpenDrivers directly.
class ModuleLoading : public QueueFixture {
 protected:
  void SetUp() override {
    QueueFixture::SetUp();
    runner_ = std::make_unique<FakeRunner>(RawQueue());
    SensorDrvAlreadyInit = 0;
    record_ = OpenDeviceConfig();
  }
  void TearDown() override {
    runner_.reset();
    SensorDrvAlreadyInit = 0;
    QueueFixture::TearDown();
  }
  std::unique_ptr<FakeRunner> runner_;
  DeviceConfig* record_ = nullptr;
};

TEST_F(ModuleLoading, BootModulesLoadInTheirFixedOrderAndTheSensorModulesAreSkipped) {
  EXPECT_EQ(PreOpenDrivers(), 0);
  const Lines boot(std::begin(kBootModuleLoads), std::end(kBootModuleLoads));
  EXPECT_EQ(runner_->Lines(), boot);
  EXPECT_EQ(SensorDrvAlreadyInit, 1);

  // The placeholder sensors are in: the record's sensor modules are not loaded.
  EXPECT_EQ(SystemDeviceOpenDrivers(record_), 1);
  // The runner keeps its lines for the whole test, so equality with the boot list shows that the
  // second call added none.
  EXPECT_EQ(runner_->Lines(), boot);
}

struct SensorCase {
  const char* name;
  int front_enable;
  int front_type;
  int rear_type;
  // Expected commands in sending order: front sensor, its processor module if it has one, then
  // rear sensor.
  Lines lines;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const SensorCase& k, std::ostream* os) { *os << k.name; }

class SensorModules : public ModuleLoading, public ::testing::WithParamInterface<SensorCase> {};

TEST_P(SensorModules, FollowTheRecordsSensorTypes) {
  const SensorCase& k = GetParam();
  record_->frontCamera.enable = static_cast<uint8_t>(k.front_enable);
  record_->frontCamera.sensorType = static_cast<uint8_t>(k.front_type);
  record_->rearCamera.sensorType = static_cast<uint8_t>(k.rear_type);
  // The result is 1 even when types 8 and 14 load nothing, so only the line comparison tells the
  // cases apart.
  EXPECT_EQ(SystemDeviceOpenDrivers(record_), 1);
  EXPECT_EQ(runner_->Lines(), k.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SensorModules,
    ::testing::Values(
        SensorCase{"CompiledIn", 1, SENSOR_MT9D111, SENSOR_PH1100K,
                   {"insmod /nand1/driver_files/frontsens.ko",
                    "insmod /nand1/driver_files/qv_sensor_rear_PH1100K_drv.ko"}},
        SensorCase{"IspCameraLoadsItsProcessorToo", 1, SENSOR_QIS506X, SENSOR_MT9D111,
                   {"insmod /nand1/driver_files/qv_sensor_front_QIS506X_drv.ko",
                    "insmod /nand1/driver_files/qv_qis5060_drv.ko",
                    "insmod /nand1/driver_files/qv_sensor_rear_MT9D111_drv.ko"}},
        SensorCase{"FrontDisabled", 0, SENSOR_MT9D111, SENSOR_ZA10S10,
                   {"insmod /nand1/driver_files/qv_sensor_rear_ZA10S10_drv.ko"}},
        SensorCase{"TypesNotInTheTable", 1, 8, 14, {}},
        SensorCase{"OtherTypes", 1, SENSOR_MV9317, SENSOR_OV2643,
                   {"insmod /nand1/driver_files/qv_sensor_front_MV9317_drv.ko",
                    "insmod /nand1/driver_files/qv_sensor_rear_OV2643_drv.ko"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
