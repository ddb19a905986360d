/* Motion detection set-up (geometry, switches and thresholds per channel)
 * and the statistics timer. The block analysis itself is not carried: an
 * offered frame is looked at only for its channel's switch. */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/timer.h>
#include <linux/jiffies.h>
#include <linux/uaccess.h>
#include "compat.h"
#include "mux.h"

/* Keeps the motion settings of the channels, turns them into the working numbers in process, and
   runs a timer that reports and clears the frame counters. param holds geometry and the
   sensitivity table, motion the switch and chosen level, and motion_set_param combines both for
   one channel. mux_motion_init has to run first, as it fills both with defaults. A later
   mux_motion_set_param merely stores; the thresholds follow at the next mux_motion_control. */
#define MD_BLOCKS_MAX 1500
#define STATS_PERIOD 1000 /* jiffies */

unsigned int mux_cnt[2], mux_pop[2], mux_vsync;
static unsigned int md_cnt[MUX_CHANNELS];

static struct PARAM param;
static struct MOTION motion;

static struct {
  int px_threshold, mb_threshold, tm_threshold, spatial;
  int night_counter, night_flag;
} process[MUX_CHANNELS];

static const struct mux_motion_param param_default = {
    800, 480, 32, 32, 25, 15, 0, 15, 2, 2, {20, 15, 13, 10, 7, 5}, 16000000, 5, 30,
};
static const struct mux_motion_ctrl motion_default = {0, 3, 1, 5};

static struct timer_list stats_timer;
static int stats_armed;

static void motion_set_param(int ch) {
  const struct mux_motion_param *p = &param.ch[ch];
  int level = motion.ch[ch].sensitivity, b = p->sensitivity[level];
  /* b is a percentage of the 8-bit pixel range. With b = 10 the integer division gives 2550 / 100
     = 25. */
  process[ch].px_threshold = b * 255 / 100;
  /* Scales the pixel threshold to the pixels sampled in one block, one in step + 1 each way. For
     25, a 32 x 32 block and both steps 2 this is 25600 / 9 = 2844. */
  process[ch].mb_threshold =
      process[ch].px_threshold * p->block_width * p->block_height / ((p->step_y + 1) * (p->step_x + 1));
  process[ch].tm_threshold = 1;
  /* b percent of the block count, then reduced for two block widths: 25 x 15 blocks at b = 10 give
     37, and 32-pixel blocks make that 37 / 5 = 7. */
  process[ch].spatial = b * p->blocks_y * p->blocks_x / 100;
  if (p->block_width == 16)
    process[ch].spatial /= 10;
  else if (p->block_width == 32)
    process[ch].spatial /= 5;
  process[ch].night_counter = 0;
  process[ch].night_flag = 0;
  printk("[MUX] MOTION PARAM[%d] = %d\n", ch, level);
  printk("[MUX] px_threshold\t= %d\n", process[ch].px_threshold);
  printk("[MUX] mb_threshold \t= %d\n", process[ch].mb_threshold);
  printk("[MUX] tm_threshold  = %d\n", process[ch].tm_threshold);
  printk("[MUX] spatial       = %d\n", process[ch].spatial);
}

void mux_motion_init(void) {
  int ch;
  memset(process, 0, sizeof process);
  memset(md_cnt, 0, sizeof md_cnt);
  for (ch = 0; ch < MUX_CHANNELS; ch++) {
    param.ch[ch] = param_default;
    motion.ch[ch] = motion_default;
    motion_set_param(ch);
    printk("[%s:%d] Channel %d : First Frame Check\n", __FILE__, __LINE__, ch);
  }
}

void mux_motion_detecting(int ch, u32 luma) {
  if (ch < 0 || ch >= MUX_CHANNELS || !motion.ch[ch].enable || !luma) return;
}

/* Geometry the thresholds can be computed from and the 1500-block grid
 * covers. */
