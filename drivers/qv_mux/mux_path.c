/* The frame path: the hooks the capture, decoder and JPEG paths call, the
 * input ring, the queueing thread that composes pictures with the scaler
 * and turns them for the panel with the 2-D engine, the output thread that
 * shows them on vsync, the UI rotation, the snapshot copies and the colour
 * bar. */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/kthread.h>
#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/hardirq.h>
#include <linux/err.h>
#include "mux.h"

/* Carries pictures from the producer hooks to the display. A hook stores a picture in in_slot, the
   main channel's picture commits the position, and queue_step takes the oldest position, composes
   it into an output buffer and enters that in mux_disp_out, from which the output thread feeds the
   display at the wanted rate. The queueing thread also serves UI rotation and snapshot copies, at
   the start of each round. This mutex covers composing and is taken before the spinlocks; in_lock,
   out_lock, snap_lock and gui_lock each guard their own state and are not nested in one another. */
DEFINE_MUTEX(mux_compose_lock);
/* Asks for the last frames to be composed again. It is honoured when the input ring is empty,
   since a waiting picture would bring the new settings to the screen anyway. */
int mux_redraw;

/* ---- input ring: one slot per channel at each position ---- */
static struct mux_queue_unit in_slot[MUX_CHANNELS][MUX_IN_SLOTS];
/* push is the position being filled, pop the oldest committed one, and valid the number of
   committed positions between them. */
static int mux_queueing_push, mux_queueing_pop, mux_queueing_valid;
/* Channels that have delivered into the position at push, one bit each; cleared when that position
   is committed or starts over. */
static u32 in_mask;
/* Taken with interrupts off, because the live hooks push from interrupt context. */
static DEFINE_SPINLOCK(in_lock);
/* The sleepers of the frame path (the queueing thread, the output thread
 * while the output is off, a decoder held back by its hook) wait here for
 * whatever they wait on to change. */
static DECLARE_WAIT_QUEUE_HEAD(mux_wait);
static atomic_t queue_events = ATOMIC_INIT(0);
/* Hooks now running; mux_hooks_off waits for this to reach zero. */
static atomic_t hook_users = ATOMIC_INIT(0);

/* The last composed frame of each channel (queueing thread only). */
static struct mux_queue_unit last_frame[MUX_CHANNELS];

/* ---- output ring ---- */
static struct {
  /* push is the buffer painted next, pop the one shown next, and valid counts pictures composed
     but not yet shown. */
  int push, pop, valid;
  u32 addr[MUX_OUT_BUFS][3];
} mux_disp_out;
static int out_shown = MUX_OUT_BUFS - 1; /* buffer the video channel was last given */
static unsigned int out_gen;             /* moves on every reset of the ring */
static DEFINE_SPINLOCK(out_lock);
/* The refresh counters are locals of the output thread, so a reset is requested through this flag
   and carried out there. */
static atomic_t out_counters_reset = ATOMIC_INIT(0);

/* ---- snapshot side ---- */
static struct mux_queue_unit jpeg_rec[MUX_CHANNELS];
/* Channel masks: a frame waits in jpeg_rec, a copy is finished, a copy of the last composed frame
   is wanted. */
static u32 jpeg_ready, jpeg_done, live_copy;
static struct mux_rect snap_in, snap_out;
static DEFINE_SPINLOCK(snap_lock);

/* ---- UI rotation request ---- */
static struct mux_rect gui_rect;
/* Volatile because mux_gui_rotate polls it without the lock. */
static volatile int gui_pending;
static unsigned int gui_seq;
static DEFINE_SPINLOCK(gui_lock);
static int ui_shown; /* 0 or 1: the surface the UI channel shows */

static struct task_struct *out_task, *queue_task;

static const u16 rgb_tbl[8] = {0xF800, 0x07E0, 0x001F, 0xFFFF, 0x0000, 0xFFE0, 0x07FF, 0x7BEF};

/* Cleared slots are all zero, so a zero first plane address marks a channel that delivered
   nothing. */
static int has_picture(const struct mux_queue_unit *u) { return u->cap.buf[0] != 0; }

/* 1088 is 1080 rounded up to whole 16-line blocks (68 x 16); the 8 padding lines are kept out of
   the picture. */
static int frame_height(const struct mux_queue_unit *u) { return u->cap.height == 1088 ? 1080 : (int)u->cap.height; }

/* ---- queues ---- */

static void in_empty_locked(void) {
  memset(in_slot, 0, sizeof in_slot);
  mux_queueing_push = mux_queueing_pop = mux_queueing_valid = 0;
  in_mask = 0;
}

/* Wipes the position for all channels. Otherwise a channel that misses its turn would show a stale
   picture from the previous lap of the ring. */
static void clear_position_locked(int pos) {
  int c;
  for (c = 0; c < MUX_CHANNELS; c++) memset(&in_slot[c][pos], 0, sizeof in_slot[c][pos]);
}

/* Call with in_lock held and after clear_position_locked, which needs the old pop. Both callers
   have already found valid above zero. */
static void in_drop_locked(void) {
  mux_queueing_pop = (mux_queueing_pop + 1) % MUX_IN_SLOTS;
  if (mux_queueing_valid <= 0)
    printk("MUX Queueing Error!!!!!!!!!!!\n");
  else
    mux_queueing_valid--;
}

/* The next picture goes into the buffer after the one on screen, so a reset
 * never paints over what the display reads. */
static void out_empty_locked(void) {
  mux_disp_out.push = mux_disp_out.pop = (out_shown + 1) % MUX_OUT_BUFS;
  mux_disp_out.valid = 0;
  /* Lets show_next notice a reset that fell between its two locked sections. */
  out_gen++;
}

