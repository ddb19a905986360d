/* Requests of the capture fixture module's node "/dev/camfix" (shared by
 * the module and its tests). The module stands where the encoder module
 * sits: it takes frames from the capture hooks and gives them back. */
#ifndef CAMFIX_H
#define CAMFIX_H
#include <linux/ioctl.h>

/* What the encoder hook does with a frame. */
enum camfix_mode {
  CAMFIX_NOW,    /* give it back from inside the hook */
  CAMFIX_LATER,  /* give it back from the module's thread */
  CAMFIX_MIXED,  /* alternately now and later */
  CAMFIX_HOLD,   /* keep it until CAMFIX_RELEASE */
  CAMFIX_REFUSE, /* return -EBUSY: not taken */
};

/* One logged hook call. */
struct camfix_entry {
  struct queue_unit frame;
  int in_irq;   /* in_interrupt() in the hook */
  int live;     /* 1 = the live hook, 0 = the encoder hook */
  u32 y_virt;   /* live hook: kernel address of the luminance */
};
#define CAMFIX_LOG_MAX 12000

#define CAMFIX_MODE _IO('C', 1)          /* arg: enum camfix_mode */
#define CAMFIX_HOOKS _IO('C', 2)         /* arg: bit 0 encoder hooks, bit 1 live hooks */
#define CAMFIX_LOGGED _IO('C', 3)        /* returns the entries logged; read() gives them */
#define CAMFIX_RELEASE _IO('C', 4)       /* gives every held frame back */
#define CAMFIX_RETURN_TWICE _IO('C', 5)  /* gives the oldest held frame back twice */
#define CAMFIX_RETURN_VIA _IO('C', 6)    /* arg: path; gives the oldest held frame back through its queue */
#define CAMFIX_RETURN_FORGED _IO('C', 7) /* gives the oldest held frame back with a wrong idx */
#endif
