// The per-model adjustment at start-up: capture windows, camera count and
// per-camera frame rates follow the cameras found.
#pragma once

struct DeviceConfig;
struct SystemConfig;

// Applies the front sensor's capture windows and camera detection, then the
// frame-rate plan of the fitted cameras (limited to 25 for PAL) to config.
// device is the process-wide record of OpenDeviceConfig: the detection
// changes it through the SystemDeviceSet setters. 0, or -1 for a missing
// record.
int SetDeviceOfModel(DeviceConfig* device, SystemConfig* config);
