/* encunit: load and unload, "/dev/vpu_enc" and its commands. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/device.h>
#include <linux/mm.h>
#include <linux/io.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/kthread.h>
#include <linux/delay.h>
#include <linux/uaccess.h>
#include <mach/ost_pmap.h>
#include "compat.h"
#include "encunit.h"

#define VENC_MAJOR 208
#define VENC_NAME "vpu_enc"
#define VENC_VERSION "Ver 2.0.0 2014-01-27"
/* Buffer size in bytes stated to the codec when a header is requested. What take_header accepts is
   limited separately, by ENC_SPSPPS_MAX. */
#define ENC_SPSPPS_REQ 0x200000

u32 encoder_addr_phy, encoder_addr_size;
void *encoder_addr_vir;
/* Set from load on, so V_ENC_START changes it only after a V_ENC_STOP has cleared it. */
volatile int encoder_start_flag = 1;
int encoder_video_mode;
int debug_msg = 1;
volatile int motion_enable;
atomic_t motion_ch = ATOMIC_INIT(0);
/* Bytes per PCM packet. The default holds until V_ENC_AUDIO_INIT replaces it with a value from 1
   to ENC_AUDIO_MAX. */
int encoder_audio_stream_size = 2048;
/* Serialises opening and closing of codec instances, the queue reset and the clearing of the
   set-up records in venc_open against the encoder thread. */
DEFINE_MUTEX(enc_lock);

static struct {
  wait_queue_head_t wq;
  spinlock_t lock;
  int count;
  int open_mark;
} venc_dev;
static struct class *venc_class;
static int chrdev_ok;
/* Created by the first set-up that gets that far, then kept across later V_ENC_INIT calls. Only
   venc_cleanup stops it. */
static struct task_struct *enc_task;
/* Set at the end of venc_do_init and not cleared again. From then on venc_open leaves the set-up
   records alone. */
static int initialised;
/* One request record for both channels: gen_header fills it and take_header reads the answer from
   it, so headers must be made one at a time, under enc_lock. */
static VENC_PUT_HEADER_t enc_header_req;

/* Encoder channel ch keeps its handle in slot 2 + ch, and 0 there means closed, so a second call
   does nothing. The slot is cleared even when the codec reports an error; result 16 is returned
   like the others but not logged. */
static int codec_close(int ch) {
  int ret;
  if (!handle[2 + ch]) return 0;
  ret = OST_VPU_ENC(VPU_ENC_CLOSE, &handle[2 + ch], NULL, NULL);
  if (ret != 0 && ret != 16) printk("ERROR : encoder_deinit ret : 0x%x\n", ret);
  handle[2 + ch] = 0;
  return ret;
}

/* Runs for both channels whether or not they are enabled, so an unused entry also needs a valid
   size and a key interval of at least 1. Frame rate 0 and bit rate 0 are accepted. */
static int check_channel(const struct zeb_enc_channel_param *p) {
  const struct encParam *e = &p->enc;
  if (e->frameRate < 0 || e->frameRate > enc_fps_max()) return -EINVAL;
  if (e->keyInterval < 1 || e->keyInterval > ENC_KEYINT_MAX) return -EINVAL;
  if (e->desWidth < 16 || e->desWidth > 4096 || e->desHeight < 16 || e->desHeight > 4096 || (e->desWidth & 1) ||
      (e->desHeight & 1))
    return -EINVAL;
  /* The rate is later multiplied by 1024 in a signed 32-bit int. 0x1FFFFF gives 2,147,482,624,
     which still fits; 0x200000 would give 2^31 and overflow. */
  if (e->bitRate < 0 || e->bitRate > 0x1FFFFF) return -EINVAL;
  /* The quantiser limits matter only when there is a rate to control, so they may be left at 0 if
     the frame rate or bit rate is 0. */
  if (e->frameRate && e->bitRate &&
      (e->min_quant < 1 || e->max_quant > 51 || e->min_quant > e->max_quant))
    return -EINVAL;
  return 0;
}

/* Prepares the record the codec is opened with and resets the channel's counters and rate control.
   It opens nothing itself; venc_do_init passes the record to VPU_ENC_INIT afterwards. */
