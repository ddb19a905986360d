/*
 * Keeps one process-wide record of board and camera settings, and loads the driver modules through
 * the command runner. OpenDeviceConfig resets the record, SystemDeviceConfigUpdatePath then adds
 * the capture paths, and __DownScale_SetConfig can replace the front camera's sensor and size. The
 * accessors by camera number work on that same record, so its fields read as zero until
 * OpenDeviceConfig has run, and a second run drops whatever the setters changed. PreOpenDrivers
 * and SystemDeviceOpenDrivers share SensorDrvAlreadyInit: once the first has set it, the second
 * returns without loading anything.
 */
#include "system/device_table.h"

#include <cstdio>
#include <cstring>

#include "io/view_state.h"
#include "io/xapp_thread.h"
#include "not_yet_built.h"
#include "system/msg_queue.h"

uint8_t MAX_CAMERA_CHANNEL = 2;
int SensorDrvAlreadyInit = 0;

namespace {

// Static storage, so it starts as all zeros. OpenDeviceConfig and SystemDeviceGetDeviceConfig hand
// out its address, so callers share this one object and must not free it. The accessors take no
// lock; threads that write while others read have to arrange their own order.
DeviceConfig g_device;

// A reference to the whole block is allowed because the packed struct has alignment 1; a reference
// to one of its u16 or u32 members would not be. Negative numbers select the rear camera too.
DeviceCameraConfig& camera(int cam) { return cam == 0 ? g_device.frontCamera : g_device.rearCamera; }
const char* camera_name(int cam) { return cam == 0 ? "frontCamera" : "rearCamera"; }

// Resets the fields that go with a sensor choice, including the sub stream, which returns to off
// at 480x320. capturePath, subCapturePath, subValue and sedes keep their values, so callers set
// sedes themselves and the capture paths survive a later call.
void set_camera(DeviceCameraConfig& c, uint8_t sensor, uint16_t width, uint16_t height, uint32_t res0) {
  c.enable = 1;
  c.sensorType = sensor;
  c.width = width;
  c.height = height;
  c.maxFrameRate = 30;
  c.supportResolution0 = res0;
  c.supportResolution1 = 255;
  c.supportResolution2 = 255;
  c.supportSubstream = 0;
  c.subWidth = 480;
  c.subHeight = 320;
}

void print_camera(const char* title, const DeviceCameraConfig& c) {
  std::printf(" %s\n", title);
  std::printf("   enable             = %d\n", c.enable);
  std::printf("   sensorType         = %d\n", c.sensorType);
  std::printf("   width              = %d\n", c.width);
  std::printf("   height             = %d\n", c.height);
  std::printf("   maxFrameRate       = %d\n", c.maxFrameRate);
  std::printf("   capturePath        = %d\n", c.capturePath);
  // The cast makes the argument match %u whichever type uint32_t stands for on the platform.
  std::printf("   supportResolution0 = %u\n", static_cast<unsigned>(c.supportResolution0));
  std::printf("   supportResolution1 = %u\n", static_cast<unsigned>(c.supportResolution1));
  std::printf("   supportResolution2 = %u\n", static_cast<unsigned>(c.supportResolution2));
  std::printf("   supportSubstream   = %d\n", c.supportSubstream);
  std::printf("   subWidth           = %d\n", c.subWidth);
  std::printf("   subHeight          = %d\n", c.subHeight);
  std::printf("   subValue           = %d\n", c.subValue);
  std::printf("   subCapturePath     = %d\n", c.subCapturePath);
  std::printf("   sedes              = %d\n", c.sedes);
}

}  // namespace

// ---- record ------------------------------------------------------------------------

DeviceConfig* OpenDeviceConfig(void) {
  // Clearing first matters for the fields not assigned below: parkingMode, playBack, snapShot,
  // subStream, subValue and the capture paths all become 0. Both cameras therefore share path 0
  // until SystemDeviceConfigUpdatePath runs, which has to follow each call of this function.
  std::memset(&g_device, 0, sizeof g_device);
  g_device.version = 100;
  // strncpy adds no terminator when the name has 16 characters or more. The array has 32 bytes and
  // was just cleared, so byte 16 is still zero and ends the string.
  std::strncpy(g_device.modelName, XApp_GetModel_Name_pStr(), DEVICE_MODEL_NAME_COPY);
  g_device.mainChip = 8;
  g_device.gsensor = 1;
  g_device.gps = 1;
  g_device.keypad = 1;
  g_device.liveDisplay = 2;
  set_camera(g_device.frontCamera, SENSOR_MT9D111, 1280, 720, 1);
  g_device.frontCamera.sedes = 0;
  set_camera(g_device.rearCamera, SENSOR_PH1100K, 1280, 720, 1);
  g_device.rearCamera.sedes = 2;
  g_device.networkUse = 0;
  g_device.useDetectRearCam = 0;
  g_device.autoBacklightOn = 1;
  MAX_CAMERA_CHANNEL = 2;
  return &g_device;
}

