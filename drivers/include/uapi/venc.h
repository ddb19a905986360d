/* "/dev/vpu_enc": the encoder module's commands and the records they carry.
 * The stream queue the device maps is in qv_stream.h. */
#ifndef DRVCAP_UAPI_VENC_H
#define DRVCAP_UAPI_VENC_H
#include "record.h"

/* Plain request numbers, not encoded with direction or size. An int or u32
 * argument is passed by address; V_ENC_AUDIO_WRITE passes the PCM packet
 * itself (the configured packet size, V_ENC_AUDIO_INIT). */
enum venc_ioctl_cmd {
  V_ENC_INIT = 10,          /* HAL_ENC_CH in */
  V_ENC_DEINIT = 14,
  V_ENC_QUEUE_WAIT = 30,
  V_ENC_START = 31,
  V_ENC_STOP = 32,
  V_ENC_QUEUE_RESET = 33,
  V_ENC_MOTION_DETECT = 34, /* u32 out: the motion result word */
  V_ENC_MOTION_INIT = 35,   /* mv_param_t in */
  V_ENC_MOTION_START = 36,
  V_ENC_MOTION_STOP = 37,
  V_ENC_SET_PARAM = 38,     /* encoder_change_param in */
  V_ENC_DEBUG_MGS = 39,     /* u32 in */
  V_ENC_AUDIO_WRITE = 40,   /* PCM packet in */
  V_ENC_VIDEO_MODE = 41,    /* u32 in: 0 NTSC, 1 PAL */
  V_ENC_AUDIO_INIT = 42,    /* u32 in: packet bytes */
};

/* Motion result word of V_ENC_MOTION_DETECT: bit ch (0 or 1) for the motion
 * vectors of encoder channel ch, and this bit for the front sensor. */
#define VENC_MOTION_SENSOR 16u

struct encParam { /* 76 bytes */
  __s32 enc_type;
  __s32 init_quant;
  __s32 max_quant;
  __s32 min_quant;
  __s32 frameRate;
  __s32 bitRate; /* units of 1024 bit/s */
  __s32 keyInterval;
  __s32 srcWidth;
  __s32 srcHeight;
  __s32 desWidth;
  __s32 desHeight;
  __s32 reserved[8];
};

struct video_process { /* 28 bytes */
  __s32 is_3DI;
  __s32 is_denoise;
  __s32 denoise_mode;
  __s32 reserved[4];
};

struct zeb_enc_channel_param { /* 152 bytes */
  __s32 channel;
  __s32 enabled;
  __s32 inputType;
  __s32 di_mode;
  struct encParam enc;
  struct video_process vp_param;
  __s32 reserved[8];
};

/* V_ENC_INIT: the module reads entries 0 and 1 (encoder channels 0, 1). */
typedef struct HAL_ENC_CH { /* 764 bytes */
  __s32 channel_cnt;
  struct zeb_enc_channel_param enc_param[5];
} HAL_ENC_CH;

/* V_ENC_SET_PARAM; index = encoder channel, 0 in a field = no change. */
struct encoder_change_param { /* 100 bytes */
  __u32 record_mode;
  __u32 enable[4];
  __u32 fps[4];
  __u32 gop[4];
  __u32 bitrate[4]; /* units of 1024 bit/s */
  __u32 max_quant[4];
  __u32 min_quant[4];
};

/* V_ENC_MOTION_INIT. */
typedef struct mv_param { /* 28 bytes */
  __u32 enable;
  __u32 mv_vector_threshold;
  __u32 noise_pattern_cnt;
  __u32 mv_cnt;
  __u32 width;  /* pixels */
  __u32 height; /* pixels */
  __u32 channel;
} mv_param_t;

