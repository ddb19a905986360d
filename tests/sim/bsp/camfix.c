/* Capture fixture module: takes frames from the capture hooks of all four
 * paths, logs each call and gives the buffers back as its mode says. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>
#include <linux/spinlock.h>
#include <linux/wait.h>
#include <linux/sched.h>
#include <linux/kthread.h>
#include <linux/hardirq.h>
#include <linux/string.h>
#include <mach/ost_frame.h>
#include "camfix.h"

/* The size of each of the two queues below, which the four paths share. */
#define HELD_MAX 64

/* Held while the hooks add to the log and while either queue is changed. The irqsave form is
   needed because the hooks can run in interrupt context, while ioctl and the thread take the same
   lock. */
static DEFINE_SPINLOCK(lock);
static DECLARE_WAIT_QUEUE_HEAD(wq);
static int mode = CAMFIX_NOW;
/* Counts encoder hook calls over all paths together; its lowest bit makes the turns of
   CAMFIX_MIXED. */
static unsigned int calls;
static struct camfix_entry *entries;
static unsigned int logged;
/* Frames kept: for the thread (later) or for a release (held). */
static struct queue_unit held[HELD_MAX], later[HELD_MAX];
static unsigned int nheld, nlater;
static struct task_struct *thread;

/* The path is passed apart from f->ch so that a frame can be sent back through a path it did not
   come from. */
static void give_back(int path, struct queue_unit *f) {
  switch (path) {
    case 0: ost_free_queue0(f); break;
    case 1: ost_free_queue1(f); break;
    case 2: ost_free_queue2(f); break;
    case 3: ost_free_queue3(f); break;
  }
}

/* The caller holds the lock. Once the log is full, further calls go unrecorded and the earliest
   entries are kept. */
static void note(struct queue_unit *f, int live, u32 y_virt) {
  if (logged < CAMFIX_LOG_MAX) {
    entries[logged].frame = *f;
    entries[logged].in_irq = in_interrupt();
    entries[logged].live = live;
    entries[logged].y_virt = y_virt;
    logged++;
  }
}

/* Returning 0 takes the buffer over, to be given back now, by the thread or on request; -EBUSY
   leaves it with the caller. The call is logged either way. */
static int enc_hook(struct queue_unit *f) {
  unsigned long flags;
  int now = 0;
  spin_lock_irqsave(&lock, flags);
  note(f, 0, 0);
  calls++;
  switch (mode) {
    case CAMFIX_REFUSE:
      spin_unlock_irqrestore(&lock, flags);
      return -EBUSY;
    case CAMFIX_NOW: now = 1; break;
    /* The count has already gone up, so after loading the first call is 1 and gives back at once,
       the second is 2 and waits for the thread. */
    case CAMFIX_MIXED: now = calls & 1; break;
    default: break;
  }
  if (!now) {
    struct queue_unit *q = mode == CAMFIX_HOLD ? held : later;
    unsigned int *n = mode == CAMFIX_HOLD ? &nheld : &nlater;
    /* Copies the frame, since f is the caller's and is not kept past this call. */
    if (*n < HELD_MAX) q[(*n)++] = *f;
  }
  spin_unlock_irqrestore(&lock, flags);
  /* Done after the lock is dropped, so a hook that ran as a result of the return could take it
     without a deadlock. */
  if (now) give_back(f->ch, f);
  else wake_up_interruptible(&wq);
  return 0;
}

/* Notes the frame and leaves its buffer alone; giving back is tied to the encoder hook. */
static int live_hook(struct mux_queue_unit *f) {
  unsigned long flags;
  spin_lock_irqsave(&lock, flags);
  note(&f->cap, 1, f->y_virt);
  spin_unlock_irqrestore(&lock, flags);
  return 0;
}

static int enc0(struct queue_unit *f) { return enc_hook(f); }
static int enc1(struct queue_unit *f) { return enc_hook(f); }
static int enc2(struct queue_unit *f) { return enc_hook(f); }
static int enc3(struct queue_unit *f) { return enc_hook(f); }

/* Bit 0 stands for the four encoder hooks, bit 1 for the four live ones. A clear bit removes its
   hooks, so 0 detaches the module. */
static void set_hooks(unsigned long which) {
  fcn_ost_enc_push0 = which & 1 ? enc0 : NULL;
  fcn_ost_enc_push1 = which & 1 ? enc1 : NULL;
  fcn_ost_enc_push2 = which & 1 ? enc2 : NULL;
  fcn_ost_enc_push3 = which & 1 ? enc3 : NULL;
  fcn_ost_live_push0 = which & 2 ? live_hook : NULL;
  fcn_ost_live_push1 = which & 2 ? live_hook : NULL;
  fcn_ost_live_push2 = which & 2 ? live_hook : NULL;
  fcn_ost_live_push3 = which & 2 ? live_hook : NULL;
}

