/* Placeholder front-sensor module: the board loads one before encunit, and
 * encunit imports its motion flag. It detects nothing; the flag stays 0
 * unless something writes it. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>

u32 sensor_motion_flag;
EXPORT_SYMBOL(sensor_motion_flag);

static int __init sensor_init(void) { return 0; }
static void __exit sensor_exit(void) {}

module_init(sensor_init);
module_exit(sensor_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("front sensor placeholder");
