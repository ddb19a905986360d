/* Capture module of one camera path, built once per path (CAPTURE_PATH
 * 0-3, the board's qv_captureN_drv.ko): at load the path free-runs at its
 * power-on size and "/dev/videoN" appears; at unload the path stops and the
 * node goes.
 *
 * The node takes the standard V4L2 requests of a streaming capture (format,
 * buffers, stream on and off: streaming restarts the path at the format's
 * size) and the board's private ones: the encoder path switch, the capture
 * window, the measured frame rate, the debug switch, the GPS and G-sensor
 * side data attached to the following frames, the on-video text
 * bitmaps and the JPEG capture of the next frame. The frame buffers are the path's own; the node's buffers are
 * bookkeeping and are never mapped. Requests are decoded by number, since
 * their codes carry the records' size. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/mutex.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>
#include <linux/videodev2.h>
#include <mach/ost_capture.h>
#include <uapi/qv_capture.h>

#ifndef CAPTURE_PATH
#define CAPTURE_PATH 0
#endif
#define CAP_STR_(x) #x
#define CAP_STR(x) CAP_STR_(x)
#define CAP_NAME "video" CAP_STR(CAPTURE_PATH)

#define CAP_BUFFERS 14
#define CAP_OSD_SLOTS 4
/* Room of the frame header for each side-data record. */
#define CAP_GSENSOR_ROOM 12
#define CAP_GPS_ROOM 20

/* Request numbers of type 'V'. */
#define NR_G_FMT 4
#define NR_S_FMT 5
#define NR_REQBUFS 8
#define NR_QUERYBUF 9
#define NR_QBUF 15
#define NR_STREAMON 18
#define NR_STREAMOFF 19
#define NR_JPEG_CAPTURE 193
#define NR_RECORD_OSD0 202
#define NR_GPS_INFO 203
#define NR_GSENSOR_INFO 204
#define NR_CAMERA_FRAME 207
#define NR_DEBUG_MSG 208
#define NR_RECORD_OSD1 211
#define NR_RECORD_OSD2 213
#define NR_RECORD_OSD3 215
#define NR_GET_FPS 216
#define NR_ENCODER_PATH 217

struct cap_osd {
  struct record_osd_bitmap rec; /* as given, the address excepted */
  u8 *bits;                     /* the copy: width x height x 3 / 2 bytes */
};

/* Everything below is guarded by cap_lock. */
static DEFINE_MUTEX(cap_lock);
static int cap_fmt_set;
static struct v4l2_pix_format cap_pix;
static unsigned int cap_nbuf;
static u32 cap_queued; /* bit i: buffer i is queued */
static struct file *cap_owner; /* the file holding the buffers */
static int cap_streaming;
static int cap_debug;
static u8 cap_gsensor[CAP_GSENSOR_ROOM], cap_gps[CAP_GPS_ROOM];
static unsigned int cap_gsensor_len, cap_gps_len;
static struct cap_osd cap_osd[CAP_OSD_SLOTS];

static unsigned int cap_buffer_size(void) { return (cap_pix.sizeimage + 4095u) & ~4095u; }

/* The format the node reports before one is set: what the path delivers. */
static void cap_current_format(struct v4l2_pix_format *pix) {
  struct ost_capture_info info;
  memset(pix, 0, sizeof *pix);
  if (ost_capture_get_info(CAPTURE_PATH, &info)) return;
  pix->width = info.width;
  pix->height = info.height;
  pix->pixelformat = V4L2_PIX_FMT_YVU420;
  pix->field = V4L2_FIELD_INTERLACED;
  pix->bytesperline = info.width;
  pix->sizeimage = info.width * info.height * 3 / 2;
}

static int cap_open(struct inode *inode, struct file *filp) {
  (void)inode;
  (void)filp;
  return 0;
}

static void cap_stop_streaming(void) {
  if (!cap_streaming) return;
  ost_capture_run(CAPTURE_PATH, 0);
  cap_streaming = 0;
  cap_queued = 0;
}

static int cap_release(struct inode *inode, struct file *filp) {
  (void)inode;
  /* As a V4L2 driver does: the buffers' holder going away ends streaming. */
  mutex_lock(&cap_lock);
  if (filp == cap_owner) {
    cap_stop_streaming();
    cap_nbuf = 0;
    cap_owner = NULL;
  }
  mutex_unlock(&cap_lock);
  return 0;
}