static void setup_channel(int ch, const struct zeb_enc_channel_param *p) {
  struct enc_channel *c = &enc_ch[ch];
  VENC_INIT_INPUT_t *in = &c->init.m_Input;
  const struct encParam *e = &p->enc;
  printk("channel;               = %x\n", p->channel);
  printk("enabled;               = %x\n", p->enabled);
  printk("enc.srcWidth;          = %d\n", e->srcWidth);
  printk("enc.srcHeight;         = %d\n", e->srcHeight);
  printk("enc.desWidth;          = %d\n", e->desWidth);
  printk("enc.desHeight;         = %d\n", e->desHeight);
  printk("enc.max_quant;         = %x\n", e->max_quant);
  printk("enc.min_quant;         = %x\n", e->min_quant);
  printk("enc.frameRate;         = %x\n", e->frameRate);
  memset(&c->init, 0, sizeof c->init);
  in->m_BitWorkAddr[0] = bit_work_addr_phys;
  in->m_BitWorkAddr[1] = bit_work_addr_virt;
  in->m_RegBaseVirtualAddr = 0xF6000000u;
  in->m_iBitstreamFormat = 0;
  in->m_iPicWidth = e->desWidth;
  in->m_iPicHeight = e->desHeight;
  in->m_iFrameRate = e->frameRate;
  /* The requested bit rate is not passed to the codec here; it goes to H264RateControlInit below. */
  in->m_iTargetKbps = 0;
  in->m_iKeyInterval = e->keyInterval;
  in->m_iUseSpecificRcOption = 1;
  in->m_stRcInit.m_iPicQpY = -1;
  in->m_stRcInit.m_iSearchRange = 2;
  in->m_stRcInit.m_iRCIntervalMode = 1;
  in->m_BitstreamBufferAddr = encoder_addr_phy;
  in->m_BitstreamBufferAddr_VA = (u32)(unsigned long)encoder_addr_vir;
  in->m_iBitstreamBufferSize = encoder_addr_size / 2;
  in->m_Memcpy = memcpy;
  in->m_Memset = memset;
  in->m_Interrupt = encoder_isr_handler;
  c->fps_cnt = c->fld_cnt = c->keyint_cnt = c->first_encoding = 0;
  memset(&enc_rc[ch], 0, sizeof enc_rc[ch]);
  /* With frame rate 0 the rate control state stays all zero. Otherwise the rate is converted to
     bit/s: 8192 becomes 8,388,608. */
  if (e->frameRate)
    H264RateControlInit(&enc_rc[ch], e->bitRate * 1024, 16, 100, 10, e->frameRate, e->max_quant, e->min_quant,
                        24);
}

/* Takes one header the codec made into the channel's SPS/PPS block. */
static int take_header(int ch, int type) {
  u8 *src;
  int size = enc_header_req.m_Output.m_iHeaderSize;
  /* The PPS is placed directly behind the SPS, so the SPS must be taken first. After a 10-byte SPS
     the PPS starts at offset 10. */
  int at = type == VPU_ENC_HEADER_SPS ? 0 : sps_header_size[ch];
  if (type != VPU_ENC_HEADER_SPS && type != VPU_ENC_HEADER_PPS) {
    printk(">>>>>>>>>>>>>>>. Header Error %x\n", type);
    printk("[OK]\n");
    return -EIO;
  }
  /* Checked before the copy, since the size comes from the codec and the block holds no more than
     ENC_SPSPPS_MAX bytes for both headers together. */
  if (size <= 0 || at + size > ENC_SPSPPS_MAX) {
    printk("ERROR : encoder_gen_header failed!!!!!!!!!! ret = %x\n", size);
    return -EIO;
  }
  /* The codec reports a physical address, so the header is mapped just long enough to copy it out. */
  src = ioremap(enc_header_req.m_Output.m_HeaderAddr, size);
  if (!src) return -EIO;
  printk(type == VPU_ENC_HEADER_SPS ? "SPS Header Make " : "PPS Header Make ");
  memcpy(sps_pps_header[ch] + at, src, size);
  iounmap(src);
  if (type == VPU_ENC_HEADER_SPS)
    sps_header_size[ch] = size;
  else
    pps_header_size[ch] = size;
  printk("[OK]\n");
  return 0;
}

