// Software JPEG: raw-data encoding of separate-block YUV pictures read in
// place through row tables, the software snapshot file, and the decoder.
#include "hal/quince/jpeg_sw/hal_jpeg.h"

#include <setjmp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>
#include <vector>

#include "hal/quince/hal_snapshot_time.h"
#include "io/file_name_policy.h"
#include "plat/board_paths.h"
#include "plat/plat.h"
#include "record/write_util.h"

namespace {

// One row of 4:2:0 blocks: 16 luminance rows with 8 rows of each chroma plane.
constexpr int kRowsPerCall = 16;

// Bytes 163-166 of the output: the frame header's height and width with
// libjpeg's default headers.
constexpr size_t kFrameHeaderSizeAt = 163;

// Raw-data encoding, luminance sampled 2 x 2 (4:2:0) or 2 x 1 (4:2:2).
int encode_raw(const unsigned char* source, int width, int height, int quality, bool is420) {
  if (!source || width < 1 || height < 1) return 0;
  // Rounded down to whole 16-pixel blocks: 1000 gives 992, and a width below 16 gives 0 and is
  // refused.
  const int stride = width / 16 * 16;
  if (stride < 16) return 0;
  // Rounded up instead, so no picture row is lost: 1080 gives 1088.
  const int enc_height = (height + 15) / 16 * 16;
  const bool rounded = enc_height != height;
  const int chroma_stride = stride / 2;
  const unsigned char* u = source + size_t(width) * height;
  // For 720 x 480, U starts at 345600 in both formats; V starts at 432000 for 4:2:0 and at 518400
  // for 4:2:2.
  const unsigned char* v = is420 ? source + size_t(width) * height * 5 / 4 : u + size_t(width) * height / 2;

  std::vector<JSAMPROW> y_rows, u_rows, v_rows;
  try {
    y_rows.resize(enc_height);
    u_rows.resize(enc_height);
    v_rows.resize(enc_height);
  } catch (const std::bad_alloc&) {
    std::printf("[%s:%d] FALSE\n", "../../app/hal/quince/jpeg_sw/hal_jpeg.c", 86);
    return 0;
  }
  // Rows past the picture repeat its last one, so nothing past the blocks
  // is read.
  for (int r = 0; r < enc_height; ++r) {
    // With height 1080, rows 1080 to 1087 all point to row 1079 and, for 4:2:0, to chroma row 539.
    const int last = std::min(r, height - 1);
    const int cr = is420 ? last / 2 : last;
    // The tables point into the source without copying, so it must stay valid until the encoding
    // ends. The cast is needed because libjpeg's row type is not const.
    y_rows[r] = const_cast<JSAMPROW>(source + size_t(last) * stride);
    u_rows[r] = const_cast<JSAMPROW>(u + size_t(cr) * chroma_stride);
    v_rows[r] = const_cast<JSAMPROW>(v + size_t(cr) * chroma_stride);
  }

  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  jpeg_buffer_dest(&cinfo, nullptr);
  cinfo.image_width = static_cast<JDIMENSION>(stride);
  cinfo.image_height = static_cast<JDIMENSION>(enc_height);
  cinfo.input_components = 3;
  // Has to be set before jpeg_set_defaults, which derives the JPEG's own colour space from it.
  cinfo.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&cinfo);
  cinfo.smoothing_factor = 0;
#if JPEG_LIB_VERSION >= 70
  cinfo.do_fancy_downsampling = FALSE;  // raw data is not downsampled anyway
#endif
  // TRUE keeps the quantisation values within 8 bits, as baseline JPEG requires.
  jpeg_set_quality(&cinfo, quality, TRUE);
  // This and the settings below must follow jpeg_set_defaults, which would reset them.
  cinfo.raw_data_in = TRUE;
  cinfo.dct_method = JDCT_FLOAT;
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = is420 ? 2 : 1;
  cinfo.comp_info[1].h_samp_factor = cinfo.comp_info[1].v_samp_factor = 1;
  cinfo.comp_info[2].h_samp_factor = cinfo.comp_info[2].v_samp_factor = 1;
  jpeg_start_compress(&cinfo, TRUE);
  // libjpeg takes raw data in whole block rows: 16 lines with luminance sampled twice vertically,
  // 8 otherwise. enc_height is a multiple of 16, so both steps end exactly on it.
  const int lines = is420 ? kRowsPerCall : kRowsPerCall / 2;
  for (int r = 0; r < enc_height; r += lines) {
    // Chroma rows of the call: every second table entry for 4:2:0.
    JSAMPROW yb[kRowsPerCall], ub[kRowsPerCall / 2], vb[kRowsPerCall / 2];
    for (int i = 0; i < lines; ++i) yb[i] = y_rows[std::min(r + i, enc_height - 1)];
    for (int i = 0; i < kRowsPerCall / 2; ++i) {
      // The chroma tables have one entry per luminance row. For 4:2:0 and r = 16, entries 16, 18
      // to 30 give chroma rows 8 to 15; for 4:2:2 and r = 8, entries 8 to 15 are taken directly.
      const int row = is420 ? r + 2 * i : r + i;
      ub[i] = u_rows[std::min(row, enc_height - 1)];
      vb[i] = v_rows[std::min(row, enc_height - 1)];
    }
    JSAMPARRAY planes[3] = {yb, ub, vb};
    jpeg_write_raw_data(&cinfo, planes, static_cast<JDIMENSION>(lines));
    // Lets other threads run between block rows, as an encoding is long work for the processor.
    std::this_thread::yield();
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // An output that did not fit is reported as a failure, so the callers here write no file from
  // it.
  if (jpeg_enc_overflowed()) return 0;
  if (height == 1080 && rounded && jpeg_get_enc_file_size() > kFrameHeaderSizeAt + 4) {
    // Height 1080 (0x0438) and width 1920 (0x0780), high byte first, replace the encoded 1088
    // rows, so a decoder drops the 8 repeated ones. The position follows from 2 bytes of start
    // marker, 18 of JFIF header, two tables of 69, and 5 bytes of frame header before the height.
    static const unsigned char kSize1080x1920[4] = {0x04, 0x38, 0x07, 0x80};
    std::memcpy(jpeg_get_enc_file_buffer() + kFrameHeaderSizeAt, kSize1080x1920, 4);
  }
  return 1;
}

// Writes the last encoding to path; a file not written whole is removed.
// 1 written, 0 when the file could not be created (*opened false) or
// written.
int write_jpeg_file(const char* path, bool* opened) {
  FILE* fp = plat::fopen(path, "wb");
  *opened = fp != nullptr;
  if (!fp) return 0;
  const size_t size = jpeg_get_enc_file_size();
  // An empty encoding counts as written and leaves an empty file.
  bool ok = size == 0 || std::fwrite(jpeg_get_enc_file_buffer(), 1, size, fp) == size;
  // fclose stands first so that it runs even after a failed write.
  ok = std::fclose(fp) == 0 && ok;
  if (!ok) plat::unlink(path);
  return ok ? 1 : 0;
}

}  // namespace

