/* Imports a symbol no loaded module exports (the fixture has it, hidden). */
#include <linux/module.h>
#include <linux/kernel.h>

int fixture_internal(void);

static int __init missing_init(void) { return fixture_internal(); }
static void __exit missing_exit(void) {}
module_init(missing_init);
module_exit(missing_exit);
MODULE_LICENSE("GPL");
