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
// power-on (codec words, hooks, pins) and writes "/proc/pmap" into the
// sandbox when a sandbox root is set. 0, or -1 with a message.
int init(std::string* error);

// The capture, decoder and JPEG paths hand a frame to the hook a module
// stored, in interrupt context. Returns the hook's result, or -1 when no
// hook is set.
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
