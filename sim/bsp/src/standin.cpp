// Board-support services of the board's own driver modules (the capture
// modules and the PMIC driver): running and setting up a capture path, the
// PMIC's DC input and card-slot report.
#include <atomic>
#include <cerrno>

#include "bsp/bsp.h"
#include "camera/capture.h"
#include "card/card_model.h"
#include "../../hostk/src/internal.h"

#include "linux/kernel.h"
#include <mach/ost_capture.h>
#include <mach/ost_pmic.h>

namespace {

namespace cam = hostk::bsp::camera;

std::atomic<int> g_dc_input{1};
// Paths a test steps itself: a module's start leaves them standing.
std::atomic<bool> g_capture_held[cam::kPaths] = {};

bool capture_path(int ch) { return ch >= 0 && ch < cam::kPaths; }

}  // namespace

extern "C" {

int hostk_ost_capture_run(int ch, int on) {
  // Stopping waits for the path's pacing to end.
  hostk_might_sleep("ost_capture_run");
  if (!capture_path(ch)) return -EINVAL;
  if (!on) {
    cam::stop(ch);
    return 0;
  }
  if (g_capture_held[ch]) return 0;
  return cam::start(ch);
}

int hostk_ost_capture_configure(int ch, unsigned int width, unsigned int height) {
  if (!capture_path(ch)) return -EINVAL;
  return cam::configure(ch, width, height, cam::config(ch).fps);
}

int hostk_ost_capture_get_info(int ch, struct ost_capture_info* info) {
  if (!capture_path(ch) || !info) return -EINVAL;
  const cam::Config c = cam::config(ch);
  info->width = c.width;
  info->height = c.height;
  info->max_width = ch < 2 ? cam::kMainMaxWidth : cam::kSubMaxWidth;
  info->max_height = ch < 2 ? cam::kMainMaxHeight : cam::kSubMaxHeight;
  // Main and sub stream of a camera are cut from the same sensor.
  info->sensor_width = cam::kMainMaxWidth;
  info->sensor_height = cam::kMainMaxHeight;
  info->fps = cam::delivery_rate(ch);
  return 0;
}

int hostk_ost_capture_encoder_path(int ch, int on) {
  if (!capture_path(ch)) return -EINVAL;
  cam::set_encoder_path(ch, on != 0);
  return 0;
}

int hostk_ost_capture_jpeg(int ch) {
  if (!capture_path(ch)) return -EINVAL;
  return cam::request_jpeg(ch);
}

int hostk_ost_capture_side_data(int ch, const void* gsensor, unsigned int gsensor_length, const void* gps,
                                unsigned int gps_length) {
  if (!capture_path(ch) || gsensor_length > 32 || gps_length > 64) return -EINVAL;
  cam::set_side_data(ch, gsensor_length ? gsensor : nullptr, gsensor_length, gps_length ? gps : nullptr, gps_length);
  return 0;
}

int hostk_ost_pmic_dc_input(void) { return g_dc_input.load(); }

int hostk_ost_pmic_sdcard_info(void) { return sim::card::in_slot() ? 0 : 1; }

}  // extern "C"

namespace hostk::bsp {

void set_dc_input(bool present) { g_dc_input = present ? 1 : 0; }

void hold_capture(int ch, bool held) {
  if (capture_path(ch)) g_capture_held[ch] = held;
}

}  // namespace hostk::bsp
