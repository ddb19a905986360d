// Host side of the board-support base: what the simulated board and the
// tests use to drive the capture paths' hooks, the codec interrupt, the pins
// and the I2C buses. Never included by module code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct queue_unit;
struct mux_queue_unit;

namespace hostk::bsp {

struct Region {
  const char* name;
  uint32_t base;
  uint32_t size;
};
// The reserved regions, as ostxxx_get_pmap gives them.
const std::vector<Region>& regions();
// The same table as "/proc/pmap" text ("0x%x 0x%x %s" per line).
std::string pmap_text();

// Boots the kernel (hostk::boot), resets the board-support state as at
// power-on (codec words, hooks, pins, the capture paths as camera::reset
// leaves them, DC input present) and writes "/proc/pmap" into the sandbox
// when a sandbox root is set. 0, or -1 with a message.
int init(std::string* error);

// The capture and JPEG paths hand a frame to the hook a module stored, in
// interrupt context; the decoder path calls its hook from the caller's own
// (process) context. Returns the hook's result, or -1 when no hook is set.
int push_enc(int ch, queue_unit* frame);
int push_live(int ch, mux_queue_unit* frame);
int push_dec(mux_queue_unit* frame);
int push_jpeg(int ch, mux_queue_unit* frame);
// Where ost_free_queueN hands a buffer back (the capture path of channel N).
void set_free_handler(int ch, std::function<void(const queue_unit&)> handler);

// The codec's interrupt: the picture is done (encoder_done set, the
// interrupt counted, the waiters woken).
void vpu_interrupt();
// Codec manager bookkeeping as vmgr_setAlive / set_vpu_close left it.
int vmgr_alive(int type);
int vpu_closed(int type);
// set_vpu_close fails once with result (non-zero), after `after` more calls
// that succeed; init forgets it.
void fail_vpu_close(int result, unsigned after = 0);

// The PMIC's DC input as ost_pmic_dc_input reports it: present or not.
void set_dc_input(bool present);

// While held, a capture module's start of path ch (ost_capture_run) leaves
// the path standing, so that a test steps its frames. init lets go of all.
void hold_capture(int ch, bool held);

// Pins: level and direction as the kernel left them (-1 when unknown).
int gpio_level(unsigned gpio);
bool gpio_output(unsigned gpio);

// I2C bus nr: the chips on it. The handler gets each transfer's messages
// and returns the number done or a negative errno; none means no chip
// answers (-ENXIO).
struct I2cMessage {
  uint16_t addr;
  bool read;
  uint8_t* buf;
  uint16_t len;
};
void set_i2c_bus(int nr, std::function<int(std::vector<I2cMessage>&)> handler);

}  // namespace hostk::bsp

// The codec kit behind OST_VPU_ENC, seen from the host: what the module asked
// of it, and knobs that make it misbehave or shape what it hands back. The
// module sees only the kit's ordinary results. Knobs stay set until reset().
namespace hostk::bsp::codec {

// One encode request (operation 18) as the kit received it.
struct Encode {
  unsigned handle;
  bool force_i;     // m_iForceIPicture
  int qp;           // m_iQuantParam
  int room;         // m_iBitstreamBufferSize
  int result;       // 0 or a VPU_RET_ code
  bool intra;       // the picture came out as an IDR picture
  int size;         // bytes written
  int report_size;  // bytes of the motion-vector report
};
std::vector<Encode> encodes();  // since reset(), oldest first
unsigned open_instances();

// The next call of operation op (0, 1, 16, 18, 32) returns result and does
// nothing; for 0 no handle is given out.
void fail_next(int op, int result);
// The next n operations end without the codec's interrupt, so the caller's
// wait for it times out; the operation's result stands.
void skip_interrupts(unsigned n);
// The model encoder's pictures get size(intra, qp) bytes (0: its own size).
// Called inside the kit: it must not call back into the kit.
void set_picture_size(std::function<size_t(bool intra, int qp)> size);

// The motion-vector report of P-pictures asked for with m_iReportMVInfoEnable:
// one word per macroblock of the picture's inner area (a border of 5
// macroblocks of the width/16 x height/16 grid left out), row by row. The
// listed blocks carry their vector (or the intra mark); all others a zero
// vector.
struct MotionVector {
  unsigned x, y;  // macroblock column and row
  int dx, dy;     // 15-bit and 16-bit signed components
  bool intra;
};
void set_motion(std::vector<MotionVector> blocks);
// Only the first n words of each report are written and reported (-1: all).
void cut_motion_report(int n);

// Knobs off, the request list emptied; open instances stay.
void reset();

}  // namespace hostk::bsp::codec
