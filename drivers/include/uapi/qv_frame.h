/* The frame record a capture path hands over for each frame; the board's
 * capture drivers, the encoder module and the multiplexer share it. */
#ifndef DRVCAP_UAPI_QV_FRAME_H
#define DRVCAP_UAPI_QV_FRAME_H
#include "record.h"

struct queue_unit { /* 144 bytes */
  __s32 ch; /* capture channel 0-3 */
  __s32 used;
  __u32 idx;    /* the capture path's own buffer index */
  __u32 buf[3]; /* physical Y, Cb, Cr */
  __u32 width;
  __u32 height;
  struct {
    __u32 tv_sec;
    __u32 tv_usec;
  } timestamp; /* capture time */
  __u32 gsensor_length;
  __u8 gsensor_data[32];
  __u32 gps_length;
  __u8 gps_data[64];
};

DRVCAP_RECORD_SIZE(struct queue_unit, 144);
DRVCAP_RECORD_OFFSET(struct queue_unit, ch, 0);
DRVCAP_RECORD_OFFSET(struct queue_unit, used, 4);
DRVCAP_RECORD_OFFSET(struct queue_unit, idx, 8);
DRVCAP_RECORD_OFFSET(struct queue_unit, buf, 12);
DRVCAP_RECORD_OFFSET(struct queue_unit, width, 24);
DRVCAP_RECORD_OFFSET(struct queue_unit, height, 28);
DRVCAP_RECORD_OFFSET(struct queue_unit, timestamp.tv_sec, 32);
DRVCAP_RECORD_OFFSET(struct queue_unit, timestamp.tv_usec, 36);
DRVCAP_RECORD_OFFSET(struct queue_unit, gsensor_length, 40);
DRVCAP_RECORD_OFFSET(struct queue_unit, gsensor_data, 44);
DRVCAP_RECORD_OFFSET(struct queue_unit, gps_length, 76);
DRVCAP_RECORD_OFFSET(struct queue_unit, gps_data, 80);
#endif
