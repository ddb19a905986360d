/* Pin set-up of the board's GPIO controller. */
#ifndef _MACH_OST_GPIO_H
#define _MACH_OST_GPIO_H
#include <mach/ost_bsp.h>
#define OST_GPIO_FN_GPIO 0x10000000u /* the pin works as a GPIO */
#define OST_GPIO_REQUEST 0x00000100u /* claim the pin */
#define OST_GPIO_OUTPUT 0x00000010u  /* direction out */
#define OST_GPIO_HIGH 0x00000001u    /* output level high */
#define OST_GPIO_LOW 0x00000000u
OST_BEGIN_DECLS
int OST_SYM(ost_gpio_config)(unsigned int gpio, unsigned int flags);
OST_END_DECLS
#if defined(__HOSTK__) && !defined(HOSTK_IMPL)
#define ost_gpio_config hostk_ost_gpio_config
#endif
#endif