static int gen_header(int ch, int type) {
  int ret;
  memset(&enc_header_req, 0, sizeof enc_header_req);
  enc_header_req.m_Input.m_iHeaderType = type;
  enc_header_req.m_Input.m_iHeaderSize = ENC_SPSPPS_REQ;
  enc_header_req.m_Input.m_HeaderAddr = enc_spspps_buf_addr_phys;
  ret = OST_VPU_ENC(VPU_ENC_PUT_HEADER, &handle[2 + ch], &enc_header_req.m_Input, &enc_header_req.m_Output);
  if (ret != 0) {
    printk("ERROR : encoder_gen_header failed!!!!!!!!!! ret = %x\n", ret);
    return -EIO;
  }
  msleep(100);
  return take_header(ch, type);
}

/* With enc_lock held, so the thread is between pictures. */
static long venc_do_init(const HAL_ENC_CH *cfg) {
  int ch, ret, fb_failed = 0;
  long result = 0;
  printk("Set Encoder Param =============================================\n");
  /* The old instances must go first: setup_channel wipes their records, and the opening loop
     overwrites the handle slots. */
  for (ch = 0; ch < ENC_CHANNELS; ch++) codec_close(ch);
  for (ch = 0; ch < ENC_CHANNELS; ch++) setup_channel(ch, &cfg->enc_param[ch]);
  if (cfg->enc_param[0].enc.desWidth == 1280)
    printk("Encoder Mode : ENC_HD_HD\n");
  else if (cfg->enc_param[0].enc.desWidth == 1920)
    printk(cfg->enc_param[1].enabled ? "Encoder Mode : ENC_FULLHD_HD\n" : "Encoder Mode : ENC_FULLHD\n");
  enc_clear_pending();

  for (ch = 0; ch < ENC_CHANNELS; ch++) {
    codec_handle_t h = 0;
    ret = OST_VPU_ENC(VPU_ENC_INIT, &h, &enc_ch[ch].init.m_Input, &enc_ch[ch].init.m_Output);
    if (ret != 0 || h == 0) {
      printk("VPU_ENC_INIT Failed Return Code = %x\n", ret);
      /* A failed open does not end the set-up. The other channel is still brought up, the later
         steps skip this one because its handle is 0, and the caller gets -EIO at the end. */
      result = -EIO;
      continue;
    }
    enc_ch[ch].init.m_Handle = h;
    handle[2 + ch] = h;
    ret = set_vpu_close(VPU_TYPE_ENCODER, 0);
    if (ret != 0) {
      printk("ERROR : encoder_pre_init failed!!!!!!!! ret : 0x%x\n", ret);
      /* The set-up ends here: no instance stays open behind it. */
      for (ch = 0; ch < ENC_CHANNELS; ch++) codec_close(ch);
      return -EIO;
    }
    enc_ch[ch].first_encoding = 0;
  }

  for (ch = 0; ch < ENC_CHANNELS; ch++) {
    VENC_ENCODE_INPUT_t *t = &enc_ch[ch].tmpl.m_Input;
    memset(&enc_ch[ch].tmpl, 0, sizeof enc_ch[ch].tmpl);
    t->m_iQuantParam = 36;
    t->m_iBitstreamBufferSize = encoder_addr_size / 2;
    t->m_iChangeRcParamFlag = 17;
    /* The flag is sampled here: this template gets the motion vector buffer only if
       V_ENC_MOTION_START came before V_ENC_INIT. */
    if (motion_enable == 1) {
      t->m_iReportMVInfoEnable = 1;
      t->m_MVInfoAddr[0] = enc_motion_buf_addr_phys;
      t->m_MVInfoAddr[1] = enc_motion_buf_addr_virt;
    }
  }
  printk("QBR7040 Encoder Pre Init [OK]\n");
  msleep(100);

  /* A channel that misses its frame buffers or headers cannot encode: it is
   * closed, and the thread passes its frames by. */
  printk("Encoder_Reg Framebuffer Set ");
  for (ch = 0; ch < ENC_CHANNELS; ch++) {
    VENC_SET_BUFFER_t fb;
    if (!handle[2 + ch]) continue;
    fb.m_FrameBufferStartAddr[0] = reg_frame_buffer_phys[ch];
    fb.m_FrameBufferStartAddr[1] = reg_frame_buffer_virt[ch];
    ret = OST_VPU_ENC(VPU_ENC_REG_FRAME_BUFFER, &handle[2 + ch], &fb, NULL);
    if (ret != 0) {
      printk("ERROR : encoder_reg_framebuffer_set failed!!!! ret = %x\n", ret);
      /* Closes the failing channel and those after it. If channel 1 fails, channel 0 stays open
         and goes on to its headers; if channel 0 fails, both are closed. */
      for (; ch < ENC_CHANNELS; ch++) codec_close(ch);
      result = -EIO;
      fb_failed = 1;
      break;
    }
  }
  if (!fb_failed) printk("[OK]\n");
  msleep(100);

  for (ch = 0; ch < ENC_CHANNELS; ch++) {
    if (!handle[2 + ch]) continue;
    /* The left side runs first, which gives the SPS-before-PPS order take_header relies on. A
       failure here returns at once, before the thread is created and the capture path is hooked
       in. */
    if (gen_header(ch, VPU_ENC_HEADER_SPS) || gen_header(ch, VPU_ENC_HEADER_PPS)) {
      for (; ch < ENC_CHANNELS; ch++) codec_close(ch);
      return -EIO;
    }
    /* The block in front of every I-picture: at least the 24 bytes readers
     * expect, longer when the encoder's headers are. */
    sps_pps_header_size[ch] = sps_header_size[ch] + pps_header_size[ch];
    /* Headers of 10 and 4 bytes make 14, so 10 zero bytes are added to reach 24. Headers of 20 and
       8 bytes stay at 28 with no padding. */
    if (sps_pps_header_size[ch] < ENC_SPSPPS_MIN) {
      memset(sps_pps_header[ch] + sps_pps_header_size[ch], 0, ENC_SPSPPS_MIN - sps_pps_header_size[ch]);
      sps_pps_header_size[ch] = ENC_SPSPPS_MIN;
    }
  }
  msleep(100);

  kerneltimer_init();
  if (!enc_task) {
    /* The result is held in a local until it is known to be good, because venc_cleanup hands any
       non-null enc_task to kthread_stop, which must not get an error pointer. */
    struct task_struct *t = kthread_run(encoder_thread, NULL, "encoder_thread");
    if (IS_ERR(t)) {
      printk("<3>encunit: unable to create thread!! \n\n");
      return -ENOMEM;
    }
    enc_task = t;
  }
  /* Hooked in only with a thread to take the frames: a path whose frames
   * nobody hands back runs out of buffers, live view and all. */
  cap_init_queue();
  /* Also reached when a channel failed to open or lost its frame buffers, so a partial set-up
     counts as initialised although the call returns -EIO. */
  initialised = 1;
  printk("QBR7040 Encoder Init [OK]\n");
  encoder_interrupt_count = 0;
  return result;
}

