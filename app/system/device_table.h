// The per-model device record: which features the board has and, for the
// front and the rear camera, whether it is fitted, its sensor, sizes, rates,
// resolution codes and capture paths. Built from compiled-in values at every
// start; also the kernel-module loading of the boot.
#pragma once

#include <cstddef>
#include <cstdint>

// Number of camera channels in use (1 or 2). OpenDeviceConfig sets it to 2;
// the camera detection may lower it to 1.
extern uint8_t MAX_CAMERA_CHANNEL;

// Sensor types of a camera block.
constexpr uint8_t SENSOR_ZA10S10 = 0;
constexpr uint8_t SENSOR_MT9D111 = 7;
constexpr uint8_t SENSOR_OV2643 = 9;
constexpr uint8_t SENSOR_QIS506X = 10;  // the camera with the image-signal processor
constexpr uint8_t SENSOR_MV9335 = 11;
constexpr uint8_t SENSOR_MV9317 = 12;
constexpr uint8_t SENSOR_PH1100K = 13;

constexpr size_t DEVICE_MODEL_NAME_SIZE = 32;
constexpr size_t DEVICE_MODEL_NAME_COPY = 16;  // characters taken from the UI's model name

// Packed: u16 and u32 members are byte-aligned. Read and write them by value
// only, never through their address.
#pragma pack(push, 1)
struct DeviceCameraConfig {
  uint8_t enable;
  uint8_t sensorType;
  uint16_t width;
  uint16_t height;
  uint16_t maxFrameRate;
  uint16_t capturePath;
  uint32_t supportResolution0;
  uint32_t supportResolution1;
  uint32_t supportResolution2;
  uint8_t supportSubstream;
  uint16_t subWidth;
  uint16_t subHeight;
  uint16_t subValue;
  uint16_t subCapturePath;
  uint8_t sedes;  // serializer/deserializer link kind
};

struct DeviceConfig {
  uint32_t version;
  char modelName[DEVICE_MODEL_NAME_SIZE];
  uint8_t mainChip;
  uint8_t gsensor;
  uint8_t gps;
  uint8_t keypad;
  uint8_t liveDisplay;  // 4: the composite-output model
  uint8_t parkingMode;
  uint8_t playBack;
  uint8_t snapShot;
  uint8_t subStream;
  DeviceCameraConfig frontCamera;
  DeviceCameraConfig rearCamera;
  uint8_t networkUse;
  uint8_t useDetectRearCam;  // 0 off; 1 and 2 are the two detection kinds
  uint8_t autoBacklightOn;
};
#pragma pack(pop)

static_assert(alignof(DeviceConfig) == 1 && alignof(DeviceCameraConfig) == 1);
static_assert(sizeof(DeviceCameraConfig) == 32);
static_assert(offsetof(DeviceCameraConfig, supportResolution0) == 10);
static_assert(offsetof(DeviceCameraConfig, subCapturePath) == 29);
static_assert(offsetof(DeviceConfig, modelName) == 4);
static_assert(offsetof(DeviceConfig, liveDisplay) == 40);
static_assert(offsetof(DeviceConfig, frontCamera) == 45);
static_assert(offsetof(DeviceConfig, rearCamera) == 77);
static_assert(offsetof(DeviceConfig, networkUse) == 109);
static_assert(sizeof(DeviceConfig) == 112);

// Set once the placeholder sensor modules are loaded; the sensor modules of
// the record are then not loaded again.
extern int SensorDrvAlreadyInit;

// ---- record ------------------------------------------------------------------------
// Fills the process-wide record with the compiled-in values (capture paths
// come with SystemDeviceConfigUpdatePath), sets MAX_CAMERA_CHANNEL to 2 and
// returns the record.
DeviceConfig* OpenDeviceConfig(void);
// Capture paths: front 0 (main) / 1 (sub), rear 2 / 3. bSubStream 1 also
// switches the sub streams on at 640x360 (the rear one only when fitted).
// Returns 1.
int SystemDeviceConfigUpdatePath(DeviceConfig* record, int bSubStream);
DeviceConfig* SystemDeviceGetDeviceConfig(void);
// Copies the model name, cut to fit and always terminated, into buffer of
// size bytes. 1, or 0 for no buffer.
int SystemDeviceGetModelName(char* buffer, size_t size);

// ---- per camera: 0 front, any other number rear (unless said) ----------------------------
uint32_t SystemDeviceGetSupportRes(int cam);
int SystemDeviceGetRes(int cam, int* width, int* height);  // 0
int SystemDeviceGetDeviceEnable(int cam);
// Cameras 0 and 1 only; -1 for any other number.
int SystemDeviceGetCapturePathMain(int cam);
int SystemDeviceGetCapturePathSub(int cam);
// Stream 2 the front sub size, 3 the rear one; other streams leave the
// outputs untouched.
void SystemDeviceGetSubRes(int stream, int* width, int* height);
int SystemDeviceGetNetworkUse(void);
int SystemDeviceGetDetectRearcameraUse(void);

// Setters; each prints one console line and returns 0.
int SystemDeviceSetRes(int cam, int width, int height);
int SystemDeviceSetsupportResolution0(int cam, uint32_t value);
int SystemDeviceSetsupportResolution1(int cam, uint32_t value);
int SystemDeviceSetDeviceEnable(int cam);
int SystemDeviceSetDeviceSubRes(int cam, int width, int height);

// Prints every field; 0 (-1 for no record).
int DeviceConfigPrint(const DeviceConfig* record);
// Rewrites the front camera block for the applied full-HD-to-HD downscale
// choice: 30 with downscale (MT9D111 at 1280x720), 0 without (QIS506X at
// 1920x1080).
int __DownScale_SetConfig(void);

// ---- modules -------------------------------------------------------------------------
// Loads the boot modules in their fixed order, one boot-progress step per
// module. Failures are not examined: the later opens report a missing
// device. Returns 0.
int PreOpenDrivers(void);
// Loads the sensor modules of the record's cameras, unless the placeholder
// modules are loaded already. Returns 1.
int SystemDeviceOpenDrivers(const DeviceConfig* record);