void mux_clear_queues(void) {
  unsigned long flags;
  spin_lock_irqsave(&in_lock, flags);
  in_empty_locked();
  spin_unlock_irqrestore(&in_lock, flags);
  spin_lock_irqsave(&out_lock, flags);
  out_empty_locked();
  spin_unlock_irqrestore(&out_lock, flags);
  atomic_set(&out_counters_reset, 1);
  mux_kick();
}

/* Something the queueing thread may act on, or a sleeper's condition,
 * changed. */
void mux_kick(void) {
  /* The count moves before the wake-up, so a woken thread that compares it with its earlier
     reading finds a difference. */
  atomic_inc(&queue_events);
  wake_up(&mux_wait);
}

void mux_clear_buffers(int w, int h) {
  /* Bytes of luma. Luma 0 with chroma 128 is black, so for 800 x 480 the first 384000 bytes become
     0 and the rest of the buffer 128. w * h has to fit in MUX_OUT_BUF_SIZE, because the rest is
     found by subtraction. */
  u32 y = (u32)w * (u32)h;
  int i;
  for (i = 0; i < MUX_OUT_BUFS; i++) {
    memset(fb_scaler_vbuf[i], 0, y);
    memset(fb_scaler_vbuf[i] + y, 128, MUX_OUT_BUF_SIZE - y);
  }
}

/* ---- hooks ---- */

/* Live paths (interrupt context) and the decoder path (process context). */
static int mux_push_queue(struct mux_queue_unit *u) {
  unsigned long flags;
  int ch = u->cap.ch, main_ch, second_ch, committed = 0;

  /* Counted before mux_stopping is read and released at out on every path, refused pictures
     included, so that mux_hooks_off can wait for the last hook to leave. */
  atomic_inc(&hook_users);
  if (ch < 0 || ch >= MUX_CHANNELS || !u->cap.width || !u->cap.height || u->cap.width > MUX_FRAME_MAX_W ||
      u->cap.height > MUX_FRAME_MAX_H)
    goto out;
  /* Read once into locals, so the whole call works with the same pair of channels even if the
     selection changes meanwhile. */
  main_ch = mux_disp.ch;
  second_ch = mux_disp.second_ch;
  if (!mux_active() || mux_stopping || (ch != main_ch && ch != second_ch)) goto out;

  spin_lock_irqsave(&in_lock, flags);
  /* A channel that pushes twice before the commit overwrites its own slot, so the newer picture
     wins. */
  in_slot[ch][mux_queueing_push] = *u;
  in_mask |= 1u << ch;
  if (mux_queueing_valid > 1) {
    /* Backed up: the oldest position goes, and the one being filled starts
     * over. */
    clear_position_locked(mux_queueing_pop);
    in_drop_locked();
    /* Nothing is committed in this case. With push 2, pop 0 and valid 2 the result is push 2, pop
       1 and valid 1, and the next main picture overwrites or joins position 2 and commits it. */
    in_mask = 0;
  } else if (in_mask & (1u << main_ch)) {
    /* The main channel alone closes a position. A second-channel picture goes along if it came
       first; if not, its slot stays empty and queue_step falls back on that channel's last frame. */
    mux_queueing_push = (mux_queueing_push + 1) % MUX_IN_SLOTS;
    mux_queueing_valid++;
    in_mask = 0;
    committed = 1;
  }
  spin_unlock_irqrestore(&in_lock, flags);

  if (committed) mux_kick();
  mux_motion_detecting(ch, u->y_virt);

  /* Playback is held back rather than losing frames, but never for long,
   * and only where sleeping is allowed. */
  if (committed && mux_decoder && !in_interrupt())
    wait_event_timeout(mux_wait, mux_queueing_valid <= 1 || !mux_active() || !mux_decoder || mux_stopping,
                       msecs_to_jiffies(100));

  if (ch == main_ch) mux_cnt[0]++;
  if (ch == second_ch) mux_cnt[1]++;
out:
  atomic_dec(&hook_users);
  return 0;
}

/* JPEG paths: the frame waits in the channel's record for the queueing
 * thread's copy. */
static int jpg_push_queue(struct mux_queue_unit *u) {
  unsigned long flags;
  int ch = u->cap.ch;
  atomic_inc(&hook_users);
  if (ch >= 0 && ch < MUX_CHANNELS && has_picture(u) && u->cap.width && u->cap.height &&
      u->cap.width <= MUX_FRAME_MAX_W && u->cap.height <= MUX_FRAME_MAX_H && !mux_stopping) {
    spin_lock_irqsave(&snap_lock, flags);
    jpeg_rec[ch] = *u;
    jpeg_ready |= 1u << ch;
    /* The finished copy is of an older frame now, so the channel counts as not done until the new
       one is copied. */
    jpeg_done &= ~(1u << ch);
    spin_unlock_irqrestore(&snap_lock, flags);
    mux_kick();
  }
  atomic_dec(&hook_users);
  return 0;
}

void mux_hooks_on(void) {
  /* One function serves all live hooks and the decoder, since the channel number travels in the
     unit. mux_stopping is not touched here, and while it is set both hook functions turn pictures
     away. */
  fcn_ost_live_push0 = mux_push_queue;
  fcn_ost_live_push1 = mux_push_queue;
  fcn_ost_live_push2 = mux_push_queue;
  fcn_ost_live_push3 = mux_push_queue;
  fcn_ost_dec_push = mux_push_queue;
  fcn_ost_jpeg_push0 = jpg_push_queue;
  fcn_ost_jpeg_push1 = jpg_push_queue;
  fcn_ost_jpeg_push2 = jpg_push_queue;
  fcn_ost_jpeg_push3 = jpg_push_queue;
}

