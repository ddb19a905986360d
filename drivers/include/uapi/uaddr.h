/* Fields of shared records that carry a user-space address: 32 bits on the
 * board, pointer-wide on the host, where the recorder's addresses do not
 * fit 32 bits. Kernel addresses stay 32 bits on both (the host's simulated
 * memory lies in a low window). */
#ifndef DRVCAP_UAPI_UADDR_H
#define DRVCAP_UAPI_UADDR_H
#if __SIZEOF_POINTER__ == 8
typedef unsigned long long drvcap_uaddr_t;
#else
typedef unsigned int drvcap_uaddr_t;
#endif
#ifdef __cplusplus
static_assert(sizeof(drvcap_uaddr_t) >= sizeof(void *), "a user address fits its field");
#else
_Static_assert(sizeof(drvcap_uaddr_t) >= sizeof(void *), "a user address fits its field");
#endif
#endif