int yuv420_to_jpeg(const unsigned char* source, int width, int height, int quality) {
  return encode_raw(source, width, height, quality, true);
}

int yuv420_to_jpeg_q50(const unsigned char* source, int width, int height) {
  return encode_raw(source, width, height, kJpegSwQuality, true);
}

int yuv422_to_jpeg(const unsigned char* source, int width, int height, int quality) {
  return encode_raw(source, width, height, quality, false);
}

// Encodes into memory first and looks for a free file name only afterwards, so a failed encoding
// leaves no file behind.
int convert_yuv420_to_jpeg(const unsigned char* picture, int channel, int width, int height) {
  if (!picture) return 0;
  struct stat st {};
  // The result of mkdir is not looked at; a folder that is still missing shows up when the file
  // cannot be opened.
  if (plat::stat(board_paths::kSdCaptureDir, &st) != 0) plat::mkdir(board_paths::kSdCaptureDir, 0755);
  struct tm when {};
  const time_t t = g_snapshot_time;
  gmtime_r(&t, &when);
  char name[64];
  if (_XApp_FileNamePolicy_ToStr(name, sizeof name, &when, 'C', channel + 1, "jpg") != 0) return 0;
  char path[256];
  std::snprintf(path, sizeof path, "%s/%s", board_paths::kSdCaptureDir, name);
  std::printf("[%s:%d] Start JPEG encoding\n", __func__, __LINE__);
  if (!yuv420_to_jpeg_q50(picture, width, height)) return 0;
  if (!write_util_get_free_name(path, sizeof path)) {
    std::printf("[%s:%d] FALSE. file open : %s \n", __func__, __LINE__, path);
    return 0;
  }
  bool opened = false;
  std::printf("CREATE JPEG FILE : %s\n", path);
  const int written = write_jpeg_file(path, &opened);
  if (!opened) {
    std::printf("[%s:%d] FALSE. file open : %s \n", __func__, __LINE__, path);
    return 0;
  }
  if (!written) {
    std::printf("[%s:%d] FALSE. write jpeg size:%zu : %s \n", __func__, __LINE__, jpeg_get_enc_file_size(), path);
    return 0;
  }
  std::printf("%s.create JPEG. %s\n", "OK", path);
  return 1;
}

