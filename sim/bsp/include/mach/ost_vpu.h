/* The codec manager (its words, instance bookkeeping and interrupt) and the
 * codec kit's single entry. */
#ifndef _MACH_OST_VPU_H
#define _MACH_OST_VPU_H
#include <mach/ost_bsp.h>
#include <linux/wait.h>

/* Codec kit: OST_VPU_ENC(operation, handle, input, output), 0 = done. */
#define VPU_ENC_INIT 0
#define VPU_ENC_REG_FRAME_BUFFER 1
#define VPU_ENC_PUT_HEADER 16
#define VPU_ENC_ENCODE 18
#define VPU_ENC_CLOSE 32
#define VPU_ENC_HEADER_SPS 16
#define VPU_ENC_HEADER_PPS 17
#define VPU_TYPE_ENCODER 2
typedef unsigned int codec_handle_t;
/* The kit's records come with the codec kit. */
typedef struct venc_init_t VENC_INIT_t;
typedef struct venc_encode_t VENC_ENCODE_t;

OST_BEGIN_DECLS
int OST_SYM(OST_VPU_ENC)(int op, codec_handle_t *handle, void *input, void *output);

#ifdef __HOSTK__
extern unsigned int hostk_vmgr_handle[6];
#else
extern unsigned int handle[6];
#endif
extern unsigned int OST_SYM(bit_work_addr_phys), OST_SYM(bit_work_addr_virt);
extern unsigned int OST_SYM(reg_frame_buffer_phys)[2], OST_SYM(reg_frame_buffer_virt)[2];
extern unsigned int OST_SYM(enc_spspps_buf_addr_phys);
extern unsigned int OST_SYM(enc_motion_buf_addr_phys), OST_SYM(enc_motion_buf_addr_virt);
extern volatile int OST_SYM(encoder_done), OST_SYM(decoder_done);
extern volatile int OST_SYM(encoder_interrupt_count), OST_SYM(encoder_sleep_flag);
extern wait_queue_head_t OST_SYM(wait_encoder_interrupt);
void OST_SYM(vmgr_setAlive)(int type, int count);
int OST_SYM(set_vpu_close)(int type, int value);
OST_END_DECLS

#if defined(__HOSTK__) && !defined(HOSTK_IMPL)
#define OST_VPU_ENC hostk_OST_VPU_ENC
#define handle hostk_vmgr_handle
#define bit_work_addr_phys hostk_bit_work_addr_phys
#define bit_work_addr_virt hostk_bit_work_addr_virt
#define reg_frame_buffer_phys hostk_reg_frame_buffer_phys
#define reg_frame_buffer_virt hostk_reg_frame_buffer_virt
#define enc_spspps_buf_addr_phys hostk_enc_spspps_buf_addr_phys
#define enc_motion_buf_addr_phys hostk_enc_motion_buf_addr_phys
#define enc_motion_buf_addr_virt hostk_enc_motion_buf_addr_virt
#define encoder_done hostk_encoder_done
#define decoder_done hostk_decoder_done
#define encoder_interrupt_count hostk_encoder_interrupt_count
#define encoder_sleep_flag hostk_encoder_sleep_flag
#define wait_encoder_interrupt hostk_wait_encoder_interrupt
#define vmgr_setAlive hostk_vmgr_setAlive
#define set_vpu_close hostk_set_vpu_close
#endif
#endif
