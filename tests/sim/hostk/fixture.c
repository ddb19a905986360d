/* A module that uses every kernel service the board's modules use, so the
 * tests can drive each through its device node. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/fs.h>
#include <linux/device.h>
#include <linux/miscdevice.h>
#include <linux/uaccess.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/mutex.h>
#include <linux/semaphore.h>
#include <linux/atomic.h>
#include <linux/wait.h>
#include <linux/sched.h>
#include <linux/kthread.h>
#include <linux/delay.h>
#include <linux/timer.h>
#include <linux/workqueue.h>
#include <linux/poll.h>
#include <linux/mm.h>
#include <linux/gpio.h>
#include <linux/i2c.h>
#include <asm/io.h>
#include <mach/ost_frame.h>
#include <mach/ost_gpio.h>
#include <mach/ost_pmap.h>
#include <mach/ost_vpu.h>
#include "compat.h"
#include "fixture.h"

/* A character driver whose ioctls set kernel services going: timers, a workqueue, a kthread,
   locks, I2C, a frame hook and a mapped memory region. The callbacks they start record what
   happened in the shared counts, which HKFIX_COUNTS copies to user space, so a caller acts with
   one request and reads the effect with another. on_timer also sets ready and wakes wq, where
   pollers and the kthread wait. fix_init sets the services up, and fix_exit stops the running
   parts before it removes the device nodes. */
static int depth = 1;
static char *label = "none";
static bool verbose;
module_param(depth, int, 0444);
module_param(label, charp, 0444);
module_param(verbose, bool, 0444);

/* Used by the second fixture module. */
unsigned int fixture_word = 40;
EXPORT_SYMBOL(fixture_word);
int fixture_add(int a, int b) { return a + b; }
EXPORT_SYMBOL(fixture_add);
/* Global but not exported: no other module may bind to it. */
int fixture_internal(void) { return 1; }

static unsigned int loads; /* fresh on every load */
static struct hkfix_counts counts;
static DEFINE_SPINLOCK(lock);
static DEFINE_MUTEX(big);
static DEFINE_SEMAPHORE(sem);
static atomic_t opens = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(wq);
/* Has no sleepers: busy_elsewhere wakes it to show that such a wake-up leaves the threads on wq
   alone. */
static DECLARE_WAIT_QUEUE_HEAD(elsewhere);
static DECLARE_WAIT_QUEUE_HEAD(turns);
static int ready;
/* The side whose move it is. It is 0 after a load, so side 0 plays first. */
static int turn;
static struct timer_list timer;
static struct timer_list far_timer;
static struct workqueue_struct *workq;
static struct work_struct work;
static struct task_struct *thread;
static int hook_sleeps;
static struct class *cls;
static pmap_t region;
static u32 *region_virt;
static struct i2c_client *chip;

static void on_timer(unsigned long data) {
  unsigned long flags;
  spin_lock_irqsave(&lock, flags);
  /* data is the 1 given to setup_timer, so an expiry adds one. */
  counts.timer_fired += data != 0;
  /* Set before the wake-up, because woken sleepers and pollers test ready again. Nothing clears
     it, so the node stays readable until the module is unloaded. */
  ready = 1;
  spin_unlock_irqrestore(&lock, flags);
  wake_up_interruptible(&wq);
}

static void on_work(struct work_struct *w) {
  (void)w;
  mutex_lock(&big);
  counts.work_done++;
  mutex_unlock(&big);
}

static void on_far_timer(unsigned long data) { (void)data; }

static int thread_fn(void *data) {
  (void)data;
  counts.thread_pid = current->pid;
  while (!kthread_should_stop()) {
    /* Ends on a stop request, on ready, or after HZ ticks. A bare wake_up of wq makes it test the
       condition and sleep again, so thread_loops does not move. */
    wait_event_interruptible_timeout(wq, kthread_should_stop() || ready, HZ);
    counts.thread_loops++;
  }
  /* kthread_stop hands this value to whoever stops the thread, which lets the tests tell a normal
     return from an error. */
  return 7;
}

/* Installed as fcn_ost_enc_push0 by fix_init. The result is the running number of frames, so the
   first frame after a load gives 1. */
