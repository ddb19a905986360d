/* The capture ring the capture paths fill from interrupt context, and the
 * encoder thread that decimates, encodes and stores the frames. */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/kthread.h>
#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/uaccess.h>
#include <linux/atomic.h>
#include <linux/io.h>
#include "encunit.h"

/* Takes captured frames from interrupt context to finished records in the stream queue. The hook
   copies frame descriptors into a ring under cap_lock; one kernel thread looks at the oldest,
   decides by a rate table whether to encode it, has the codec write straight into the queue's
   memory, adds the header and commits. Only then does the frame's buffer go back to its capture
   path. Parameter changes and audio wait in small mailboxes, each with its own spinlock, until the
   thread collects them between pictures, while enc_lock keeps other users of the encoder state
   out. */
struct enc_channel enc_ch[ENC_CHANNELS];
/* encoder_start copies this block in front of an I-picture's bitstream; sps_pps_header_size gives
   the bytes used. */
u8 sps_pps_header[ENC_CHANNELS][ENC_SPSPPS_MAX];
int sps_header_size[ENC_CHANNELS] = {15, 15}, pps_header_size[ENC_CHANNELS] = {8, 8};
int sps_pps_header_size[ENC_CHANNELS] = {ENC_SPSPPS_MIN, ENC_SPSPPS_MIN};
/* Frames handed to encoder_start since the last tick of the statistics timer, which clears them. */
unsigned int enc_cnt[4];

/* Frame decimation: the encoded positions of each rate's cycle. */
static const u8 fps_pos_nt[ENC_FPS_NTSC + 1][ENC_FPS_NTSC] = {
#define E(...) {__VA_ARGS__}
    E(0),
    E(0),
    E(0, 15),
    E(0, 10, 20),
    E(0, 7, 15, 23),
    E(4, 10, 16, 22, 28),
    E(0, 5, 10, 15, 20, 25),
    E(5, 9, 13, 17, 21, 25, 29),
    E(1, 5, 9, 13, 17, 21, 25, 29),
    E(0, 3, 6, 10, 13, 16, 19, 22, 26),
    E(0, 3, 6, 9, 12, 15, 18, 21, 24, 27),
    E(0, 3, 6, 9, 12, 15, 18, 21, 23, 26, 28),
    E(0, 2, 5, 7, 10, 13, 15, 18, 21, 23, 26, 28),
    E(0, 2, 5, 7, 10, 13, 14, 16, 18, 21, 23, 26, 28),
    E(0, 2, 5, 6, 8, 10, 13, 14, 16, 18, 21, 23, 26, 28),
    E(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28),
};
/* Rows 16-30 are given by the positions they leave out. */
static const u8 fps_skip_nt[ENC_FPS_NTSC + 1][ENC_FPS_NTSC] = {
    [16] = E(1, 3, 5, 7, 9, 11, 13, 17, 19, 21, 23, 25, 27, 29),
    [17] = E(1, 5, 7, 9, 11, 13, 17, 19, 21, 23, 25, 27, 29),
    [18] = E(1, 3, 6, 8, 11, 13, 16, 18, 21, 23, 26, 28),
    [19] = E(2, 4, 7, 9, 12, 14, 17, 19, 22, 24, 27),
    [20] = E(0, 3, 6, 9, 12, 15, 18, 21, 24, 27),
    [21] = E(0, 3, 8, 12, 15, 18, 21, 24, 27),
    [22] = E(0, 3, 8, 12, 15, 20, 24, 27),
    [23] = E(3, 8, 12, 15, 20, 24, 27),
    [24] = E(0, 5, 10, 15, 20, 25),
    [25] = E(0, 6, 12, 18, 24),
    [26] = E(0, 6, 18, 24),
    [27] = E(0, 6, 18),
    [28] = E(0, 18),
    [29] = E(0),
};
static const u8 fps_pos_pal[ENC_FPS_PAL + 1][ENC_FPS_PAL] = {
    E(0),
    E(0),
    E(0, 12),
    E(0, 8, 18),
    E(0, 6, 12, 18),
    E(0, 4, 9, 15, 20),
    E(0, 4, 8, 12, 16, 20),
    E(0, 4, 7, 11, 15, 19, 22),
    E(0, 3, 6, 9, 12, 15, 18, 21),
    E(0, 3, 6, 10, 13, 16, 19, 22, 24),
    E(0, 3, 6, 9, 11, 12, 15, 18, 21, 24),
    E(0, 2, 4, 7, 9, 11, 14, 16, 18, 20, 22),
    E(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22),
};
/* Rows 13 to 24 name the 25 - f positions left out. Row 25 leaves out none, and its entry is not
   read. */
