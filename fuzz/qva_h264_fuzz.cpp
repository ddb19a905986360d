// The AVI muxer's NAL cutter and H.264 header parser on any bytes handed to
// it as pictures: the input goes in as two calls (its first byte picks the
// cut), each with its frame header, and the file is completed. Besides the
// sanitizers' findings, the completed file must hold, after its 474-byte
// header, exactly the chunks its index lists, at the positions it gives.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "record/qva_avi.h"

namespace {

uint32_t get32(const std::vector<char>& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

// The file's chunks against its index.
void check(const std::vector<char>& b, const qva_avi_t& avi) {
  const size_t movi_end = static_cast<size_t>(avi.movi_end);
  const size_t riff_end = static_cast<size_t>(avi.riff_end);
  if (riff_end > b.size() || movi_end < kQvaAviHeaderBytes) std::abort();
  if (std::memcmp(&b[movi_end], "idx1", 4) != 0) std::abort();
  const uint32_t entries = get32(b, movi_end + 4) / 16;
  if (movi_end + 8 + size_t{entries} * 16 != riff_end || get32(b, 4) != riff_end - 8) std::abort();
  size_t at = kQvaAviHeaderBytes;
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t e = movi_end + 8 + size_t{i} * 16;
    const uint32_t size = get32(b, e + 12);
    if (get32(b, e + 8) != at || std::memcmp(&b[e], &b[at], 4) != 0) std::abort();
    if (get32(b, at + 4) != size + (size & 1)) std::abort();
    at += 8 + size + (size & 1);
  }
  if (at != movi_end) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The muxer's log lines, one block per file, are not wanted here.
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<char> file(16 << 20);
  static qva_avi_file_t f;
  FILE* fp = ::fmemopen(file.data(), file.size(), "w+");
  if (!fp) return 0;
  f = qva_avi_file_t{};
  f.fp = fp;
  const qva_avi_stream_param_t stream = {"H264", 0, 30.0f, 1280, 720};
  const qva_avi_audio_param_t audio = {1, 0, 1, 1, 22050, 16};
  if (qva_make_avi_file_init(&f, &stream, &audio) != 0) {
    std::fclose(fp);
    return 0;
  }
  const size_t cut = size ? size_t{data[0]} * size / 256 : 0;
  const uint8_t header[72] = {0xFF, 0x01, 0x00, 0x00};
  f.avi.current_ms = 1000;
  qva_make_h264_stream(&f, data, cut);
  qva_make_h264_data_stream(&f, header, sizeof header);
  f.avi.current_ms = 1033;
  qva_make_h264_stream(&f, data + cut, size - cut);
  qva_make_h264_data_stream(&f, header, sizeof header);
  qva_make_avi_file_complete(&f);
  check(file, f.avi);
  return 0;
}
