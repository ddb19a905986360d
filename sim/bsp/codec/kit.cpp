// The codec kit behind OST_VPU_ENC, exported to modules as the kernel's own.
// It stands in for the SoC's video codec: it reads pictures from and writes
// bitstreams to physical memory, runs one operation at a time and raises the
// codec manager's interrupt when the codec has finished, then waits through
// the caller's m_Interrupt as the vendor's library does. The encoder behind
// it is the board configuration's choice ("codec=model" or "codec=x264" in
// state/board.conf; the model when nothing is set).
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "backend.h"
#include "bsp/bsp.h"
#include "hostk/hostk.h"
#include "plat/host.h"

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
};

std::mutex g_lock;  // one codec: one operation at a time
std::map<codec_handle_t, Instance> g_instances;
codec_handle_t g_next_handle = 1;  // never reused, so a closed handle stays invalid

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

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// The "codec" entry of the board configuration, read at each open.
std::string configured_encoder() {
  std::string value = "model";
  const std::string root = plat::host::root();
  if (root.empty()) return value;
  std::ifstream in(root + "/state/board.conf");
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line.substr(0, line.find('#')));
    const size_t eq = line.find('=');
    if (eq != std::string::npos && trim(line.substr(0, eq)) == "codec") value = trim(line.substr(eq + 1));
  }
  return value;
}

// The codec has finished: its interrupt, then the caller's wait for it.
void finished(const Instance& inst) {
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
  if (which == "model")
    inst.enc = make_model(inst.settings, &error);
  else if (which == "x264")
    inst.enc = make_x264(inst.settings, &error);
  else
    return fail(VPU_RET_FAILURE, "init: unknown codec \"%s\" in state/board.conf", which.c_str());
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
  // The codec stops at the end of its buffer: a picture that does not fit
  // is an error, and nothing of it is stored.
  const bool fits = bytes.size() <= size_t(in->m_iBitstreamBufferSize);
  if (fits) {
    std::memcpy(dst, bytes.data(), bytes.size());
    out->m_BitstreamOut[0] = in->m_BitstreamBufferAddr;
    out->m_BitstreamOut[1] = kernel_address(dst);
    out->m_iBitstreamOutSize = static_cast<int>(bytes.size());
    out->m_iPicType = intra ? VPU_PIC_TYPE_I : VPU_PIC_TYPE_P;
  }
  finished(inst);
  return fits ? 0
              : fail(VPU_RET_BUFFER_FULL, "encode: picture of %zu bytes, room for %d", bytes.size(),
                     in->m_iBitstreamBufferSize);
}

}  // namespace
}  // namespace hostk::codec

using namespace hostk::codec;

extern "C" int hostk_OST_VPU_ENC(int op, codec_handle_t* handle, void* input, void* output) {
  hostk_might_sleep("OST_VPU_ENC");  // the codec waits for its interrupt
  std::lock_guard<std::mutex> g(g_lock);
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