/* Also lets a hook still running (a decoder held back) leave the module. */
void mux_hooks_off(void) {
  fcn_ost_live_push0 = NULL;
  fcn_ost_live_push1 = NULL;
  fcn_ost_live_push2 = NULL;
  fcn_ost_live_push3 = NULL;
  fcn_ost_dec_push = NULL;
  fcn_ost_jpeg_push0 = NULL;
  fcn_ost_jpeg_push1 = NULL;
  fcn_ost_jpeg_push2 = NULL;
  fcn_ost_jpeg_push3 = NULL;
  /* Set after the hook pointers are cleared: it makes late hooks turn back and ends the wait of a
     held-back decoder, which the kick wakes. The loop below then sleeps until the last hook has
     left, so this needs process context. */
  mux_stopping = 1;
  mux_kick();
  while (atomic_read(&hook_users)) msleep(1);
}

/* ---- composition ---- */

/* A window of a w x h picture, cut at its right and bottom edges (the cut
 * stays in the window). False when no window of at least 2 x 2 is left. */
static int cut_window(int *x, int *y, int *ww, int *wh, int w, int h) {
  /* An origin on the last column or row leaves less than 2 pixels and is refused. In an 800 wide
     picture x = 700 with a width of 200 is cut to 100. */
  if (*x < 0 || *y < 0 || *x >= w - 1 || *y >= h - 1) return 0;
  if (*x + *ww > w) *ww = w - *x;
  if (*y + *wh > h) *wh = h - *y;
  return *ww >= 2 && *wh >= 2;
}

static void dump_scaler(const struct ost_scaler_req *r) {
  printk("fbscaler_temp.src_ImgWidth \t\t= %d\n", r->src_ImgWidth);
  printk("fbscaler_temp.src_ImgHeight \t= %d\n", r->src_ImgHeight);
  printk("fbscaler_temp.src_winLeft\t\t= %d\n", r->src_winLeft);
  printk("fbscaler_temp.src_winTop\t\t= %d\n", r->src_winTop);
  printk("fbscaler_temp.src_winRight \t\t= %d\n", r->src_winRight);
  printk("fbscaler_temp.src_winBottom\t\t= %d\n", r->src_winBottom);
  printk("fbscaler_temp.src_fmt \t\t\t= %d\n", r->src_fmt);
  printk("fbscaler_temp.src_Yaddr \t\t= %08X\n", r->src_Yaddr);
  printk("fbscaler_temp.src_Uaddr \t\t= %08X\n", r->src_Uaddr);
  printk("fbscaler_temp.src_Vaddr \t\t= %08X\n", r->src_Vaddr);
  printk("fbscaler_temp.dest_ImgWidth \t= %d\n", r->dest_ImgWidth);
  printk("fbscaler_temp.dest_ImgHeight\t= %d\n", r->dest_ImgHeight);
  printk("fbscaler_temp.dest_winLeft \t\t= %d\n", r->dest_winLeft);
  printk("fbscaler_temp.dest_winTop  \t\t= %d\n", r->dest_winTop);
  printk("fbscaler_temp.dest_winRight\t\t= %d\n", r->dest_winRight);
  printk("fbscaler_temp.dest_winBottom\t= %d\n", r->dest_winBottom);
  printk("fbscaler_temp.dest_fmt \t\t\t= %d\n", r->dest_fmt);
  printk("fbscaler_temp.dest_Yaddr \t\t= %08X\n", r->dest_Yaddr);
  printk("fbscaler_temp.dest_Uaddr \t\t= %08X\n", r->dest_Uaddr);
  printk("fbscaler_temp.dest_Vaddr \t\t= %08X\n", r->dest_Vaddr);
}

static void set_src(struct ost_scaler_req *r, const struct mux_queue_unit *u, int x, int y, int w, int h) {
  r->src_Yaddr = u->cap.buf[0];
  r->src_Uaddr = u->cap.buf[1];
  r->src_Vaddr = u->cap.buf[2];
  r->src_fmt = MUX_SCALER_YUV420;
  r->src_ImgWidth = u->cap.width;
  r->src_ImgHeight = frame_height(u);
  r->src_winLeft = x;
  r->src_winTop = y;
  /* Right and bottom are one past the last pixel: a full 800 wide window runs from 0 to 800. */
  r->src_winRight = x + w;
  r->src_winBottom = y + h;
}

static void set_dest(struct ost_scaler_req *r, u32 base, int iw, int ih, int x, int y, int w, int h) {
  r->dest_Yaddr = base;
  /* Planes lie back to back, each chroma plane a quarter of the luma. For 800 x 480 U starts at
     384000 and V at 480000. */
  r->dest_Uaddr = base + iw * ih;
  r->dest_Vaddr = base + iw * ih + iw * ih / 4;
  r->dest_fmt = MUX_SCALER_YUV420;
  r->dest_ImgWidth = iw;
  r->dest_ImgHeight = ih;
  r->dest_winLeft = x;
  r->dest_winTop = y;
  r->dest_winRight = x + w;
  r->dest_winBottom = y + h;
}

/* 0 stands for no turn, and mux_display_image relies on that to skip the 2-D engine. Values
   outside 1 to 3 also end up there. */
static int rotation_code(int rotation) {
  switch (rotation) {
    case 1: return OST_GRP_ROT_90;
    case 2: return OST_GRP_ROT_180;
    case 3: return OST_GRP_ROT_270;
    default: return 0;
  }
}

