/*
 * Maps the kernel's GPIO calls one to one to hostk functions. By kernel custom a driver requests a
 * pin, sets its direction, reads or drives it, and frees it at the end.
 */
#ifndef _HOSTK_LINUX_GPIO_H
#define _HOSTK_LINUX_GPIO_H
#include "../linux/types.h"
/* The kernel's GPIO calls; the board's pins live in the board-support base. */
HOSTK_BEGIN_DECLS
int hostk_gpio_request(unsigned int gpio, const char *label);
void hostk_gpio_free(unsigned int gpio);
int hostk_gpio_direction_input(unsigned int gpio);
/* Takes the first level together with the direction, so the pin has a defined value once it
   drives. */
int hostk_gpio_direction_output(unsigned int gpio, int value);
int hostk_gpio_get_value(unsigned int gpio);
void hostk_gpio_set_value(unsigned int gpio, int value);
/* The number is signed here, so a negative one can be tested too. */
int hostk_gpio_is_valid(int gpio);
HOSTK_END_DECLS
#define gpio_request(g, l) hostk_gpio_request(g, l)
#define gpio_free(g) hostk_gpio_free(g)
#define gpio_direction_input(g) hostk_gpio_direction_input(g)
#define gpio_direction_output(g, v) hostk_gpio_direction_output(g, v)
#define gpio_get_value(g) hostk_gpio_get_value(g)
#define gpio_set_value(g, v) hostk_gpio_set_value(g, v)
#define gpio_is_valid(g) hostk_gpio_is_valid(g)
#endif
