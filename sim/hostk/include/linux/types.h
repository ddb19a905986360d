/*
 * Supplies the kernel's integer names and basic types; C sources get them as typedefs, while C++
 * sources take the overlapping ones from the system headers.
 */
#ifndef _HOSTK_LINUX_TYPES_H
#define _HOSTK_LINUX_TYPES_H

#include "../linux/hostk_base.h"

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef signed char s8;
typedef short s16;
typedef int s32;
typedef long long s64;
typedef u8 __u8;
typedef u16 __u16;
typedef u32 __u32;
typedef u64 __u64;
typedef s8 __s8;
typedef s16 __s16;
typedef s32 __s32;
typedef s64 __s64;
/* Plain aliases, so the compiler won't catch a missing byte swap. */
typedef u16 __le16;
typedef u32 __le32;
typedef u16 __be16;
typedef u32 __be32;

#ifndef __cplusplus
typedef _Bool bool;
enum { false = 0, true = 1 };
typedef long ssize_t;
typedef long long loff_t;
typedef unsigned long uintptr_t;
typedef int pid_t;
typedef unsigned short umode_t;
#else
#include <sys/types.h>
#include <stdint.h>
typedef unsigned short umode_t;
#endif

/* Has its own name because C++ sources already get a dev_t from sys/types.h, which can be wider
   than 32 bits. */
typedef u32 hostk_dev_t;
#ifndef __cplusplus
typedef hostk_dev_t dev_t;
#endif
typedef unsigned int gfp_t;
typedef unsigned int fmode_t;
/* Physical addresses of the simulated board are 32 bits, as on the board. */
typedef u32 phys_addr_t;
typedef u32 dma_addr_t;
typedef phys_addr_t resource_size_t;

#endif
