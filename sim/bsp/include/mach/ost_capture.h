/* Running the board's camera capture paths, as the capture modules do. */
#ifndef _MACH_OST_CAPTURE_H
#define _MACH_OST_CAPTURE_H
#include <mach/ost_bsp.h>

/* What a capture path delivers now and what it can. */
struct ost_capture_info {
  unsigned int width, height;               /* the picture it delivers */
  unsigned int max_width, max_height;       /* the largest picture it can deliver */
  unsigned int sensor_width, sensor_height; /* the camera's whole sensor picture */
  unsigned int fps;                         /* frames a second now; 0 while it stands */
};

OST_BEGIN_DECLS
/* on = 1 starts capture path ch (0-3): it free-runs at its configured size
 * and rate and hands each frame to the capture hooks. on = 0 stops it and
 * returns once its last frame has been delivered. 0, or -EINVAL for a bad
 * path, -EBUSY when starting a path that already runs. May sleep. */
int OST_SYM(ost_capture_run)(int ch, int on);
/* The picture size of path ch while it stands, at its configured rate: an
 * even size within its largest picture. 0, -EINVAL, or -EBUSY while it runs. */
int OST_SYM(ost_capture_configure)(int ch, unsigned int width, unsigned int height);
/* 0 and *info filled, or -EINVAL for a bad path. */
int OST_SYM(ost_capture_get_info)(int ch, struct ost_capture_info *info);
/* on = 0: path ch hands no frame to the encoder hook until it is switched
 * on again; its live hook still gets every frame. 0 or -EINVAL. */
int OST_SYM(ost_capture_encoder_path)(int ch, int on);
/* The next frame of path ch goes to its JPEG hook fcn_ost_jpeg_pushN as a
 * copy in the path's own JPEG buffer, unchanged until the path's next JPEG
 * capture. An unplugged path delivers nothing. 0, -EINVAL, or the error
 * the board was told to give. */
int OST_SYM(ost_capture_jpeg)(int ch);
/* Side data attached to every following frame of path ch (copied here):
 * the G-sensor and the GPS record, each at most 32 and 64 bytes; a null
 * record or length 0 attaches none. 0 or -EINVAL. */
int OST_SYM(ost_capture_side_data)(int ch, const void *gsensor, unsigned int gsensor_length, const void *gps,
                                   unsigned int gps_length);
OST_END_DECLS
#if defined(__HOSTK__) && !defined(HOSTK_IMPL)
#define ost_capture_run hostk_ost_capture_run
#define ost_capture_configure hostk_ost_capture_configure
#define ost_capture_get_info hostk_ost_capture_get_info
#define ost_capture_encoder_path hostk_ost_capture_encoder_path
#define ost_capture_side_data hostk_ost_capture_side_data
#define ost_capture_jpeg hostk_ost_capture_jpeg
#endif
#endif