/* The composed w x h picture at src, turned into the output buffer at dst. */
static int mux_rotate(int w, int h, u32 src, u32 dst, int code) {
  struct ost_grp_req g;
  int sideways = code == OST_GRP_ROT_90 || code == OST_GRP_ROT_270;
  memset(&g, 0, sizeof g);
  g.src_addr[0] = src;
  g.src_addr[1] = src + w * h;
  g.src_addr[2] = src + w * h + w * h / 4;
  g.src_fmt = MUX_GRP_YUV420;
  g.src_img_width = w;
  g.src_img_height = h;
  g.src_width = w;
  g.src_height = h;
  g.dst_addr[0] = dst;
  g.dst_addr[1] = dst + w * h;
  g.dst_addr[2] = dst + w * h + w * h / 4;
  g.dst_fmt = MUX_GRP_YUV420;
  /* A quarter turn swaps the sides, 800 x 480 becoming 480 x 800. The area stays the same, which
     is why the plane offsets above need no swap. */
  g.dst_img_width = sideways ? h : w;
  g.dst_img_height = sideways ? w : h;
  g.rotation = code;
  return mux_grp(&g);
}

/* With mux_compose_lock held. */
void mux_display_image(const struct mux_queue_unit *m, const struct mux_queue_unit *s) {
  struct ost_scaler_req r;
  unsigned long flags;
  int ow, oh, lcd, code, idx, fw, fh, x, y, w, h;
  u32 dst, out;

  if (!mux_active() || !has_picture(m)) return;
  /* The LCD wins when both outputs are on. The rotation setting applies to it alone; a CVBS
     picture is composed upright. */
  if (mux_lcd_on) {
    ow = mux_width;
    oh = mux_height;
    lcd = 1;
  } else if (mux_cvbs_on) {
    ow = mux_cvbs_width;
    oh = mux_cvbs_height;
    lcd = 0;
  } else {
    return;
  }
  code = lcd ? rotation_code(mux_rotation) : 0;
  /* The buffer index is read under the lock, but painting runs without it, since a spinlock with
     interrupts off must not be held across scaler work. The index is checked again before the
     picture is entered in the ring. */
  spin_lock_irqsave(&out_lock, flags);
  idx = mux_disp_out.push;
  spin_unlock_irqrestore(&out_lock, flags);
  out = fb_scaler_pbuf[idx];
  /* A picture to be turned is first composed in the intermediate buffer, then rotated into the
     output buffer. */
  dst = code ? fb_grp_pbuf : out;

  /* Main picture: the zoom window of the frame into the target window. */
  fw = m->cap.width;
  fh = frame_height(m);
  memset(&r, 0, sizeof r);
  /* cut_window writes through the pointers, so the cut is kept in mux_zoom. A window that does not
     fit falls back to the whole frame; the target window below works the same way. */
  if (mux_zoom.on && cut_window(&mux_zoom.x, &mux_zoom.y, &mux_zoom.w, &mux_zoom.h, fw, fh))
    set_src(&r, m, mux_zoom.x, mux_zoom.y, mux_zoom.w, mux_zoom.h);
  else
    set_src(&r, m, 0, 0, fw, fh);
  if (mux_target.on && cut_window(&mux_target.x, &mux_target.y, &mux_target.w, &mux_target.h, ow, oh))
    set_dest(&r, dst, ow, oh, mux_target.x, mux_target.y, mux_target.w, mux_target.h);
  else
    set_dest(&r, dst, ow, oh, 0, 0, ow, oh);
  /* A picture the scaler could not make is not shown: the buffer still
   * holds an old one. */
  if (mux_scale(&r) < 0) return;
  mux_pop[0]++;

  if (s && has_picture(s)) {
    /* Works on copies, so a refused window leaves mux_disp as it was. Only the size is written
       back, because cut_window does not move the origin. */
    x = mux_disp.x;
    y = mux_disp.y;
    w = mux_disp.w;
    h = mux_disp.h;
    if (cut_window(&x, &y, &w, &h, ow, oh)) {
      mux_disp.w = w;
      mux_disp.h = h;
      memset(&r, 0, sizeof r);
      set_src(&r, s, 0, 0, s->cap.width, frame_height(s));
      set_dest(&r, dst, ow, oh, x, y, w, h);
      /* A failed second picture does not stop the main one, which is already in the buffer and
         still goes out. */
      if (mux_scale(&r) < 0) dump_scaler(&r);
      mux_pop[1]++;
    }
  }

  /* Leaving here keeps push where it is, so the next picture is painted into the same buffer. */
  if (code && mux_rotate(ow, oh, fb_grp_pbuf, out, code) < 0) return;

  spin_lock_irqsave(&out_lock, flags);
  /* If a reset moved push while this picture was being painted, it is dropped instead of landing
     in the restarted ring. */
  if (mux_disp_out.push == idx) {
    mux_disp_out.addr[idx][0] = out;
    mux_disp_out.addr[idx][1] = out + ow * oh;
    mux_disp_out.addr[idx][2] = out + ow * oh + ow * oh / 4;
    mux_disp_out.push = (idx + 1) % MUX_OUT_BUFS;
    mux_disp_out.valid++;
  }
  spin_unlock_irqrestore(&out_lock, flags);
}

/* ---- UI rotation ---- */

