/* The capture nodes "/dev/video0".."/dev/video3": the private requests the
 * board's capture drivers take beside the standard V4L2 ones, and their
 * records. Request codes carry the record's size, so they follow the
 * records' host layout (the drivers decode them by number); the sizes and
 * codes below are the board's. */
#ifndef DRVCAP_UAPI_QV_CAPTURE_H
#define DRVCAP_UAPI_QV_CAPTURE_H
#include <linux/ioctl.h>
#include "record.h"
#include "uaddr.h"

/* The side-data requests: a record in the caller's memory, copied by the
 * driver during the request and attached to every following frame. */
struct hal_user_data_req { /* 12 bytes */
  __u32 type;             /* always 1 */
  __u32 length;           /* 20 GPS, 12 G-sensor */
  drvcap_uaddr_t data;    /* the record */
};
#define HAL_USER_DATA_TYPE 1

/* Bytes 52-71 of the frame header. */
struct hal_gps_user_data { /* 20 bytes */
  __u32 flags; /* bits 0-1 north (1), 2-3 east (1), 4-11 the fix-valid byte */
  float speed;     /* knots */
  float latitude;  /* NMEA ddmm.mmmm */
  float longitude; /* NMEA dddmm.mmmm */
  __u32 time;      /* the fix's time in seconds */
};
#define HAL_GPS_NORTH_SHIFT 0
#define HAL_GPS_EAST_SHIFT 2
#define HAL_GPS_VALID_SHIFT 4

/* Bytes 40-51 of the frame header, as the caller gives them. */
struct hal_gsensor_user_data { /* 12 bytes */
  float x;
  float y;
  float z;
};

/* An on-video text bitmap (planar YUV 4:2:0, width x height), copied by
 * the driver during the request. */
struct record_osd_bitmap { /* 24 bytes */
  __u32 on;
  __u32 x;
  __u32 y;
  __u32 width;
  __u32 height;
  drvcap_uaddr_t bitmap;
};

/* The capture window inside the camera's sensor picture. */
struct camera_frame_rect { /* 8 bytes */
  __u16 x;
  __u16 y;
  __u16 width;
  __u16 height;
};

#define VIDIOC_USER_RECORD_OSD0 _IOWR('V', 202, struct record_osd_bitmap)
#define VIDIOC_USER_GPS_INFO _IOWR('V', 203, struct hal_user_data_req)
#define VIDIOC_USER_GSENSOR_INFO _IOWR('V', 204, struct hal_user_data_req)
#define VIDIOC_USER_CAMERA_FRAME _IOWR('V', 207, struct camera_frame_rect)
#define VIDIOC_USER_DEBUG_MSG _IOWR('V', 208, int)
#define VIDIOC_USER_RECORD_OSD1 _IOWR('V', 211, struct record_osd_bitmap)
#define VIDIOC_USER_RECORD_OSD2 _IOWR('V', 213, struct record_osd_bitmap)
#define VIDIOC_USER_RECORD_OSD3 _IOWR('V', 215, struct record_osd_bitmap)
#define VIDIOC_USER_GET_FPS _IOWR('V', 216, int)
#define VIDIOC_USER_ENCODER_PATH _IOWR('V', 217, int)
/* The path's next frame goes to the JPEG hook as a copy that stays until
 * the path's next JPEG capture; the int is not read. EIO while the node
 * does not stream. */
#define VIDIOC_USER_JPEG_CAPTURE _IOWR('V', 193, int)

DRVCAP_RECORD_SIZE(struct hal_gps_user_data, 20);
DRVCAP_RECORD_OFFSET(struct hal_gps_user_data, speed, 4);
DRVCAP_RECORD_OFFSET(struct hal_gps_user_data, time, 16);
DRVCAP_RECORD_SIZE(struct hal_gsensor_user_data, 12);
DRVCAP_RECORD_SIZE(struct camera_frame_rect, 8);
DRVCAP_RECORD_OFFSET(struct camera_frame_rect, height, 6);
DRVCAP_RECORD_OFFSET(struct hal_user_data_req, data, 8);
DRVCAP_RECORD_OFFSET(struct record_osd_bitmap, height, 16);
#if __SIZEOF_POINTER__ == 4
DRVCAP_RECORD_SIZE(struct hal_user_data_req, 12);
DRVCAP_RECORD_SIZE(struct record_osd_bitmap, 24);
DRVCAP_RECORD_OFFSET(struct record_osd_bitmap, bitmap, 20);
DRVCAP_RECORD_ASSERT(VIDIOC_USER_GPS_INFO == 0xc00c56cb, "VIDIOC_USER_GPS_INFO");
DRVCAP_RECORD_ASSERT(VIDIOC_USER_GSENSOR_INFO == 0xc00c56cc, "VIDIOC_USER_GSENSOR_INFO");
DRVCAP_RECORD_ASSERT(VIDIOC_USER_RECORD_OSD0 == 0xc01856ca, "VIDIOC_USER_RECORD_OSD0");
DRVCAP_RECORD_ASSERT(VIDIOC_USER_RECORD_OSD1 == 0xc01856d3, "VIDIOC_USER_RECORD_OSD1");
DRVCAP_RECORD_ASSERT(VIDIOC_USER_RECORD_OSD2 == 0xc01856d5, "VIDIOC_USER_RECORD_OSD2");
DRVCAP_RECORD_ASSERT(VIDIOC_USER_RECORD_OSD3 == 0xc01856d7, "VIDIOC_USER_RECORD_OSD3");
#endif
/* The codes of the int and 8-byte records hold on both builds. */
DRVCAP_RECORD_ASSERT(VIDIOC_USER_CAMERA_FRAME == 0xc00856cf, "VIDIOC_USER_CAMERA_FRAME");
DRVCAP_RECORD_ASSERT(VIDIOC_USER_GET_FPS == 0xc00456d8, "VIDIOC_USER_GET_FPS");
DRVCAP_RECORD_ASSERT(VIDIOC_USER_ENCODER_PATH == 0xc00456d9, "VIDIOC_USER_ENCODER_PATH");
DRVCAP_RECORD_ASSERT(VIDIOC_USER_DEBUG_MSG == 0xc00456d0, "VIDIOC_USER_DEBUG_MSG");
DRVCAP_RECORD_ASSERT(VIDIOC_USER_JPEG_CAPTURE == 0xc00456c1, "VIDIOC_USER_JPEG_CAPTURE");
#endif
