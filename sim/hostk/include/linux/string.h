/*
 * Declares the C library's string functions by hand for C sources and includes the real header for
 * C++, adding only strlcpy as a hostk function. The hand-written prototypes must match the
 * library's, since the calls link straight to it.
 */
#ifndef _HOSTK_LINUX_STRING_H
#define _HOSTK_LINUX_STRING_H
#include "../linux/types.h"
/* The kernel's string routines are the C library's on the host. */
#ifdef __cplusplus
#include <string.h>
#else
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t n);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strcpy(char *dst, const char *src);
char *strncpy(char *dst, const char *src, size_t n);
char *strcat(char *dst, const char *src);
char *strncat(char *dst, const char *src, size_t n);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strstr(const char *s, const char *n);
#endif
/* The separate name keeps it from clashing with a C library that has its own strlcpy. */
HOSTK_BEGIN_DECLS
size_t hostk_strlcpy(char *dst, const char *src, size_t size);
HOSTK_END_DECLS
#ifndef HOSTK_IMPL
#define strlcpy hostk_strlcpy
#endif
#endif