// Reads the rear camera's enable flag for the sub stream, so a change to that flag has to come
// before this call. The path numbers are assigned whether or not a camera is enabled.
int SystemDeviceConfigUpdatePath(DeviceConfig* record, int bSubStream) {
  if (!record) return 1;
  record->frontCamera.capturePath = 0;
  record->frontCamera.subCapturePath = 1;
  record->rearCamera.capturePath = 2;
  record->rearCamera.subCapturePath = 3;
  // Any value other than 1 leaves the sub stream fields as they are; it does not switch off sub
  // streams that an earlier call set up.
  if (bSubStream == 1) {
    record->frontCamera.supportSubstream = 1;
    record->frontCamera.subWidth = 640;
    record->frontCamera.subHeight = 360;
    if (record->rearCamera.enable) {
      record->rearCamera.supportSubstream = 1;
      record->rearCamera.subWidth = 640;
      record->rearCamera.subHeight = 360;
    }
    record->subStream = 1;
  }
  return 1;
}

DeviceConfig* SystemDeviceGetDeviceConfig(void) { return &g_device; }

int SystemDeviceGetModelName(char* buffer, size_t size) {
  // Refusing size 0 also keeps size - 1 below from wrapping round to a huge length.
  if (!buffer || size == 0) return 0;
  const size_t n = strnlen(g_device.modelName, sizeof g_device.modelName);
  // One byte is kept for the terminator. With a 12-character name and a size of 8, n is 12, copied
  // is 7 and the terminator goes to buffer[7].
  const size_t copied = n < size - 1 ? n : size - 1;
  std::memcpy(buffer, g_device.modelName, copied);
  buffer[copied] = '\0';
  return 1;
}

// ---- per camera ------------------------------------------------------------------------

uint32_t SystemDeviceGetSupportRes(int cam) { return camera(cam).supportResolution0; }

int SystemDeviceGetRes(int cam, int* width, int* height) {
  // Either output may be null when the caller wants only one of the two. The u16 members are
  // widened to int by value.
  if (width) *width = camera(cam).width;
  if (height) *height = camera(cam).height;
  return 0;
}

int SystemDeviceGetDeviceEnable(int cam) { return camera(cam).enable; }

int SystemDeviceGetCapturePathMain(int cam) {
  // The path fields are unsigned 16-bit, so -1 cannot be mistaken for a stored path. The check is
  // needed because camera() would take any other number as the rear camera.
  if (cam != 0 && cam != 1) return -1;
  return camera(cam).capturePath;
}

int SystemDeviceGetCapturePathSub(int cam) {
  if (cam != 0 && cam != 1) return -1;
  return camera(cam).subCapturePath;
}

void SystemDeviceGetSubRes(int stream, int* width, int* height) {
  // This takes a stream number, not a camera number: 0 and 1 write nothing here, so a caller
  // should preset the outputs.
  if (stream != 2 && stream != 3) return;
  const DeviceCameraConfig& c = stream == 2 ? g_device.frontCamera : g_device.rearCamera;
  if (width) *width = c.subWidth;
  if (height) *height = c.subHeight;
}

int SystemDeviceGetNetworkUse(void) { return g_device.networkUse; }
int SystemDeviceGetDetectRearcameraUse(void) { return g_device.useDetectRearCam; }

int SystemDeviceSetRes(int cam, int width, int height) {
  // The record keeps the low 16 bits while the console line shows the argument as given: a width
  // of 65537 is stored as 1 and printed as 65537. Callers must stay within 0 to 65535.
  camera(cam).width = static_cast<uint16_t>(width);
  camera(cam).height = static_cast<uint16_t>(height);
  std::printf(">>>>> %s %dx%d\n", camera_name(cam), width, height);
  return 0;
}

int SystemDeviceSetsupportResolution0(int cam, uint32_t value) {
  camera(cam).supportResolution0 = value;
  std::printf(">>>>> %s :supportResolution0 = %d\n", camera_name(cam), static_cast<int>(value));
  return 0;
}

int SystemDeviceSetsupportResolution1(int cam, uint32_t value) {
  camera(cam).supportResolution1 = value;
  std::printf(">>>>> %s supportResolution1 = %d\n", camera_name(cam), static_cast<int>(value));
  return 0;
}

int SystemDeviceSetDeviceEnable(int cam) {
  // This can only switch a camera on; clearing the flag means writing through the record pointer.
  camera(cam).enable = 1;
  std::printf(">>>>> %s enable = 1\n", camera_name(cam));
  return 0;
}

