/* The board's display output drivers beside the multiplexer: the
 * framebuffer "/dev/fb0", the overlay "/dev/overlay" and the composite
 * output "/dev/composite". Their own requests are plain numbers (the
 * framebuffer also takes the standard FBIOGET_ ones); an int argument is
 * passed by address unless noted. */
#ifndef DRVCAP_UAPI_QV_OUTPUT_H
#define DRVCAP_UAPI_QV_OUTPUT_H
#include "record.h"

enum fb_output_cmd {
  FB_SET_OUTPUT = 33,   /* int: 2 composite, 0 LCD */
  FB_LCD_CH_ON = 80,    /* no argument: the LCD's UI channel on */
  FB_LCD_CH_OFF = 81,   /* no argument: and off */
  FB_VSYNC_ON = 96,     /* int: the output the vsync follows */
  FB_VSYNC_OFF = 97,    /* int */
  FB_ALPHA_COLORKEY = 0x2100, /* three ints: red, green, blue */
  FB_ALPHA_ONOFF = 0x2101,    /* int */
  FB_ALPHA_LEVEL = 0x2102,    /* int */
};

enum overlay_cmd {
  OVERLAY_SET_WINDOW = 50, /* struct overlay_window */
  OVERLAY_START = 60,      /* no argument */
};

enum composite_cmd {
  COMPOSITE_SET_MODE = 10, /* struct composite_mode: on */
  COMPOSITE_INIT = 20,     /* struct hdmi_display */
  COMPOSITE_END = 30,      /* struct composite_mode: off */
};

struct overlay_window { /* 20 bytes */
  __u32 x;
  __u32 y;
  __u32 width;
  __u32 height;
  __u32 format; /* pixel format word */
};

struct composite_mode { /* 2 bytes */
  __u8 on;
  __u8 pal; /* 1 PAL, 0 NTSC */
};

/* The composite output's timing: [0] 2, [1] 1, [2] 720, [3] lines, [4] 720,
 * [5] lines, [11] 24, [14] lines, [16] 720, the rest 0 (lines 576 PAL, 480
 * NTSC). */
struct hdmi_display { /* 128 bytes */
  __s32 word[32];
};

DRVCAP_RECORD_SIZE(struct overlay_window, 20);
DRVCAP_RECORD_OFFSET(struct overlay_window, format, 16);
DRVCAP_RECORD_SIZE(struct composite_mode, 2);
DRVCAP_RECORD_SIZE(struct hdmi_display, 128);
#endif
