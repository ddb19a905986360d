// The display controller's KDPC functions: each is a register write on the
// block the module names by its kernel address. An address that names no
// block of the right kind is logged and ignored, as the controller would
// never see the write.
#include <cstdint>

#include "bsp/display.h"
#include "regs.h"

#include "linux/types.h"
#include "linux/kernel.h"
#include "linux/printk.h"
#include <mach/ost_display.h>

using namespace hostk::bsp::display;

namespace {

// The register lookups take 32-bit addresses, so on a 64-bit host the upper half of the pointer is
// dropped.
uint32_t addr_of(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The block address is stored only on success, so callers must test the result before using it.
// The fn argument puts the calling function's name into the log line.
bool rdma_block(kdpc_rdma_t* p, const char* fn, uint32_t* block) {
  int d, c;
  if (!regs::rdma_at(addr_of(p), &d, &c)) {
    hostk_printk("<3>%s: no read channel at %p\n", fn, static_cast<void*>(p));
    return false;
  }
  *block = regs::rdma(d, c);
  return true;
}

// The result is the address of the layer's own registers within the mixer, so callers add only
// layer-relative offsets to it. A bad mixer and a bad layer number end in the same message.
bool wmix_block(kdpc_wmix_t* p, unsigned layer, const char* fn, uint32_t* block) {
  int d;
  if (!regs::wmix_at(addr_of(p), &d) || layer >= regs::kLayers) {
    hostk_printk("<3>%s: no mixer layer %u at %p\n", fn, layer, static_cast<void*>(p));
    return false;
  }
  *block = regs::wmix(d) + regs::kLayer(layer);
  return true;
}

// Bytes per line of a picture of the format, Y (or RGB) and chroma.
uint32_t line_offsets(unsigned format, unsigned width) {
  // The results are bytes, not pixels: a width of 480 packs 480 and 240 for YUV 4:2:0, but 960 and
  // 0 for the 16-bit formats, which have no chroma planes. An unknown format counts as one byte
  // per pixel.
  switch (format) {
    case regs::kFmtYuv420:
      return regs::pack(width, width / 2);
    case regs::kFmtRgb565:
    case regs::kFmtArgb4444:
      return regs::pack(width * 2, 0);
    default:
      return regs::pack(width, 0);
  }
}

}  // namespace

extern "C" {

// Both pointers are written on every path, so neither may be null; a failed lookup yields a size
// of 0 x 0.
void hostk_KDPC_DISP_GetSize(kdpc_disp_t* disp, unsigned int* width, unsigned int* height) {
  int d;
  if (!regs::disp_at(addr_of(disp), &d)) {
    hostk_printk("<3>KDPC_DISP_GetSize: no display device at %p\n", static_cast<void*>(disp));
    *width = *height = 0;
    return;
  }
  // One read supplies both halves, so width and height belong to the same register value.
  const uint32_t size = regs::read(regs::disp(d) + regs::kDispSize);
  *width = regs::lo16(size);
  *height = regs::hi16(size);
}

void hostk_KDPC_DISP_TurnOff(kdpc_disp_t* disp) {
  int d;
  if (!regs::disp_at(addr_of(disp), &d)) {
    hostk_printk("<3>KDPC_DISP_TurnOff: no display device at %p\n", static_cast<void*>(disp));
    return;
  }
  // Only the on bit is named in the mask. The composed image of a device that is off is black,
  // whatever its channels hold.
  regs::update(regs::disp(d) + regs::kDispCtrl, regs::kDispOn, 0);
}

void hostk_KDPC_RDMA_SetBase(kdpc_rdma_t* rdma, unsigned int y, unsigned int u, unsigned int v) {
  uint32_t b;
  // Leaving before the first write keeps the three plane addresses from being applied in part.
  if (!rdma_block(rdma, "KDPC_RDMA_SetBase", &b)) return;
  regs::write(b + regs::kRdmaBase(0), y);
  regs::write(b + regs::kRdmaBase(1), u);
  regs::write(b + regs::kRdmaBase(2), v);
}

void hostk_KDPC_RDMA_SetSize(kdpc_rdma_t* rdma, unsigned int width, unsigned int height) {
  uint32_t b;
  if (rdma_block(rdma, "KDPC_RDMA_SetSize", &b)) regs::write(b + regs::kRdmaSize, regs::pack(width, height));
}

// The format given here only selects the line lengths. It does not reach the control register, so
// SetFormat has to be called as well, with the same format, for the picture to be read correctly.
void hostk_KDPC_RDMA_SetOffset(kdpc_rdma_t* rdma, unsigned int format, unsigned int width) {
  uint32_t b;
  if (rdma_block(rdma, "KDPC_RDMA_SetOffset", &b)) regs::write(b + regs::kRdmaOffset, line_offsets(format, width));
}

void hostk_KDPC_RDMA_SetFormat(kdpc_rdma_t* rdma, unsigned int format) {
  uint32_t b;
  if (rdma_block(rdma, "KDPC_RDMA_SetFormat", &b)) regs::update(b + regs::kRdmaCtrl, regs::kFormatMask, format);
}

void hostk_KDPC_RDMA_SetScale(kdpc_rdma_t* rdma, unsigned int xscale, unsigned int yscale) {
  uint32_t b;
  // Each factor is cut to its own byte so that a large xscale cannot spill into yscale: 0x101 is
  // stored as 1. The composer uses the factors as shift counts, so 1 halves the picture and 2
  // quarters it.
  if (rdma_block(rdma, "KDPC_RDMA_SetScale", &b))
    regs::write(b + regs::kRdmaScale, (xscale & 0xFFu) | (yscale & 0xFFu) << 8);
}

void hostk_KDPC_RDMA_SetInterlace(kdpc_rdma_t* rdma, unsigned int interlaced) {
  uint32_t b;
  // Any nonzero argument counts as interlaced.
  if (rdma_block(rdma, "KDPC_RDMA_SetInterlace", &b))
    regs::update(b + regs::kRdmaCtrl, regs::kInterlaced, interlaced ? regs::kInterlaced : 0);
}

void hostk_KDPC_RDMA_SetColorConvert(kdpc_rdma_t* rdma, unsigned int on, unsigned int mode) {
  uint32_t b;
  // Switch and mode go out in one update, and the mode is stored even when conversion is being
  // turned off. The mask keeps an oversized mode out of the neighbouring control bits.
  if (rdma_block(rdma, "KDPC_RDMA_SetColorConvert", &b))
    regs::update(b + regs::kRdmaCtrl, regs::kConvertOn | regs::kConvertModeMask,
                 (on ? regs::kConvertOn : 0) | (mode << regs::kConvertModeShift & regs::kConvertModeMask));
}

void hostk_KDPC_RDMA_Enable(kdpc_rdma_t* rdma, unsigned int on) {
  uint32_t b;
  if (rdma_block(rdma, "KDPC_RDMA_Enable", &b))
    regs::update(b + regs::kRdmaCtrl, regs::kEnable, on ? regs::kEnable : 0);
}

void hostk_KDPC_WMIX_SetPosition(kdpc_wmix_t* wmix, unsigned int layer, unsigned int x, unsigned int y) {
  uint32_t b;
  // The position is where the layer's top left corner lands on the display; a layer placed wholly
  // past the right or bottom edge is not drawn.
  if (wmix_block(wmix, layer, "KDPC_WMIX_SetPosition", &b)) regs::write(b + regs::kLayerPos, regs::pack(x, y));
}

void hostk_KDPC_WMIX_SetChromaKey(kdpc_wmix_t* wmix, unsigned int layer, unsigned int on, unsigned int key,
                                  unsigned int mask) {
  uint32_t b;
  if (!wmix_block(wmix, layer, "KDPC_WMIX_SetChromaKey", &b)) return;
  // The enable flag shares this register with the key colour, so the key is cut to its RGB bits
  // first and stray high bits cannot switch keying on. Key and mask are written even when keying
  // is off.
  regs::write(b + regs::kLayerKey, (on ? regs::kKeyOn : 0) | (key & regs::kRgbMask));
  regs::write(b + regs::kLayerMask, mask & regs::kRgbMask);
}

// Call this last, after the setters for a frame: the composer works from latched channel state,
// and this is the function here that latches.
void hostk_KDPC_WMIX_SetUpdate(kdpc_wmix_t* wmix) {
  int d;
  if (!regs::wmix_at(addr_of(wmix), &d)) {
    hostk_printk("<3>KDPC_WMIX_SetUpdate: no mixer at %p\n", static_cast<void*>(wmix));
    return;
  }
  // The latch goes by the number of the device the mixer belongs to, so one call serves that
  // device and leaves the choice of layer out.
  regs::latch(d);
}

}  // extern "C"
