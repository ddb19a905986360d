/*
 * Restates the V4L2 records, constants and ioctl numbers that capture drivers use. Field order and
 * size are the contract: the ioctl macros encode the record's size in the request number, so
 * changing a struct also changes its requests. The asserts at the end stop the build when a size
 * drifts.
 */
#ifndef _HOSTK_LINUX_VIDEODEV2_H
#define _HOSTK_LINUX_VIDEODEV2_H
/* The part of the V4L2 interface the board's capture drivers serve, laid
 * out as the C library's <linux/videodev2.h> has it on this machine (its
 * records carry pointers and times, so their size follows the word size). */
#include "../linux/types.h"
#include "../linux/ioctl.h"

/* The first character lands in the low byte, so 'Y', 'V', '1', '2' gives 0x32315659. */
#define v4l2_fourcc(a, b, c, d) ((__u32)(a) | ((__u32)(b) << 8) | ((__u32)(c) << 16) | ((__u32)(d) << 24))
#define V4L2_PIX_FMT_YVU420 v4l2_fourcc('Y', 'V', '1', '2')

enum v4l2_buf_type {
  V4L2_BUF_TYPE_VIDEO_CAPTURE = 1,
  V4L2_BUF_TYPE_VIDEO_OUTPUT = 2,
  V4L2_BUF_TYPE_VIDEO_OVERLAY = 3,
};

enum v4l2_memory {
  V4L2_MEMORY_MMAP = 1,
  V4L2_MEMORY_USERPTR = 2,
  V4L2_MEMORY_OVERLAY = 3,
  V4L2_MEMORY_DMABUF = 4,
};

enum v4l2_field {
  V4L2_FIELD_ANY = 0,
  V4L2_FIELD_NONE = 1,
  V4L2_FIELD_TOP = 2,
  V4L2_FIELD_BOTTOM = 3,
  V4L2_FIELD_INTERLACED = 4,
};

struct v4l2_pix_format {
  __u32 width;
  __u32 height;
  __u32 pixelformat;
  __u32 field;
  __u32 bytesperline;
  __u32 sizeimage;
  __u32 colorspace;
  __u32 priv;
  __u32 flags;
  __u32 ycbcr_enc;
  __u32 quantization;
  __u32 xfer_func;
};

struct v4l2_format {
  __u32 type;
  union {
    struct v4l2_pix_format pix;
    /* Fixes the union at 200 bytes. With 8-byte pointers, 4 bytes of padding follow type, so the
       record is 4 + 4 + 200 = 208; with 4-byte pointers it is 204. */
    __u8 raw_data[200];
    /* The library's union also holds the overlay window, whose pointers
     * align it to a word. */
    void *__align;
  } fmt;
};

struct v4l2_requestbuffers {
  __u32 count;
  __u32 type;
  __u32 memory;
  __u32 capabilities;
  __u8 flags;
  __u8 reserved[3];
};

struct v4l2_timecode {
  __u32 type;
  __u32 flags;
  __u8 frames;
  __u8 seconds;
  __u8 minutes;
  __u8 hours;
  __u8 userbits[4];
};

struct __kernel_v4l2_timeval {
  long tv_sec;
  long tv_usec;
};

struct v4l2_buffer {
  __u32 index;
  __u32 type;
  __u32 bytesused;
  __u32 flags;
  __u32 field;
  struct __kernel_v4l2_timeval timestamp;
  struct v4l2_timecode timecode;
  __u32 sequence;
  __u32 memory;
  union {
    __u32 offset;
    unsigned long userptr;
    void *planes;
    __s32 fd;
  } m;
  __u32 length;
  __u32 reserved2;
  union {
    __s32 request_fd;
    __u32 reserved;
  };
};

#define V4L2_BUF_FLAG_MAPPED 0x00000001
#define V4L2_BUF_FLAG_QUEUED 0x00000002
#define V4L2_BUF_FLAG_DONE 0x00000004

#define VIDIOC_G_FMT _IOWR('V', 4, struct v4l2_format)
#define VIDIOC_S_FMT _IOWR('V', 5, struct v4l2_format)
#define VIDIOC_REQBUFS _IOWR('V', 8, struct v4l2_requestbuffers)
#define VIDIOC_QUERYBUF _IOWR('V', 9, struct v4l2_buffer)
#define VIDIOC_QBUF _IOWR('V', 15, struct v4l2_buffer)
#define VIDIOC_DQBUF _IOWR('V', 17, struct v4l2_buffer)
/* The argument points to an int holding a v4l2_buf_type. */
#define VIDIOC_STREAMON _IOW('V', 18, int)
#define VIDIOC_STREAMOFF _IOW('V', 19, int)

_Static_assert(sizeof(struct v4l2_format) == (sizeof(void *) == 8 ? 208 : 204), "v4l2_format as the library has it");
/* With 8-byte words: 20 for the first five fields, 4 of padding, 16 for the time, 16 for the
   timecode, 8 for sequence and memory, 8 for m, 12 for the rest and 4 of tail padding make 88.
   With 4-byte words: 20 + 8 + 16 + 8 + 4 + 12 = 68. */
_Static_assert(sizeof(struct v4l2_buffer) == (sizeof(void *) == 8 ? 88 : 68), "v4l2_buffer as the library has it");
_Static_assert(sizeof(struct v4l2_requestbuffers) == 20, "v4l2_requestbuffers as the library has it");
#endif