static const u8 fps_skip_pal[ENC_FPS_PAL + 1][ENC_FPS_PAL] = {
    [13] = E(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23),
    [14] = E(1, 3, 6, 9, 11, 13, 15, 17, 19, 22, 24),
    [15] = E(1, 4, 7, 9, 11, 13, 15, 18, 21, 23),
    [16] = E(1, 4, 7, 9, 12, 14, 17, 20, 23),
    [17] = E(2, 5, 8, 11, 14, 17, 20, 23),
    [18] = E(2, 6, 9, 13, 16, 20, 24),
    [19] = E(3, 8, 12, 16, 20, 24),
    [20] = E(4, 9, 14, 19, 24),
    [21] = E(5, 12, 18, 24),
    [22] = E(7, 16, 24),
    [23] = E(12, 24),
    [24] = E(24),
    [25] = E(0),
};
#undef E
/* The expanded tables: [fps][position] is 1 when that frame is encoded. */
static u8 encoder_fps_table_nt[ENC_FPS_NTSC + 1][ENC_FPS_NTSC + 1];
static u8 encoder_fps_table_pal[ENC_FPS_PAL + 1][ENC_FPS_PAL + 1];

/* The short rows list their marks, the long ones what they leave out; both
 * lists end where a 0 follows a non-zero entry (position 0 only leads). */
static void expand(u8 *row, const u8 *pos, const u8 *skip, int f, int cycle) {
  int i, p;
  /* The number of entries read comes from f alone. In a cycle of 30, f = 10 sets ten marks in a
     row that must start zeroed, while f = 20 fills the row and then clears the ten positions
     listed. */
  if (f <= cycle / 2) {
    for (i = 0; i < f; i++) row[pos[i]] = 1;
  } else {
    for (p = 0; p < cycle; p++) row[p] = 1;
    if (f < cycle)
      for (i = 0; i < cycle - f; i++) row[skip[i]] = 0;
  }
}

/* Row 0 stays all zero in both tables, so a rate of 0 encodes nothing. */
static void build_fps_tables(void) {
  int f;
  memset(encoder_fps_table_nt, 0, sizeof encoder_fps_table_nt);
  memset(encoder_fps_table_pal, 0, sizeof encoder_fps_table_pal);
  for (f = 1; f <= ENC_FPS_NTSC; f++) expand(encoder_fps_table_nt[f], fps_pos_nt[f], fps_skip_nt[f], f, 30);
  for (f = 1; f <= ENC_FPS_PAL; f++) expand(encoder_fps_table_pal[f], fps_pos_pal[f], fps_skip_pal[f], f, 25);
}

int enc_fps_max(void) { return encoder_video_mode ? ENC_FPS_PAL : ENC_FPS_NTSC; }

/* ---- capture ring ---- */
static struct {
  /* push is the next slot to fill and pop the oldest frame. The two are equal both when the ring
     is empty and when it is full, so valid has to tell these apart. */
  u32 push, pop, valid;
  struct queue_unit unit[ENC_CAP_SLOTS];
} cap_queue;
static DEFINE_SPINLOCK(cap_lock);
static DECLARE_WAIT_QUEUE_HEAD(cap_wait);
/* Counts refused frames, including those that arrive while encoding is stopped. */
static unsigned int cap_drops;
/* Capture paths inside the hook: unload waits until none is. */
static atomic_t hook_users = ATOMIC_INIT(0);

/* Both callers drop cap_lock first, so the capture path's release code does not run under it. */
static void give_back(struct queue_unit *f) {
  switch (f->ch) {
    case 0: ost_free_queue0(f); break;
    case 1: ost_free_queue1(f); break;
    case 2: ost_free_queue2(f); break;
    case 3: ost_free_queue3(f); break;
    default: break;
  }
}

/* Interrupt context. A negative result refuses the frame, and the capture
 * path keeps its buffer: while stopped, and when the ring is full. */
