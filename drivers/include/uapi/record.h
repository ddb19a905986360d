/* Common ground of the records shared by the modules and the recorder: the
 * fixed-width types (<linux/types.h> is the kernel's own in a module and the
 * C library's uapi copy in user space; both give __u8 .. __s32) and the layout
 * asserts, which hold in kernel C and in C++ alike. */
#ifndef DRVCAP_UAPI_RECORD_H
#define DRVCAP_UAPI_RECORD_H
#include <linux/types.h>

#ifdef __cplusplus
#define DRVCAP_RECORD_ASSERT(cond, what) static_assert(cond, what)
#else
#define DRVCAP_RECORD_ASSERT(cond, what) _Static_assert(cond, what)
#endif
/* __builtin_offsetof: a module has no <stddef.h>. */
#define DRVCAP_RECORD_SIZE(type, size) DRVCAP_RECORD_ASSERT(sizeof(type) == (size), "size of " #type)
#define DRVCAP_RECORD_OFFSET(type, field, off) \
  DRVCAP_RECORD_ASSERT(__builtin_offsetof(type, field) == (off), "offset of " #type "." #field)

/* The records are little-endian words with bit 0 the least significant bit
 * of each bit field's word, and their floats are 32-bit IEEE. */
DRVCAP_RECORD_ASSERT(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are little-endian");
DRVCAP_RECORD_ASSERT(sizeof(float) == 4, "a float field is 32 bits");
#endif