/* Takes the oldest held frame out; 0 when none. */
static int take_held(struct queue_unit *out) {
  unsigned long flags;
  int got = 0;
  spin_lock_irqsave(&lock, flags);
  if (nheld) {
    *out = held[0];
    /* The ranges overlap, hence memmove; with one frame left it moves nothing. */
    memmove(held, held + 1, (nheld - 1) * sizeof held[0]);
    nheld--;
    got = 1;
  }
  spin_unlock_irqrestore(&lock, flags);
  return got;
}

/* Gives back what the hook left for later, as the encoder thread does. */
static int later_fn(void *data) {
  struct queue_unit f;
  unsigned long flags;
  (void)data;
  while (!kthread_should_stop()) {
    int got = 0;
    /* Wakes for a queued frame or a stop, and after a second at the latest. The queue is looked at
       again under the lock, because this test is made without it. */
    wait_event_interruptible_timeout(wq, kthread_should_stop() || nlater, HZ);
    spin_lock_irqsave(&lock, flags);
    if (nlater) {
      f = later[0];
      memmove(later, later + 1, (nlater - 1) * sizeof later[0]);
      nlater--;
      got = 1;
    }
    spin_unlock_irqrestore(&lock, flags);
    /* The frame was copied out under the lock, so it can be returned without holding it. */
    if (got) give_back(f.ch, &f);
  }
  return 0;
}

static ssize_t fix_read(struct file *filp, char __user *buf, size_t len, loff_t *pos) {
  size_t total = logged * sizeof entries[0];
  (void)filp;
  /* A position at or past the end reads as end of file. Positions count bytes, so a read may end
     inside an entry and the next one goes on from there. */
  if (*pos >= (loff_t)total) return 0;
  if (len > total - *pos) len = total - *pos;
  if (copy_to_user(buf, (char *)entries + *pos, len)) return -EFAULT;
  *pos += len;
  return len;
}

static long fix_ioctl(struct file *filp, unsigned int cmd, unsigned long arg) {
  struct queue_unit f;
  (void)filp;
  switch (cmd) {
    case CAMFIX_MODE:
      mode = (int)arg;
      return 0;
    case CAMFIX_HOOKS:
      set_hooks(arg);
      return 0;
    case CAMFIX_LOGGED:
      return logged;
    case CAMFIX_RELEASE:
      while (take_held(&f)) give_back(f.ch, &f);
      return 0;
    case CAMFIX_RETURN_TWICE:
      /* This and the two requests below need a frame kept by CAMFIX_HOLD. */
      if (!take_held(&f)) return -ENOENT;
      give_back(f.ch, &f);
      give_back(f.ch, &f);
      return 0;
    case CAMFIX_RETURN_VIA:
      if (!take_held(&f)) return -ENOENT;
      give_back((int)arg, &f);
      return 0;
    case CAMFIX_RETURN_FORGED:
      if (!take_held(&f)) return -ENOENT;
      /* Changes the index in the module's copy alone, so the capture is handed a number that does
         not match the buffer it lent. */
      f.idx += 1000;
      give_back(f.ch, &f);
      return 0;
  }
  return -ENOTTY;
}

static const struct file_operations fix_fops = {
    .owner = THIS_MODULE,
    .read = fix_read,
    .unlocked_ioctl = fix_ioctl,
};

static struct miscdevice fix_misc = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "camfix",
    .fops = &fix_fops,
};

static int __init fix_init(void) {
  entries = vmalloc(CAMFIX_LOG_MAX * sizeof entries[0]);
  if (!entries) return -ENOMEM;
  thread = kthread_run(later_fn, NULL, "camfix_later");
  /* kthread_run reports failure as an error pointer, not NULL. */
  if (IS_ERR(thread)) {
    vfree(entries);
    return -ENOMEM;
  }
  misc_register(&fix_misc);
  /* Set last, because a frame can arrive at once and needs the log and the thread. The encoder
     hooks are on by default, the live ones off. */
  set_hooks(1);
  return 0;
}

static void __exit fix_exit(void) {
  /* The hooks go first so no new frame comes in. kthread_stop then waits for the thread to end,
     and the log is freed after the device that reads it is gone. */
  set_hooks(0);
  kthread_stop(thread);
  misc_deregister(&fix_misc);
  vfree(entries);
}

module_init(fix_init);
module_exit(fix_exit);
MODULE_LICENSE("GPL");
