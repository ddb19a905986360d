/* The encoder stream queue at the start of "/dev/vpu_enc"'s mapping, and the
 * frame stream header in front of every record in it. The headers go into the
 * recording files unchanged, so this is a file format as well. Bit fields are
 * numbered from bit 0, the least significant bit of their 32-bit word. */
#ifndef DRVCAP_UAPI_QV_STREAM_H
#define DRVCAP_UAPI_QV_STREAM_H
#include "record.h"

#define QV_FSH_STARTCODE 0x000001FFu
#define QV_FSH_VERSION 0x03260Au

typedef struct qv_fsh { /* 72 bytes */
  __u32 startcode;
  /* 4 */
  __u32 version : 24;
  __u32 ch_seq : 8;
  /* 8 */
  __u32 v_ch_id_l : 4;
  __u32 v_ch_id_r : 4;
  __u32 v_res : 4;
  __u32 fshlength : 20; /* 72 + v_length or a_length, no filler */
  /* 12 */
  __u32 time;           /* capture seconds */
  /* 16 */
  __u32 prev_thlength : 20;
  __u32 fld_type : 1;
  __u32 codec_type : 2;
  __u32 v_format : 1;
  __u32 pre_skip_cnt : 8;
  /* 20 */
  __u32 v_length : 19;
  __u32 a_length : 13;
  /* 24 */
  __u32 audio_link_l : 16;
  __u32 msec : 16;
  /* 28 */
  __u32 vop_type : 2; /* 1 I-picture, 0 P-picture */
  __u32 fps : 5;
  __u32 qvd : 1;
  __u32 blank_l : 1;
  __u32 blank_r : 1;
  __u32 fld_cnt : 6;
  __u32 is_cif_left : 1;
  __u32 fld_split : 1;
  __u32 sched : 4;
  __u32 audio : 1;
  __u32 net_skip : 1; /* the one bit the recorder writes */
  __u32 rec_path : 1;
  __u32 step_mode : 1;
  __u32 event_flag : 2;
  __u32 reserved_1 : 4;
  /* 32 */
  __u32 if_idx_num;
  __u32 t_idx_num;
  /* 40: the capture path's side data, copied byte for byte. */
  float gsensor_x;
  float gsensor_y;
  float gsensor_z;
  /* 52 */
  union {
    __u32 gps_data;
    struct {
      __u32 dir_lati : 2; /* 1 north */
      __u32 dir_long : 2; /* 1 east */
      __u32 fix_status : 12;
      __u32 reserved : 16;
    };
  };
  float gps_speed;     /* knots */
  float gps_latitude;  /* NMEA ddmm.mmmm */
  float gps_longitude; /* NMEA dddmm.mmmm */
  __u32 gps_utc_time;
} qv_fsh_t;

DRVCAP_RECORD_SIZE(qv_fsh_t, 72);
DRVCAP_RECORD_OFFSET(qv_fsh_t, startcode, 0);
DRVCAP_RECORD_OFFSET(qv_fsh_t, time, 12);
DRVCAP_RECORD_OFFSET(qv_fsh_t, if_idx_num, 32);
DRVCAP_RECORD_OFFSET(qv_fsh_t, t_idx_num, 36);
DRVCAP_RECORD_OFFSET(qv_fsh_t, gsensor_x, 40);
DRVCAP_RECORD_OFFSET(qv_fsh_t, gsensor_y, 44);
DRVCAP_RECORD_OFFSET(qv_fsh_t, gsensor_z, 48);
DRVCAP_RECORD_OFFSET(qv_fsh_t, gps_data, 52);
DRVCAP_RECORD_OFFSET(qv_fsh_t, gps_speed, 56);
DRVCAP_RECORD_OFFSET(qv_fsh_t, gps_latitude, 60);
DRVCAP_RECORD_OFFSET(qv_fsh_t, gps_longitude, 64);
DRVCAP_RECORD_OFFSET(qv_fsh_t, gps_utc_time, 68);

struct qv_queue_unit { /* 20 bytes */
  __u32 vop_type;
  __u32 gop_cnt;
  __u32 loop_cnt;    /* queue_loop_cnt when the entry was filled */
  __u32 data_offset; /* of the record's header in buffer */
  __u32 data_size;   /* header, payload and filler */
};

DRVCAP_RECORD_SIZE(struct qv_queue_unit, 20);
DRVCAP_RECORD_OFFSET(struct qv_queue_unit, vop_type, 0);
DRVCAP_RECORD_OFFSET(struct qv_queue_unit, gop_cnt, 4);
DRVCAP_RECORD_OFFSET(struct qv_queue_unit, loop_cnt, 8);
DRVCAP_RECORD_OFFSET(struct qv_queue_unit, data_offset, 12);
DRVCAP_RECORD_OFFSET(struct qv_queue_unit, data_size, 16);

#define QV_QUEUE_BUFFER_SIZE 0x2C00000u /* 44 MiB data ring */
#define QV_QUEUE_THRESHOLD 0x2A00000u   /* a record ending here or later sends the next to 0 */
#define QV_QUEUE_ENTRIES 10000

/* At offset 0 of the mapping. Valid entries run from vaild_end up to, not
 * including, push_id, circularly. */
struct qv_queue { /* 46,337,368 bytes */
  __u8 buffer[QV_QUEUE_BUFFER_SIZE];
  __u32 buffer_wr_idx;
  __u32 push_id;
  __u32 pop_id;
  __u32 vaild_end;
  __u32 threshold;
  __u32 queue_loop_cnt; /* 0 in the first lap, then 1, 2, 1, 2 ... */
  struct qv_queue_unit queue_table[QV_QUEUE_ENTRIES];
};

DRVCAP_RECORD_SIZE(struct qv_queue, 46337368);
DRVCAP_RECORD_OFFSET(struct qv_queue, buffer, 0);
DRVCAP_RECORD_OFFSET(struct qv_queue, buffer_wr_idx, 0x2C00000);
DRVCAP_RECORD_OFFSET(struct qv_queue, push_id, 0x2C00004);
DRVCAP_RECORD_OFFSET(struct qv_queue, pop_id, 0x2C00008);
DRVCAP_RECORD_OFFSET(struct qv_queue, vaild_end, 0x2C0000C);
DRVCAP_RECORD_OFFSET(struct qv_queue, threshold, 0x2C00010);
DRVCAP_RECORD_OFFSET(struct qv_queue, queue_loop_cnt, 0x2C00014);
DRVCAP_RECORD_OFFSET(struct qv_queue, queue_table, 0x2C00018);
#endif
