// The SoC vendor's JPEG codec library, as the recorder calls it: one entry
// taking an operation, the address of the library handle, the address of
// the operation's record and the address of its result. 0 means done, any
// other value is the library's error code. On the board the vendor's
// library is linked in; the simulated board supplies its own.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

enum ost_jpu_operation {
  OST_JPU_ENC_INIT = 0,
  OST_JPU_ENC_ENCODE = 18,
  OST_JPU_ENC_CLOSE = 32,
};

using ost_jpu_memcpy_fn = void* (*)(void*, const void*, size_t);
using ost_jpu_memset_fn = void* (*)(void*, int, size_t);

// Operation 0: the encoder set up once for pictures of one size.
struct ost_jpu_enc_init_param {
  uintptr_t reg_base_addr;  // the process's mapping of the register block
  int source_format;        // 0: separate-block YUV 4:2:0
  int width, height;
  int reserved0, reserved1;
  int setting;  // 10
  int reserved2;
  uint32_t bitstream_phys;   // output area, physical
  uintptr_t bitstream_virt;  // the same area in the process
  uint32_t bitstream_size;
  int reserved3;
  ost_jpu_memcpy_fn copy;
  ost_jpu_memset_fn fill;
};

// Operation 18: one picture, by physical address.
struct ost_jpu_enc_input {
  uint32_t y_phys, u_phys, v_phys;
  uint32_t bitstream_phys;
  uintptr_t bitstream_virt;
  uint32_t bitstream_size;
};

// Result of operation 18: the JPEG data's process address and length.
struct ost_jpu_enc_output {
  int status;
  uintptr_t data;
  uint32_t length;
};

int OST_JPU_ENC(int operation, void* handle, void* param, void* result);
}
