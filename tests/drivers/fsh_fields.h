/* Where the frame stream header's bit fields sit in the wire format: byte
 * offset of their 32-bit word, first bit, width. Compiled by the C and the
 * C++ side of the test. */
#ifndef TEST_DRIVERS_FSH_FIELDS_H
#define TEST_DRIVERS_FSH_FIELDS_H
#include <uapi/qv_stream.h>

#define FSH_FIELDS                 \
  FSH_FIELD(version, 4, 0, 24)     \
  FSH_FIELD(ch_seq, 4, 24, 8)      \
  FSH_FIELD(v_ch_id_l, 8, 0, 4)    \
  FSH_FIELD(v_ch_id_r, 8, 4, 4)    \
  FSH_FIELD(v_res, 8, 8, 4)        \
  FSH_FIELD(fshlength, 8, 12, 20)  \
  FSH_FIELD(prev_thlength, 16, 0, 20) \
  FSH_FIELD(fld_type, 16, 20, 1)   \
  FSH_FIELD(codec_type, 16, 21, 2) \
  FSH_FIELD(v_format, 16, 23, 1)   \
  FSH_FIELD(pre_skip_cnt, 16, 24, 8) \
  FSH_FIELD(v_length, 20, 0, 19)   \
  FSH_FIELD(a_length, 20, 19, 13)  \
  FSH_FIELD(audio_link_l, 24, 0, 16) \
  FSH_FIELD(msec, 24, 16, 16)      \
  FSH_FIELD(vop_type, 28, 0, 2)    \
  FSH_FIELD(fps, 28, 2, 5)         \
  FSH_FIELD(qvd, 28, 7, 1)         \
  FSH_FIELD(blank_l, 28, 8, 1)     \
  FSH_FIELD(blank_r, 28, 9, 1)     \
  FSH_FIELD(fld_cnt, 28, 10, 6)    \
  FSH_FIELD(is_cif_left, 28, 16, 1) \
  FSH_FIELD(fld_split, 28, 17, 1)  \
  FSH_FIELD(sched, 28, 18, 4)      \
  FSH_FIELD(audio, 28, 22, 1)      \
  FSH_FIELD(net_skip, 28, 23, 1)   \
  FSH_FIELD(rec_path, 28, 24, 1)   \
  FSH_FIELD(step_mode, 28, 25, 1)  \
  FSH_FIELD(event_flag, 28, 26, 2) \
  FSH_FIELD(reserved_1, 28, 28, 4) \
  FSH_FIELD(dir_lati, 52, 0, 2)    \
  FSH_FIELD(dir_long, 52, 2, 2)    \
  FSH_FIELD(fix_status, 52, 4, 12) \
  FSH_FIELD(reserved, 52, 16, 16)

enum fsh_field {
#define FSH_FIELD(name, byte, shift, width) FSH_##name,
  FSH_FIELDS
#undef FSH_FIELD
  FSH_FIELD_COUNT
};

/* All ones in a field of the given width (below 32). */
#define FSH_ONES(width) ((1u << (width)) - 1u)

#ifdef __cplusplus
extern "C" {
#endif
/* Sets one field to all ones from C, as the encoder module writes them. */
void uapi_c_fsh_set_ones(qv_fsh_t *h, int field);
#ifdef __cplusplus
}
#endif
#endif
