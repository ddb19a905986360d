/* Frame records of the board's capture, decoder and JPEG paths, and the hook
 * pointers through which the paths hand them to modules. The paths call the
 * hooks in interrupt context. */
#ifndef _MACH_OST_FRAME_H
#define _MACH_OST_FRAME_H
#include <mach/ost_bsp.h>
/* The records themselves are shared with the recorder. */
#include <uapi/qv_frame.h>
#include <uapi/qv_mux.h>
typedef int (*ost_enc_push_t)(struct queue_unit *frame);
typedef int (*ost_disp_push_t)(struct mux_queue_unit *frame);

OST_BEGIN_DECLS
extern ost_enc_push_t OST_SYM(fcn_ost_enc_push0), OST_SYM(fcn_ost_enc_push1), OST_SYM(fcn_ost_enc_push2),
    OST_SYM(fcn_ost_enc_push3);
extern ost_disp_push_t OST_SYM(fcn_ost_live_push0), OST_SYM(fcn_ost_live_push1), OST_SYM(fcn_ost_live_push2),
    OST_SYM(fcn_ost_live_push3);
extern ost_disp_push_t OST_SYM(fcn_ost_dec_push);
extern ost_disp_push_t OST_SYM(fcn_ost_jpeg_push0), OST_SYM(fcn_ost_jpeg_push1), OST_SYM(fcn_ost_jpeg_push2),
    OST_SYM(fcn_ost_jpeg_push3);
/* Gives the frame's buffer back to capture path 0-3. */
void OST_SYM(ost_free_queue0)(struct queue_unit *frame);
void OST_SYM(ost_free_queue1)(struct queue_unit *frame);
void OST_SYM(ost_free_queue2)(struct queue_unit *frame);
void OST_SYM(ost_free_queue3)(struct queue_unit *frame);
OST_END_DECLS

#if defined(__HOSTK__) && !defined(HOSTK_IMPL)
#define fcn_ost_enc_push0 hostk_fcn_ost_enc_push0
#define fcn_ost_enc_push1 hostk_fcn_ost_enc_push1
#define fcn_ost_enc_push2 hostk_fcn_ost_enc_push2
#define fcn_ost_enc_push3 hostk_fcn_ost_enc_push3
#define fcn_ost_live_push0 hostk_fcn_ost_live_push0
#define fcn_ost_live_push1 hostk_fcn_ost_live_push1
#define fcn_ost_live_push2 hostk_fcn_ost_live_push2
#define fcn_ost_live_push3 hostk_fcn_ost_live_push3
#define fcn_ost_dec_push hostk_fcn_ost_dec_push
#define fcn_ost_jpeg_push0 hostk_fcn_ost_jpeg_push0
#define fcn_ost_jpeg_push1 hostk_fcn_ost_jpeg_push1
#define fcn_ost_jpeg_push2 hostk_fcn_ost_jpeg_push2
#define fcn_ost_jpeg_push3 hostk_fcn_ost_jpeg_push3
#define ost_free_queue0 hostk_ost_free_queue0
#define ost_free_queue1 hostk_ost_free_queue1
#define ost_free_queue2 hostk_ost_free_queue2
#define ost_free_queue3 hostk_ost_free_queue3
#endif
#endif