static void mux_rotate_offset(int x, int y, int w, int h) {
  struct ost_grp_req g;
  int W = mux_width, H = mux_height, code = rotation_code(mux_rotation), whole, target;
  int sideways = code == OST_GRP_ROT_90 || code == OST_GRP_ROT_270;

  if (W * H > mux_ui_pixels) return;
  /* A rectangle above a third of the surface is widened to all of it. On 800 x 480 the limit is
     128000 pixels: 400 x 330 becomes a whole turn, 400 x 300 stays partial. */
  if (w * h > W * H / 3) {
    x = y = 0;
    w = W;
    h = H;
  }
  /* A partial rectangle stays within the surface. */
  if (x >= W || y >= H) return;
  if (x + w > W) w = W - x;
  if (y + h > H) h = H - y;
  if (w <= 0 || h <= 0) return;
  whole = w == W && h == H;
  /* A whole turn is drawn on the hidden surface and then flipped in; a partial one is drawn
     straight onto the surface being shown, which holds the rest of the picture. */
  target = whole ? !ui_shown : ui_shown;

  memset(&g, 0, sizeof g);
  g.src_addr[0] = mux_surface[2];
  g.src_fmt = MUX_GRP_RGB565;
  g.src_img_width = W;
  g.src_img_height = H;
  g.src_x = x;
  g.src_y = y;
  g.src_width = w;
  g.src_height = h;
  g.dst_addr[0] = mux_surface[target];
  g.dst_fmt = MUX_GRP_RGB565;
  g.dst_img_width = sideways ? H : W;
  g.dst_img_height = sideways ? W : H;
  /* The rectangle's place in the turned surface. For 800 x 480 and a 200 x 100 rectangle at (100,
     50), 90 degrees gives (480 - 100 - 50, 100) = (330, 100), and 270 degrees gives (50, 800 - 200
     - 100) = (50, 500). */
  if (code == OST_GRP_ROT_90) {
    g.dst_x = H - h - y;
    g.dst_y = x;
  } else if (code == OST_GRP_ROT_270) {
    g.dst_x = y;
    g.dst_y = W - w - x;
  } else {
    g.dst_x = x;
    g.dst_y = y;
  }
  g.rotation = code;
  /* A partial turn ends here because the shown surface did not change; a failed one leaves
     ui_shown and the display as they were. */
  if (mux_grp(&g) < 0 || !whole) return;
  ui_shown = target;
  /* RGB565 is a single plane, so the same address fills all three base arguments. */
  KDPC_RDMA_SetBase(LCD_UI_RDMA, mux_surface[target], mux_surface[target], mux_surface[target]);
  KDPC_RDMA_Enable(LCD_UI_RDMA, 1);
  KDPC_WMIX_SetUpdate(LCD_WMIX);
}

void mux_gui_rotate(const struct mux_rect *r) {
  unsigned long flags;
  int i;
  spin_lock_irqsave(&gui_lock, flags);
  /* One request is held at a time: a newer rectangle replaces one that has not been picked up yet. */
  gui_rect = *r;
  gui_seq++;
  gui_pending = 1;
  spin_unlock_irqrestore(&gui_lock, flags);
  mux_kick();
  /* Polls 60 times at 5 ms, 300 ms in all, and therefore has to be called where sleeping is
     allowed. After a timeout the request stays pending and can still be carried out. */
  for (i = 0; i < 60; i++) {
    if (!gui_pending) return;
    msleep(5);
  }
  if (gui_pending) printk("IOCTL_SET_MUX_GUI_ROTATE Time out!!!!! 300ms over!!!\n");
}

static void gui_step(void) {
  struct mux_rect r;
  unsigned long flags;
  unsigned int seq;
  spin_lock_irqsave(&gui_lock, flags);
  if (!gui_pending) {
    spin_unlock_irqrestore(&gui_lock, flags);
    return;
  }
  r = gui_rect;
  seq = gui_seq;
  spin_unlock_irqrestore(&gui_lock, flags);
  mux_rotate_offset(r.x, r.y, r.w, r.h);
  spin_lock_irqsave(&gui_lock, flags);
  /* The rotation ran without gui_lock. If a newer request came in meanwhile the sequence differs,
     pending stays set, and the next round handles it. */
  if (gui_seq == seq) gui_pending = 0;
  spin_unlock_irqrestore(&gui_lock, flags);
}

/* ---- snapshot copies ---- */

void mux_snap_set(const struct mux_zoom_rect *z) {
  unsigned long flags;
  spin_lock_irqsave(&snap_lock, flags);
  snap_in = (struct mux_rect){z->x1, z->y1, z->w1, z->h1};
  snap_out = (struct mux_rect){0, 0, z->w2, z->h2};
  /* Copies finished so far used the old window, so they no longer count as done. */
  jpeg_done = 0;
  spin_unlock_irqrestore(&snap_lock, flags);
}

u32 mux_jpeg_done(u32 value) {
  unsigned long flags;
  u32 mask;
  spin_lock_irqsave(&snap_lock, flags);
  mask = jpeg_done;
  /* The mask is consumed only on an exact match. A caller asking for 5 (channels 0 and 2) gets 1
     while just channel 0 is done, and the bits stay; once 5 is returned they are cleared. */
  if (mask == value) jpeg_done = 0;
  spin_unlock_irqrestore(&snap_lock, flags);
  return mask;
}

u32 mux_live_copy_done(u32 value) {
  unsigned long flags;
  u32 out = value;
  spin_lock_irqsave(&snap_lock, flags);
  /* Tests for channel 0 alone, the channel mux_live_copy asks for. With value 3 the answer is 8
     once the copy is done and 3 before that. Values from 32 up give 0, as the shift would be
     undefined. */
  if (jpeg_done == 1) {
    out = value < 32 ? 1u << value : 0;
    jpeg_done = 0;
  }
  spin_unlock_irqrestore(&snap_lock, flags);
  return out;
}

void mux_live_copy(void) {
  unsigned long flags;
  spin_lock_irqsave(&snap_lock, flags);
  /* This is a channel mask, so 1 requests channel 0. */
  live_copy = 1;
  spin_unlock_irqrestore(&snap_lock, flags);
  mux_kick();
}

void mux_set_jpeg(const struct jpeg_queue_unit *j) {
  unsigned long flags;
  spin_lock_irqsave(&snap_lock, flags);
  memcpy(jpeg_rec, j->unit, sizeof jpeg_rec);
  /* A frame the JPEG path left here is replaced before it was copied. */
  jpeg_ready = 0;
  spin_unlock_irqrestore(&snap_lock, flags);
}

