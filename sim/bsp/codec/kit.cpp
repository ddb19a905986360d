// The codec kit behind OST_VPU_ENC, exported to modules as the kernel's own.
// It stands in for the SoC's video codec: it reads pictures from and writes
// bitstreams to physical memory, runs one operation at a time and raises the
// codec manager's interrupt when the codec has finished, then waits through
// the caller's m_Interrupt as the vendor's library does. The encoder behind
// it is the board configuration's choice ("codec=model" or "codec=x264" in
// state/board.conf; the model when nothing is set, and, after a console
// line naming it, when the value is unknown or empty).
// A P-picture asked for with m_iReportMVInfoEnable comes with a motion-vector
// report in the buffer the request names: one word per examined macroblock,
// the width/16 x height/16 grid without a border of 5, row by row (bit 0 an
// intra block; bits 1-15 and 16-31 the signed components), zero vectors
// unless the host sets some. Host tests reach the kit's request list and
// knobs through hostk::bsp::codec (bsp/bsp.h).
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "backend.h"
#include "bsp/bsp.h"
#include "hostk/hostk.h"
#include "plat/host.h"
#include "sandbox/board_conf.h"

#define HOSTK_IMPL 1
#include "linux/kernel.h"
#include "linux/printk.h"
#include "linux/types.h"
#include "linux/wait.h"
#include <mach/ost_vpu.h>

