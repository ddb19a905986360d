// Data attached to the frames the capture drivers deliver to the encoder:
// the GPS and G-sensor records, which come back in every following frame's
// header (G-sensor at bytes 40-51, GPS at 52-71), and the on-video text
// bitmaps (overlay slots 0-3), which the drivers copy during the request.
// The side-data requests go to the front and the rear main node.
#pragma once

#include <cstdint>

#include "uapi/qv_capture.h"

// The last GPS fix as the GPS input keeps it (28 bytes).
struct gps_info_t {
  uint8_t hour, minute, second;  // UTC
  uint8_t valid;                 // 1 for status "A"
  float latitude;                // NMEA ddmm.mmmm
  uint8_t north;                 // 1 for "N"
  float longitude;               // NMEA dddmm.mmmm
  uint8_t east;                  // 1 for "E"
  float speed;                   // knots
  uint8_t day, month, year;      // year as two digits
};
static_assert(sizeof(gps_info_t) == 28);

// Sends the fix (valid or not) as a GPS record. 0 sent; -1 when the other
// side-data send holds the lock or fix is null (nothing sent).
int hal_transmit_gps_info_to_device_driver(const gps_info_t* fix);
// Sends the three values as a G-sensor record (dropped while the other
// side-data send holds the lock). -1 whether or not it sent.
int hal_gsensor_acc_transmit_to_device_driver(float x, float y, float z);

// The bitmap (planar YUV 4:2:0, width x height) on the node's overlay slot
// 0-3. 0 sent or the node not open (nothing sent); -1 for a slot above 3.
int hal_update_record_osd_front_main(int on, int slot, int x, int y, int width, int height, const void* bitmap);
int hal_update_record_osd_rear_main(int on, int slot, int x, int y, int width, int height, const void* bitmap);
int hal_update_record_osd_front_sub(int on, int slot, int x, int y, int width, int height, const void* bitmap);
int hal_update_record_osd_rear_sub(int on, int slot, int x, int y, int width, int height, const void* bitmap);
// Slot 0 on the front main, rear main, front sub and rear sub node, and on
// node 0-3. 0.
int hal_update_record_osd_front(int on, int x, int y, int width, int height, const void* bitmap);
int hal_update_record_osd_rear(int on, int x, int y, int width, int height, const void* bitmap);
int hal_update_sub_front(int on, int x, int y, int width, int height, const void* bitmap);
int hal_update_sub_rear(int on, int x, int y, int width, int height, const void* bitmap);
int _hal_update_record_osd(int node, int on, int x, int y, int width, int height, const void* bitmap);
