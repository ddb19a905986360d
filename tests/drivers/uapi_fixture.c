/* Compiles the shared records as kernel C (the shadow headers here, the real
 * kernel's in the kbuild check) and holds the board's own frame records to
 * the shared layout, which the capture paths hand to the modules. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <mach/ost_frame.h>
#include <uapi/qv_frame.h>
#include <uapi/qv_mux.h>
#include <uapi/qv_stream.h>
#include <uapi/venc.h>

#define SAME_PLACE(a, fa, b, fb) \
  DRVCAP_RECORD_ASSERT(__builtin_offsetof(a, fa) == __builtin_offsetof(b, fb), #a "." #fa " is " #b "." #fb)

DRVCAP_RECORD_ASSERT(sizeof(struct ost_cap_frame) == sizeof(struct queue_unit), "capture record size");
SAME_PLACE(struct ost_cap_frame, ch, struct queue_unit, ch);
SAME_PLACE(struct ost_cap_frame, used, struct queue_unit, used);
SAME_PLACE(struct ost_cap_frame, idx, struct queue_unit, idx);
SAME_PLACE(struct ost_cap_frame, buf, struct queue_unit, buf);
SAME_PLACE(struct ost_cap_frame, width, struct queue_unit, width);
SAME_PLACE(struct ost_cap_frame, height, struct queue_unit, height);
SAME_PLACE(struct ost_cap_frame, ts_sec, struct queue_unit, timestamp.tv_sec);
SAME_PLACE(struct ost_cap_frame, ts_usec, struct queue_unit, timestamp.tv_usec);
SAME_PLACE(struct ost_cap_frame, gsensor_length, struct queue_unit, gsensor_length);
SAME_PLACE(struct ost_cap_frame, gsensor_data, struct queue_unit, gsensor_data);
SAME_PLACE(struct ost_cap_frame, gps_length, struct queue_unit, gps_length);
SAME_PLACE(struct ost_cap_frame, gps_data, struct queue_unit, gps_data);
DRVCAP_RECORD_ASSERT(sizeof(struct ost_disp_frame) == sizeof(struct mux_queue_unit), "frame record size");
SAME_PLACE(struct ost_disp_frame, y_virt, struct mux_queue_unit, y_virt);

static int __init uapifix_init(void) { return 0; }
static void __exit uapifix_exit(void) {}
module_init(uapifix_init);
module_exit(uapifix_exit);
MODULE_LICENSE("GPL");
