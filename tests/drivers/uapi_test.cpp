// The shared records' sizes and offsets are checked by the headers' own
// asserts on every build; what the compiler decides beyond them is the
// placement of bit fields, checked here against the wire format for the
// module's C and the recorder's C++ alike.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include <uapi/qv_frame.h>
#include <uapi/qv_mux.h>
#include <uapi/qv_stream.h>
#include <uapi/venc.h>

#include "fsh_fields.h"

namespace {

struct FieldPos {
  const char* name;
  unsigned byte, shift, width;
  void (*set_ones)(qv_fsh_t&);
  uint32_t (*get)(const qv_fsh_t&);
};

const FieldPos kFields[] = {
#define FSH_FIELD(n, b, s, w) \
  {#n, b, s, w, [](qv_fsh_t& h) { h.n = FSH_ONES(w); }, [](const qv_fsh_t& h) -> uint32_t { return h.n; }},
    FSH_FIELDS
#undef FSH_FIELD
};

using Words = std::array<uint32_t, sizeof(qv_fsh_t) / 4>;

Words words_of(const qv_fsh_t& h) {
  Words w;
  std::memcpy(w.data(), &h, sizeof h);
  return w;
}

Words expected_image(const FieldPos& f) {
  Words w{};
  w[f.byte / 4] = FSH_ONES(f.width) << f.shift;
  return w;
}

TEST(DriversUapi, FrameHeaderBitFieldsWrittenInCSitAtTheirWireBits) {
  for (int i = 0; i < FSH_FIELD_COUNT; ++i) {
    const FieldPos& f = kFields[i];
    qv_fsh_t h;
    std::memset(&h, 0, sizeof h);
    uapi_c_fsh_set_ones(&h, i);
    EXPECT_EQ(words_of(h), expected_image(f)) << f.name;
    EXPECT_EQ(f.get(h), FSH_ONES(f.width)) << f.name << " read back in C++";
  }
}

TEST(DriversUapi, FrameHeaderBitFieldsWrittenInCxxSitAtTheirWireBits) {
  for (const FieldPos& f : kFields) {
    qv_fsh_t h;
    std::memset(&h, 0, sizeof h);
    f.set_ones(h);
    EXPECT_EQ(words_of(h), expected_image(f)) << f.name;
  }
}

}  // namespace