static int enc_hook(struct queue_unit *frame) {
  spin_lock(&lock);
  counts.hook_frames++;
  counts.hook_last_idx = frame->idx;
  /* Released before the optional msleep, so that sleep breaks the rule of the calling context and
     not that of a held spinlock. */
  spin_unlock(&lock);
  if (hook_sleeps) msleep(1);
  /* Hands the buffer back to its owner; the frame must not be touched after this, which is why idx
     was saved above. */
  ost_free_queue0(frame);
  return (int)counts.hook_frames;
}

/* Everything a sleeper on wq has no business waking for. */
static void busy_elsewhere(unsigned long rounds) {
  unsigned long i;
  for (i = 0; i < rounds; i++) {
    wake_up(&elsewhere);
    mutex_lock(&big);
    mutex_unlock(&big);
    down(&sem);
    up(&sem);
    /* Set so far ahead that it does not expire during the loop; the point is the work of re-arming
       it. */
    mod_timer(&far_timer, jiffies + 1000 * HZ);
  }
  /* Leaves no far_timer pending when the request returns. */
  del_timer_sync(&far_timer);
}

/* Takes turns with the other side: each round waits for its turn, then
 * passes it on. A lost wake-up leaves a side waiting; the timeout only
 * reports it. */
static int ping_pong(const struct hkfix_ping_pong *p) {
  unsigned int i;
  for (i = 0; i < p->rounds; i++) {
    /* Returns at once if it is already this side's turn. Otherwise the side sleeps for at most 10
       * HZ ticks, and a result of 0 means the turn never came. */
    if (!wait_event_timeout(turns, turn == (int)p->side, 10 * HZ)) {
      spin_lock(&lock);
      counts.wait_timeouts++;
      spin_unlock(&lock);
      return -ETIMEDOUT;
    }
    mutex_lock(&big);
    counts.rounds_done++;
    mutex_unlock(&big);
    /* Must come before the wake-up: a sleeper woken first could still read the old turn and go
       back to sleep. Side 0 stores 1 and side 1 stores 0. */
    turn = !p->side;
    wake_up(&turns);
  }
  return 0;
}

/* Runs the chosen call with the spinlock held. All of the choices may sleep except
   HKFIX_KMALLOC_ATOMIC, which is the permitted counterpart. */
static int under_spinlock(int what) {
  char buf[8];
  void *p = NULL;
  spin_lock(&lock);
  switch (what) {
    case HKFIX_MSLEEP: msleep(1); break;
    case HKFIX_MUTEX: mutex_lock(&big); mutex_unlock(&big); break;
    case HKFIX_COPY: if (copy_from_user(buf, (const void __user *)&counts, 1)) p = NULL; break;
    case HKFIX_KMALLOC_KERNEL: p = kmalloc(16, GFP_KERNEL); break;
    case HKFIX_WAIT_EVENT: wait_event_timeout(wq, ready, 1); break;
    case HKFIX_KMALLOC_ATOMIC: p = kmalloc(16, GFP_ATOMIC); break;
  }
  spin_unlock(&lock);
  /* Cases that allocate nothing leave p NULL, which kfree ignores. */
  kfree(p);
  return 0;
}

/* Serves both /dev/hkfix and the misc node, so opens counts the two together. */
static int fix_open(struct inode *inode, struct file *filp) {
  filp->private_data = &counts;
  atomic_inc(&opens);
  if (verbose) printk(KERN_INFO "hkfix: open minor %u\n", iminor(inode));
  return 0;
}

static int fix_release(struct inode *inode, struct file *filp) {
  (void)inode;
  (void)filp;
  return 0;
}

static ssize_t fix_read(struct file *filp, char __user *buf, size_t len, loff_t *pos) {
  char text[96];
  int n = snprintf(text, sizeof text, "depth=%d label=%s verbose=%d\n", depth, label, verbose);
  (void)filp;
  /* Reports end of file once the text is used up. With the default parameters the text is 29
     bytes, so a 127-byte read returns 29 and the next one returns 0. */
  if (*pos >= n) return 0;
  if (len > (size_t)(n - *pos)) len = n - *pos;
  if (copy_to_user(buf, text + *pos, len)) return -EFAULT;
  *pos += len;
  return len;
}