static int cap_push_queue(struct queue_unit *f) {
  unsigned long flags;
  int ret;
  /* Held until after the wake-up below, so that cap_hooks_off waits for the whole body and not
     just for the ring update. */
  atomic_inc(&hook_users);
  spin_lock_irqsave(&cap_lock, flags);
  /* The start flag is tested under cap_lock, the same lock cap_return_all holds for its own test,
     so a frame is either refused here or visible there. */
  if (!encoder_start_flag || cap_queue.valid >= ENC_CAP_SLOTS) {
    cap_drops++;
    spin_unlock_irqrestore(&cap_lock, flags);
    ret = -EBUSY;
  } else {
    cap_queue.unit[cap_queue.push] = *f;
    cap_queue.push = (cap_queue.push + 1) % ENC_CAP_SLOTS;
    cap_queue.valid++;
    /* The advanced index is zero or more, which tells the capture path that its buffer now belongs
       to the ring. */
    ret = cap_queue.push;
    spin_unlock_irqrestore(&cap_lock, flags);
    wake_up_interruptible(&cap_wait);
  }
  atomic_dec(&hook_users);
  return ret;
}

/* Copies the oldest frame but leaves it in the ring, so its slot stays taken while the codec reads
   the buffer; cap_free_queue removes it afterwards. With a single frame waiting it returns -1, so
   the newest frame is held until another one follows. */
static int cap_pop_queue(struct queue_unit *out) {
  unsigned long flags;
  int ret = -1;
  spin_lock_irqsave(&cap_lock, flags);
  if (cap_queue.valid >= 2) {
    *out = cap_queue.unit[cap_queue.pop];
    ret = cap_queue.pop;
  }
  spin_unlock_irqrestore(&cap_lock, flags);
  return ret;
}

static void cap_free_queue(void) {
  struct queue_unit f;
  unsigned long flags;
  int have = 0;
  spin_lock_irqsave(&cap_lock, flags);
  /* The ring may have been emptied since the frame was looked at; then there is nothing left to
     give back. */
  if (cap_queue.valid) {
    f = cap_queue.unit[cap_queue.pop];
    cap_queue.pop = (cap_queue.pop + 1) % ENC_CAP_SLOTS;
    cap_queue.valid--;
    have = 1;
  }
  spin_unlock_irqrestore(&cap_lock, flags);
  if (have) give_back(&f);
}

unsigned int enc_cap_filled(void) { return cap_queue.valid; }

/* Every frame still in the ring goes back to its path; with only_stopped,
 * only while encoding is off (checked under the hook's lock, so a frame
 * taken after V_ENC_START is kept). */
static void cap_return_all(int only_stopped) {
  for (;;) {
    struct queue_unit f;
    unsigned long flags;
    spin_lock_irqsave(&cap_lock, flags);
    if (only_stopped && encoder_start_flag) {
      spin_unlock_irqrestore(&cap_lock, flags);
      return;
    }
    /* The lock is dropped around each give_back, so new frames can slip in between turns; the
       emptiness test is therefore made afresh each time, and the indices restart at 0 only under
       the lock. */
    if (!cap_queue.valid) {
      cap_queue.push = cap_queue.pop = 0;
      spin_unlock_irqrestore(&cap_lock, flags);
      return;
    }
    f = cap_queue.unit[cap_queue.pop];
    cap_queue.pop = (cap_queue.pop + 1) % ENC_CAP_SLOTS;
    cap_queue.valid--;
    spin_unlock_irqrestore(&cap_lock, flags);
    give_back(&f);
  }
}

void cap_queue_reset(void) { cap_return_all(0); }

void cap_init_queue(void) {
  /* The tables come first, because frames can arrive as soon as the hooks below are set. */
  build_fps_tables();
  fcn_ost_enc_push0 = cap_push_queue;
  fcn_ost_enc_push1 = cap_push_queue;
  fcn_ost_enc_push2 = cap_push_queue;
  fcn_ost_enc_push3 = cap_push_queue;
}

/* Returns once no capture path is still inside the hook, so that the ring
 * can be emptied and the module's code go. */
void cap_hooks_off(void) {
  fcn_ost_enc_push0 = NULL;
  fcn_ost_enc_push1 = NULL;
  fcn_ost_enc_push2 = NULL;
  fcn_ost_enc_push3 = NULL;
  /* Makes the cleared hooks visible before hook_users is read. The loop sleeps, so the caller must
     be in process context and must not hold a spinlock. */
  smp_mb();
  while (atomic_read(&hook_users)) msleep(1);
}

/* ---- pending parameter changes ---- */
static struct {
  u32 enable, fps, gop;
  /* A new target, and the rate it came with for the rate control only. */
  u32 bitrate, max_quant, min_quant, rc_fps;
} pending[ENC_CHANNELS];
static DEFINE_SPINLOCK(pending_lock);

