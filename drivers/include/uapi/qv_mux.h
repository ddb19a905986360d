/* "/dev/qv_mux": the multiplexer module's commands and the records they
 * carry, and the layout of its mapping. */
#ifndef DRVCAP_UAPI_QV_MUX_H
#define DRVCAP_UAPI_QV_MUX_H
#include "record.h"
#include "qv_frame.h"

/* Plain request numbers, not encoded with direction or size; an int argument
 * is passed by address. */
enum mux_ioctl_cmd {
  IOCTL_SET_MUX_LIVE = 0x100,
  IOCTL_SET_MUX_DEC = 0x101,
  IOCTL_SET_MUX_JPEG = 0x102,           /* struct jpeg_queue_unit in */
  IOCTL_GET_MUX_JPEG_DONE = 0x103,      /* int in and out */
  IOCTL_SET_MUX_FPS = 0x104,            /* int in */
  IOCTL_SET_MUX_LIVE_COPY = 0x105,      /* int in */
  IOCTL_GET_MUX_LIVE_COPY_DONE = 0x106, /* int in and out */
  IOCTL_SET_MUX_JPEG_SNAP = 0x107,      /* struct mux_zoom_rect in */
  IOCTL_SET_MUX_JPEG_ZOOM = 0x108,      /* struct mux_zoom_rect in */
  IOCTL_SET_MUX_DISP = 0x200,           /* struct mux_disp in */
  IOCTL_SET_MUX_DISP_FULL = 0x201,      /* struct mux_rect in */
  IOCTL_SET_MUX_DISP_PIP = 0x202,       /* struct mux_rect in */
  IOCTL_SET_MUX_ZOOM = 0x300,           /* struct mux_zoom_rect in */
  IOCTL_SET_MUX_PREVIEW = 0x301,        /* int in */
  IOCTL_SET_MUX_ZOOMOUT = 0x302,
  IOCTL_SET_MUX_LCD_ONOFF = 0x400,      /* int in */
  IOCTL_SET_MUX_CVBS_ONOFF = 0x401,     /* int in */
  IOCTL_SET_MUX_DISP_ONOFF = 0x403,     /* int in */
  IOCTL_SET_MUX_ROTATE = 0x500,         /* int in: 0-3 = 0, 90, 180, 270 degrees */
  IOCTL_SET_MUX_CVBS_RES = 0x600,       /* struct mux_rect in */
  IOCTL_SET_MUX_LCD_RES = 0x601,        /* struct mux_rect in */
  IOCTL_SET_MUX_GUI_ROTATE = 0x700,     /* struct mux_rect in */
  IOCTL_SET_MUX_DEBUG_MSG = 0x800,      /* int in */
  IOCTL_SET_MUX_MOTION = 0x900,         /* struct PARAM in */
  IOCTL_SET_MUX_MOTION_CONTROL = 0x901, /* struct MOTION in */
  IOCTL_GET_MUX_MOTION = 0x902,         /* int out */
};

/* The mapping: the snapshot copies of channels 0 and 2 at offset 0, those of
 * channels 1 and 3 one half further on (a 1920x1080 picture at 16 bits per
 * pixel each). */
#define QV_MUX_JPEG_HALF_SIZE 4147200u

enum mux_disp_mode { MUX_DISP_FULL = 0, MUX_DISP_PIP = 1 };

struct mux_disp { /* 20 bytes */
  __u8 mode;      /* enum mux_disp_mode */
  __u8 ch;        /* main channel 0-3 */
  __u8 second_ch; /* picture-in-picture channel 0-3 */
  __u8 reserved;
  __s32 x; /* picture-in-picture window on the output */
  __s32 y;
  __s32 w;
  __s32 h;
};

struct mux_rect { /* 8 bytes */
  __u16 x;
  __u16 y;
  __u16 w;
  __u16 h;
};

struct mux_zoom_rect { /* 16 bytes */
  __u16 x1; /* source window in the frame */
  __u16 y1;
  __u16 w1;
  __u16 h1;
  __u16 x2; /* target window on the output, or a snapshot's output size */
  __u16 y2;
  __u16 w2;
  __u16 h2;
};

/* The frame record of the capture, decoder and JPEG paths. */
struct mux_queue_unit { /* 148 bytes */
  struct queue_unit cap;
  __u32 y_virt; /* kernel address of the luminance, 0 = none */
};

/* IOCTL_SET_MUX_JPEG: one record per channel. */
struct jpeg_queue_unit { /* 592 bytes */
  struct mux_queue_unit unit[4];
};

/* The motion detector's geometry and thresholds of one channel. */
struct mux_motion_param { /* 76 bytes */
  __s32 width;  /* pixels per line of the luminance image, also its pitch */
  __s32 height;
  __s32 block_width;
  __s32 block_height;
  __s32 blocks_x;
  __s32 blocks_y;
  __s32 interval;    /* analyse every interval-th frame, 0 = every frame */
  __s32 long_period; /* frames between long-term comparisons */
  __s32 step_x;      /* sampling step - 1 */
  __s32 step_y;
  __s32 sensitivity[6]; /* percent per sensitivity level */
  __s32 night_sum;
  __s32 night_count;
  __s32 night_percent;
};

