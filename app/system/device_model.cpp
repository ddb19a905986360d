/*
 * Adapts the capture windows, the camera count and the recording rates to the cameras found at
 * start-up. The front sensor type and the detection setting decide the windows and
 * MAX_CAMERA_CHANNEL first; the camera sizes in the device record then select a rate plan, which
 * is capped for PAL and written to camera blocks 0 and 1. The config must already hold its
 * defaults, because the video format is read from it and the rear resolution code is sometimes
 * kept.
 */
#include "system/device_model.h"

#include <algorithm>
#include <cstdio>

#include "hal/quince/hal_capture.h"
#include "system/config.h"
#include "system/device_table.h"

namespace {

// Capture windows: 0 front main, 1 rear main, 2 front sub, 3 rear sub. The
// window takes the target size out of the middle of the sensor picture.
void set_front_windows(int sensor_w, int sensor_h, int w, int h) {
  // Main and sub windows get the same crop. Taking 1280x720 from 1920x1080 leaves out 320 columns
  // on each side and 180 rows above and below.
  hal_capture_set_camera_frame(0, sensor_w, sensor_h, w, h);
  hal_capture_set_camera_frame(2, sensor_w, sensor_h, w, h);
}

// 0 when the rear camera answers.
int rear_camera_missing() {
  // The call needs somewhere to put the size, but it is dropped; the rate plan uses the size in
  // the device record.
  int w = 0, h = 0;
  return hal_capture_isconnected_camera(1, &w, &h);
}

struct Rates {
  uint8_t fps, park, res;
};

// keep_res leaves the block's resolution code alone, for a rear camera that is not fitted.
void apply(CfgRecord& r, const Rates& rates, bool keep_res) {
  r.nFPS = rates.fps;
  r.nParkFPS = rates.park;
  if (!keep_res) r.nResol = rates.res;
}

}  // namespace

int SetDeviceOfModel(DeviceConfig* device, SystemConfig* config) {
  if (!device || !config) return -1;
  DeviceCameraConfig& front = device->frontCamera;
  DeviceCameraConfig& rear = device->rearCamera;
  std::printf("################################################# TTBB(%d,%d) "
              "##################################################\n",
              front.enable, front.sensorType);

  if (front.enable) {
    const int detect = SystemDeviceGetDetectRearcameraUse();
    switch (front.sensorType) {
      case SENSOR_ZA10S10:
        // The rear camera is probed only when detection is on, as && stops at a zero detect.
        if (detect && rear_camera_missing()) {
          MAX_CAMERA_CHANNEL = 1;
          // The rear camera stays marked fitted although it is missing; the
          // one-channel count is what keeps it from being used.
          SystemDeviceSetDeviceEnable(1);
          set_front_windows(1280, 720, 1280, 720);
          std::printf(">>>>> app[%s:%d] ZA10S10(autodetect mode):No Exist rear camera. This mean it use only HD\n",
                      __func__, __LINE__);
        } else if (detect) {
          MAX_CAMERA_CHANNEL = 2;
          set_front_windows(1280, 720, 1280, 720);
        } else {
          MAX_CAMERA_CHANNEL = 2;
        }
        break;
      case SENSOR_MV9335:
        set_front_windows(1920, 1080, 1920, 1080);
        break;
      case SENSOR_MV9317:
        set_front_windows(1280, 720, 1280, 720);
        break;
      case SENSOR_QIS506X:
        if (detect && rear_camera_missing()) {
          MAX_CAMERA_CHANNEL = 1;
          set_front_windows(1920, 1080, 1920, 1080);
        } else if (detect == 1) {
          MAX_CAMERA_CHANNEL = 2;
          set_front_windows(1920, 1080, 1280, 720);
          // Records the cropped size, so that the plan below, which reads front.width and
          // front.height afterwards, sees a 1280x720 front camera.
          SystemDeviceSetRes(0, 1280, 720);
          SystemDeviceSetsupportResolution0(0, 1);
          SystemDeviceSetsupportResolution1(0, 255);
          SystemDeviceSetDeviceEnable(1);
        } else if (detect == 2) {
          // The front keeps its full picture beside a rear camera. No branch of the plan covers
          // 1920x1080 with a fitted rear, so that pair gets the starting rates.
          MAX_CAMERA_CHANNEL = 2;
          set_front_windows(1920, 1080, 1920, 1080);
          SystemDeviceSetDeviceEnable(1);
        } else if (!detect) {
          if (front.supportResolution0 == 0) set_front_windows(1920, 1080, 1920, 1080);
          else if (front.supportResolution0 == 1) set_front_windows(1920, 1080, 1280, 720);
        }
        break;
      default:
        break;
    }
  }
  // Set whether or not a rear camera was found.
  hal_capture_set_camera_frame(1, 1280, 720, 1280, 720);
  hal_capture_set_camera_frame(3, 1280, 720, 1280, 720);

  config->RecMan.bSubStream = 0;
  config->RecMan.bAVI = 1;

  // The frame-rate plan of the fitted cameras.
  const bool hd_front = front.width == 1280 && front.height == 720;
  const bool full_hd_front = front.width == 1920 && front.height == 1080;
  const bool hd_rear = rear.width == 1280 && rear.height == 720;
  const bool sd_rear = (rear.width == 720 || rear.width == 704) && rear.height == 480;
  // Applies when no branch below matches: front 25 and 15 parking, rear 15 for both.
  Rates f{25, 15, 0}, r{15, 15, 1};
  bool keep_rear_res = false;
  if (front.enable && rear.enable && hd_front && hd_rear) {
    f = {30, 30, 1};
    r = {30, 30, 1};
  } else if (front.enable && rear.enable && hd_front && sd_rear) {
    f = {30, 30, 1};
    r = {30, 30, 8};
  } else if (front.enable && !rear.enable && full_hd_front) {
    f = {30, 30, 0};
    r = {0, 0, 0};
    // Rates become 0, but the rear resolution code from the defaults stays.
    keep_rear_res = true;
  } else if (front.enable && !rear.enable && hd_front) {
    f = {30, 30, 1};
    r = {0, 0, 0};
    keep_rear_res = true;
  }
  if (config->System.bPAL == 1) {
    for (Rates* p : {&f, &r}) {
      // A plan rate of 30 becomes 25, while 15 is unchanged.
      p->fps = std::min<uint8_t>(p->fps, 25);
      p->park = std::min<uint8_t>(p->park, 25);
    }
  }
  // Block 2 is not touched and keeps its default rates.
  apply(config->Camera[0].Record, f, false);
  apply(config->Camera[1].Record, r, keep_rear_res);
  std::printf(">>>>> frame rates: front %d/%d (res %d), rear %d/%d (res %d)\n", config->Camera[0].Record.nFPS,
              config->Camera[0].Record.nParkFPS, config->Camera[0].Record.nResol, config->Camera[1].Record.nFPS,
              config->Camera[1].Record.nParkFPS, config->Camera[1].Record.nResol);
  return 0;
}