static int venc_open(struct inode *inode, struct file *filp) {
  (void)inode;
  /* A repeated open is only logged; it succeeds like the first. */
  if (venc_dev.open_mark)
    printk("<3>encunit: Vpu has been already opened. Maybe there is exceptional stop!! so have to close \n\n");
  venc_dev.open_mark = 1;
  filp->private_data = &venc_dev;
  mutex_lock(&enc_lock);
  /* The running thread uses the set-up records; a re-init replaces them. */
  if (!initialised) {
    int ch;
    for (ch = 0; ch < ENC_CHANNELS; ch++) {
      memset(&enc_ch[ch].init, 0, sizeof enc_ch[ch].init);
      memset(&enc_ch[ch].tmpl, 0, sizeof enc_ch[ch].tmpl);
    }
    memset(&enc_header_req, 0, sizeof enc_header_req);
  }
  mutex_unlock(&enc_lock);
  vmgr_setAlive(VPU_TYPE_ENCODER, venc_dev.open_mark);
  return 0;
}

/* Closing the file stops nothing: the codec instances stay open until V_ENC_DEINIT, the next
   V_ENC_INIT or unload. */
static int venc_release(struct inode *inode, struct file *filp) {
  (void)inode;
  (void)filp;
  return 0;
}

static int venc_mmap(struct file *filp, struct vm_area_struct *vma) {
  unsigned long len = vma->vm_end - vma->vm_start;
  unsigned long region = PAGE_ALIGN(encoder_addr_size);
  (void)filp;
  /* Only a mapping from offset 0 is allowed, up to the region rounded to whole pages. With 4 KiB
     pages, a region of 46,337,368 bytes, the size of struct qv_queue, permits 46,338,048. A region
     of size 0 is refused. */
  if (vma->vm_pgoff != 0 || len > region || !encoder_addr_size) return -EINVAL;
  vma->vm_flags |= VM_IO | VM_RESERVED;
  /* Uncached, so that user space reads what is in memory and not stale cache lines. */
  vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
  if (remap_pfn_range(vma, vma->vm_start, encoder_addr_phy >> PAGE_SHIFT, len, vma->vm_page_prot)) {
    printk("[Encoder Driver : remap_pfn_range FAILED]\n");
    return -EAGAIN;
  }
  printk("[Encoder Driver :  MMAP OK]\n");
  return 0;
}