struct PARAM { /* 304 bytes */
  struct mux_motion_param ch[4];
};

struct mux_motion_ctrl { /* 4 bytes */
  __u8 enable;
  __u8 mode;        /* 1 short-term, 2 long-term comparison */
  __u8 night_check;
  __u8 sensitivity; /* level 0-5 */
};

struct MOTION { /* 16 bytes */
  struct mux_motion_ctrl ch[4];
};

DRVCAP_RECORD_SIZE(struct mux_disp, 20);
DRVCAP_RECORD_OFFSET(struct mux_disp, mode, 0);
DRVCAP_RECORD_OFFSET(struct mux_disp, ch, 1);
DRVCAP_RECORD_OFFSET(struct mux_disp, second_ch, 2);
DRVCAP_RECORD_OFFSET(struct mux_disp, reserved, 3);
DRVCAP_RECORD_OFFSET(struct mux_disp, x, 4);
DRVCAP_RECORD_OFFSET(struct mux_disp, y, 8);
DRVCAP_RECORD_OFFSET(struct mux_disp, w, 12);
DRVCAP_RECORD_OFFSET(struct mux_disp, h, 16);

DRVCAP_RECORD_SIZE(struct mux_rect, 8);
DRVCAP_RECORD_OFFSET(struct mux_rect, x, 0);
DRVCAP_RECORD_OFFSET(struct mux_rect, y, 2);
DRVCAP_RECORD_OFFSET(struct mux_rect, w, 4);
DRVCAP_RECORD_OFFSET(struct mux_rect, h, 6);

DRVCAP_RECORD_SIZE(struct mux_zoom_rect, 16);
DRVCAP_RECORD_OFFSET(struct mux_zoom_rect, x1, 0);
DRVCAP_RECORD_OFFSET(struct mux_zoom_rect, y1, 2);
DRVCAP_RECORD_OFFSET(struct mux_zoom_rect, w1, 4);
DRVCAP_RECORD_OFFSET(struct mux_zoom_rect, h1, 6);
DRVCAP_RECORD_OFFSET(struct mux_zoom_rect, x2, 8);
DRVCAP_RECORD_OFFSET(struct mux_zoom_rect, y2, 10);
DRVCAP_RECORD_OFFSET(struct mux_zoom_rect, w2, 12);
DRVCAP_RECORD_OFFSET(struct mux_zoom_rect, h2, 14);

DRVCAP_RECORD_SIZE(struct mux_queue_unit, 148);
DRVCAP_RECORD_OFFSET(struct mux_queue_unit, cap, 0);
DRVCAP_RECORD_OFFSET(struct mux_queue_unit, y_virt, 144);

DRVCAP_RECORD_SIZE(struct jpeg_queue_unit, 592);
DRVCAP_RECORD_OFFSET(struct jpeg_queue_unit, unit[1], 148);

DRVCAP_RECORD_SIZE(struct mux_motion_param, 76);
DRVCAP_RECORD_OFFSET(struct mux_motion_param, width, 0);
DRVCAP_RECORD_OFFSET(struct mux_motion_param, height, 4);
DRVCAP_RECORD_OFFSET(struct mux_motion_param, block_width, 8);
DRVCAP_RECORD_OFFSET(struct mux_motion_param, block_height, 12);
DRVCAP_RECORD_OFFSET(struct mux_motion_param, blocks_x, 16);
DRVCAP_RECORD_OFFSET(struct mux_motion_param, blocks_y, 20);
DRVCAP_RECORD_OFFSET(struct mux_motion_param, interval, 24);
DRVCAP_RECORD_OFFSET(struct mux_motion_param, long_period, 28);
DRVCAP_RECORD_OFFSET(struct mux_motion_param, step_x, 32);
DRVCAP_RECORD_OFFSET(struct mux_motion_param, step_y, 36);
DRVCAP_RECORD_OFFSET(struct mux_motion_param, sensitivity, 40);
DRVCAP_RECORD_OFFSET(struct mux_motion_param, night_sum, 64);
DRVCAP_RECORD_OFFSET(struct mux_motion_param, night_count, 68);
DRVCAP_RECORD_OFFSET(struct mux_motion_param, night_percent, 72);
DRVCAP_RECORD_SIZE(struct PARAM, 304);
DRVCAP_RECORD_OFFSET(struct PARAM, ch[1], 76);

DRVCAP_RECORD_SIZE(struct mux_motion_ctrl, 4);
DRVCAP_RECORD_OFFSET(struct mux_motion_ctrl, enable, 0);
DRVCAP_RECORD_OFFSET(struct mux_motion_ctrl, mode, 1);
DRVCAP_RECORD_OFFSET(struct mux_motion_ctrl, night_check, 2);
DRVCAP_RECORD_OFFSET(struct mux_motion_ctrl, sensitivity, 3);
DRVCAP_RECORD_SIZE(struct MOTION, 16);
DRVCAP_RECORD_OFFSET(struct MOTION, ch[1], 4);
#endif
