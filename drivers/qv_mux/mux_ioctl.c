/* The commands of "/dev/qv_mux". One at a time: a mode switch, a layout
 * change and the output switch never interleave. Records are read and
 * checked before anything changes; a bad one changes nothing. */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/delay.h>
#include <linux/uaccess.h>
#include "mux.h"

/* Carries out the ioctl commands of the mux device. mux_ioctl takes mux_cmd_lock and dispatch
   picks the command, which copies in its argument if it has one, checks it and changes globals
   defined in mux_main.c. Layout and zoom changes sit between pause_begin and pause_end, while
   switching an output on drops the on flags, waits, and programs the engine under
   mux_compose_lock. In these commands mux_compose_lock nests inside mux_cmd_lock, and new code
   must keep that order. */
static int get_int(unsigned long arg, int *v) {
  return copy_from_user(v, (const void __user *)arg, sizeof *v) ? -EFAULT : 0;
}

static int put_int(unsigned long arg, int v) {
  return copy_to_user((void __user *)arg, &v, sizeof v) ? -EFAULT : 0;
}

/* copy_from_user returns the number of bytes it could not copy, so a partial copy fails as well;
   rec must not be used after -EFAULT. */
static int get_rec(unsigned long arg, void *rec, unsigned long size) {
  return copy_from_user(rec, (const void __user *)arg, size) ? -EFAULT : 0;
}

/* Adding 1 and clearing bit 0 rounds odd sizes up: 101 becomes 102, while 100 and 0 stay. 4:2:0
   pictures halve their chroma both ways, so sides must be even. */
static int even_up(int v) { return (v + 1) & ~1; }

/* The LCD's size while its path is on, else the composite's. */
static void output_size(int *w, int *h) {
  if (mux_lcd_on) {
    *w = mux_width;
    *h = mux_height;
  } else {
    *w = mux_cvbs_width;
    *h = mux_cvbs_height;
  }
}

/* A picture size an output buffer holds. */
static int output_fits(int w, int h) {
  /* A 4:2:0 picture takes a luma byte per pixel plus two quarter-size chroma planes, hence 3 / 2:
     720 x 576 needs 622080 bytes. The sign tests come first, so the u32 casts only see positive
     numbers. */
  return w > 0 && h > 0 && !(w & 1) && !(h & 1) && (u32)w * (u32)h * 3 / 2 <= MUX_OUT_BUF_SIZE;
}

/* A still picture the snapshot buffer half holds. */
static int still_fits(u32 w, u32 h) {
  /* The parameters are unsigned, so a negative int from a record turns into a huge number and
     fails the upper limit. */
  return w && h && !(w & 1) && !(h & 1) && w <= MUX_SNAP_MAX_W && h <= MUX_SNAP_MAX_H;
}

/* Paused commands: the hooks drop frames and both threads idle while they
 * act; the compose lock waits out a picture still being made. */
static void pause_begin(const char *debug_line) {
  /* The count goes up before the kick, so whoever the kick wakes already finds the pause set. This
     returns with mux_compose_lock held: each call needs its pause_end, and nothing between the two
     may take that lock again, as kernel mutexes do not nest. */
  atomic_inc(&mux_paused);
  mux_kick();
  if (debug_msg && debug_line) printk("%s", debug_line);
  msleep(40);
  mutex_lock(&mux_compose_lock);
}

/* The output runs again before the threads may look at the new state, so a
 * redraw it asked for is not spent while still paused. */
static void pause_end(void) {
  atomic_dec(&mux_paused);
  mutex_unlock(&mux_compose_lock);
  mux_kick();
}

/* Four zero sizes mean zoom off and clear both windows, whatever the positions say. Callers hold
   the pause, so the two windows change together. */
static void set_zoom(const struct mux_zoom_rect *z) {
  if (!z->w1 && !z->h1 && !z->w2 && !z->h2) {
    memset(&mux_zoom, 0, sizeof mux_zoom);
    memset(&mux_target, 0, sizeof mux_target);
    return;
  }
  /* The leading 1 marks a window as set, against the 0 that the memset leaves. A source of 320 x
     241 is stored as 320 x 242. */
  mux_zoom = (struct mux_win){1, z->x1, z->y1, even_up(z->w1), even_up(z->h1)};
  mux_target = (struct mux_win){1, z->x2, z->y2, even_up(z->w2), even_up(z->h2)};
}

