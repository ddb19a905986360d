// The JPEG codec library stand-in.
#include "jpu/jpu.h"


#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <jpeglib.h>

#include "devices/clock_control.h"
#include "devices/dev_mem.h"
#include "devices/soc_registers.h"
#include "plat/ost_jpu.h"

namespace sim::jpu {
namespace {

// Serves each OST_JPU_ENC call under one lock: it uses up a planned failure if one waits for that
// operation, otherwise runs init, encode or close, and then logs the call. Init allocates an
// Encoder holding the picture size, stores its pointer where the caller's handle points and enters
// it in a set; encode and close accept only pointers found there. Encode works on the board's
// physical memory, so that must have been set first. The helpers take no lock and rely on the
// entry point holding it.
struct Encoder {
  int width, height;
};

std::mutex g_lock;
uint8_t* g_memory = nullptr;
uint32_t g_base = 0, g_size = 0;
std::vector<Call> g_calls;
// Operation to code, one entry each: a second fail_next for the same operation replaces the first.
std::map<int, int> g_fail;
// Owns the encoders. Handles are looked up by pointer value before they are followed, so a closed
// one is refused without being read.
std::set<Encoder*> g_handles;

template <typename T>
std::vector<uint8_t> bytes(const void* p) {
  // The record is copied, so the log stays valid after the caller's struct is gone.
  if (!p) return {};
  const auto* b = static_cast<const uint8_t*>(p);
  return {b, b + sizeof(T)};
}

// Process address of [phys, phys + len) in physical memory, or null.
uint8_t* physical(uint32_t phys, uint64_t len) {
  // The sums are 64-bit so that a range near the top can't wrap: 0xFFFFFF00 + 0x200 gives
  // 0x100000100 here, not 0x100.
  if (!g_memory || phys < g_base || uint64_t{phys} + len > uint64_t{g_base} + g_size) return nullptr;
  return g_memory + (phys - g_base);
}

int init(void* handle, const ost_jpu_enc_init_param* p) {
  if (!handle || !p) return kErrorParam;
  if (!devices::jpeg_clock_on()) return kErrorClock;
  if (!devices::live_mapping(reinterpret_cast<const void*>(p->reg_base_addr), devices::kJpegEncoderBlock))
    return kErrorRegisters;
  // The OR is odd when either side is: 480 | 321 = 481 is refused. Even sides make each chroma
  // plane exactly a quarter of the luma plane.
  if (p->source_format != 0 || p->width <= 0 || p->height <= 0 || (p->width | p->height) & 1 || p->width > 8192 ||
      p->height > 8192)
    return kErrorParam;
  auto* e = new Encoder{p->width, p->height};
  g_handles.insert(e);
  *static_cast<Encoder**>(handle) = e;
  return 0;
}

struct JpegError {
  jpeg_error_mgr mgr;
  bool failed = false;
};

int encode(void* handle, const ost_jpu_enc_input* in, ost_jpu_enc_output* out, Call* call) {
  if (!handle || !in || !out) return kErrorParam;
  Encoder* e = *static_cast<Encoder**>(handle);
  if (!g_handles.count(e)) return kErrorHandle;
  const uint32_t w = static_cast<uint32_t>(e->width), h = static_cast<uint32_t>(e->height);
  const uint8_t* y = physical(in->y_phys, uint64_t{w} * h);
  const uint8_t* u = physical(in->u_phys, uint64_t{w} * h / 4);
  const uint8_t* v = physical(in->v_phys, uint64_t{w} * h / 4);
  // The whole output area must lie in memory, however small the JPEG, so the copy below needs only
  // the length check.
  uint8_t* area = physical(in->bitstream_phys, in->bitstream_size);
  if (!y || !u || !v || !area) return kErrorMemory;

  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  // libjpeg's default error exit ends the process; the inputs are checked
  // above, so only its own faults could reach it.
  jpeg_create_compress(&c);
  // With a null buffer libjpeg allocates and grows its own, so an oversized JPEG never touches the
  // output area. The buffer is ours to free.
  unsigned char* data = nullptr;
  unsigned long length = 0;
  jpeg_mem_dest(&c, &data, &length);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  // Must be set before jpeg_set_defaults, which derives the file's colour space from it.
  c.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, kQuality, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(size_t{w} * 3);
  while (c.next_scanline < c.image_height) {
    const uint32_t r = c.next_scanline;
    for (uint32_t x = 0; x < w; ++x) {
      row[3 * x] = y[size_t{r} * w + x];
      // Each 2x2 block of pixels shares one chroma sample: at w = 480, pixel x = 5 in row 3 takes
      // index 1 * 240 + 2 = 242.
      row[3 * x + 1] = u[size_t{r / 2} * (w / 2) + x / 2];
      row[3 * x + 2] = v[size_t{r / 2} * (w / 2) + x / 2];
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  // Flushes the last bytes and settles data and length, so it has to come before the size check.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  int code = 0;
  if (length > in->bitstream_size) {
    code = kErrorOverflow;
  } else {
    std::memcpy(area, data, length);
    out->status = 0;
    out->data = in->bitstream_virt;
    out->length = static_cast<uint32_t>(length);
    call->data = out->data;
    call->length = out->length;
  }
  std::free(data);
  return code;
}

int close(void* handle) {
  if (!handle) return kErrorParam;
  Encoder* e = *static_cast<Encoder**>(handle);
  // A second close finds the nulled handle missing from the set and gets kErrorHandle.
  if (!g_handles.erase(e)) return kErrorHandle;
  delete e;
  *static_cast<Encoder**>(handle) = nullptr;
  return 0;
}

}  // namespace

void set_physical_memory(uint8_t* memory, uint32_t base, uint32_t size) {
  std::lock_guard<std::mutex> g(g_lock);
  g_memory = memory;
  g_base = base;
  g_size = size;
}

std::vector<Call> calls() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_calls;
}

void fail_next(int operation, int code) {
  std::lock_guard<std::mutex> g(g_lock);
  g_fail[operation] = code;
}

void reset() {
  std::lock_guard<std::mutex> g(g_lock);
  g_calls.clear();
  g_fail.clear();
  for (Encoder* e : g_handles) delete e;
  g_handles.clear();
}

}  // namespace sim::jpu

extern "C" int OST_JPU_ENC(int operation, void* handle, void* param, void* result) {
  using namespace sim::jpu;
  std::lock_guard<std::mutex> g(g_lock);
  Call call{operation, {}, 0, 0, 0};
  if (operation == OST_JPU_ENC_INIT) call.record = bytes<ost_jpu_enc_init_param>(param);
  if (operation == OST_JPU_ENC_ENCODE) call.record = bytes<ost_jpu_enc_input>(param);
  if (auto it = g_fail.find(operation); it != g_fail.end()) {
    call.code = it->second;
    // Erased once used, so the following call of this operation runs normally.
    g_fail.erase(it);
  } else {
    switch (operation) {
      case OST_JPU_ENC_INIT:
        call.code = init(handle, static_cast<const ost_jpu_enc_init_param*>(param));
        break;
      case OST_JPU_ENC_ENCODE:
        call.code = encode(handle, static_cast<const ost_jpu_enc_input*>(param),
                           static_cast<ost_jpu_enc_output*>(result), &call);
        break;
      case OST_JPU_ENC_CLOSE:
        call.code = close(handle);
        break;
      default:
        call.code = kErrorOperation;
        break;
    }
  }
  // Logged last, when code and length are known; refused and forced failures are logged too.
  g_calls.push_back(call);
  return call.code;
}
