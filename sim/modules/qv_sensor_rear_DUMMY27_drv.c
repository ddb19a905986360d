/* Placeholder rear-sensor module: the board loads one after the front one.
 * It detects nothing and exports nothing: the motion flag encunit imports
 * is the front module's, and a second export of the name would clash. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>

static int __init sensor_init(void) { return 0; }
static void __exit sensor_exit(void) {}

module_init(sensor_init);
module_exit(sensor_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("rear sensor placeholder");
