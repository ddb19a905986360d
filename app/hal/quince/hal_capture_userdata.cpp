/*
 * Passes data for the capture drivers to attach to frames: GPS and G-sensor records go through
 * send_side_data, text bitmaps through update_osd. Both wrap the caller's pointer in a small
 * request record and send it by ioctl on the descriptors in g_dev, so capture set-up must have
 * opened the nodes before anything arrives. The two side-data senders share one try-lock, while
 * the bitmap path takes none.
 */
#include "hal/quince/hal_capture_userdata.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "hal/quince/hal_capture.h"
#include "plat/plat.h"

namespace {

// Shared by the GPS and the G-sensor send: a send that finds the other one
// in progress is dropped, never delayed.
std::mutex g_mutex_ioctl;

// Front main, then rear main; a closed node fails the request silently.
void send_side_data(unsigned long request, const void* record, uint32_t length) {
  // The result is ignored, so a failure on node 0 does not keep node 1 from getting the record.
  for (int node : {0, 1}) {
    // Only the address and length travel in the request. Both callers pass a record on their own
    // stack, which outlives the two ioctls.
    hal_user_data_req req{HAL_USER_DATA_TYPE, length, reinterpret_cast<drvcap_uaddr_t>(record)};
    plat::ioctl(g_dev[node].fd, request, &req);
  }
}

// Indexes without a check; update_osd has already refused slots outside 0-3.
unsigned long osd_request(int slot) {
  static constexpr unsigned long kRequests[] = {VIDIOC_USER_RECORD_OSD0, VIDIOC_USER_RECORD_OSD1,
                                                VIDIOC_USER_RECORD_OSD2, VIDIOC_USER_RECORD_OSD3};
  return kRequests[slot];
}

int update_osd(int node, int on, int slot, int x, int y, int width, int height, const void* bitmap) {
  const int fd = g_dev[node].fd;
  // Tested before the slot, so a bad slot on a closed node gives 0, not -1.
  if (fd < 1) return 0;
  if (slot < 0 || slot > 3) {
    std::printf("[%s:%d] out of range(%d)\n", __func__, __LINE__, slot);
    return -1;
  }
  record_osd_bitmap rec{static_cast<uint32_t>(on),    static_cast<uint32_t>(x),
                        static_cast<uint32_t>(y),     static_cast<uint32_t>(width),
                        static_cast<uint32_t>(height), reinterpret_cast<drvcap_uaddr_t>(bitmap)};
  // The driver's answer is dropped: 0 means the request was made, not that it was accepted.
  plat::ioctl(fd, osd_request(slot), &rec);
  return 0;
}

}  // namespace

int hal_transmit_gps_info_to_device_driver(const gps_info_t* fix) {
  std::unique_lock<std::mutex> lock(g_mutex_ioctl, std::try_to_lock);
  if (!lock.owns_lock() || !fix) return -1;
  hal_gps_user_data gps{};
  // The inner parentheses are needed because & binds looser than <<. North and east are cut to two
  // bits each, valid goes in whole.
  gps.flags = (uint32_t{fix->north} & 3u) << HAL_GPS_NORTH_SHIFT | (uint32_t{fix->east} & 3u) << HAL_GPS_EAST_SHIFT |
              uint32_t{fix->valid} << HAL_GPS_VALID_SHIFT;
  gps.speed = fix->speed;
  gps.latitude = fix->latitude;
  gps.longitude = fix->longitude;
  // The fix's UTC fields taken as local time, as the board's clock (which
  // keeps UTC) does.
  std::tm t{};
  t.tm_sec = fix->second;
  t.tm_min = fix->minute;
  t.tm_hour = fix->hour;
  t.tm_mday = fix->day;
  // tm_mon counts from 0 and tm_year from 1900, so month 3 of year 24 becomes 2 and 124, March
  // 2024.
  t.tm_mon = fix->month - 1;
  t.tm_year = fix->year + 100;
  t.tm_isdst = 0;
  // mktime normalises fields out of range instead of failing: a fix that is all zero comes out as
  // 30 November 1999, 00:00:00.
  gps.time = static_cast<uint32_t>(std::mktime(&t));
  send_side_data(VIDIOC_USER_GPS_INFO, &gps, sizeof gps);
  return 0;
}

int hal_gsensor_acc_transmit_to_device_driver(float x, float y, float z) {
  std::unique_lock<std::mutex> lock(g_mutex_ioctl, std::try_to_lock);
  if (!lock.owns_lock()) return -1;
  const hal_gsensor_user_data acc{x, y, z};
  send_side_data(VIDIOC_USER_GSENSOR_INFO, &acc, sizeof acc);
  return -1;
}

int hal_update_record_osd_front_main(int on, int slot, int x, int y, int width, int height, const void* bitmap) {
  return update_osd(0, on, slot, x, y, width, height, bitmap);
}
int hal_update_record_osd_rear_main(int on, int slot, int x, int y, int width, int height, const void* bitmap) {
  return update_osd(1, on, slot, x, y, width, height, bitmap);
}
int hal_update_record_osd_front_sub(int on, int slot, int x, int y, int width, int height, const void* bitmap) {
  return update_osd(2, on, slot, x, y, width, height, bitmap);
}
int hal_update_record_osd_rear_sub(int on, int slot, int x, int y, int width, int height, const void* bitmap) {
  return update_osd(3, on, slot, x, y, width, height, bitmap);
}

int hal_update_record_osd_front(int on, int x, int y, int width, int height, const void* bitmap) {
  return update_osd(0, on, 0, x, y, width, height, bitmap);
}
int hal_update_record_osd_rear(int on, int x, int y, int width, int height, const void* bitmap) {
  return update_osd(1, on, 0, x, y, width, height, bitmap);
}
int hal_update_sub_front(int on, int x, int y, int width, int height, const void* bitmap) {
  return update_osd(2, on, 0, x, y, width, height, bitmap);
}
int hal_update_sub_rear(int on, int x, int y, int width, int height, const void* bitmap) {
  return update_osd(3, on, 0, x, y, width, height, bitmap);
}
// The node comes from the caller and indexes g_dev, so it is checked here; a bad number gives 0,
// just as a closed node does.
int _hal_update_record_osd(int node, int on, int x, int y, int width, int height, const void* bitmap) {
  if (node < 0 || node >= HAL_CAPTURE_NODES) return 0;
  return update_osd(node, on, 0, x, y, width, height, bitmap);
}
