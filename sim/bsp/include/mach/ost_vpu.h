/* The codec manager (its words, instance bookkeeping and interrupt) and the
 * codec kit's single entry. */
#ifndef _MACH_OST_VPU_H
#define _MACH_OST_VPU_H
#include <mach/ost_bsp.h>
#include <linux/wait.h>

/* Codec kit: OST_VPU_ENC(operation, handle, input, output), 0 = done.
 *   VPU_ENC_INIT             handle out, VENC_INIT_t m_Input, m_Output
 *   VPU_ENC_REG_FRAME_BUFFER VENC_SET_BUFFER_t, output NULL
 *   VPU_ENC_PUT_HEADER       VENC_PUT_HEADER_t m_Input, m_Output
 *   VPU_ENC_ENCODE           VENC_ENCODE_t m_Input, m_Output
 *   VPU_ENC_CLOSE            input and output NULL
 * Addresses the codec reads or writes are physical; it waits for its
 * interrupt through m_Interrupt while an operation runs. */
#define VPU_ENC_INIT 0
#define VPU_ENC_REG_FRAME_BUFFER 1
#define VPU_ENC_PUT_HEADER 16
#define VPU_ENC_ENCODE 18
#define VPU_ENC_CLOSE 32
#define VPU_ENC_HEADER_SPS 16
#define VPU_ENC_HEADER_PPS 17
#define VPU_TYPE_ENCODER 2
typedef unsigned int codec_handle_t;

/* Results other than 0 (done). */
#define VPU_RET_FAILURE 1         /* the codec could not run the operation */
#define VPU_RET_INVALID_HANDLE 2  /* no open instance under this handle */
#define VPU_RET_INVALID_PARAM 3   /* a value outside what the codec supports */
#define VPU_RET_INVALID_ADDRESS 4 /* a buffer outside physical memory */
#define VPU_RET_NOT_READY 5       /* encode before the frame buffers were registered */
#define VPU_RET_BUFFER_FULL 6     /* the output does not fit its buffer; nothing written */

#define VPU_PIC_TYPE_I 0
#define VPU_PIC_TYPE_P 1

/* Open an instance. */
typedef struct venc_rc_init_t {
	int m_iPicQpY;         /* -1: the quantiser comes with each picture */
	int m_iSearchRange;
	int m_iRCIntervalMode;
} VENC_RC_INIT_t;
typedef struct venc_init_input_t {
	u32 m_RegBaseVirtualAddr;
	u32 m_BitWorkAddr[2];      /* work buffer {physical, kernel} */
	int m_iBitstreamFormat;    /* 0 H.264, the only one */
	int m_iPicWidth;           /* even */
	int m_iPicHeight;          /* even */
	int m_iFrameRate;
	int m_iTargetKbps;         /* 0: constant quantiser per picture, the only mode */
	int m_iKeyInterval;        /* pictures are I only when m_iForceIPicture asks */
	int m_iMjpg_sourceFormat;
	int m_iUseSpecificRcOption;
	VENC_RC_INIT_t m_stRcInit;
	int m_bEnableVideoCache;
	int m_bCbCrInterleaveMode; /* 0: Y, Cb and Cr planes apart, the only layout */
	u32 m_BitstreamBufferAddr; /* physical */
	u32 m_BitstreamBufferAddr_VA;
	int m_iBitstreamBufferSize;
	u32 m_uiEncOptFlags;
	void *(*m_Memcpy)(void *dst, const void *src, size_t n);
	void *(*m_Memset)(void *s, int c, size_t n);
	void (*m_Interrupt)(void); /* waits for the codec's interrupt */
} VENC_INIT_INPUT_t;
typedef struct venc_init_output_t {
	int m_iMinFrameBufferCount; /* reference pictures the instance keeps */
	int m_iMinFrameBufferSize;  /* bytes of each */
} VENC_INIT_OUTPUT_t;
typedef struct venc_init_t {
	codec_handle_t m_Handle;
	VENC_INIT_INPUT_t m_Input;
	VENC_INIT_OUTPUT_t m_Output;
} VENC_INIT_t;

/* Register the reference frame buffers. */
typedef struct venc_set_buffer_t {
	u32 m_FrameBufferStartAddr[2]; /* {physical, kernel} */
} VENC_SET_BUFFER_t;

/* Produce the SPS or PPS (start code included). */
typedef struct venc_put_header_input_t {
	int m_iHeaderType;    /* VPU_ENC_HEADER_SPS or VPU_ENC_HEADER_PPS */
	u32 m_HeaderAddr;     /* physical */
	int m_iHeaderSize;    /* room at m_HeaderAddr */
} VENC_PUT_HEADER_INPUT_t;
typedef struct venc_put_header_output_t {
	u32 m_HeaderAddr;     /* physical */
	int m_iHeaderSize;    /* bytes written */
} VENC_PUT_HEADER_OUTPUT_t;
typedef struct venc_put_header_t {
	VENC_PUT_HEADER_INPUT_t m_Input;
	VENC_PUT_HEADER_OUTPUT_t m_Output;
} VENC_PUT_HEADER_t;

/* Encode one picture: YUV 4:2:0 planes in, one slice (start code
 * included) out. */
typedef struct venc_encode_input_t {
	u32 m_PicYAddr;                /* physical, width x height */
	u32 m_PicCbAddr;               /* physical, width/2 x height/2 */
	u32 m_PicCrAddr;
	int m_iForceIPicture;          /* 1: IDR picture, 0: P */
	int m_iSkipPicture;            /* 0 only */
	int m_iQuantParam;             /* 1-51 */
	u32 m_BitstreamBufferAddr;     /* physical */
	int m_iBitstreamBufferSize;    /* room at m_BitstreamBufferAddr */
	int m_iChangeRcParamFlag;
	int m_iChangeTargetKbps;
	int m_iChangeKeyInterval;
	int m_iReportMVInfoEnable;
	u32 m_MVInfoAddr[2];           /* {physical, kernel} */
} VENC_ENCODE_INPUT_t;
typedef struct venc_encode_output_t {
	u32 m_BitstreamOut[2];         /* {physical, kernel} of the picture */
	int m_iBitstreamOutSize;       /* bytes written, 0 after a failure */
	int m_iPicType;                /* VPU_PIC_TYPE_I or VPU_PIC_TYPE_P */
	int m_iMVInfoSize;             /* bytes of the motion-vector report */
	u32 m_MVInfoAddr[2];
	u32 m_Reserved;
} VENC_ENCODE_OUTPUT_t;
typedef struct venc_encode_t {
	VENC_ENCODE_INPUT_t m_Input;
	VENC_ENCODE_OUTPUT_t m_Output;
} VENC_ENCODE_t;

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
