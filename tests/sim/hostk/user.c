/* Imports the fixture module's exports. */
#include <linux/module.h>
#include <linux/kernel.h>

/* Both names stay undefined in this object and are resolved against the loaded modules' exports
   when it is inserted. */
extern unsigned int fixture_word;
int fixture_add(int a, int b);

static int __init user_init(void) {
  printk("hkuser: %d %u\n", fixture_add(2, 3), fixture_word);
  return 0;
}
static void __exit user_exit(void) {}
module_init(user_init);
module_exit(user_exit);
MODULE_LICENSE("GPL");