/* Merged per field, so a change the thread has not taken yet is not lost
 * to a later record that leaves that field at 0. */
void enc_set_pending(const struct encoder_change_param *p) {
  unsigned long flags;
  int ch;
  spin_lock_irqsave(&pending_lock, flags);
  for (ch = 0; ch < ENC_CHANNELS; ch++) {
    /* Rate and key interval need enable to be exactly 1; a new bitrate below is taken without it. */
    if (p->enable[ch] == 1) {
      pending[ch].enable = 1;
      if (p->fps[ch]) pending[ch].fps = p->fps[ch];
      if (p->gop[ch]) pending[ch].gop = p->gop[ch];
    }
    /* The quantiser limits are replaced together with the target, even by 0, so they belong to the
       same request. An rc_fps of 0 makes take_pending fall back to the channel's own rate. */
    if (p->bitrate[ch]) {
      pending[ch].bitrate = p->bitrate[ch];
      pending[ch].max_quant = p->max_quant[ch];
      pending[ch].min_quant = p->min_quant[ch];
      /* The rate the new target is shared over, when it comes with one;
       * without enable it changes only that. */
      pending[ch].rc_fps = p->fps[ch];
    }
  }
  spin_unlock_irqrestore(&pending_lock, flags);
}

void enc_clear_pending(void) {
  unsigned long flags;
  spin_lock_irqsave(&pending_lock, flags);
  memset(pending, 0, sizeof pending);
  spin_unlock_irqrestore(&pending_lock, flags);
}

/* ---- audio mailbox ---- */
static u8 encoder_audio_buffer[ENC_AUDIO_BUF];
/* While this is 1 the buffer belongs to the encoder thread and writers are turned away; at 0 a
   writer may fill it. */
static int encoder_audio_flag;
static int encoder_audio_len;
static DEFINE_SPINLOCK(audio_lock);
/* Keeps writers apart during the copy from user space, which may sleep and so cannot run under
   audio_lock. */
static DEFINE_MUTEX(audio_writer);

int enc_audio_put(const void __user *src) {
  unsigned long flags;
  int size, busy;
  mutex_lock(&audio_writer);
  spin_lock_irqsave(&audio_lock, flags);
  busy = encoder_audio_flag;
  spin_unlock_irqrestore(&audio_lock, flags);
  /* The previous block has not been stored yet, so the caller gets -1 and the waiting data is left
     alone. */
  if (busy) {
    mutex_unlock(&audio_writer);
    return -1;
  }
  size = encoder_audio_stream_size;
  if (copy_from_user(encoder_audio_buffer, src, size)) {
    mutex_unlock(&audio_writer);
    return -EFAULT;
  }
  /* Length and flag change together and only after the copy, so the thread never picks up a
     half-filled buffer. */
  spin_lock_irqsave(&audio_lock, flags);
  encoder_audio_len = size;
  encoder_audio_flag = 1;
  spin_unlock_irqrestore(&audio_lock, flags);
  mutex_unlock(&audio_writer);
  return 0;
}

void enc_audio_clear(void) {
  unsigned long flags;
  spin_lock_irqsave(&audio_lock, flags);
  encoder_audio_flag = 0;
  spin_unlock_irqrestore(&audio_lock, flags);
}

/* ---- the codec's interrupt wait ---- */
void encoder_isr_handler(void) {
  if (encoder_interrupt_count > 0) {
    encoder_interrupt_count--;
    return;
  }
  encoder_sleep_flag = 1;
  if (wait_event_interruptible_timeout(wait_encoder_interrupt, encoder_done == 1, HZ / 5) == 0 || !encoder_done)
    printk("Encoder Encoding Time Out Encoder Library..... %x\n", encoder_interrupt_count);
  encoder_sleep_flag = 0;
  encoder_interrupt_count--;
}

