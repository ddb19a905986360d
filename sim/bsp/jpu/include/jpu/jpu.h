// Host side of the JPEG codec library stand-in behind OST_JPU_ENC: it stands
// in for the SoC's JPEG encoder. Initialisation (operation 0) needs the JPEG
// clock on ("/dev/clockctrl") and the register-block address of a live
// "/dev/mem" mapping of the encoder's block; encoding (18) reads the
// separate-block YUV 4:2:0 picture at the initialised size from physical
// memory, encodes a baseline JFIF JPEG with libjpeg and writes it into the
// output area by its physical address; close (32) ends the handle. A JPEG
// larger than the output area fails the operation and nothing is written.
#pragma once

#include <cstdint>
#include <vector>

namespace sim::jpu {

// Physical memory as the board has it: the encoder reads and writes
// [base, base + size) through memory. Nothing is read or written before
// the board sets it.
void set_physical_memory(uint8_t* memory, uint32_t base, uint32_t size);

inline constexpr int kQuality = 75;
// Codes the stand-in answers with.
inline constexpr int kErrorClock = 0x11, kErrorRegisters = 0x12, kErrorParam = 0x13, kErrorHandle = 0x14,
                     kErrorMemory = 0x15, kErrorOverflow = 0x16, kErrorOperation = 0x17;

struct Call {
  int operation;
  std::vector<uint8_t> record;  // the record as given (empty for none)
  int code;                     // what the call returned
  uint32_t length;              // operation 18: the JPEG's length
  uintptr_t data;               // operation 18: its process address
};
std::vector<Call> calls();
// The next call of the operation returns code without doing anything.
void fail_next(int operation, int code);
// Trace and knobs emptied, open handles forgotten.
void reset();

}  // namespace sim::jpu