int SystemDeviceSetDeviceSubRes(int cam, int width, int height) {
  // A later SystemDeviceConfigUpdatePath with bSubStream 1 can replace this size with 640x360, and
  // __DownScale_SetConfig puts the front one back to 480x320, so a custom size has to be set after
  // them.
  camera(cam).subWidth = static_cast<uint16_t>(width);
  camera(cam).subHeight = static_cast<uint16_t>(height);
  std::printf(">>>>> %s sub %dx%d\n", camera_name(cam), width, height);
  return 0;
}

int DeviceConfigPrint(const DeviceConfig* record) {
  if (!record) return -1;
  std::printf(" Device Config\n");
  std::printf("   version          = %u\n", static_cast<unsigned>(record->version));
  // The precision stops the output at the array's 32 bytes, even if a caller's record holds a name
  // without a terminator.
  std::printf("   modelName        = %.*s\n", static_cast<int>(sizeof record->modelName), record->modelName);
  std::printf("   mainChip         = %d\n", record->mainChip);
  std::printf("   gsensor          = %d\n", record->gsensor);
  std::printf("   gps              = %d\n", record->gps);
  std::printf("   keypad           = %d\n", record->keypad);
  std::printf("   liveDisplay      = %d\n", record->liveDisplay);
  std::printf("   parkingMode      = %d\n", record->parkingMode);
  std::printf("   playBack         = %d\n", record->playBack);
  std::printf("   snapShot         = %d\n", record->snapShot);
  std::printf("   subStream        = %d\n", record->subStream);
  std::printf("   networkUse       = %d\n", record->networkUse);
  std::printf("   useDetectRearCam = %d\n", record->useDetectRearCam);
  std::printf("   autoBacklightOn  = %d\n", record->autoBacklightOn);
  print_camera("Front Camera", record->frontCamera);
  print_camera("Rear Camera", record->rearCamera);
  return 0;
}

int __DownScale_SetConfig(void) {
  // The sensor type chosen here decides which front module SystemDeviceOpenDrivers loads, so this
  // has to run before it. Because set_camera also turns the front sub stream off,
  // SystemDeviceConfigUpdatePath has to come afterwards when sub streams are wanted.
  const bool downscale = _XApp_IsFullHD_to_HD_Scaled() != 0;
  DeviceCameraConfig& front = g_device.frontCamera;
  if (downscale) {
    set_camera(front, SENSOR_MT9D111, 1280, 720, 1);
  } else {
    set_camera(front, SENSOR_QIS506X, 1920, 1080, 0);
  }
  front.sedes = 0;
  return downscale ? 30 : 0;
}

// ---- modules -------------------------------------------------------------------------

int PreOpenDrivers(void) {
  // The placeholder sensors come first: the capture modules, encunit and
  // dispmux look for sensor entry points when they load; the codec manager
  // goes before encunit. A module that does not load shows later, when its
  // device does not open.
  SYSTEM_RUN("insmod /nand1/driver_files/qv_sensor_front_DUMMY27_drv.ko");
  // SYSTEM_RUN waits for the runner's reply before it returns, so the modules are requested
  // strictly one after another. Each of the eleven loads is followed by one progress step; an
  // added module needs its own.
  _XApp_LogoProgress_AddStep(0);
  SYSTEM_RUN("insmod /nand1/driver_files/qv_sensor_rear_DUMMY27_drv.ko");
  _XApp_LogoProgress_AddStep(0);
  // Set whatever the two loads returned. From here on SystemDeviceOpenDrivers leaves the sensor
  // modules alone.
  SensorDrvAlreadyInit = 1;
  SYSTEM_RUN("insmod /nand1/driver_files/back/qv_capture0_drv.ko");
  _XApp_LogoProgress_AddStep(0);
  SYSTEM_RUN("insmod /nand1/driver_files/back/qv_capture1_drv.ko");
  _XApp_LogoProgress_AddStep(0);
  SYSTEM_RUN("insmod /nand1/driver_files/back/qv_capture2_drv.ko");
  _XApp_LogoProgress_AddStep(0);
  SYSTEM_RUN("insmod /nand1/driver_files/back/qv_capture3_drv.ko");
  _XApp_LogoProgress_AddStep(0);
  SYSTEM_RUN("insmod /nand1/driver_files/vpu_manager.ko");
  _XApp_LogoProgress_AddStep(0);
  SYSTEM_RUN("insmod /nand1/driver_files/encunit.ko");
  _XApp_LogoProgress_AddStep(0);
  SYSTEM_RUN("insmod /nand1/driver_files/vpu_decoder.ko");
  _XApp_LogoProgress_AddStep(0);
  // The panel size is passed as module parameters on this line and does not come from the record.
  SYSTEM_RUN("insmod /nand1/driver_files/back/dispmux.ko lcd_width=480 lcd_height=320");
  _XApp_LogoProgress_AddStep(0);
  SYSTEM_RUN("insmod /nand1/driver_files/qv_pmic_drv.ko");
  _XApp_LogoProgress_AddStep(0);
  return 0;
}

