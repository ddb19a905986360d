/* Compiles the shared records as kernel C (the shadow headers here, the real
 * kernel's in the kbuild check). */
#include <linux/module.h>
#include <linux/kernel.h>
#include <mach/ost_frame.h>
#include <uapi/qv_frame.h>
#include <uapi/qv_mux.h>
#include <uapi/qv_stream.h>
#include <uapi/venc.h>

static int __init uapifix_init(void) { return 0; }
static void __exit uapifix_exit(void) {}
module_init(uapifix_init);
module_exit(uapifix_exit);
MODULE_LICENSE("GPL");