static long cmd_jpeg(unsigned long arg) {
  /* One static record serves all calls; mux_cmd_lock, held by mux_ioctl, keeps two callers from
     overwriting it. */
  static struct jpeg_queue_unit j;
  struct mux_queue_unit shown;
  int i, second = mux_disp.second_ch;

  if (get_rec(arg, &j, sizeof j)) return -EFAULT;
  printk("IOCTL_SET_MUX_JPEG\n");
  /* Channel 0 is the picture shown at the end, so a bad size there refuses the command. On other
     channels it only costs the entry its buffer. */
  if (!still_fits(j.unit[0].cap.width, j.unit[0].cap.height)) return -EINVAL;
  /* The pictures lie in the snapshot buffers; addresses from the caller
   * are never used. */
  for (i = 0; i < MUX_CHANNELS; i++) {
    struct mux_queue_unit *u = &j.unit[i];
    u32 luma = u->cap.width * u->cap.height;
    u->cap.ch = i;
    u->y_virt = 0;
    if ((i == 0 || i == second) && still_fits(u->cap.width, u->cap.height)) {
      /* Three planes lie back to back: for 640 x 480, luma is 307200, so the second plane starts
         at 307200 and the third at 384000. */
      u->cap.buf[0] = cap_jpeg_pbuf[i];
      u->cap.buf[1] = cap_jpeg_pbuf[i] + luma;
      u->cap.buf[2] = cap_jpeg_pbuf[i] + luma + luma / 4;
    } else {
      memset(u->cap.buf, 0, sizeof u->cap.buf);
    }
  }
  /* Layout, stored stills and the drawn picture change in one locked section, so no compose under
     this lock sees the new layout with the old stills. */
  mutex_lock(&mux_compose_lock);
  mux_disp.mode = MUX_DISP_FULL;
  mux_disp.ch = 0;
  mux_set_jpeg(&j);
  mux_get_jpeg(0, &shown);
  mux_display_image(&shown, NULL);
  mutex_unlock(&mux_compose_lock);
  return 0;
}

static long cmd_jpeg_zoom(unsigned long arg) {
  struct mux_zoom_rect z;
  struct mux_queue_unit rec;
  if (get_rec(arg, &z, sizeof z)) return -EFAULT;
  pause_begin("MUX : IOCTL_SET_MUX_JPEG_ZOOM\n");
  set_zoom(&z);
  pause_end();
  /* Shown once the output runs again, or the picture would be dropped. */
  mutex_lock(&mux_compose_lock);
  mux_get_jpeg(mux_disp.ch, &rec);
  /* A zero buf[0] means the channel has no still, as cmd_jpeg leaves it for entries without a
     buffer. The new zoom stays set and the command still returns 0. */
  if (!rec.cap.buf[0])
    printk("JPEG_IMAGE_BUFFER is NULL!!!!!\n");
  else
    mux_display_image(&rec, NULL);
  mutex_unlock(&mux_compose_lock);
  return 0;
}

static long cmd_disp(unsigned long arg) {
  struct mux_disp d;
  if (get_rec(arg, &d, sizeof d)) return -EFAULT;
  /* Everything is checked on the local copy, before the pause. The upper limits also keep v + 1 in
     even_up from overflowing, and ch later serves as a shift count in mux_redraw. */
  if (d.mode > MUX_DISP_PIP || d.ch >= MUX_CHANNELS || d.second_ch >= MUX_CHANNELS || d.x < 0 || d.y < 0 ||
      d.w < 0 || d.h < 0 || d.x > MUX_WIN_MAX || d.y > MUX_WIN_MAX || d.w > MUX_WIN_MAX || d.h > MUX_WIN_MAX)
    return -EINVAL;
  pause_begin("MUX : IOCTL_SET_MUX_DISP\n");
  d.w = even_up(d.w);
  d.h = even_up(d.h);
  mux_disp = d;
  if (debug_msg) {
    printk("MUX : mux_disp.mode = %s\n", d.mode == MUX_DISP_PIP ? "PIP" : "FULL");
    printk("MUX : mux_disp.ch = %d, %d\n", d.ch, d.second_ch);
    printk("MUX : mux_disp.pip = %d,%d -> %d x %d\n", d.x, d.y, d.w, d.h);
  }
  pause_end();
  return 0;
}