int SystemDeviceOpenDrivers(const DeviceConfig* record) {
  // A skipped load returns the same 1 as a completed pass, so the caller cannot tell them apart.
  if (SensorDrvAlreadyInit || !record) return 1;

  if (record->frontCamera.enable) {
    switch (record->frontCamera.sensorType) {
      case SENSOR_ZA10S10:
        std::printf(">>>>> sensor ZA10S10 [front]\n");
        SYSTEM_RUN("insmod /nand1/driver_files/qv_sensor_front_ZA10S10_drv.ko");
        break;
      case SENSOR_MT9D111:
        std::printf(">>>>> sensor MT9D111 [front]\n");
        // With the values of OpenDeviceConfig this case runs for the front camera, and the PH1100K
        // case runs for the rear one.
        SYSTEM_RUN("insmod /nand1/driver_files/frontsens.ko");
        break;
      case SENSOR_OV2643:
        std::printf(">>>>> sensor OV2643 [front]\n");
        SYSTEM_RUN("insmod /nand1/driver_files/qv_sensor_front_OV2643_drv.ko");
        break;
      case SENSOR_QIS506X:
        std::printf(">>>>> sensor QIS506X [front]\n");
        SYSTEM_RUN("insmod /nand1/driver_files/qv_sensor_front_QIS506X_drv.ko");
        // The front QIS506X needs this second module after its sensor module; the rear case loads
        // one module only.
        SYSTEM_RUN("insmod /nand1/driver_files/qv_qis5060_drv.ko");
        break;
      case SENSOR_MV9335:
        std::printf(">>>>> sensor MV9335 [front]\n");
        SYSTEM_RUN("insmod /nand1/driver_files/qv_sensor_front_MV9335_drv.ko");
        break;
      case SENSOR_MV9317:
        std::printf(">>>>> sensor MV9317 [front]\n");
        SYSTEM_RUN("insmod /nand1/driver_files/qv_sensor_front_MV9317_drv.ko");
        break;
      case SENSOR_PH1100K:
        std::printf(">>>>> sensor PH1100K [front]\n");
        SYSTEM_RUN("insmod /nand1/driver_files/qv_sensor_front_PH1100K_drv.ko");
        break;
      // An unknown sensor type loads nothing and prints nothing.
      default:
        break;
    }
  }

  // The rear module follows the rear sensor type whether or not the rear
  // camera is enabled.
  switch (record->rearCamera.sensorType) {
    // This type is 0, so a rear block that was only zeroed selects this module.
    case SENSOR_ZA10S10:
      std::printf(">>>>> sensor ZA10S10 [rear]\n");
      SYSTEM_RUN("insmod /nand1/driver_files/qv_sensor_rear_ZA10S10_drv.ko");
      break;
    case SENSOR_MT9D111:
      std::printf(">>>>> sensor MT9D111 [rear]\n");
      SYSTEM_RUN("insmod /nand1/driver_files/qv_sensor_rear_MT9D111_drv.ko");
      break;
    case SENSOR_OV2643:
      std::printf(">>>>> sensor OV2643 [rear]\n");
      SYSTEM_RUN("insmod /nand1/driver_files/qv_sensor_rear_OV2643_drv.ko");
      break;
    case SENSOR_QIS506X:
      std::printf(">>>>> sensor QIS506X [rear]\n");
      SYSTEM_RUN("insmod /nand1/driver_files/qv_sensor_rear_QIS506X_drv.ko");
      break;
    case SENSOR_MV9335:
      std::printf(">>>>> sensor MV9335 [rear]\n");
      SYSTEM_RUN("insmod /nand1/driver_files/qv_sensor_rear_MV9335_drv.ko");
      break;
    case SENSOR_MV9317:
      std::printf(">>>>> sensor MV9317 [rear]\n");
      SYSTEM_RUN("insmod /nand1/driver_files/qv_sensor_rear_MV9317_drv.ko");
      break;
    case SENSOR_PH1100K:
      std::printf(">>>>> sensor PH1100K [rear]\n");
      SYSTEM_RUN("insmod /nand1/driver_files/qv_sensor_rear_PH1100K_drv.ko");
      break;
    default:
      break;
  }
  return 1;
}