/* The fields are unsigned, so upper limits suffice, and 0 passes as no change. A nonzero bit rate
   must come with both quantiser limits, with 1 <= min <= max <= 51. Entries 2 and 3 are not looked
   at. */
static int check_change(const struct encoder_change_param *p) {
  int ch;
  for (ch = 0; ch < ENC_CHANNELS; ch++) {
    if (p->fps[ch] > (u32)enc_fps_max()) return -EINVAL;
    if (p->gop[ch] > ENC_KEYINT_MAX) return -EINVAL;
    if (p->bitrate[ch] > 0x1FFFFF) return -EINVAL;
    if (p->bitrate[ch] &&
        (p->min_quant[ch] < 1 || p->max_quant[ch] > 51 || p->min_quant[ch] > p->max_quant[ch]))
      return -EINVAL;
  }
  return 0;
}

/* On failure the caller must not use *v. The -1 returned by the commands reaches user space as
   errno EPERM, not EFAULT. */
static long get_word(unsigned long arg, u32 *v, const char *name) {
  if (copy_from_user(v, (const void __user *)arg, sizeof *v)) {
    printk("IOCTL ERROR %s\n", name);
    return -1;
  }
  return 0;
}

static long venc_ioctl(struct file *filp, unsigned int cmd, unsigned long arg) {
  u32 v;
  long ret;
  (void)filp;
  switch (cmd) {
    case V_ENC_INIT: {
      static HAL_ENC_CH cfg;
      /* Taken before the copy because cfg is static, which keeps its 764 bytes off the kernel
         stack but shares it between callers. */
      mutex_lock(&enc_lock);
      if (copy_from_user(&cfg, (const void __user *)arg, sizeof cfg)) {
        mutex_unlock(&enc_lock);
        printk("IOCTL ERROR V_ENC_INIT\n");
        return -1;
      }
      /* Both entries are checked before venc_do_init closes anything, so a rejected configuration
         leaves the running set-up as it was. */
      if (check_channel(&cfg.enc_param[0]) || check_channel(&cfg.enc_param[1]))
        ret = -EINVAL;
      else
        ret = venc_do_init(&cfg);
      mutex_unlock(&enc_lock);
      enc_thread_kick();
      return ret;
    }
    /* Closes the instances only. The thread and the capture hook remain, and encoding needs a new
       V_ENC_INIT. */
    case V_ENC_DEINIT:
      mutex_lock(&enc_lock);
      codec_close(0);
      codec_close(1);
      mutex_unlock(&enc_lock);
      return 0;
    case V_ENC_QUEUE_WAIT:
      return enc_queue_wait();
    case V_ENC_START:
      printk("Encoder Start\n");
      encoder_start_flag = 1;
      enc_thread_kick();
      return 0;
    case V_ENC_STOP:
      printk("Encoder Stop\n");
      encoder_start_flag = 0;
      /* A packet from before the stop must not follow the first picture of
       * the next start. */
      enc_audio_clear();
      enc_thread_kick();
      return 0;
    case V_ENC_QUEUE_RESET:
      mutex_lock(&enc_lock);
      enc_queue_reset();
      mutex_unlock(&enc_lock);
      return 0;
    case V_ENC_MOTION_DETECT:
      return motion_detect((u32 __user *)arg);
    case V_ENC_MOTION_INIT: {
      mv_param_t p;
      if (copy_from_user(&p, (const void __user *)arg, sizeof p)) {
        printk("IOCTL ERROR V_ENC_MOTION_INIT\n");
        return -1;
      }
      return motion_init(&p);
    }
    case V_ENC_MOTION_START:
      motion_enable = 1;
      return 0;
    case V_ENC_MOTION_STOP:
      /* Cleared before the wake, so that a woken waiter finds motion detection already off. */
      motion_enable = 0;
      motion_wake();
      return 0;
    case V_ENC_SET_PARAM: {
      struct encoder_change_param p;
      if (copy_from_user(&p, (const void __user *)arg, sizeof p)) {
        printk("IOCTL ERROR V_ENC_SET_PARAM\n");
        return -1;
      }
      /* The whole record is checked before it is handed on, so one bad channel rejects the changes
         for both. */
      if (check_change(&p)) return -EINVAL;
      enc_set_pending(&p);
      return 0;
    }
    case V_ENC_DEBUG_MGS:
      if (get_word(arg, &v, "V_ENC_DEBUG_MGS")) return -1;
      debug_msg = (int)v;
      return 0;
    case V_ENC_AUDIO_WRITE:
      ret = enc_audio_put((const void __user *)arg);
      /* Only a failed copy is turned into -1; other results go to the caller unchanged. */
      if (ret == -EFAULT) {
        printk("IOCTL ERROR V_ENC_AUDIO_WRITE\n");
        return -1;
      }
      return ret;
    case V_ENC_VIDEO_MODE:
      if (get_word(arg, &v, "V_ENC_VIDEO_MODE")) return -1;
      if (v > 1) return -EINVAL;
      encoder_video_mode = (int)v;
      printk("Set Video Mode : %x\n", v);
      return 0;
    case V_ENC_AUDIO_INIT:
      if (get_word(arg, &v, "V_ENC_AUDIO_INIT")) return -1;
      if (v < 1 || v > ENC_AUDIO_MAX) return -EINVAL;
      encoder_audio_stream_size = (int)v;
      printk("Audio Init : Push size = %d \n", (int)v);
      return 0;
    default:
      /* An unknown request is logged but returns 0, so a caller cannot detect it from the result. */
      printk("<3>encunit: Unsupported ioctl[%d]!!!\n\n", cmd);
      return 0;
  }
}