static long cmd_lcd_onoff(int on) {
  if (on) {
    /* Rotations 1 and 3 are quarter turns, so the engine reads a picture with its sides swapped: a
       480 x 320 panel at rotation 3 gets 320 x 480. */
    int r = mux_rotation, sideways = r == 1 || r == 3;
    int w = sideways ? mux_height : mux_width, h = sideways ? mux_width : mux_height;
    /* Both paths go down before the wait, because turning the LCD on also ends composite output.
       The lock is taken only after the 50 ms, so a picture being made can finish meanwhile. */
    mux_lcd_on = 0;
    mux_cvbs_on = 0;
    msleep(50);
    mutex_lock(&mux_compose_lock);
    KDPC_WMIX_SetPosition(LCD_WMIX, 2, 0, 0);
    KDPC_RDMA_SetSize(LCD_VIDEO_RDMA, w, h);
    KDPC_RDMA_SetOffset(LCD_VIDEO_RDMA, MUX_RDMA_YUV420, w);
    KDPC_RDMA_SetFormat(LCD_VIDEO_RDMA, MUX_RDMA_YUV420);
    KDPC_RDMA_SetColorConvert(LCD_VIDEO_RDMA, 1, 0);
    mux_clear_queues();
    /* Raised last, when the engine has its size and format and the queues are empty. */
    mux_lcd_on = 1;
    mutex_unlock(&mux_compose_lock);
    if (debug_msg) printk("MUX : IOCTL_SET_MUX_LCD_ONOFF - LCD ON\n");
  } else {
    mux_lcd_on = 0;
    msleep(50);
    mutex_lock(&mux_compose_lock);
    KDPC_RDMA_Enable(LCD_VIDEO_RDMA, 0);
    KDPC_WMIX_SetUpdate(LCD_WMIX);
    mutex_unlock(&mux_compose_lock);
    if (debug_msg) printk("MUX : IOCTL_SET_MUX_LCD_ONOFF - LCD OFF\n");
  }
  return 0;
}

static long cmd_cvbs_onoff(int on) {
  unsigned int w = 0, h = 0;
  /* Off only drops the flag. It does not bring the LCD path back; that takes
     IOCTL_SET_MUX_LCD_ONOFF. */
  if (!on) {
    mux_cvbs_on = 0;
    return 0;
  }
  KDPC_DISP_GetSize(CVBS_DISP, &w, &h);
  /* Checked before any flag changes, so a refusal leaves the running output alone. w and h start
     at 0, which output_fits refuses too. */
  if (!output_fits((int)w, (int)h)) {
    printk("QV_MUX[Err] : composite size %ux%u does not fit the output buffers\n", w, h);
    return -EINVAL;
  }
  mux_cvbs_on = 0;
  mux_lcd_on = 0;
  msleep(50);
  mutex_lock(&mux_compose_lock);
  KDPC_RDMA_Enable(LCD_VIDEO_RDMA, 0);
  KDPC_WMIX_SetUpdate(LCD_WMIX);
  /* The size read from the display replaces whatever IOCTL_SET_MUX_CVBS_RES had stored. */
  mux_cvbs_width = w;
  mux_cvbs_height = h;
  KDPC_RDMA_SetColorConvert(CVBS_VIDEO_RDMA, 1, 0);
  KDPC_RDMA_SetOffset(CVBS_VIDEO_RDMA, MUX_RDMA_YUV420, w);
  KDPC_RDMA_SetFormat(CVBS_VIDEO_RDMA, MUX_RDMA_YUV420);
  KDPC_WMIX_SetPosition(CVBS_WMIX, 2, 0, 1);
  KDPC_RDMA_SetScale(CVBS_VIDEO_RDMA, 0, 0);
  KDPC_RDMA_SetSize(CVBS_VIDEO_RDMA, w, h);
  KDPC_RDMA_SetInterlace(CVBS_VIDEO_RDMA, 0);
  KDPC_WMIX_SetPosition(CVBS_WMIX, 2, 0, 1);
  mux_clear_queues();
  mux_cvbs_on = 1;
  mutex_unlock(&mux_compose_lock);
  if (debug_msg) printk("MUX : IOCTL_SET_MUX_CVBS_ONOFF - CVBS ON\n");
  return 0;
}

static long cmd_disp_onoff(int on) {
  int w, h;
  /* The flag and the kick come before the wait, so the threads can notice the change before the
     buffers are blanked. Turning on needs no clearing and returns early. */
  mux_enable = on;
  mux_kick();
  msleep(50);
  if (on) {
    printk("IOCTL_SET_MUX_DISP_ONOFF - DISP ON\n");
    return 0;
  }
  printk("IOCTL_SET_MUX_DISP_ONOFF - DISP OFF\n");
  mutex_lock(&mux_compose_lock);
  output_size(&w, &h);
  mux_clear_buffers(w, h);
  printk("-> VIDEO BUFFER CLEAR.\n");
  /* Emptied together with the buffers, so no picture queued before the switch-off is left for the
     next switch-on. */
  mux_clear_queues();
  mutex_unlock(&mux_compose_lock);
  return 0;
}