static long cap_get_fmt(void __user *arg) {
  struct v4l2_format f;
  if (copy_from_user(&f, arg, sizeof f)) return -EFAULT;
  if (f.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
  if (cap_fmt_set)
    f.fmt.pix = cap_pix;
  else
    cap_current_format(&f.fmt.pix);
  return copy_to_user(arg, &f, sizeof f) ? -EFAULT : 0;
}

static long cap_set_fmt(void __user *arg) {
  struct v4l2_format f;
  struct ost_capture_info info;
  struct v4l2_pix_format *p = &f.fmt.pix;
  if (copy_from_user(&f, arg, sizeof f)) return -EFAULT;
  if (f.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
  if (cap_streaming) return -EBUSY;
  if (ost_capture_get_info(CAPTURE_PATH, &info)) return -EINVAL;
  if (p->pixelformat != V4L2_PIX_FMT_YVU420 || !p->width || !p->height || (p->width | p->height) & 1 ||
      p->width > info.max_width || p->height > info.max_height) {
    printk("<4>qv_capture%d: format %ux%u 0x%x refused\n", CAPTURE_PATH, p->width, p->height, p->pixelformat);
    return -EINVAL;
  }
  p->bytesperline = p->width;
  p->sizeimage = p->width * p->height * 3 / 2;
  cap_pix = *p;
  cap_fmt_set = 1;
  return copy_to_user(arg, &f, sizeof f) ? -EFAULT : 0;
}

static long cap_reqbufs(struct file *filp, void __user *arg) {
  struct v4l2_requestbuffers rb;
  if (copy_from_user(&rb, arg, sizeof rb)) return -EFAULT;
  if (rb.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || rb.memory != V4L2_MEMORY_MMAP) return -EINVAL;
  if (cap_streaming) return -EBUSY;
  if (cap_owner && cap_owner != filp && cap_nbuf) return -EBUSY;
  if (!cap_fmt_set) cap_current_format(&cap_pix);
  cap_fmt_set = 1;
  cap_nbuf = rb.count < CAP_BUFFERS ? rb.count : CAP_BUFFERS;
  cap_queued = 0;
  cap_owner = cap_nbuf ? filp : NULL;
  rb.count = cap_nbuf;
  return copy_to_user(arg, &rb, sizeof rb) ? -EFAULT : 0;
}

static long cap_buffer(unsigned int nr, void __user *arg) {
  struct v4l2_buffer b;
  if (copy_from_user(&b, arg, sizeof b)) return -EFAULT;
  if (b.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b.index >= cap_nbuf) return -EINVAL;
  if (nr == NR_QBUF) {
    if (b.memory != V4L2_MEMORY_MMAP) return -EINVAL;
    cap_queued |= 1u << b.index;
  }
  b.memory = V4L2_MEMORY_MMAP;
  b.length = cap_pix.sizeimage;
  b.m.offset = b.index * cap_buffer_size();
  b.flags = cap_queued & (1u << b.index) ? V4L2_BUF_FLAG_QUEUED : 0;
  b.field = cap_pix.field;
  return copy_to_user(arg, &b, sizeof b) ? -EFAULT : 0;
}

static long cap_stream(unsigned int nr, void __user *arg) {
  int type, ret;
  if (copy_from_user(&type, arg, sizeof type)) return -EFAULT;
  if (type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
  if (nr == NR_STREAMOFF) {
    cap_stop_streaming();
    return 0;
  }
  if (cap_streaming) return 0;
  if (!cap_nbuf) return -EINVAL;
  /* The path restarts at the format's size. */
  ost_capture_run(CAPTURE_PATH, 0);
  ret = ost_capture_configure(CAPTURE_PATH, cap_pix.width, cap_pix.height);
  if (!ret) ret = ost_capture_run(CAPTURE_PATH, 1);
  if (ret) {
    printk("<3>qv_capture%d: cannot stream %ux%u (%d)\n", CAPTURE_PATH, cap_pix.width, cap_pix.height, ret);
    return ret;
  }
  cap_streaming = 1;
  if (cap_debug) printk("qv_capture%d: streaming %ux%u\n", CAPTURE_PATH, cap_pix.width, cap_pix.height);
  return 0;
}

static long cap_get_int(void __user *arg, int *v) { return copy_from_user(v, arg, sizeof *v) ? -EFAULT : 0; }

static long cap_encoder_path_set(void __user *arg) {
  int on;
  long ret = cap_get_int(arg, &on);
  if (ret) return ret;
  if (on != 0 && on != 1) return -EINVAL;
  ret = ost_capture_encoder_path(CAPTURE_PATH, on);
  if (ret) return ret;
  printk("qv_capture%d: encoder path %s\n", CAPTURE_PATH, on ? "on" : "off");
  return 0;
}

static long cap_get_fps(void __user *arg) {
  struct ost_capture_info info;
  int fps = 0;
  if (!ost_capture_get_info(CAPTURE_PATH, &info)) fps = (int)info.fps;
  return copy_to_user(arg, &fps, sizeof fps) ? -EFAULT : 0;
}

/* A window the sensor picture cannot hold is refused; the stand-in's
 * pictures are drawn at the format's size whatever the window. */
static long cap_camera_frame(void __user *arg) {
  struct camera_frame_rect r;
  struct ost_capture_info info;
  if (copy_from_user(&r, arg, sizeof r)) return -EFAULT;
  if (ost_capture_get_info(CAPTURE_PATH, &info)) return -EINVAL;
  if (!r.width || !r.height || (unsigned int)r.x + r.width > info.sensor_width ||
      (unsigned int)r.y + r.height > info.sensor_height) {
    printk("<4>qv_capture%d: capture window (%u,%u,%u,%u) refused\n", CAPTURE_PATH, r.x, r.y, r.width, r.height);
    return -EINVAL;
  }
  printk("qv_capture%d: capture window (%u,%u,%u,%u)\n", CAPTURE_PATH, r.x, r.y, r.width, r.height);
  return 0;
}

static long cap_side_data(unsigned int nr, void __user *arg) {
  struct hal_user_data_req req;
  const unsigned int room = nr == NR_GPS_INFO ? CAP_GPS_ROOM : CAP_GSENSOR_ROOM;
  u8 data[CAP_GPS_ROOM];
  if (copy_from_user(&req, arg, sizeof req)) return -EFAULT;
  if (req.type != HAL_USER_DATA_TYPE || !req.length || req.length > room) return -EINVAL;
  if (copy_from_user(data, (const void __user *)(unsigned long)req.data, req.length)) return -EFAULT;
  if (nr == NR_GPS_INFO) {
    memset(cap_gps, 0, sizeof cap_gps);
    memcpy(cap_gps, data, req.length);
    cap_gps_len = req.length;
  } else {
    memset(cap_gsensor, 0, sizeof cap_gsensor);
    memcpy(cap_gsensor, data, req.length);
    cap_gsensor_len = req.length;
  }
  return ost_capture_side_data(CAPTURE_PATH, cap_gsensor, cap_gsensor_len, cap_gps, cap_gps_len);
}

/* The bitmap is copied now: the caller frees it when the request returns.
 * The stand-in keeps the copy and does not stamp it into the pictures. */
static long cap_record_osd(int slot, void __user *arg) {
  struct record_osd_bitmap r;
  struct ost_capture_info info;
  struct cap_osd *o = &cap_osd[slot];
  unsigned long size;
  u8 *bits = NULL;
  if (copy_from_user(&r, arg, sizeof r)) return -EFAULT;
  if (ost_capture_get_info(CAPTURE_PATH, &info)) return -EINVAL;
  if (r.on) {
    if (!r.width || !r.height || r.width > info.max_width || r.height > info.max_height || !r.bitmap) return -EINVAL;
    size = (unsigned long)r.width * r.height * 3 / 2;
    bits = vmalloc(size);
    if (!bits) return -ENOMEM;
    if (copy_from_user(bits, (const void __user *)(unsigned long)r.bitmap, size)) {
      vfree(bits);
      return -EFAULT;
    }
  }
  if (o->bits) vfree(o->bits);
  o->bits = bits;
  o->rec = r;
  o->rec.bitmap = 0;
  if (cap_debug)
    printk("qv_capture%d: osd %d %s (%u,%u) %ux%u\n", CAPTURE_PATH, slot, r.on ? "on" : "off", r.x, r.y, r.width,
           r.height);
  return 0;
}

static long cap_ioctl(struct file *filp, unsigned int cmd, unsigned long arg) {
  void __user *uarg = (void __user *)arg;
  unsigned int nr = _IOC_NR(cmd);
  long ret;
  if (_IOC_TYPE(cmd) != 'V') {
    printk("<4>qv_capture%d: unsupported ioctl 0x%x\n", CAPTURE_PATH, cmd);
    return -ENOTTY;
  }
  mutex_lock(&cap_lock);
  switch (nr) {
    case NR_G_FMT:
      ret = cap_get_fmt(uarg);
      break;
    case NR_S_FMT:
      ret = cap_set_fmt(uarg);
      break;
    case NR_REQBUFS:
      ret = cap_reqbufs(filp, uarg);
      break;
    case NR_QUERYBUF:
    case NR_QBUF:
      ret = cap_buffer(nr, uarg);
      break;
    case NR_STREAMON:
    case NR_STREAMOFF:
      ret = cap_stream(nr, uarg);
      break;
    case NR_ENCODER_PATH:
      ret = cap_encoder_path_set(uarg);
      break;
    case NR_JPEG_CAPTURE:
      /* The int is not read. */
      ret = cap_streaming ? ost_capture_jpeg(CAPTURE_PATH) : -EIO;
      break;
    case NR_GET_FPS:
      ret = cap_get_fps(uarg);
      break;
    case NR_CAMERA_FRAME:
      ret = cap_camera_frame(uarg);
      break;
    case NR_DEBUG_MSG:
      ret = cap_get_int(uarg, &cap_debug);
      if (!ret) printk("qv_capture%d: debug messages %s\n", CAPTURE_PATH, cap_debug ? "on" : "off");
      break;
    case NR_GPS_INFO:
    case NR_GSENSOR_INFO:
      ret = cap_side_data(nr, uarg);
      break;
    case NR_RECORD_OSD0:
      ret = cap_record_osd(0, uarg);
      break;
    case NR_RECORD_OSD1:
      ret = cap_record_osd(1, uarg);
      break;
    case NR_RECORD_OSD2:
      ret = cap_record_osd(2, uarg);
      break;
    case NR_RECORD_OSD3:
      ret = cap_record_osd(3, uarg);
      break;
    default:
      printk("<4>qv_capture%d: unsupported ioctl 0x%x\n", CAPTURE_PATH, cmd);
      ret = -ENOTTY;
      break;
  }
  mutex_unlock(&cap_lock);
  return ret;
}

static const struct file_operations cap_fops = {
    .owner = THIS_MODULE,
    .open = cap_open,
    .release = cap_release,
    .unlocked_ioctl = cap_ioctl,
};

static struct miscdevice cap_misc = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = CAP_NAME,
    .fops = &cap_fops,
};

static int __init cap_init(void) {
  int ret = misc_register(&cap_misc);
  if (ret) {
    printk("<3>qv_capture%d: cannot register /dev/%s (%d)\n", CAPTURE_PATH, CAP_NAME, ret);
    return ret;
  }
  ret = ost_capture_run(CAPTURE_PATH, 1);
  if (ret) {
    printk("<3>qv_capture%d: cannot start capture path %d (%d)\n", CAPTURE_PATH, CAPTURE_PATH, ret);
    misc_deregister(&cap_misc);
    return ret;
  }
  printk("qv_capture%d: capture path %d running, /dev/%s\n", CAPTURE_PATH, CAPTURE_PATH, CAP_NAME);
  return 0;
}

static void __exit cap_exit(void) {
  int i;
  /* The path's last frame is delivered before the node goes; the path is
   * left as the board had it: feeding the encoder, no side data. */
  ost_capture_run(CAPTURE_PATH, 0);
  ost_capture_encoder_path(CAPTURE_PATH, 1);
  ost_capture_side_data(CAPTURE_PATH, NULL, 0, NULL, 0);
  misc_deregister(&cap_misc);
  for (i = 0; i < CAP_OSD_SLOTS; ++i) {
    if (cap_osd[i].bits) vfree(cap_osd[i].bits);
    cap_osd[i].bits = NULL;
  }
}

module_init(cap_init);
module_exit(cap_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("capture path " CAP_STR(CAPTURE_PATH));