static const struct file_operations venc_fops = {
    .owner = THIS_MODULE,
    .open = venc_open,
    .release = venc_release,
    .mmap = venc_mmap,
    .unlocked_ioctl = venc_ioctl,
};

static int __init venc_init(void) {
  pmap_t pm;
  /* A failed registration does not stop the load. chrdev_ok records the outcome so that
     venc_cleanup unregisters only what was registered. */
  if (register_chrdev(VENC_MAJOR, VENC_NAME, &venc_fops) < 0)
    printk("<3>encunit: unable to get major %d for VPU_ENC device \n\n", VENC_MAJOR);
  else
    chrdev_ok = 1;
  venc_class = class_create(THIS_MODULE, VENC_NAME);
  if (!IS_ERR_OR_NULL(venc_class)) device_create(venc_class, NULL, MKDEV(VENC_MAJOR, 1), NULL, VENC_NAME);
  memset(&venc_dev, 0, sizeof venc_dev);
  init_waitqueue_head(&venc_dev.wq);
  spin_lock_init(&venc_dev.lock);
  /* Zeroed first, so if the lookup leaves it untouched the size is 0: nothing is mapped or
     cleared, and venc_mmap refuses. */
  memset(&pm, 0, sizeof pm);
  ostxxx_get_pmap("enc_stream", &pm);
  encoder_addr_phy = pm.base;
  encoder_addr_size = pm.size;
  encoder_addr_vir = pm.size ? ioremap(pm.base, PAGE_ALIGN(pm.size)) : NULL;
  /* Zeroed indices make an empty queue, since push_id equals vaild_end. */
  if (encoder_addr_vir && encoder_addr_size) memset(encoder_addr_vir, 0, encoder_addr_size);
  create_enc_queue();
  printk("###  QV Encoder Driver %s  #\n", VENC_VERSION);
  return 0;
}

static void __exit venc_cleanup(void) {
  int ch;
  /* The order matters: the capture hooks go first so that no new frames arrive, then kthread_stop
     waits for the thread to end. Only then can the instances be closed without enc_lock and the
     stream memory be unmapped. */
  cap_hooks_off();
  if (enc_task) kthread_stop(enc_task);
  enc_task = NULL;
  cap_queue_reset();
  kerneltimer_exit();
  for (ch = 0; ch < ENC_CHANNELS; ch++) codec_close(ch);
  if (!IS_ERR_OR_NULL(venc_class)) {
    device_destroy(venc_class, MKDEV(VENC_MAJOR, 1));
    class_destroy(venc_class);
  }
  if (chrdev_ok) unregister_chrdev(VENC_MAJOR, VENC_NAME);
  if (encoder_addr_vir) iounmap(encoder_addr_vir);
  encoder_addr_vir = NULL;
  queue = NULL;
}

module_init(venc_init);
module_exit(venc_cleanup);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("OST vpu enc driver");
