/* Motion from the codec's motion vectors of P-pictures, the front sensor's
 * motion flag, and the per-second statistics line. */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/wait.h>
#include <linux/timer.h>
#include <linux/jiffies.h>
#include <linux/uaccess.h>
#include "compat.h"
#include "encunit.h"

/* Decides whether a picture moved and passes that on to a sleeping reader. motion_init sets a
   channel's limits under enc_lock; calc_mv_scalar then turns a vector report into 255 or 0, and
   enc_motion_merge adds the sensor's flag, records the bits in motion_ch and wakes motion_detect,
   which takes and clears them. A separate timer that rearms itself prints and clears the picture
   counters. */
#define MV_COLS 120
#define MV_ROWS 67
#define MV_BORDER 5

extern u32 sensor_motion_flag; /* the front sensor module's */

static u32 mv_scalar[ENC_CHANNELS][MV_COLS][MV_ROWS];
static u8 mv_scalar_en[ENC_CHANNELS][MV_COLS][MV_ROWS];
static u32 mv_scalar_threshold[ENC_CHANNELS][MV_COLS][MV_ROWS];
static u8 mv_scalar_result[ENC_CHANNELS][MV_COLS][MV_ROWS];
static int video_width[ENC_CHANNELS], video_height[ENC_CHANNELS];
static u32 noise_pattern_cnt[ENC_CHANNELS], mv_cnt[ENC_CHANNELS];
static int mv_check_flag;
static DECLARE_WAIT_QUEUE_HEAD(wait_enc_motion_detect);
static volatile unsigned long motion_seq;

static void set_md_fullarea(int ch) {
  int x, y;
  for (x = 0; x < MV_COLS; x++)
    for (y = 0; y < MV_ROWS; y++) {
      mv_scalar_en[ch][x][y] = 1;
      mv_scalar_result[ch][x][y] = 0;
    }
}

int motion_init(const mv_param_t *p) {
  int ch, x, y;
  /* Integer division lets 1920x1080 just fit, with 120 columns and 1080 / 16 = 67 rows; a larger
     grid would index past the arrays. */
  if (p->channel >= ENC_CHANNELS || p->width / 16 > MV_COLS || p->height / 16 > MV_ROWS) return -EINVAL;
  printk(">>>>>>>>>>>>>>>Motion Init.............\n");
  printk("Motion Enable = %x\n", p->enable);
  printk("Motion Threshold = %x\n", p->mv_vector_threshold);
  printk("Motion Noise Pattern Count = %x\n", p->noise_pattern_cnt);
  printk("Motion Motion Block Count = %x\n", p->mv_cnt);
  printk("Motion Motion Width = %d\n", p->width);
  printk("Motion Motion Height = %d\n", p->height);
  printk("Motion Motion Channel = %d\n", p->channel);
  ch = p->channel;
  mutex_lock(&enc_lock);
  for (x = 0; x < MV_COLS; x++)
    for (y = 0; y < MV_ROWS; y++) {
      mv_scalar_en[ch][x][y] = 0;
      mv_scalar_result[ch][x][y] = 0;
      mv_scalar_threshold[ch][x][y] = p->mv_vector_threshold;
    }
  video_width[ch] = p->width >> 4;
  video_height[ch] = p->height >> 4;
  set_md_fullarea(ch);
  noise_pattern_cnt[ch] = p->noise_pattern_cnt;
  mv_cnt[ch] = p->mv_cnt;
  mutex_unlock(&enc_lock);
  return 0;
}

/* Sign-extends a two's complement field: with width 15, 0x7FFF has its top bit set and becomes
   32767 - 32768 = -1. */
static int component(u32 bits, int width) {
  int v = (int)(bits & ((1u << width) - 1));
  return v & (1 << (width - 1)) ? v - (1 << width) : v;
}

/* Entries are read one per examined block, in row order, and never past the
 * report's size: blocks a short report leaves out count as still. */