/* ---- one picture ---- */
static void dump_request(const VENC_ENCODE_t *r) {
  const VENC_ENCODE_INPUT_t *i = &r->m_Input;
  const VENC_ENCODE_OUTPUT_t *o = &r->m_Output;
  printk("=============dump_enc_encode_strust=============\n");
  printk("In : m_PicYAddr               =0x%x\n", i->m_PicYAddr);
  printk("In : m_PicCbAddr              =0x%x\n", i->m_PicCbAddr);
  printk("In : m_PicCrAddr              =0x%x\n", i->m_PicCrAddr);
  printk("In : m_iForceIPicture         =0x%x\n", i->m_iForceIPicture);
  printk("In : m_iSkipPicture           =0x%x\n", i->m_iSkipPicture);
  printk("In : m_iQuantParam            =0x%x\n", i->m_iQuantParam);
  printk("In : m_BitstreamBufferAddr    =0x%x\n", i->m_BitstreamBufferAddr);
  printk("In : m_iBitstreamBufferSize   =0x%x\n", i->m_iBitstreamBufferSize);
  printk("In : m_iChangeRcParamFlag     =0x%x\n", i->m_iChangeRcParamFlag);
  printk("In : m_iChangeTargetKbps      =0x%x\n", i->m_iChangeTargetKbps);
  printk("In : m_iChangeKeyInterval     =0x%x\n", i->m_iChangeKeyInterval);
  printk("In : m_iReportMVInfoEnable    =0x%x\n", i->m_iReportMVInfoEnable);
  printk("In : m_MVInfoAddr[0]          =0x%x\n", i->m_MVInfoAddr[0]);
  printk("In : m_MVInfoAddr[1]          =0x%x\n", i->m_MVInfoAddr[1]);
  printk("Out : m_BitstreamOut[0]       =0x%x\n", o->m_BitstreamOut[0]);
  printk("Out : m_BitstreamOut[1]       =0x%x\n", o->m_BitstreamOut[1]);
  printk("Out : m_iBitstreamOutSize     =0x%x\n", o->m_iBitstreamOutSize);
  printk("Out : m_iPicType              =0x%x\n", o->m_iPicType);
  printk("Out : m_iMVInfoSize           =0x%x\n", o->m_iMVInfoSize);
  printk("Out : m_MVInfoAddr[0]         =0x%x\n", o->m_MVInfoAddr[0]);
  printk("Out : m_MVInfoAddr[1]         =0x%x\n", o->m_MVInfoAddr[1]);
  printk("Out : m_Reserved              =0x%x\n", o->m_Reserved);
  printk("================================================\n");
}

/* Takes the channel's pending changes; returns whether a new target came. */
static int take_pending(int ch, u32 *bitrate, u32 *maxq, u32 *minq, u32 *rate, VENC_ENCODE_t *req, int key_due) {
  struct enc_channel *c = &enc_ch[ch];
  unsigned long flags;
  int newrate = 0;
  spin_lock_irqsave(&pending_lock, flags);
  if (pending[ch].enable == 1) {
    if (pending[ch].fps) {
      printk("========== Change FPS : %d Ch :%x\n", pending[ch].fps, ch);
      c->init.m_Input.m_iFrameRate = pending[ch].fps;
      c->fps_cnt = 0;
    }
    /* Clearing first_encoding makes the current picture an I-picture, which starts the new
       interval. It also satisfies the bitrate test below, so a target that came along takes effect
       on the same picture. */
    if (pending[ch].gop) {
      printk("========== Change GOP : %d\n", pending[ch].gop);
      req->m_Input.m_iChangeRcParamFlag = 8;
      req->m_Input.m_iChangeKeyInterval = pending[ch].gop;
      c->init.m_Input.m_iKeyInterval = pending[ch].gop;
      c->fld_cnt = 0;
      c->first_encoding = 0;
      c->keyint_cnt = 0;
      pending[ch].gop = 0;
    }
  }
  /* A new target waits for the channel's next I-picture. */
  if (pending[ch].bitrate && (key_due || !c->first_encoding ||
                              c->keyint_cnt == c->init.m_Input.m_iKeyInterval - 1)) {
    *bitrate = pending[ch].bitrate;
    *maxq = pending[ch].max_quant;
    *minq = pending[ch].min_quant;
    *rate = pending[ch].rc_fps ? pending[ch].rc_fps : (u32)c->init.m_Input.m_iFrameRate;
    pending[ch].bitrate = 0;
    pending[ch].rc_fps = 0;
    newrate = 1;
  }
  /* Dropped even if the bitrate was not taken; a waiting target needs no enable and stays for a
     later call. */
  if (pending[ch].enable == 1) {
    pending[ch].enable = 0;
    pending[ch].fps = 0;
  }
  spin_unlock_irqrestore(&pending_lock, flags);
  return newrate;
}

/* Stores waiting audio as a record of its own, with the time of the picture just committed. The
   copy runs without audio_lock, because writers are refused while the flag is set. */
