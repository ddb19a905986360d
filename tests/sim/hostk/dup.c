/* Exports a symbol the fixture module exports too. */
#include <linux/module.h>
#include <linux/kernel.h>

int fixture_word;
EXPORT_SYMBOL(fixture_word);

static int __init dup_init(void) { return 0; }
static void __exit dup_exit(void) {}
module_init(dup_init);
module_exit(dup_exit);
MODULE_LICENSE("GPL");