int calc_mv_scalar(int size, u32 addr, int ch) {
  const u32 *rep = (const u32 *)(unsigned long)addr;
  int W, H, x, y, moving = 0, n = 0, entries;
  if (!addr) return -1;
  /* One counter serves all channels and runs from 0 to 6, so one call in seven is analysed and the
     others return 0, as if still. */
  if (++mv_check_flag > 6) mv_check_flag = 0;
  if (mv_check_flag != 0) return 0;
  W = video_width[ch];
  H = video_height[ch];
  entries = size > 0 ? size / 4 : 0;
  /* The border keeps the second pass's neighbour reads inside the arrays. Results outside it stay
     0 from motion_init and count as still neighbours. */
  for (y = MV_BORDER; y <= H - 1 - MV_BORDER; y++)
    for (x = MV_BORDER; x <= W - 1 - MV_BORDER; x++) {
      u32 e, len = 0;
      u8 res = 0;
      e = n < entries ? rep[n++] : 1;
      if (!(e & 1) && mv_scalar_en[ch][x][y]) {
        int a = component(e >> 1, 15), b = component(e >> 16, 16);
        len = (u32)(a * a) + (u32)(b * b);
        /* The threshold applies to the squared length: components 3 and 4 give 25, which passes a
           threshold of 24 but not one of 25. */
        if (len > mv_scalar_threshold[ch][x][y]) {
          res = 1;
          moving++;
        }
      }
      mv_scalar[ch][x][y] = len;
      mv_scalar_result[ch][x][y] = res;
    }
  for (y = MV_BORDER; y <= H - 1 - MV_BORDER; y++)
    for (x = MV_BORDER; x <= W - 1 - MV_BORDER; x++) {
      u32 still = 0;
      int dx, dy;
      if (!mv_scalar_result[ch][x][y]) continue;
      for (dx = -1; dx <= 1; dx++)
        for (dy = -1; dy <= 1; dy++)
          if ((dx || dy) && !mv_scalar_result[ch][x + dx][y + dy]) still++;
      /* With a limit of 6, a lone moving block has 8 still neighbours and is taken off the count;
         one with two moving neighbours has 6 and stays. The map is left unchanged, so the scan
         order does not matter. */
      if (still > noise_pattern_cnt[ch] && moving > 0) moving--;
    }
  return (u32)moving > mv_cnt[ch] ? 255 : 0;
}

static void motion_or(int bits) {
  int old;
  do old = atomic_read(&motion_ch);
  while (atomic_cmpxchg(&motion_ch, old, old | bits) != old);
}

void motion_wake(void) {
  motion_seq++;
  wake_up_interruptible(&wait_enc_motion_detect);
}

void enc_motion_merge(int moved, int ch) {
  int wake = 0;
  if (moved == 255) {
    /* The latest analysis names its channel alone; the sensor's bit adds. */
    atomic_set(&motion_ch, 1 << ch);
    wake = 1;
  }
  /* Must follow the atomic_set above, which would otherwise wipe the sensor's bit. */
  if (sensor_motion_flag == 1 && motion_enable == 1) {
    motion_or(VENC_MOTION_SENSOR);
    sensor_motion_flag = 0;
    wake = 1;
  }
  if (wake) motion_wake();
}

long motion_detect(u32 __user *out) {
  /* Only a wake after this point ends the wait; bits set earlier are delivered with it. */
  unsigned long seen = motion_seq;
  u32 word;
  if (wait_event_interruptible(wait_enc_motion_detect, motion_seq != seen)) return -ERESTARTSYS;
  word = (u32)atomic_xchg(&motion_ch, 0);
  if (copy_to_user(out, &word, sizeof word)) {
    /* Ored back rather than stored, so bits that arrived during the failed copy survive. */
    motion_or((int)word);
    printk("IOCTL ERROR V_ENC_MOTION_DETECT\n");
    return -1;
  }
  return 0;
}

/* ---- statistics ---- */
static struct timer_list enc_timer;
static int timer_armed;

static void kerneltimer_timeover(unsigned long arg) {
  (void)arg;
  if (debug_msg == 1)
    printk("enc[%d][%d][%d][%d]-V[%d]\n", enc_cnt[0], enc_cnt[1], enc_cnt[2], enc_cnt[3], enc_cap_filled());
  /* Cleared with messages off too, so a line covers about one second. */
  memset(enc_cnt, 0, sizeof enc_cnt);
  mod_timer(&enc_timer, jiffies + HZ);
}

void kerneltimer_init(void) {
  if (timer_armed) return;
  setup_timer(&enc_timer, kerneltimer_timeover, 0);
  timer_armed = 1;
  mod_timer(&enc_timer, jiffies + HZ);
}

void kerneltimer_exit(void) {
  /* A timer that was never set up must not be deleted. */
  if (!timer_armed) return;
  del_timer_sync(&enc_timer);
  timer_armed = 0;
}