void mux_get_jpeg(int ch, struct mux_queue_unit *out) {
  unsigned long flags;
  /* ch is used as an index directly, so the caller has to keep it below MUX_CHANNELS. */
  spin_lock_irqsave(&snap_lock, flags);
  *out = jpeg_rec[ch];
  spin_unlock_irqrestore(&snap_lock, flags);
}

/* One snapshot copy of u into channel ch's snapshot buffer (compose lock held). */
static void jpeg_copy_buffer(const struct mux_queue_unit *u, int ch) {
  struct ost_scaler_req r;
  struct mux_rect in, out;
  unsigned long flags;
  int fw = u->cap.width, fh = frame_height(u), x, y, right, bottom, ok;
  u32 base = cap_jpeg_pbuf[ch];

  /* The windows are copied out so that the scaler can run without the lock, and a concurrent
     mux_snap_set cannot mix old and new values. */
  spin_lock_irqsave(&snap_lock, flags);
  in = snap_in;
  out = snap_out;
  spin_unlock_irqrestore(&snap_lock, flags);
  if (out.w > MUX_SNAP_MAX_W || out.h > MUX_SNAP_MAX_H || !out.w || !out.h) {
    printk("JPEG_SNAP_OUT Size Error!!! - (%dx%d)\n", out.w, out.h);
    return;
  }
  x = in.x;
  y = in.y;
  /* The window is cut at the frame's edges: in a 1280 wide frame x = 1000 with a width of 640 ends
     at 1280, leaving 280 pixels. */
  right = x + in.w < fw ? x + in.w : fw;
  bottom = y + in.h < fh ? y + in.h : fh;
  /* A window that misses the frame takes the whole frame. */
  if (right - x < 2 || bottom - y < 2) {
    x = y = 0;
    right = fw;
    bottom = fh;
  }
  memset(&r, 0, sizeof r);
  set_src(&r, u, x, y, right - x, bottom - y);
  set_dest(&r, base, out.w, out.h, 0, 0, out.w, out.h);
  ok = mux_scale(&r) >= 0;

  spin_lock_irqsave(&snap_lock, flags);
  /* A newer frame that came in meanwhile is copied next; until then the
   * channel is not done. */
  if (ok && !(jpeg_ready & (1u << ch))) jpeg_done |= 1u << ch;
  /* Cleared even when scaling failed, so a live copy is attempted once and not repeated every
     round. */
  live_copy &= ~(1u << ch);
  spin_unlock_irqrestore(&snap_lock, flags);
}

static void snapshot_step(void) {
  /* Local copies let the JPEG hook overwrite jpeg_rec while the scaler works on the frame taken
     here. */
  struct mux_queue_unit rec[MUX_CHANNELS];
  unsigned long flags;
  u32 ready, live;
  int ch;
  spin_lock_irqsave(&snap_lock, flags);
  ready = jpeg_ready;
  live = live_copy;
  for (ch = 0; ch < MUX_CHANNELS; ch++)
    if (ready & (1u << ch)) rec[ch] = jpeg_rec[ch];
  /* Cleared at pick-up, before copying. A bit found set again in jpeg_copy_buffer therefore means
     a newer frame has arrived. */
  jpeg_ready = 0;
  spin_unlock_irqrestore(&snap_lock, flags);
  for (ch = 0; ch < MUX_CHANNELS; ch++)
    if (ready & (1u << ch)) jpeg_copy_buffer(&rec[ch], ch);
  /* A live copy waits for the channel's first shown frame. */
  for (ch = 0; ch < MUX_CHANNELS; ch++)
    if ((live & (1u << ch)) && has_picture(&last_frame[ch])) jpeg_copy_buffer(&last_frame[ch], ch);
}

/* ---- queueing thread ---- */

static void redraw(void) {
  int m = mux_disp.ch, s = mux_disp.second_ch;
  /* The main channel's last frame is required; the second is optional, and without it the main
     picture is drawn alone. */
  if (mux_disp.mode == MUX_DISP_PIP && has_picture(&last_frame[m]))
    mux_display_image(&last_frame[m], has_picture(&last_frame[s]) ? &last_frame[s] : NULL);
  else if (has_picture(&last_frame[m]))
    mux_display_image(&last_frame[m], NULL);
}