static void store_audio(const qv_fsh_t *video) {
  unsigned long flags;
  int len, have;
  u8 *p;
  spin_lock_irqsave(&audio_lock, flags);
  have = encoder_audio_flag;
  len = encoder_audio_len;
  spin_unlock_irqrestore(&audio_lock, flags);
  if (!have) return;
  p = enc_q_reserve(ENC_FSH_SIZE + len, NULL);
  if (p) {
    qv_fsh_t *h = (qv_fsh_t *)p;
    memset(h, 0, sizeof *h);
    h->startcode = QV_FSH_STARTCODE;
    h->version = QV_FSH_VERSION;
    h->fshlength = ENC_FSH_SIZE + len;
    h->time = video->time;
    h->codec_type = 1;
    /* The field gets the low 13 bits, up to 8191; fshlength carries the full length. */
    h->a_length = len & 0x1FFF;
    h->msec = video->msec;
    memcpy(p + ENC_FSH_SIZE, encoder_audio_buffer, len);
    enc_q_commit(ENC_FSH_SIZE + len);
  }
  /* Also reached when no room could be reserved: that block is discarded, not tried again. */
  enc_audio_clear();
}

/* Encodes one frame into the ring, with enc_lock held. Pending changes are taken first because
   they can alter picture type, interval and quantiser; then space is reserved and the codec writes
   behind the room left for the header and parameter sets. The header is filled in last, when size
   and type are known, and the commit publishes the record. */