int create_jpeg(const unsigned char* source, int width, int height, const char* path, int format) {
  int r;
  // Format 0 is 4:2:0 and 1 is 4:2:2; another value ends with -1 before anything is encoded.
  if (format == 0)
    r = yuv420_to_jpeg_q50(source, width, height);
  else if (format == 1)
    r = yuv422_to_jpeg(source, width, height, kJpegSwQuality);
  else
    return -1;
  if (r != 1) return r;
  bool opened = false;
  return write_jpeg_file(path, &opened) ? 0 : 1;
}

namespace {

// pub must stay the first member: libjpeg knows only its address, and my_error_exit casts that
// back to the whole structure.
struct DecodeError {
  jpeg_error_mgr pub;
  jmp_buf back;
};

// libjpeg requires that this handler does not return, so after printing the message it jumps back
// to the setjmp in convert_jpeg_to_yuv420.
void my_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<DecodeError*>(cinfo->err);
  (*cinfo->err->output_message)(cinfo);
  longjmp(err->back, 1);
}

}  // namespace

// Decodes line by line to interleaved YCbCr and spreads it over three planes. The caller owns the
// returned block and releases it with free; null means that the file could not be opened or
// decoded, or is too large.
unsigned char* convert_jpeg_to_yuv420(const char* path, int* width, int* height) {
  FILE* fp = plat::fopen(path, "rb");
  if (!fp) {
    std::fprintf(stderr, "can't open %s\n", path);
    return nullptr;
  }
  // Everything longjmp may skip lives here, outside the decoder's frames.
  struct State {
    jpeg_decompress_struct cinfo{};
    DecodeError jerr{};
    unsigned char* picture = nullptr;
    unsigned char* line = nullptr;
  };
  State* s = new State;
  s->cinfo.err = jpeg_std_error(&s->jerr.pub);
  s->jerr.pub.error_exit = my_error_exit;
  // Set before the first libjpeg call that can fail. Both buffers start as null and the decoder
  // structure as zeros, so this cleanup works at whatever point the error came.
  if (setjmp(s->jerr.back)) {
    jpeg_destroy_decompress(&s->cinfo);
    std::fclose(fp);
    std::free(s->picture);
    std::free(s->line);
    delete s;
    return nullptr;
  }
  jpeg_create_decompress(&s->cinfo);
  jpeg_stdio_src(&s->cinfo, fp);
  jpeg_read_header(&s->cinfo, TRUE);
  // Checked as soon as the header is known, before the picture and line buffers are allocated.
  if (s->cinfo.image_width > unsigned(kJpegDecMaxWidth) || s->cinfo.image_height > unsigned(kJpegDecMaxHeight)) {
    jpeg_destroy_decompress(&s->cinfo);
    std::fclose(fp);
    delete s;
    return nullptr;
  }
  // Must stand between reading the header, which sets a default, and the start of decompression,
  // which uses the value.
  s->cinfo.out_color_space = JCS_YCbCr;
  jpeg_start_decompress(&s->cinfo);
  const size_t w = s->cinfo.output_width, h = s->cinfo.output_height;
  s->picture = static_cast<unsigned char*>(std::calloc(w * 3 * h, 1));
  s->line = static_cast<unsigned char*>(std::malloc(w * s->cinfo.output_components));
  // Uses the error path above as the common cleanup; the loop below relies on exactly 3 bytes per
  // pixel.
  if (!s->picture || !s->line || s->cinfo.output_components != 3) longjmp(s->jerr.back, 1);
  unsigned char* y = s->picture;
  unsigned char* u = s->picture + w * h;
  // For 640 x 480, U starts at 307200 and V at 384000.
  unsigned char* v = u + w * h / 4;
  size_t chroma_line = 0;
  while (s->cinfo.output_scanline < h) {
    // Taken before the read, which moves output_scanline on.
    const size_t row = s->cinfo.output_scanline;
    JSAMPROW rows[1] = {s->line};
    jpeg_read_scanlines(&s->cinfo, rows, 1);
    for (size_t x = 0; x < w; ++x) {
      y[row * w + x] = s->line[3 * x];
      if ((x & 1) && (row & 1) && chroma_line < h / 2) {
        u[chroma_line * (w / 2) + x / 2] = s->line[3 * x + 1];
        v[chroma_line * (w / 2) + x / 2] = s->line[3 * x + 2];
      }
    }
    if (row & 1) ++chroma_line;
  }
  jpeg_finish_decompress(&s->cinfo);
  jpeg_destroy_decompress(&s->cinfo);
  std::fclose(fp);
  // Saved before the state is deleted, as the picture outlives it.
  unsigned char* picture = s->picture;
  std::free(s->line);
  delete s;
  if (width) *width = static_cast<int>(w);
  if (height) *height = static_cast<int>(h);
  return picture;
}