/* One round; false when the thread should sleep before the next. */
static int queue_step(void) {
  struct mux_queue_unit mf, sf;
  unsigned long flags;
  int m, s, mode, depth, mask, push, pop, valid;

  mutex_lock(&mux_compose_lock);
  /* Rotation and snapshots come first, so they are served even when no picture waits or the output
     is off. */
  gui_step();
  snapshot_step();
  if (!mux_queueing_valid) {
    if (mux_redraw && mux_active()) {
      redraw();
      mux_redraw = 0;
    }
    mutex_unlock(&mux_compose_lock);
    return 0;
  }
  /* Composing goes on while at most this many pictures wait to be shown. In live mode a new one is
     made with 0 or 1 waiting, with the decoder also with 2; above that the input stays queued. */
  depth = mux_decoder ? 2 : 1;
  spin_lock_irqsave(&out_lock, flags);
  valid = mux_disp_out.valid;
  spin_unlock_irqrestore(&out_lock, flags);
  if (!mux_active() || valid > depth) {
    mutex_unlock(&mux_compose_lock);
    return 0;
  }

  spin_lock_irqsave(&in_lock, flags);
  /* The test above ran without in_lock, and a reset may have emptied the ring since, so it is
     repeated here. */
  if (!mux_queueing_valid) {
    spin_unlock_irqrestore(&in_lock, flags);
    mutex_unlock(&mux_compose_lock);
    return 0;
  }
  mode = mux_disp.mode;
  m = mux_disp.ch;
  s = mux_disp.second_ch;
  mf = in_slot[m][mux_queueing_pop];
  sf = in_slot[s][mux_queueing_pop];
  /* These values are from before the position is dropped and serve the error message below. */
  mask = in_mask;
  push = mux_queueing_push;
  pop = mux_queueing_pop;
  valid = mux_queueing_valid;
  clear_position_locked(mux_queueing_pop);
  in_drop_locked();
  spin_unlock_irqrestore(&in_lock, flags);
  /* A position is free now, which may release a decoder waiting in mux_push_queue. */
  mux_kick();

  if (mode != MUX_DISP_PIP) {
    if (!has_picture(&mf)) {
      /* The mutex is released before the sleep, so others can take it during the pause. */
      mutex_unlock(&mux_compose_lock);
      msleep(2);
      if (debug_msg) printk("MUX : MUX Error Capture Null!!!!\n");
      return 1;
    }
    /* Stored before display, because redraw and live snapshot copies work from last_frame. */
    last_frame[m] = mf;
    mux_display_image(&last_frame[m], NULL);
  } else {
    if (!has_picture(&mf) && !has_picture(&sf)) {
      mutex_unlock(&mux_compose_lock);
      msleep(2);
      printk("MUX Error Capture Null!!!!\n");
      return 1;
    }
    /* A channel that delivered nothing keeps its earlier frame, so the picture is composed from
       the newest frame known of each. */
    if (has_picture(&mf)) last_frame[m] = mf;
    if (has_picture(&sf)) last_frame[s] = sf;
    if (has_picture(&last_frame[m]))
      mux_display_image(&last_frame[m], has_picture(&last_frame[s]) ? &last_frame[s] : NULL);
    else
      printk("X POP CH%d(%02X) : I%d, P%d, V%d\n", m, mask, push, pop, valid);
  }
  mutex_unlock(&mux_compose_lock);

  spin_lock_irqsave(&in_lock, flags);
  /* mux_push_queue keeps this count at 2 or less, so more than 5 means the ring's state is broken
     and it starts over. */
  if (mux_queueing_valid > 5) {
    int i;
    for (i = 0; i < 2; i++) {
      printk("##############################################################\n");
      printk("mux_queueing_push = %d\n", mux_queueing_push);
      printk("mux_queueing_pop = %d\n", mux_queueing_pop);
      printk("mux_queueing_valid = %d\n", mux_queueing_valid);
    }
    in_empty_locked();
  }
  spin_unlock_irqrestore(&in_lock, flags);
  return 1;
}

static int mux_queue_thread(void *data) {
  (void)data;
  if (debug_msg) printk("MUX : Display Image Process & Queueing Loop - START!!\n");
  while (!kthread_should_stop()) {
    /* Read before the step: an event that arrives while queue_step runs changes the count, and the
       wait below returns at once instead of missing it. */
    int seen = atomic_read(&queue_events);
    if (queue_step()) continue;
    /* Idle until something changes, looking again every few ms anyway. */
    wait_event_interruptible_timeout(mux_wait, atomic_read(&queue_events) != seen || kthread_should_stop(),
                                     msecs_to_jiffies(2));
  }
  return 0;
}

/* ---- output thread ---- */

static void wait_vsync(void) {
  if (mux_cvbs_on)
    ovk_vsync1_wait();
  else
    ovk_vsync0_wait();
}

/* Once a second in live mode: a ring that backs up loses its oldest
 * picture, and rings that no longer add up start over. */
static void watchdog(void) {
  unsigned long flags;
  int broken;
  spin_lock_irqsave(&out_lock, flags);
  if (mux_disp_out.valid > 2) {
    mux_disp_out.pop = (mux_disp_out.pop + 1) % MUX_OUT_BUFS;
    mux_disp_out.valid--;
  }
  /* push and pop may meet when the ring is empty or full. Meeting with a count in between means
     the three no longer agree. */
  broken = mux_disp_out.valid < 0 || (mux_disp_out.valid && mux_disp_out.valid < MUX_OUT_BUFS &&
                                      mux_disp_out.push == mux_disp_out.pop);
  spin_unlock_irqrestore(&out_lock, flags);
  spin_lock_irqsave(&in_lock, flags);
  broken = broken || mux_queueing_valid < 0 ||
           (mux_queueing_valid && mux_queueing_valid < MUX_IN_SLOTS && mux_queueing_push == mux_queueing_pop);
  spin_unlock_irqrestore(&in_lock, flags);
  if (!broken) return;
  /* Raised before the mutex is taken and lowered after the pause. The mutex makes sure no picture
     is being composed while the rings are emptied. */
  atomic_inc(&mux_paused);
  mutex_lock(&mux_compose_lock);
  mux_clear_queues();
  mutex_unlock(&mux_compose_lock);
  msleep(100);
  atomic_dec(&mux_paused);
  mux_kick();
}