/* Takes the words into the backed region, word 0 first. */
static ssize_t fix_write(struct file *filp, const char __user *buf, size_t len, loff_t *pos) {
  size_t max = HKFIX_BACKED_PAGES * PAGE_SIZE;
  (void)filp;
  (void)pos;
  /* A longer write is cut to the backed pages, and the shorter count tells the caller so. */
  if (len > max) len = max;
  /* On a bad user page the bytes copied before the fault stay in the region, although the call
     fails. */
  if (copy_from_user(region_virt, buf, len)) return -EFAULT;
  return len;
}

static unsigned int fix_poll(struct file *filp, poll_table *pt) {
  /* Registers on wq before ready is read, so a wake-up between the two steps is not missed. */
  poll_wait(filp, &wq, pt);
  return ready ? POLLIN | POLLRDNORM : 0;
}

static int fix_mmap(struct file *filp, struct vm_area_struct *vma) {
  (void)filp;
  vma->vm_flags |= VM_IO | VM_RESERVED;
  vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
  /* Maps just the backed pages, even if the caller asked for a longer range. The tests map four
     pages and use the last two as a tail that faults. */
  if (remap_pfn_range(vma, vma->vm_start, region.base >> PAGE_SHIFT, HKFIX_BACKED_PAGES * PAGE_SIZE,
                      vma->vm_page_prot))
    return -EAGAIN;
  return 0;
}

static long fix_ioctl(struct file *filp, unsigned int cmd, unsigned long arg) {
  unsigned int i;
  (void)filp;
  switch (cmd) {
    case HKFIX_FILL:
      for (i = 0; i < HKFIX_BACKED_PAGES * PAGE_SIZE / 4; i++) writel((u32)arg, region_virt + i);
      return 0;
    case HKFIX_PEEK:
      /* With 4096-byte pages there are 2 * 4096 / 4 = 2048 words, so 2047 is the last index
         accepted. */
      if (arg >= HKFIX_BACKED_PAGES * PAGE_SIZE / 4) return -EINVAL;
      /* Clearing the top bit keeps the result from being negative and so from looking like an
         error code. */
      return (long)(readl(region_virt + arg) & 0x7fffffff);
    case HKFIX_COUNTS:
      down(&sem);
      /* opens and loads are kept outside counts, so they are brought up to date before the copy. */
      counts.opens = atomic_read(&opens);
      counts.loads = loads;
      up(&sem);
      return copy_to_user((void __user *)arg, &counts, sizeof counts) ? -EFAULT : 0;
    case HKFIX_ARM_TIMER:
      /* Arming a timer that is still pending moves its expiry; it does not add a second one. */
      mod_timer(&timer, jiffies + arg);
      return 0;
    case HKFIX_QUEUE_WORK:
      /* Gives 1 if the work was queued and 0 if it was already pending; neither is an error. */
      return queue_work(workq, &work);
    case HKFIX_START_THREAD:
      if (thread) return -EBUSY;
      thread = kthread_run(thread_fn, NULL, "hkfix_thread");
      if (IS_ERR(thread)) {
        /* kthread_run reports failure as an error pointer. Left in place, it would make later
           starts return -EBUSY and fix_exit stop a thread that does not exist. */
        thread = NULL;
        return -ENOMEM;
      }
      return 0;
    case HKFIX_UNDER_SPINLOCK:
      return under_spinlock((int)arg);
    case HKFIX_HOOK_SLEEPS:
      hook_sleeps = (int)arg;
      return 0;
    case HKFIX_BUSY_ELSEWHERE:
      busy_elsewhere(arg);
      return 0;
    case HKFIX_WAKE_THREAD_QUEUE:
      wake_up(&wq);
      return 0;
    case HKFIX_PING_PONG: {
      struct hkfix_ping_pong p;
      if (copy_from_user(&p, (const void __user *)arg, sizeof p)) return -EFAULT;
      return ping_pong(&p);
    }
    case HKFIX_I2C_SEND: {
      char bytes[2] = {0x12, 0x34};
      /* The outcome goes into counts, so the request itself succeeds even without a chip. */
      counts.i2c_result = chip ? i2c_master_send(chip, bytes, 2) : -ENODEV;
      return 0;
    }
  }
  return -ENOTTY;
}