static void encoder_start(struct queue_unit *f) {
  int ch = f->ch;
  struct enc_channel *c = &enc_ch[ch];
  VENC_INIT_INPUT_t *ci = &c->init.m_Input;
  VENC_ENCODE_t req;
  u32 bitrate = 0, maxq = 0, minq = 0, rate = 0;
  /* Planes lie back to back: at 1280x720 luma takes 921600 bytes, Cb starts there, and Cr follows
     230400 bytes later, at 1152000. */
  u32 luma = (u32)ci->m_iPicWidth * (u32)ci->m_iPicHeight;
  u32 W, room, cap, blk, vlen, padded;
  int key, ret;
  u8 *rec;
  qv_fsh_t *h;

  /* Works on a copy, so change flags set for this picture do not carry over to the next. */
  req = c->tmpl;
  req.m_Input.m_PicYAddr = f->buf[0];
  req.m_Input.m_PicCbAddr = f->buf[0] + luma;
  req.m_Input.m_PicCrAddr = req.m_Input.m_PicCbAddr + luma / 4;

  /* With an interval of 30, an I-picture sets the count to 0, 29 P-pictures raise it to 29, and
     the next one is an I-picture again. */
  key = !(c->first_encoding && c->keyint_cnt != ci->m_iKeyInterval - 1);
  if (take_pending(ch, &bitrate, &maxq, &minq, &rate, &req, key)) {
    /* The gop change above may have made this picture the I-picture. */
    printk("========== Change Bitrate : %d \n", bitrate);
    /* The target arrives in units of 1024 bit/s. The call wipes all earlier history and starts
       again from quantiser 24. */
    H264RateControlInit(&enc_rc[ch], (int)(bitrate * 1024), 16, 100, 10, (int)rate, (int)maxq, (int)minq, 24);
    printk("get_quant(chid:%x) = %d\n", ch, get_quant(ch));
  }
  key = !(c->first_encoding && c->keyint_cnt != ci->m_iKeyInterval - 1);
  if (!key) {
    c->keyint_cnt++;
    req.m_Input.m_iForceIPicture = 0;
    blk = 0;
  } else {
    req.m_Input.m_iForceIPicture = 1;
    c->first_encoding = 1;
    c->keyint_cnt = 0;
    /* Leaves a gap for the parameter sets, so the bitstream need not be moved when the codec does
       deliver an I-picture. */
    blk = sps_pps_header_size[ch];
  }

  rec = enc_q_reserve(ENC_FSH_SIZE + ENC_VLEN_MAX + 8, &W);
  if (!rec) return;
  /* What is left up to the ring's end after header, parameter sets and 8 bytes of padding. The
     codec gets the smaller of this and the picture limit, so it cannot write past the reserved
     piece. */
  room = QV_QUEUE_BUFFER_SIZE - (W + ENC_FSH_SIZE + blk) - 8;
  cap = ENC_VLEN_MAX - blk;
  if (room < cap) cap = room;

  req.m_Input.m_iQuantParam = get_quant(ch);
  /* Ored in so that the 8 of an interval change survives: 8 | 17 = 25. */
  req.m_Input.m_iChangeRcParamFlag |= 17;
  req.m_Input.m_BitstreamBufferAddr = encoder_addr_phy + W + ENC_FSH_SIZE + blk;
  req.m_Input.m_iBitstreamBufferSize = (int)cap;
  req.m_Input.m_iSkipPicture = 0;
  req.m_Input.m_iChangeTargetKbps = 0;
  /* Cleared before the codec starts, so that an earlier picture's completion cannot end this one's
     wait. */
  encoder_interrupt_count = 0;
  encoder_done = 0;

  ret = OST_VPU_ENC(VPU_ENC_ENCODE, &handle[2 + ch], &req.m_Input, &req.m_Output);
  /* Returning before the commit leaves the write position where it was, so the next picture reuses
     this space. */
  if (ret != 0 || req.m_Output.m_iBitstreamOutSize <= 0 ||
      (u32)req.m_Output.m_iBitstreamOutSize > cap) {
    printk("ERROR : encoder_run failed!!!! ret = %x\n", ret);
    dump_request(&req);
    /* Nothing is stored; the next picture restarts the reference chain.
     * A picture too large for its room comes back coarser, or the channel
     * would retry the same oversized I-picture for ever. */
    c->first_encoding = 0;
    c->errors++;
    if (ret == VPU_RET_BUFFER_FULL) {
      /* In H.264 six quantiser steps double the step size. The rate control does not run for a
         failed picture, so this value holds for the next try. */
      int qp = get_quant(ch) + 6;
      enc_rc[ch].rtn_quant = qp > 51 ? 51 : qp;
    }
    return;
  }
  /* From here on the codec's reported type counts, not the requested one; it decides the header's
     vop_type, the motion check and the rate average. */
  key = req.m_Output.m_iPicType == VPU_PIC_TYPE_I;
  if (!key && blk) {
    /* Asked for I but got P: the block would sit in front of a P slice. */
    blk = 0;
    memmove(rec + ENC_FSH_SIZE, rec + ENC_FSH_SIZE + sps_pps_header_size[ch], req.m_Output.m_iBitstreamOutSize);
  }

  /* Vectors are analysed only for P-pictures with reporting on. Otherwise a 0 is merged, which
     still lets the sensor's flag through. */
  if (motion_enable == 1 && !key && req.m_Input.m_iReportMVInfoEnable)
    enc_motion_merge(calc_mv_scalar(req.m_Output.m_iMVInfoSize, req.m_Output.m_MVInfoAddr[1], ch), ch);
  else if (motion_enable == 1)
    enc_motion_merge(0, ch);

  h = (qv_fsh_t *)rec;
  memset(h, 0, sizeof *h);
  vlen = req.m_Output.m_iBitstreamOutSize + blk;
  h->startcode = QV_FSH_STARTCODE;
  h->version = QV_FSH_VERSION;
  h->ch_seq = c->ch_seq_cnt++ & 0xFF;
  h->v_ch_id_l = ch;
  h->v_res = ci->m_iPicWidth == 720 ? 2 : ci->m_iPicWidth == 1280 ? 1 : 0;
  h->fshlength = ENC_FSH_SIZE + vlen;
  h->time = f->timestamp.tv_sec;
  h->codec_type = 1;
  h->v_length = vlen;
  h->msec = f->timestamp.tv_usec / 1000;
  h->vop_type = key ? 1 : 0;
  h->fps = ci->m_iFrameRate & 0x1F;
  /* Numbers the stored pictures within a second: at a rate of 30 it runs from 0 to 29. */
  if (c->fld_cnt >= ci->m_iFrameRate) c->fld_cnt = 0;
  h->fld_cnt = c->fld_cnt++ & 0x3F;
  h->fld_split = 1;
  /* Sensor bytes fill 40 to 51 of the header and GPS bytes 52 to 71. The caps keep the first from
     running into the second, and both must follow the memset that clears the header. */
  if (f->gsensor_length) memcpy(rec + 40, f->gsensor_data, f->gsensor_length > 12 ? 12 : f->gsensor_length);
  if (f->gps_length) memcpy(rec + 52, f->gps_data, f->gps_length > 20 ? 20 : f->gps_length);
  if (blk) memcpy(rec + ENC_FSH_SIZE, sps_pps_header[ch], blk);

  H264RateControlUpdate(&enc_rc[ch], (int)vlen, key, ch);

  /* Adds 1 to 8 zero bytes, never none: 1000, 1003 and 1007 all become 1008. That is the 8 bytes
     reserved above; v_length keeps the unpadded size. */
  padded = (vlen & ~7u) + 8;
  memset(rec + ENC_FSH_SIZE + vlen, 0, padded - vlen);
  enc_q_commit(ENC_FSH_SIZE + padded);
  /* Has to follow the commit, since until then a reservation would return the video record's own
     place. */
  store_audio(h);
}

