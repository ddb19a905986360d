/* Reserved physical regions ("enc_stream", "fb_video", "fb_scale",
 * "fb_g2d0", "fb_jpeg"). */
#ifndef _MACH_OST_PMAP_H
#define _MACH_OST_PMAP_H
#include <mach/ost_bsp.h>
typedef struct {
  char name[16];
  unsigned int base;
  unsigned int size;
} pmap_t;
OST_BEGIN_DECLS
/* Fills *mem for the named region: 0, or -1 with *mem zeroed when unknown. */
int OST_SYM(ostxxx_get_pmap)(const char *name, pmap_t *mem);
int OST_SYM(pmap_get_info)(const char *name, pmap_t *mem);
OST_END_DECLS
#if defined(__HOSTK__) && !defined(HOSTK_IMPL)
#define ostxxx_get_pmap hostk_ostxxx_get_pmap
#define pmap_get_info hostk_pmap_get_info
#endif
#endif
