/* The stream queue: records behind their frame headers in the data ring,
 * entered in the index table the recorder walks. The producer's positions
 * and a shadow of every entry live here; the mapped copy is only published,
 * because the recorder can write into its mapping. */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/wait.h>
#include <linux/jiffies.h>
#include <linux/atomic.h>
#include "encunit.h"

struct qv_queue *queue;
EXPORT_SYMBOL(queue);

static struct {
  u32 wr, push_id, vaild_end, count, loop, buff_loop;
} q;
static struct {
  u32 off, size;
} shadow[QV_QUEUE_ENTRIES];
/* Moves on every push; V_ENC_QUEUE_WAIT sleeps until it does. */
static volatile unsigned long push_seq;
static DECLARE_WAIT_QUEUE_HEAD(wait_enc_queue_read);

static void publish(void) {
  queue->buffer_wr_idx = q.wr;
  queue->push_id = q.push_id;
  queue->vaild_end = q.vaild_end;
  queue->threshold = QV_QUEUE_THRESHOLD;
  queue->queue_loop_cnt = q.loop;
}

static void rewind_positions(void) {
  memset(&q, 0, sizeof q);
  memset(shadow, 0, sizeof shadow);
  if (!queue) return;
  /* Entries of earlier laps must not look valid to a reader that rewinds. */
  memset(queue->queue_table, 0, sizeof queue->queue_table);
  queue->pop_id = 0;
  publish();
}

int create_enc_queue(void) {
  queue = encoder_addr_vir;
  if (!queue || encoder_addr_size < sizeof *queue) {
    queue = NULL;
    printk("[%s : Error - Create Queue Fail]\n", "ENCODER_DRIVER");
    return -ENOMEM;
  }
  memset(queue, 0, sizeof *queue);
  printk("[%s : Create Queue Ok]\n", "ENCODER_DRIVER");
  rewind_positions();
  return 0;
}

static void evict_oldest(void) {
  queue->queue_table[q.vaild_end].data_size = 0;
  q.vaild_end = (q.vaild_end + 1) % QV_QUEUE_ENTRIES;
  q.count--;
}

/* Records lie in the ring in push order, so the entries that [a, b) can
 * overlap are the oldest ones: evict from the oldest on while they do. */
static void evict_range(u32 a, u32 b) {
  while (q.count) {
    u32 off = shadow[q.vaild_end].off, end = off + shadow[q.vaild_end].size;
    if (!(off < b && end > a)) break;
    evict_oldest();
  }
}

u8 *enc_q_reserve(u32 max_total, u32 *offset) {
  u32 end;
  if (!queue) return NULL;
  end = q.wr + max_total;
  if (end > QV_QUEUE_BUFFER_SIZE) end = QV_QUEUE_BUFFER_SIZE;
  evict_range(q.wr, end);
  publish();
  if (offset) *offset = q.wr;
  return queue->buffer + q.wr;
}

void enc_q_commit(u32 total) {
  struct qv_queue_unit *e;
  if (!queue || !total || q.wr + total > QV_QUEUE_BUFFER_SIZE) return;
  evict_range(q.wr, q.wr + total);
  /* At most 9,999 valid entries, so push_id never reaches vaild_end. */
  if (q.count >= QV_QUEUE_ENTRIES - 1) evict_oldest();
  shadow[q.push_id].off = q.wr;
  shadow[q.push_id].size = total;
  e = &queue->queue_table[q.push_id];
  e->vop_type = 0;
  e->gop_cnt = 0;
  e->loop_cnt = q.loop;
  e->data_offset = q.wr;
  e->data_size = total;
  q.count++;
  if (q.wr + total < QV_QUEUE_THRESHOLD) {
    q.wr += total;
  } else {
    q.buff_loop = q.buff_loop == 1 ? 2 : 1;
    q.wr = 0;
  }
  if (++q.push_id >= QV_QUEUE_ENTRIES) {
    q.push_id = 0;
    q.loop = q.loop == 1 ? 2 : 1;
  }
  /* The entry is complete before the readers can see push_id move. */
  smp_wmb();
  publish();
  push_seq++;
  wake_up_interruptible(&wait_enc_queue_read);
}

u8 *get_fsh_address(void) {
  u8 *p;
  mutex_lock(&enc_lock);
  p = enc_q_reserve(ENC_FSH_SIZE + ENC_VLEN_MAX + 8, NULL);
  mutex_unlock(&enc_lock);
  return p;
}
EXPORT_SYMBOL(get_fsh_address);

struct qv_queue *push_queue(u32 payload_size, u32 header_size) {
  u32 total = payload_size + header_size;
  if (!queue || !total) return NULL;
  mutex_lock(&enc_lock);
  enc_q_commit(total);
  mutex_unlock(&enc_lock);
  return queue;
}
EXPORT_SYMBOL(push_queue);

/* Called with enc_lock held, so it lands between records. */
void enc_queue_reset(void) {
  rewind_positions();
  printk("[%s : Queue Reset Ok]\n", "ENCODER_DRIVER");
}

long enc_queue_wait(void) {
  unsigned long seen = push_seq;
  long left = wait_event_interruptible_timeout(wait_enc_queue_read, push_seq != seen, HZ);
  if (left == 0) printk("Encoder Queue Read Time Out %x\n", 0);
  return 0;
}
