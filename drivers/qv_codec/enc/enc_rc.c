/* One-pass constant bit rate control per encoder channel, in fixed point
 * (1024 = 1.0). Products of the target and the squared ratio need 64 bits:
 * at a few hundred bytes per picture they overflow 32. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/errno.h>
#include <linux/math64.h>
#include "encunit.h"

/* Steers the quantiser of each channel towards a byte target per picture. H264RateControlInit
   derives the target, H264RateControlUpdate compares the size of each stored picture with it and
   moves rtn_quant, and get_quant hands that value to the encoder for the next picture. The state
   has no lock of its own; the encoder thread makes these calls with enc_lock held. */
#define RC_FIXED_QUANT 24

H264RateControl enc_rc[ENC_CHANNELS];

int H264RateControlInit(H264RateControl *rc, int target_rate, int reaction_delay_factor, int averaging_period,
                        int buffer, int framerate, int max_quant, int min_quant, int init_quant) {
  printk(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>H264RateControlInit...................\n");
  memset(rc, 0, sizeof *rc);
  rc->target_rate = target_rate;
  rc->framerate = framerate < 1 ? 30 : framerate;
  rc->max_quant = (short)max_quant;
  rc->min_quant = (short)min_quant;
  rc->rtn_quant = init_quant ? init_quant : RC_FIXED_QUANT;
  printk("CBR Info : ");
  printk("Max Q = %d : ", rc->max_quant);
  printk("Init Q = %d : ", rc->rtn_quant);
  printk("Min Q = %d ", rc->min_quant);
  printk("Fps Q = %d ", rc->framerate);
  printk("Bitrate = %dbps\n", rc->target_rate);
  /* For example, 2097152 bit/s are 262144 bytes, which at 30 pictures a second gives 8738 bytes
     each. */
  rc->target_framesize = (int)(((unsigned int)rc->target_rate >> 3) / (unsigned int)rc->framerate);
  rc->avg_framesize = rc->target_framesize;
  rc->reaction_delay_factor = reaction_delay_factor ? reaction_delay_factor : 16;
  rc->averaging_period = averaging_period ? averaging_period : 100;
  rc->buffer = buffer ? buffer : 10;
  rc->sequence_quality = 2048 / rc->rtn_quant;
  if (target_rate <= 0 || rc->target_framesize < 1) {
    /* No target to steer by: keep the fixed quantiser. */
    rc->rtn_quant = RC_FIXED_QUANT;
    return -EINVAL;
  }
  /* Set only with target_framesize at 1 or more, so the update never divides by a zero T. */
  rc->active = 1;
  return 0;
}

void H264RateControlUpdate(H264RateControl *rc, int size, int key, int ch) {
  s64 T, A, r, b, d, Q;
  int n, q;
  (void)ch;
  if (!rc->active) return;
  rc->frames++;
  rc->total_size += size;
  if (rc->rtn_quant < 1) rc->rtn_quant = RC_FIXED_QUANT;
  if (rc->framerate < 1) rc->framerate = 30;
  if (rc->frames >= 30) {
    rc->frames = 0;
    rc->total_size = 0;
    rc->avg_framesize = rc->target_framesize;
    rc->sequence_quality = 2048 / rc->rtn_quant;
  }
  q = rc->rtn_quant;
  if (q > 1) {
    rc->sequence_quality -= rc->sequence_quality / rc->averaging_period - (2048 / q) / rc->averaging_period;
    /* The floor leaves (102 - 40) >> 5 = 1, so b below still follows r instead of sticking at 40. */
    if (rc->sequence_quality <= 101) rc->sequence_quality = 102;
    /* I-pictures stay out of this average but do count in total_size. */
    if (!key)
      rc->avg_framesize = rc->avg_framesize - rc->avg_framesize / rc->reaction_delay_factor +
                          size / rc->reaction_delay_factor;
  }
  T = rc->target_framesize;
  A = rc->avg_framesize > 0 ? rc->avg_framesize : 1;
  /* About 1024 times the square of T / A: 1024 on target, 256 when the average is twice the
     target. */
  r = div64_s64(32 * T * div64_s64(32 * T, A), A);
  if (r >= 1024)
    b = 1024 - 32 * div64_s64(32 * (s64)(1024 - rc->sequence_quality), r);
  else
    b = (s64)((rc->sequence_quality - 40) >> 5) * (r >> 5) + 40;
  d = rc->total_size - rc->frames * (s64)((rc->target_rate / 8) / rc->framerate);
  if (d < -20000000) d = -20000000;
  /* Overspent bytes lower Q and so raise the quantiser. With T and d 8738, b 128 and buffer 10,
     873 * 88 / 8738 is 8, Q becomes 120, and n is 17 instead of 16. */
  Q = b + div64_s64(-div64_s64(d, rc->buffer) * (b - 40), T);
  if (Q < 40) Q = 40;
  if (Q > 2048) Q = 2048;
  n = 2048 / (int)Q; /* Q lies within 40..2048 */
  if (n < 51) {
    /* The per-quantiser accumulator only ever falls, so it never raises n;
     * the floor keeps it from wrapping round into a raise. */
    if (rc->quant_error[n] > INT_MIN / 2) rc->quant_error[n] += n - 1024 * n;
    if (rc->quant_error[n] >= 1024) {
      rc->quant_error[n] -= 1024;
      n++;
    }
  }
  /* One step per picture at most: from 24, a wanted 42 gives 25. The limits below come later and
     override this. */
  if (n > rc->rtn_quant + 1) n = rc->rtn_quant + 1;
  if (n < rc->rtn_quant - 1) n = rc->rtn_quant - 1;
  if (n > rc->max_quant)
    n = rc->max_quant;
  else if (n < rc->min_quant)
    n = rc->min_quant;
  if (n < 1) n = 1;
  if (n > 51) n = 51;
  rc->rtn_quant = n;
}

int get_quant(int ch) {
  if (ch < 0 || ch >= ENC_CHANNELS) return RC_FIXED_QUANT;
  return enc_rc[ch].rtn_quant ? enc_rc[ch].rtn_quant : RC_FIXED_QUANT;
}