/* Moves the channel's place in the cycle on with each frame, kept or not. In the 30 cycle a rate
   of 3 keeps positions 0, 10 and 20. Rates above the cycle use its full row, and a position beyond
   a shorter cycle restarts at 0 after a mode change. */
static int decimate(int ch) {
  struct enc_channel *c = &enc_ch[ch];
  int cycle = encoder_video_mode ? ENC_FPS_PAL : ENC_FPS_NTSC;
  int f = c->init.m_Input.m_iFrameRate, keep;
  if (f > cycle) f = cycle;
  if (f < 0) f = 0;
  if (c->fps_cnt >= cycle || c->fps_cnt < 0) c->fps_cnt = 0;
  keep = encoder_video_mode ? encoder_fps_table_pal[f][c->fps_cnt] : encoder_fps_table_nt[f][c->fps_cnt];
  if (++c->fps_cnt >= cycle) c->fps_cnt = 0;
  return keep;
}

static void process(struct queue_unit *f) {
  int ch = f->ch;
  struct enc_channel *c;
  if (ch < 0 || ch > 3) {
    printk("<3>encunit: frame of capture channel %d dropped\n", ch);
    return;
  }
  if (ch >= ENC_CHANNELS) return;
  c = &enc_ch[ch];
  /* A channel without a handle is left before decimate, so its place in the cycle stands still
     until it is opened. */
  if (!handle[2 + ch] || !decimate(ch)) return;
  if (f->width != (u32)c->init.m_Input.m_iPicWidth || f->height != (u32)c->init.m_Input.m_iPicHeight) {
    c->drops++;
    /* Logs the first nine mismatches and then each thousandth, so a wrong setup cannot flood the
       log at frame rate. */
    if (c->drops < 10 || !(c->drops % 1000))
      printk("<3>encunit: ch %d frame %ux%u, set up for %dx%d: dropped\n", ch, f->width, f->height,
             c->init.m_Input.m_iPicWidth, c->init.m_Input.m_iPicHeight);
    return;
  }
  encoder_done = 0;
  encoder_start(f);
  enc_cnt[ch]++;
  encoder_interrupt_count = 0;
}

/* Runs until kthread_stop. A frame stays in the ring from the look in cap_pop_queue to
   cap_free_queue, whatever process decides, so dropped frames return to their capture path as
   well. */
int encoder_thread(void *data) {
  struct queue_unit f;
  (void)data;
  printk("Encoder Encoding Loop!!\n");
  while (!kthread_should_stop()) {
    if (!encoder_start_flag) {
      /* Done on each idle turn, so buffers taken just before the stop do not stay locked up in the
         ring. */
      cap_return_all(1);
      wait_event_interruptible_timeout(cap_wait, kthread_should_stop() || encoder_start_flag, HZ / 2);
      continue;
    }
    if (cap_pop_queue(&f) < 0) {
      /* Wakes at least every hundredth of a second. The fallback of 1 matters where HZ is below
         100, because a timeout of 0 would turn this into a busy loop. */
      wait_event_interruptible_timeout(cap_wait, kthread_should_stop() || cap_queue.valid >= 2 || !encoder_start_flag,
                                       HZ / 100 ? HZ / 100 : 1);
      continue;
    }
    /* The frame has not been removed, so the same one is looked at again after the pause; if the
       ring fills up meanwhile, the hook refuses new frames. */
    if (!decoder_done) {
      printk("Decoder Done.....!!!\n");
      msleep(10);
      continue;
    }
    mutex_lock(&enc_lock);
    process(&f);
    mutex_unlock(&enc_lock);
    /* Only now may the capture path overwrite the buffer; an earlier release would let it change
       under the codec. */
    cap_free_queue();
  }
  /* Frames left at the stop go back too, whatever the start flag says. */
  cap_queue_reset();
  return 0;
}

/* Lets the thread see a changed start flag at once instead of after its timeout. */
void enc_thread_kick(void) { wake_up_interruptible(&cap_wait); }