namespace hostk::codec {
namespace {

struct Instance {
  std::unique_ptr<Encoder> enc;
  Settings settings{};
  void (*interrupt)(void) = nullptr;
  bool frame_buffers = false;
  bool model = false;
};

std::mutex g_lock;  // one codec: one operation at a time
std::map<codec_handle_t, Instance> g_instances;
codec_handle_t g_next_handle = 1;  // never reused, so a closed handle stays invalid

// The host's knobs and the request list (hostk::bsp::codec), under g_lock.
struct Knobs {
  std::map<int, int> fail;  // operation -> result of its next call
  unsigned skip_interrupts = 0;
  std::function<size_t(bool, int)> picture_size;
  std::vector<hostk::bsp::codec::MotionVector> motion;
  int report_words = -1;
  std::vector<hostk::bsp::codec::Encode> encodes;
};
Knobs g_knobs;

// Where the report's words lie: the inner area of the macroblock grid.
constexpr int kReportBorder = 5;

int fail(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int fail(int code, const char* fmt, ...) {
  char text[192];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  hostk_printk("<3>vpu: %s\n", text);
  return code;
}

// Kernel address of [phys, phys + size) when it lies in physical memory.
uint8_t* memory(uint32_t phys, int64_t size) {
  uint8_t* ram = hostk::ram();
  if (!ram || size <= 0 || phys < hostk::kRamBase || phys - hostk::kRamBase + uint64_t(size) > hostk::kRamSize)
    return nullptr;
  return ram + (phys - hostk::kRamBase);
}

u32 kernel_address(const uint8_t* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

// The "codec" entry of the board configuration, read at each open. An
// unknown or empty value is named on the console (once, not at every open)
// and the model is taken, as when the entry is missing.
constexpr const char* kDefaultEncoder = "model";

std::string configured_encoder() {
  const std::string which = sim::sandbox::board_conf_value(plat::host::root(), "codec", kDefaultEncoder);
  if (which == "model" || which == "x264") return which;
  static std::mutex reported_lock;
  static std::string reported;
  std::lock_guard<std::mutex> g(reported_lock);
  if (reported != which) {
    std::fprintf(stderr, "board: unknown codec \"%s\" in state/board.conf, taking %s\n", which.c_str(),
                 kDefaultEncoder);
    reported = which;
  }
  return kDefaultEncoder;
}

// The codec has finished: its interrupt, then the caller's wait for it.
void finished(const Instance& inst) {
  if (g_knobs.skip_interrupts)
    --g_knobs.skip_interrupts;
  else
    hostk::bsp::vpu_interrupt();
  if (inst.interrupt) inst.interrupt();
}

int frame_buffer_size(const Settings& s) { return ((s.width + 15) / 16) * ((s.height + 15) / 16) * 256 * 3 / 2; }
constexpr int kFrameBuffers = 2;  // the reconstructed picture and its reference

int open_instance(codec_handle_t* handle, VENC_INIT_INPUT_t* in, VENC_INIT_OUTPUT_t* out) {
  if (!handle || !in) return fail(VPU_RET_INVALID_PARAM, "init: no handle or set-up");
  if (in->m_iBitstreamFormat != 0) return fail(VPU_RET_INVALID_PARAM, "init: format %d", in->m_iBitstreamFormat);
  if (in->m_iPicWidth < 16 || in->m_iPicWidth > 4096 || in->m_iPicHeight < 16 || in->m_iPicHeight > 4096 ||
      in->m_iPicWidth % 2 || in->m_iPicHeight % 2)
    return fail(VPU_RET_INVALID_PARAM, "init: picture %dx%d", in->m_iPicWidth, in->m_iPicHeight);
  if (in->m_iFrameRate < 0) return fail(VPU_RET_INVALID_PARAM, "init: frame rate %d", in->m_iFrameRate);
  if (in->m_iTargetKbps != 0)
    return fail(VPU_RET_INVALID_PARAM, "init: the quantiser comes with each picture (target %d)", in->m_iTargetKbps);
  if (in->m_bCbCrInterleaveMode != 0) return fail(VPU_RET_INVALID_PARAM, "init: interleaved chroma");
  if (!memory(in->m_BitWorkAddr[0], 1)) return fail(VPU_RET_INVALID_ADDRESS, "init: work buffer 0x%x", in->m_BitWorkAddr[0]);
  if (!memory(in->m_BitstreamBufferAddr, in->m_iBitstreamBufferSize))
    return fail(VPU_RET_INVALID_ADDRESS, "init: bitstream buffer 0x%x+0x%x", in->m_BitstreamBufferAddr,
                in->m_iBitstreamBufferSize);

  Instance inst;
  inst.settings = {in->m_iPicWidth, in->m_iPicHeight, in->m_iFrameRate > 0 ? in->m_iFrameRate : 30};
  inst.interrupt = in->m_Interrupt;
  const std::string which = configured_encoder();
  std::string error;
  if (which == "x264")
    inst.enc = make_x264(inst.settings, &error);
  else
    inst.enc = make_model(inst.settings, &error);
  inst.model = which == "model";
  if (!inst.enc) return fail(VPU_RET_FAILURE, "init: %s", error.c_str());

  if (out) {
    out->m_iMinFrameBufferCount = kFrameBuffers;
    out->m_iMinFrameBufferSize = frame_buffer_size(inst.settings);
  }
  *handle = g_next_handle++;
  if (g_next_handle == 0) g_next_handle = 1;
  g_instances[*handle] = std::move(inst);
  return 0;
}

int put_header(Instance& inst, VENC_PUT_HEADER_INPUT_t* in, VENC_PUT_HEADER_OUTPUT_t* out) {
  if (!in || !out) return fail(VPU_RET_INVALID_PARAM, "header: no request");
  out->m_HeaderAddr = 0;
  out->m_iHeaderSize = 0;
  if (in->m_iHeaderType != VPU_ENC_HEADER_SPS && in->m_iHeaderType != VPU_ENC_HEADER_PPS)
    return fail(VPU_RET_INVALID_PARAM, "header: type %d", in->m_iHeaderType);
  uint8_t* dst = memory(in->m_HeaderAddr, in->m_iHeaderSize);
  if (!dst) return fail(VPU_RET_INVALID_ADDRESS, "header: buffer 0x%x+0x%x", in->m_HeaderAddr, in->m_iHeaderSize);
  std::vector<uint8_t> bytes;
  if (inst.enc->header(in->m_iHeaderType == VPU_ENC_HEADER_SPS ? 7 : 8, &bytes) != 0)
    return fail(VPU_RET_FAILURE, "header: the encoder made none");
  const bool fits = bytes.size() <= size_t(in->m_iHeaderSize);
  if (fits) {
    std::memcpy(dst, bytes.data(), bytes.size());
    out->m_HeaderAddr = in->m_HeaderAddr;
    out->m_iHeaderSize = static_cast<int>(bytes.size());
  }
  finished(inst);
  return fits ? 0 : fail(VPU_RET_BUFFER_FULL, "header: %zu bytes, room for %d", bytes.size(), in->m_iHeaderSize);
}

// The motion-vector report of a P-picture into the buffer the request names.
int motion_report(const Instance& inst, const VENC_ENCODE_INPUT_t* in, VENC_ENCODE_OUTPUT_t* out) {
  const int cols = inst.settings.width / 16 - 2 * kReportBorder, rows = inst.settings.height / 16 - 2 * kReportBorder;
  int words = cols > 0 && rows > 0 ? cols * rows : 0;
  if (g_knobs.report_words >= 0 && g_knobs.report_words < words) words = g_knobs.report_words;
  auto* dst = reinterpret_cast<u32*>(memory(in->m_MVInfoAddr[0], int64_t{std::max(words, 1)} * 4));
  if (!dst) return fail(VPU_RET_INVALID_ADDRESS, "encode: motion report at 0x%x", in->m_MVInfoAddr[0]);
  for (int i = 0; i < words; ++i) {
    const unsigned x = kReportBorder + i % cols, y = kReportBorder + i / cols;
    u32 word = 0;
    for (const auto& m : g_knobs.motion)
      if (m.x == x && m.y == y)
        word = m.intra ? 1u : (static_cast<u32>(m.dx) & 0x7FFFu) << 1 | (static_cast<u32>(m.dy) & 0xFFFFu) << 16;
    dst[i] = word;
  }
  out->m_iMVInfoSize = words * 4;
  out->m_MVInfoAddr[0] = in->m_MVInfoAddr[0];
  out->m_MVInfoAddr[1] = kernel_address(reinterpret_cast<uint8_t*>(dst));
  return 0;
}

int encode(Instance& inst, VENC_ENCODE_INPUT_t* in, VENC_ENCODE_OUTPUT_t* out) {
  if (!in || !out) return fail(VPU_RET_INVALID_PARAM, "encode: no request");
  std::memset(out, 0, sizeof *out);
  if (!inst.frame_buffers) return fail(VPU_RET_NOT_READY, "encode: no frame buffers registered");
  if (in->m_iQuantParam < 1 || in->m_iQuantParam > 51)
    return fail(VPU_RET_INVALID_PARAM, "encode: quantiser %d", in->m_iQuantParam);
  if (in->m_iSkipPicture != 0) return fail(VPU_RET_INVALID_PARAM, "encode: skipped pictures are not made");
  const int64_t luma = int64_t{inst.settings.width} * inst.settings.height;
  Picture pic{memory(in->m_PicYAddr, luma), memory(in->m_PicCbAddr, luma / 4), memory(in->m_PicCrAddr, luma / 4)};
  if (!pic.y || !pic.cb || !pic.cr)
    return fail(VPU_RET_INVALID_ADDRESS, "encode: picture 0x%x 0x%x 0x%x", in->m_PicYAddr, in->m_PicCbAddr,
                in->m_PicCrAddr);
  uint8_t* dst = memory(in->m_BitstreamBufferAddr, in->m_iBitstreamBufferSize);
  if (!dst)
    return fail(VPU_RET_INVALID_ADDRESS, "encode: bitstream buffer 0x%x+0x%x", in->m_BitstreamBufferAddr,
                in->m_iBitstreamBufferSize);
  std::vector<uint8_t> bytes;
  bool intra = false;
  if (inst.enc->encode(pic, in->m_iForceIPicture != 0, in->m_iQuantParam, &bytes, &intra) != 0) {
    finished(inst);
    return fail(VPU_RET_FAILURE, "encode: the encoder made no picture");
  }
  if (inst.model && g_knobs.picture_size) {
    const size_t n = g_knobs.picture_size(intra, in->m_iQuantParam);
    if (n) model_resize(&bytes, n);
  }
  // The codec stops at the end of its buffer: a picture that does not fit
  // is an error, and nothing of it is stored.
  const bool fits = bytes.size() <= size_t(in->m_iBitstreamBufferSize);
  if (fits) {
    std::memcpy(dst, bytes.data(), bytes.size());
    out->m_BitstreamOut[0] = in->m_BitstreamBufferAddr;
    out->m_BitstreamOut[1] = kernel_address(dst);
    out->m_iBitstreamOutSize = static_cast<int>(bytes.size());
    out->m_iPicType = intra ? VPU_PIC_TYPE_I : VPU_PIC_TYPE_P;
    if (!intra && in->m_iReportMVInfoEnable) {
      const int r = motion_report(inst, in, out);
      if (r) {
        std::memset(out, 0, sizeof *out);
        finished(inst);
        return r;
      }
    }
  }
  finished(inst);
  return fits ? 0
              : fail(VPU_RET_BUFFER_FULL, "encode: picture of %zu bytes, room for %d", bytes.size(),
                     in->m_iBitstreamBufferSize);
}

}  // namespace
}  // namespace hostk::codec

using namespace hostk::codec;

namespace {

int operation(int op, codec_handle_t* handle, void* input, void* output);

// Every encode request goes on the host's list with what came of it.
int traced(int op, codec_handle_t* handle, void* input, void* output) {
  const auto it = g_knobs.fail.find(op);
  int r;
  if (it != g_knobs.fail.end()) {
    r = it->second;
    g_knobs.fail.erase(it);
    if (op == VPU_ENC_ENCODE && output) std::memset(output, 0, sizeof(VENC_ENCODE_OUTPUT_t));
    fail(r, "operation %d: failed as the host asked", op);
  } else {
    r = operation(op, handle, input, output);
  }
  if (op == VPU_ENC_ENCODE && input && output) {
    const auto* in = static_cast<const VENC_ENCODE_INPUT_t*>(input);
    const auto* o = static_cast<const VENC_ENCODE_OUTPUT_t*>(output);
    g_knobs.encodes.push_back({handle ? *handle : 0, in->m_iForceIPicture != 0, in->m_iQuantParam,
                               in->m_iBitstreamBufferSize, r, r == 0 && o->m_iPicType == VPU_PIC_TYPE_I,
                               o->m_iBitstreamOutSize, o->m_iMVInfoSize});
  }
  return r;
}

}  // namespace

extern "C" int hostk_OST_VPU_ENC(int op, codec_handle_t* handle, void* input, void* output) {
  hostk_might_sleep("OST_VPU_ENC");  // the codec waits for its interrupt
  std::lock_guard<std::mutex> g(g_lock);
  return traced(op, handle, input, output);
}

namespace {

int operation(int op, codec_handle_t* handle, void* input, void* output) {
  if (op == VPU_ENC_INIT)
    return open_instance(handle, static_cast<VENC_INIT_INPUT_t*>(input), static_cast<VENC_INIT_OUTPUT_t*>(output));
  auto it = handle ? g_instances.find(*handle) : g_instances.end();
  if (it == g_instances.end()) return fail(VPU_RET_INVALID_HANDLE, "operation %d: handle %u", op, handle ? *handle : 0);
  Instance& inst = it->second;
  switch (op) {
    case VPU_ENC_REG_FRAME_BUFFER: {
      auto* in = static_cast<VENC_SET_BUFFER_t*>(input);
      if (!in) return fail(VPU_RET_INVALID_PARAM, "frame buffers: no request");
      if (!memory(in->m_FrameBufferStartAddr[0], int64_t{kFrameBuffers} * frame_buffer_size(inst.settings)))
        return fail(VPU_RET_INVALID_ADDRESS, "frame buffers at 0x%x", in->m_FrameBufferStartAddr[0]);
      inst.frame_buffers = true;
      return 0;
    }
    case VPU_ENC_PUT_HEADER:
      return put_header(inst, static_cast<VENC_PUT_HEADER_INPUT_t*>(input), static_cast<VENC_PUT_HEADER_OUTPUT_t*>(output));
    case VPU_ENC_ENCODE:
      return encode(inst, static_cast<VENC_ENCODE_INPUT_t*>(input), static_cast<VENC_ENCODE_OUTPUT_t*>(output));
    case VPU_ENC_CLOSE:
      g_instances.erase(it);
      return 0;
    default:
      return fail(VPU_RET_INVALID_PARAM, "unknown operation %d", op);
  }
}

}  // namespace

namespace hostk::bsp::codec {

std::vector<Encode> encodes() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_knobs.encodes;
}

unsigned open_instances() {
  std::lock_guard<std::mutex> g(g_lock);
  return static_cast<unsigned>(g_instances.size());
}

void fail_next(int op, int result) {
  std::lock_guard<std::mutex> g(g_lock);
  g_knobs.fail[op] = result;
}

void skip_interrupts(unsigned n) {
  std::lock_guard<std::mutex> g(g_lock);
  g_knobs.skip_interrupts = n;
}

void set_picture_size(std::function<size_t(bool intra, int qp)> size) {
  std::lock_guard<std::mutex> g(g_lock);
  g_knobs.picture_size = std::move(size);
}

void set_motion(std::vector<MotionVector> blocks) {
  std::lock_guard<std::mutex> g(g_lock);
  g_knobs.motion = std::move(blocks);
}

void cut_motion_report(int n) {
  std::lock_guard<std::mutex> g(g_lock);
  g_knobs.report_words = n;
}

void reset() {
  std::lock_guard<std::mutex> g(g_lock);
  g_knobs = Knobs{};
}

}  // namespace hostk::bsp::codec
