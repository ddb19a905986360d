/* The shared records compiled as gnu11 C, the modules' language, on both
 * builds; the header's bit fields are written here as a module writes them. */
#include <uapi/qv_frame.h>
#include <uapi/qv_mux.h>
#include <uapi/qv_stream.h>
#include <uapi/venc.h>
#include "fsh_fields.h"

void uapi_c_fsh_set_ones(qv_fsh_t *h, int field) {
  switch (field) {
#define FSH_FIELD(name, byte, shift, width) \
  case FSH_##name:                          \
    h->name = FSH_ONES(width);              \
    break;
    FSH_FIELDS
#undef FSH_FIELD
  }
}