DRVCAP_RECORD_SIZE(struct encParam, 76);
DRVCAP_RECORD_OFFSET(struct encParam, enc_type, 0);
DRVCAP_RECORD_OFFSET(struct encParam, init_quant, 4);
DRVCAP_RECORD_OFFSET(struct encParam, max_quant, 8);
DRVCAP_RECORD_OFFSET(struct encParam, min_quant, 12);
DRVCAP_RECORD_OFFSET(struct encParam, frameRate, 16);
DRVCAP_RECORD_OFFSET(struct encParam, bitRate, 20);
DRVCAP_RECORD_OFFSET(struct encParam, keyInterval, 24);
DRVCAP_RECORD_OFFSET(struct encParam, srcWidth, 28);
DRVCAP_RECORD_OFFSET(struct encParam, srcHeight, 32);
DRVCAP_RECORD_OFFSET(struct encParam, desWidth, 36);
DRVCAP_RECORD_OFFSET(struct encParam, desHeight, 40);
DRVCAP_RECORD_OFFSET(struct encParam, reserved, 44);

DRVCAP_RECORD_SIZE(struct video_process, 28);
DRVCAP_RECORD_OFFSET(struct video_process, is_3DI, 0);
DRVCAP_RECORD_OFFSET(struct video_process, is_denoise, 4);
DRVCAP_RECORD_OFFSET(struct video_process, denoise_mode, 8);
DRVCAP_RECORD_OFFSET(struct video_process, reserved, 12);

DRVCAP_RECORD_SIZE(struct zeb_enc_channel_param, 152);
DRVCAP_RECORD_OFFSET(struct zeb_enc_channel_param, channel, 0);
DRVCAP_RECORD_OFFSET(struct zeb_enc_channel_param, enabled, 4);
DRVCAP_RECORD_OFFSET(struct zeb_enc_channel_param, inputType, 8);
DRVCAP_RECORD_OFFSET(struct zeb_enc_channel_param, di_mode, 12);
DRVCAP_RECORD_OFFSET(struct zeb_enc_channel_param, enc, 16);
DRVCAP_RECORD_OFFSET(struct zeb_enc_channel_param, vp_param, 92);
DRVCAP_RECORD_OFFSET(struct zeb_enc_channel_param, reserved, 120);

DRVCAP_RECORD_SIZE(HAL_ENC_CH, 764);
DRVCAP_RECORD_OFFSET(HAL_ENC_CH, channel_cnt, 0);
DRVCAP_RECORD_OFFSET(HAL_ENC_CH, enc_param, 4);
DRVCAP_RECORD_OFFSET(HAL_ENC_CH, enc_param[1], 156);

DRVCAP_RECORD_SIZE(struct encoder_change_param, 100);
DRVCAP_RECORD_OFFSET(struct encoder_change_param, record_mode, 0);
DRVCAP_RECORD_OFFSET(struct encoder_change_param, enable, 4);
DRVCAP_RECORD_OFFSET(struct encoder_change_param, fps, 20);
DRVCAP_RECORD_OFFSET(struct encoder_change_param, gop, 36);
DRVCAP_RECORD_OFFSET(struct encoder_change_param, bitrate, 52);
DRVCAP_RECORD_OFFSET(struct encoder_change_param, max_quant, 68);
DRVCAP_RECORD_OFFSET(struct encoder_change_param, min_quant, 84);

DRVCAP_RECORD_SIZE(mv_param_t, 28);
DRVCAP_RECORD_OFFSET(mv_param_t, enable, 0);
DRVCAP_RECORD_OFFSET(mv_param_t, mv_vector_threshold, 4);
DRVCAP_RECORD_OFFSET(mv_param_t, noise_pattern_cnt, 8);
DRVCAP_RECORD_OFFSET(mv_param_t, mv_cnt, 12);
DRVCAP_RECORD_OFFSET(mv_param_t, width, 16);
DRVCAP_RECORD_OFFSET(mv_param_t, height, 20);
DRVCAP_RECORD_OFFSET(mv_param_t, channel, 24);
#endif