static const struct file_operations fix_fops = {
    .owner = THIS_MODULE,
    .open = fix_open,
    .release = fix_release,
    .read = fix_read,
    .write = fix_write,
    .poll = fix_poll,
    .mmap = fix_mmap,
    .unlocked_ioctl = fix_ioctl,
};

static struct miscdevice fix_misc = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "hkmisc",
    .fops = &fix_fops,
};

static int chip_probe(struct i2c_client *client, const struct i2c_device_id *id) {
  (void)id;
  printk("hkfix: probe %s at 0x%x\n", client->name, client->addr);
  return 0;
}

static const struct i2c_device_id chip_ids[] = {{"hkfix_chip", 0}, {"", 0}};
/* The id name matches the board info in fix_init, which is what binds the driver to the client. */
static struct i2c_driver chip_driver = {
    .probe = chip_probe,
    .driver = {.name = "hkfix_chip"},
    .id_table = chip_ids,
};

static int __init fix_init(void) {
  struct i2c_board_info info = {I2C_BOARD_INFO("hkfix_chip", 0x48)};
  struct i2c_adapter *adap;

  loads++;
  if (register_chrdev(HKFIX_MAJOR, "hkfix", &fix_fops) < 0) return -EBUSY;
  cls = class_create(THIS_MODULE, "hkfix");
  device_create(cls, NULL, MKDEV(HKFIX_MAJOR, 1), NULL, "hkfix");
  misc_register(&fix_misc);

  pmap_get_info("fb_jpeg", &region);
  region_virt = (u32 *)ioremap(region.base, PAGE_ALIGN(region.size));
  printk(KERN_INFO "hkfix: %s 0x%x 0x%x at %p\n", region.name, region.base, region.size, region_virt);

  /* Only prepares the timers; nothing is pending until mod_timer is called. */
  setup_timer(&timer, on_timer, 1);
  setup_timer(&far_timer, on_far_timer, 0);
  workq = create_singlethread_workqueue("hkfix_wq");
  INIT_WORK(&work, on_work);
  fcn_ost_enc_push0 = enc_hook;
  vmgr_setAlive(2, 1);

  ost_gpio_config(117, OST_GPIO_FN_GPIO | OST_GPIO_REQUEST | OST_GPIO_OUTPUT | OST_GPIO_HIGH);
  gpio_request(110, "hkfix_reset");
  gpio_direction_output(110, 0);
  gpio_set_value(110, 1);

  i2c_add_driver(&chip_driver);
  /* The driver is already registered here, so creating the client below leads straight to
     chip_probe. */
  adap = i2c_get_adapter(0);
  chip = adap ? i2c_new_device(adap, &info) : NULL;
  i2c_put_adapter(adap);

  printk("hkfix: loaded depth=%d label=%s decoder_done=%d\n", depth, label, decoder_done);
  return 0;
}

static void __exit fix_exit(void) {
  /* kthread_stop wakes the thread and waits for thread_fn to return, so no thread runs module code
     after the unload. */
  if (thread) kthread_stop(thread);
  /* Waits for a handler that is already running, not just for removal from the timer list. */
  del_timer_sync(&timer);
  del_timer_sync(&far_timer);
  /* Finishes queued work before the queue goes away. */
  destroy_workqueue(workq);
  fcn_ost_enc_push0 = NULL;
  i2c_unregister_device(chip);
  i2c_del_driver(&chip_driver);
  gpio_free(110);
  iounmap(region_virt);
  misc_deregister(&fix_misc);
  device_destroy(cls, MKDEV(HKFIX_MAJOR, 1));
  class_destroy(cls);
  unregister_chrdev(HKFIX_MAJOR, "hkfix");
  printk("hkfix: unloaded\n");
}

module_init(fix_init);
module_exit(fix_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("kernel services fixture");
