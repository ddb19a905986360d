/* encunit internals shared by its source files. */
#ifndef ENCUNIT_H
#define ENCUNIT_H
#include <linux/types.h>
#include <linux/wait.h>
#include <linux/spinlock.h>
#include <linux/mutex.h>
#include <linux/atomic.h>
#include <mach/ost_frame.h>
#include <mach/ost_vpu.h>
#include "uapi/venc.h"
#include "uapi/qv_stream.h"
#include "uapi/qv_frame.h"

#define ENC_CHANNELS 2
#define ENC_FSH_SIZE 72
#define ENC_SPSPPS_MIN 24  /* the block the recorder's readers expect at least */
#define ENC_SPSPPS_MAX 128 /* room for the SPS + PPS of any encoder we drive */
#define ENC_VLEN_MAX 524287u /* 19-bit v_length */
#define ENC_AUDIO_BUF 8192
#define ENC_AUDIO_MAX 8191 /* 13-bit a_length */
#define ENC_KEYINT_MAX 3600 /* two minutes at 30 fps: longer makes no sense for recordings */
#define ENC_CAP_SLOTS 30
#define ENC_FPS_NTSC 30
#define ENC_FPS_PAL 25

/* The record a capture path lends out (qv_frame.h), as this module reads it:
 * the capture drivers' 144 bytes with the fields at their offsets. */
DRVCAP_RECORD_SIZE(struct queue_unit, 144);
DRVCAP_RECORD_OFFSET(struct queue_unit, ch, 0);
DRVCAP_RECORD_OFFSET(struct queue_unit, idx, 8);
DRVCAP_RECORD_OFFSET(struct queue_unit, buf, 12);
DRVCAP_RECORD_OFFSET(struct queue_unit, width, 24);
DRVCAP_RECORD_OFFSET(struct queue_unit, height, 28);
DRVCAP_RECORD_OFFSET(struct queue_unit, timestamp, 32);
DRVCAP_RECORD_OFFSET(struct queue_unit, gsensor_length, 40);
DRVCAP_RECORD_OFFSET(struct queue_unit, gsensor_data, 44);
DRVCAP_RECORD_OFFSET(struct queue_unit, gps_length, 76);
DRVCAP_RECORD_OFFSET(struct queue_unit, gps_data, 80);

/* ---- module state (enc_main.c) ---- */
extern u32 encoder_addr_phy, encoder_addr_size;
extern void *encoder_addr_vir;
extern volatile int encoder_start_flag;
extern int encoder_video_mode;
extern int debug_msg;
extern volatile int motion_enable;
extern atomic_t motion_ch;
extern int encoder_audio_stream_size;
/* Serialises the producer side: one record at a time, re-init, reset. */
extern struct mutex enc_lock;

/* ---- stream queue (enc_queue.c) ---- */
extern struct qv_queue *queue;
int create_enc_queue(void);
/* With enc_lock held: evicts what a record of up to max_total bytes at the
 * write position would overwrite and returns the position's kernel address. */
u8 *enc_q_reserve(u32 max_total, u32 *offset);
/* With enc_lock held: enters the record of total bytes built at the write
 * position. */
void enc_q_commit(u32 total);
void enc_queue_reset(void);
long enc_queue_wait(void);
u8 *get_fsh_address(void);
struct qv_queue *push_queue(u32 payload_size, u32 header_size);

/* ---- capture ring and encoder thread (enc_thread.c) ---- */
struct enc_channel {
  VENC_INIT_t init;
  VENC_ENCODE_t tmpl;
  int fps_cnt, fld_cnt, keyint_cnt, first_encoding;
  u32 ch_seq_cnt;
  u32 errors, drops;
};
extern struct enc_channel enc_ch[ENC_CHANNELS];
extern u8 sps_pps_header[ENC_CHANNELS][ENC_SPSPPS_MAX];
extern int sps_header_size[ENC_CHANNELS], pps_header_size[ENC_CHANNELS];
extern int sps_pps_header_size[ENC_CHANNELS];
extern unsigned int enc_cnt[4];
void cap_init_queue(void);
void cap_hooks_off(void);
void cap_queue_reset(void);
unsigned int enc_cap_filled(void);
void encoder_isr_handler(void);
int encoder_thread(void *data);
void enc_thread_kick(void);
int enc_fps_max(void);
/* Pending changes of V_ENC_SET_PARAM, taken by the thread per picture. */
void enc_set_pending(const struct encoder_change_param *p);
void enc_clear_pending(void);
int enc_audio_put(const void __user *src);
void enc_audio_clear(void);

/* ---- rate control (enc_rc.c) ---- */
typedef struct H264RateControl {
  int active; /* 0: no target, the fixed quantiser 24 */
  int rtn_quant;
  s64 frames;
  s64 total_size;
  int framerate;
  int target_rate;
  short max_quant, min_quant;
  int quant_error[51];
  int avg_framesize;
  int target_framesize;
  int sequence_quality;
  int averaging_period;
  int reaction_delay_factor;
  int buffer;
} H264RateControl;
extern H264RateControl enc_rc[ENC_CHANNELS];
int H264RateControlInit(H264RateControl *rc, int target_rate, int reaction_delay_factor, int averaging_period,
                        int buffer, int framerate, int max_quant, int min_quant, int init_quant);
void H264RateControlUpdate(H264RateControl *rc, int size, int key, int ch);
int get_quant(int ch);

/* ---- motion vectors and statistics timer (enc_motion.c) ---- */
int motion_init(const mv_param_t *p);
int calc_mv_scalar(int size, u32 addr, int ch);
void enc_motion_merge(int moved, int ch);
long motion_detect(u32 __user *out);
void motion_wake(void);
void kerneltimer_init(void);
void kerneltimer_exit(void);
#endif