static void show_next(kdpc_rdma_t *rdma, kdpc_wmix_t *wmix) {
  unsigned long flags;
  u32 a[3];
  unsigned int gen;
  int idx;
  spin_lock_irqsave(&out_lock, flags);
  /* With nothing queued the registers are left alone, so the display goes on reading the buffer it
     already has. */
  if (!mux_disp_out.valid) {
    spin_unlock_irqrestore(&out_lock, flags);
    if (debug_msg) printk("MUX : No captured.\n");
    return;
  }
  idx = mux_disp_out.pop;
  memcpy(a, mux_disp_out.addr[idx], sizeof a);
  /* The registers are programmed without the lock. If the generation has changed afterwards, pop
     and valid belong to a restarted ring and must not be advanced. */
  gen = out_gen;
  spin_unlock_irqrestore(&out_lock, flags);

  KDPC_RDMA_SetBase(rdma, a[0], a[1], a[2]);
  KDPC_RDMA_Enable(rdma, 1);
  KDPC_WMIX_SetUpdate(wmix);

  spin_lock_irqsave(&out_lock, flags);
  /* Recorded even after a reset, since this buffer was handed to the display and the next reset
     has to paint after it. */
  out_shown = idx;
  if (gen == out_gen) {
    mux_disp_out.pop = (mux_disp_out.pop + 1) % MUX_OUT_BUFS;
    if (mux_disp_out.valid <= 0)
      printk("@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n");
    else
      mux_disp_out.valid--;
    if (mux_disp_out.valid > 5) {
      int i;
      for (i = 0; i < 2; i++) {
        printk("**************************************************************\n");
        printk("mux_disp_out.push = %d\n", mux_disp_out.push);
        printk("mux_disp_out.pop = %d\n", mux_disp_out.pop);
        printk("mux_disp_out.valid = %d\n", mux_disp_out.valid);
      }
      out_empty_locked();
    }
  }
  spin_unlock_irqrestore(&out_lock, flags);
  /* Room in the output ring may let the queueing thread compose again. */
  mux_kick();
}

static int mux_output_thread(void *data) {
  unsigned long flags;
  int refreshes = 0, shown = 0;
  (void)data;
  while (!kthread_should_stop()) {
    if (!mux_active()) {
      refreshes = shown = 0;
      wait_event_interruptible_timeout(mux_wait, mux_active() || kthread_should_stop(), msecs_to_jiffies(2));
      continue;
    }
    mux_vsync++;
    wait_vsync();
    /* A reset asked for while waiting counts from this refresh on. */
    if (atomic_xchg(&out_counters_reset, 0)) refreshes = shown = 0;
    /* The counters cover a window of 60 refreshes; restarting them keeps the rate sum small and
       sets the pace of the watchdog. */
    if (++refreshes >= 60) {
      refreshes = shown = 0;
      if (!mux_decoder) watchdog();
    }
    /* Spreads mux_fps pictures over 60 refreshes. At 30 the first refresh shows (30 > 0), the
       second does not (60 > 60 fails), the third does (90 > 60), so every other one is used. */
    if (!((long)refreshes * mux_fps > 60L * shown)) continue;
    shown++;
    if (!mux_lcd_on && !mux_cvbs_on) {
      wait_vsync();
      refreshes = shown = 0;
      spin_lock_irqsave(&out_lock, flags);
      /* With both outputs off the composed pictures are discarded, so switching one on does not
         begin with old ones. */
      out_empty_locked();
      spin_unlock_irqrestore(&out_lock, flags);
      continue;
    }
    if (mux_lcd_on)
      show_next(LCD_VIDEO_RDMA, LCD_WMIX);
    else
      show_next(CVBS_VIDEO_RDMA, CVBS_WMIX);
  }
  return 0;
}

int mux_path_start(void) {
  struct task_struct *t;
  /* All state is reset before the threads start, because kthread_run lets them run at once and
     statics keep their values from an earlier start. */
  memset(last_frame, 0, sizeof last_frame);
  memset(jpeg_rec, 0, sizeof jpeg_rec);
  jpeg_ready = jpeg_done = live_copy = 0;
  snap_in = (struct mux_rect){0, 0, mux_width, mux_height};
  snap_out = snap_in;
  gui_rect = snap_in;
  gui_pending = 0;
  ui_shown = 0;
  mux_redraw = 0;
  /* Has to happen before mux_hooks_on; zeroing the count with a hook inside would upset the wait
     in mux_hooks_off. */
  atomic_set(&hook_users, 0);

  t = kthread_run(mux_output_thread, NULL, "qv_mux_thread");
  if (IS_ERR(t)) {
    printk("QV_MUX[Err] : unable to create thread!! - Mux processing\n");
    return PTR_ERR(t);
  }
  out_task = t;
  t = kthread_run(mux_queue_thread, NULL, "qv_mux_thread2");
  if (IS_ERR(t)) {
    printk("QV_MUX[Err] : unable to create thread!! - Mux queueing\n");
    /* Without the queueing thread nothing would fill the ring, so the output thread is stopped
       again and the start fails as a whole. */
    kthread_stop(out_task);
    out_task = NULL;
    return PTR_ERR(t);
  }
  queue_task = t;
  return 0;
}

void mux_path_stop(void) {
  /* kthread_stop returns after the thread function has ended. The pointers are cleared afterwards,
     so a second call does nothing. */
  if (queue_task) kthread_stop(queue_task);
  if (out_task) kthread_stop(out_task);
  queue_task = out_task = NULL;
}

/* ---- colour bar ---- */

void make_color_bar(void) {
  u16 line[MUX_CVBS_W];
  /* Whole lines that fit in the video buffer; cut to MUX_CVBS_H below, so a small buffer gets
     fewer lines and is not overrun. */
  u32 lines = fb_video_size / sizeof line, y;
  int i;
  printk("COLOR MAKE!!!!!!!!\n");
  /* Eight bars of equal width: a 720 pixel line would have 90 per bar, with pixel 719 in bar 7.
     The width has to be a multiple of 8 to keep the index within the table. */
  for (i = 0; i < MUX_CVBS_W; i++) line[i] = rgb_tbl[i / (MUX_CVBS_W / 8)];
  if (lines > MUX_CVBS_H) lines = MUX_CVBS_H;
  for (y = 0; y < lines; y++) memcpy(fb_video_vbuf + y * sizeof line, line, sizeof line);
}