static const char *const rotate_name[4] = {"ROTATE 0\n", "ROTATE 90\n", "ROTATE 180\n", "ROTATE 270\n"};

/* Runs with mux_cmd_lock held, which is what protects the static records here and in cmd_jpeg. An
   unknown command is logged and returns 0. */
static long dispatch(unsigned int cmd, unsigned long arg) {
  struct mux_zoom_rect z;
  struct mux_rect r;
  int v;

  switch (cmd) {
    case IOCTL_SET_MUX_LIVE:
      pause_begin("MUX : IOCTL_SET_MUX_LIVE\n");
      mux_decoder = 0;
      mux_fps = 30;
      /* Pictures queued from the previous source are dropped while paused, so they do not show up
         after the switch. */
      mux_clear_queues();
      pause_end();
      return 0;
    case IOCTL_SET_MUX_DEC:
      pause_begin(NULL);
      printk("IOCTL_SET_MUX_DEC\n");
      mux_decoder = 1;
      mux_clear_queues();
      mux_disp.mode = MUX_DISP_FULL;
      mux_disp.ch = 0;
      pause_end();
      return 0;
    case IOCTL_SET_MUX_JPEG:
      return cmd_jpeg(arg);
    case IOCTL_GET_MUX_JPEG_DONE:
      /* The same int carries the request number in and the answer out. */
      if (get_int(arg, &v)) return -EFAULT;
      return put_int(arg, (int)mux_jpeg_done((u32)v));
    case IOCTL_SET_MUX_FPS:
      if (get_int(arg, &v)) return -EFAULT;
      /* The pacing shows fps of every 60 refreshes: 0 would show nothing. */
      if (!v) return -EINVAL;
      mux_fps = v;
      printk("IOCTL_SET_MUX_FPS = %dfps\n", v);
      return 0;
    case IOCTL_SET_MUX_LIVE_COPY:
      mux_live_copy();
      return 0;
    case IOCTL_GET_MUX_LIVE_COPY_DONE:
      if (get_int(arg, &v)) return -EFAULT;
      return put_int(arg, (int)mux_live_copy_done((u32)v));
    case IOCTL_SET_MUX_JPEG_SNAP:
      if (get_rec(arg, &z, sizeof z)) return -EFAULT;
      if (!still_fits(z.w2, z.h2)) {
        printk("JPEG_SNAP_OUT Size Error!!! - (%dx%d)\n", z.w2, z.h2);
        return -EINVAL;
      }
      mux_snap_set(&z);
      return 0;
    case IOCTL_SET_MUX_JPEG_ZOOM:
      return cmd_jpeg_zoom(arg);
    case IOCTL_SET_MUX_DISP:
      return cmd_disp(arg);
    case IOCTL_SET_MUX_DISP_FULL:
      if (get_rec(arg, &r, sizeof r)) return -EFAULT;
      pause_begin("MUX : IOCTL_SET_MUX_DISP_FULL\n");
      /* Only the target window changes; the source window in mux_zoom stays as it was. */
      mux_target = (struct mux_win){1, r.x, r.y, even_up(r.w), even_up(r.h)};
      if (debug_msg)
        printk("MUX : Display FULL = %d,%d -> %d x %d\n", mux_target.x, mux_target.y, mux_target.w, mux_target.h);
      pause_end();
      return 0;
    case IOCTL_SET_MUX_DISP_PIP:
      if (get_rec(arg, &r, sizeof r)) return -EFAULT;
      pause_begin(NULL);
      /* Mode and channels are left as they are, so this moves the window without switching to it. */
      mux_disp.x = r.x;
      mux_disp.y = r.y;
      mux_disp.w = even_up(r.w);
      mux_disp.h = even_up(r.h);
      if (debug_msg)
        printk("MUX : Display PIP  = %d,%d -> %d x %d\n", mux_disp.x, mux_disp.y, mux_disp.w, mux_disp.h);
      pause_end();
      return 0;
    /* Accepted without effect, which keeps it out of the unsupported-command log. */
    case 0x203:
      return 0;
    case IOCTL_SET_MUX_ZOOM:
      if (get_rec(arg, &z, sizeof z)) return -EFAULT;
      pause_begin("MUX : IOCTL_SET_MUX_ZOOM\n");
      set_zoom(&z);
      /* One bit per channel: channel 2 sets 1 << 2, which is 4. It is set during the pause and
         acted on after pause_end. */
      mux_redraw |= 1 << mux_disp.ch;
      pause_end();
      return 0;
    case IOCTL_SET_MUX_PREVIEW:
      if (get_int(arg, &v)) return -EFAULT;
      /* The sense is inverted: 0 enables the output and any other value stops it. Unlike
         IOCTL_SET_MUX_DISP_ONOFF, nothing is cleared. */
      mux_enable = v == 0;
      mux_kick();
      return 0;
    case IOCTL_SET_MUX_ZOOMOUT:
      pause_begin("MUX : IOCTL_SET_MUX_ZOOMOUT\n");
      memset(&mux_zoom, 0, sizeof mux_zoom);
      memset(&mux_target, 0, sizeof mux_target);
      mux_redraw |= 1 << mux_disp.ch;
      pause_end();
      return 0;
    case IOCTL_SET_MUX_LCD_ONOFF:
      if (get_int(arg, &v)) return -EFAULT;
      return cmd_lcd_onoff(v);
    case IOCTL_SET_MUX_CVBS_ONOFF:
      if (get_int(arg, &v)) return -EFAULT;
      return cmd_cvbs_onoff(v);
    case IOCTL_SET_MUX_DISP_ONOFF:
      if (get_int(arg, &v)) return -EFAULT;
      return cmd_disp_onoff(v);
    case IOCTL_SET_MUX_ROTATE:
      if (get_int(arg, &v)) return -EFAULT;
      mux_rotation = v;
      printk("IOCTL_SET_MUX_ROTATE = %d\n", v);
      if (v >= 0 && v <= 3) printk("%s", rotate_name[v]);
      return 0;
    case IOCTL_SET_MUX_CVBS_RES:
      if (get_rec(arg, &r, sizeof r)) return -EFAULT;
      if (!output_fits(r.w, r.h)) return -EINVAL;
      mutex_lock(&mux_compose_lock);
      mux_cvbs_width = r.w;
      mux_cvbs_height = r.h;
      mutex_unlock(&mux_compose_lock);
      printk("IOCTL_SET_MUX_CVBS_RES = %dx%d\n", r.w, r.h);
      /* 576 lines is the PAL height, shown at 25 frames a second; other heights get 30. This
         overrides an earlier IOCTL_SET_MUX_FPS. */
      mux_fps = r.h == 576 ? 25 : 30;
      return 0;
    case IOCTL_SET_MUX_LCD_RES:
      /* With the default 480 x 320 panel the limit is 153600 pixels, so 320 x 480 passes and 640 x
         480 is refused. */
      if (get_rec(arg, &r, sizeof r)) return -EFAULT;
      /* The UI surfaces were laid out for the size at load. */
      if (!output_fits(r.w, r.h) || r.w * r.h > mux_ui_pixels) return -EINVAL;
      mutex_lock(&mux_compose_lock);
      mux_width = r.w;
      mux_height = r.h;
      mutex_unlock(&mux_compose_lock);
      return 0;
    case IOCTL_SET_MUX_GUI_ROTATE:
      if (get_rec(arg, &r, sizeof r)) return -EFAULT;
      mux_gui_rotate(&r);
      return 0;
    case IOCTL_SET_MUX_DEBUG_MSG:
      if (get_int(arg, &v)) return -EFAULT;
      debug_msg = v;
      printk("IOCTL_SET_MUX_DEBUG_MSG = %s\n", v ? "ON" : "OFF");
      return 0;
    case IOCTL_SET_MUX_MOTION: {
      static struct PARAM p;
      if (get_rec(arg, &p, sizeof p)) return -EFAULT;
      return mux_motion_set_param(&p);
    }
    case IOCTL_SET_MUX_MOTION_CONTROL: {
      struct MOTION m;
      if (get_rec(arg, &m, sizeof m)) return -EFAULT;
      return mux_motion_control(&m);
    }
    case IOCTL_GET_MUX_MOTION:
      return mux_motion_detect((int __user *)arg);
    default:
      printk("QV_MUX[Err] : Unsupported ioctl[%d]!!!\n", (int)cmd);
      return 0;
  }
}

long mux_ioctl(struct file *filp, unsigned int cmd, unsigned long arg) {
  long ret;
  (void)filp;
  /* Commands sleep and copy user memory while holding this, so it has to be a mutex; a spinlock
     would not allow either. */
  mutex_lock(&mux_cmd_lock);
  ret = dispatch(cmd, arg);
  mutex_unlock(&mux_cmd_lock);
  return ret;
}