static int param_ok(const struct mux_motion_param *p) {
  int i;
  if (p->width < 1 || p->width > MUX_FRAME_MAX_W || p->height < 1 || p->height > MUX_FRAME_MAX_H) return 0;
  if (p->block_width < 1 || p->block_height < 1 || p->blocks_x < 1 || p->blocks_y < 1) return 0;
  if (p->blocks_x * p->blocks_y > MD_BLOCKS_MAX) return 0;
  if (p->blocks_x * p->block_width > p->width || p->blocks_y * p->block_height > p->height) return 0;
  /* A step stays inside its block, and being at least 0 it keeps the divisor in motion_set_param
     above zero. */
  if (p->step_x < 0 || p->step_x >= p->block_width || p->step_y < 0 || p->step_y >= p->block_height) return 0;
  if (p->interval < 0 || p->long_period < 1) return 0;
  for (i = 0; i < 6; i++)
    if (p->sensitivity[i] < 0 || p->sensitivity[i] > 100) return 0;
  return p->night_sum >= 0 && p->night_count >= 0 && p->night_percent >= 0 && p->night_percent <= 100;
}

long mux_motion_set_param(const struct PARAM *p) {
  int ch;
  /* All channels are checked before the copy, so one bad entry leaves the old settings whole. */
  for (ch = 0; ch < MUX_CHANNELS; ch++)
    if (!param_ok(&p->ch[ch])) return -EINVAL;
  param = *p;
  printk("IOCTL_SET_MUX_MOTION\n");
  return 0;
}

long mux_motion_control(const struct MOTION *m) {
  int ch;
  for (ch = 0; ch < MUX_CHANNELS; ch++)
    if (m->ch[ch].sensitivity > 5) return -EINVAL;
  for (ch = 0; ch < MUX_CHANNELS; ch++) motion.ch[ch].enable = 0;
  printk("IOCTL_SET_MUX_MOTION_CONTROL\n");
  motion = *m;
  for (ch = 0; ch < MUX_CHANNELS; ch++) motion_set_param(ch);
  return 0;
}

/* Nothing analyses frames, so nothing moved. */
long mux_motion_detect(int __user *out) {
  int none = 0;
  return copy_to_user(out, &none, sizeof none) ? -EFAULT : 0;
}

static void kerneltimer_timeover(unsigned long arg) {
  (void)arg;
  if (debug_msg)
    printk(" : C[%2d.%d][%2d.%d], P[%2d.%d][%2d.%d], V[%2d.%d], M[%d.%d, %d.%d]\n", mux_cnt[0] / 10, mux_cnt[0] % 10,
           mux_cnt[1] / 10, mux_cnt[1] % 10, mux_pop[0] / 10, mux_pop[0] % 10, mux_pop[1] / 10, mux_pop[1] % 10,
           mux_vsync / 10, mux_vsync % 10, md_cnt[2] / 10, md_cnt[2] % 10, md_cnt[3] / 10, md_cnt[3] % 10);
  /* Cleared whether or not the line was printed, so a count covers one period; 253 prints as 25.3. */
  mux_cnt[0] = mux_cnt[1] = 0;
  mux_pop[0] = mux_pop[1] = 0;
  mux_vsync = 0;
  md_cnt[2] = md_cnt[3] = 0;
  /* A kernel timer fires once, so the handler arms it again itself. */
  mod_timer(&stats_timer, jiffies + STATS_PERIOD);
}

void kerneltimer_init(void) {
  memset(&stats_timer, 0, sizeof stats_timer);
  setup_timer(&stats_timer, kerneltimer_timeover, 0);
  stats_timer.expires = jiffies + STATS_PERIOD;
  add_timer(&stats_timer);
  stats_armed = 1;
}

void kerneltimer_exit(void) {
  /* Waits for a handler that is still running, and copes with one that re-arms itself. */
  if (stats_armed) del_timer_sync(&stats_timer);
  stats_armed = 0;
}
