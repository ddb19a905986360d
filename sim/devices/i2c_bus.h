// The board's I2C buses behind "/dev/i2c-0" to "/dev/i2c-3" (i2c-dev):
// I2C_RDWR runs its messages in order as one transaction, each to the chip
// registered on that bus at the message's 7-bit address; I2C_SLAVE sets the
// address that read and write use. A message to an address with no chip,
// or one the chip does not acknowledge, fails the call with ENXIO.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace sim::devices {

constexpr int kI2cBuses = 4;

// A chip on a bus. Each call is one message; false is a NACK.
class I2cChip {
 public:
  virtual ~I2cChip();
  virtual bool write(const uint8_t* data, size_t len) = 0;
  virtual bool read(uint8_t* data, size_t len) = 0;
};

// 256 byte registers: a write's first byte sets the register pointer and
// the bytes after it are stored from there; a read gives the bytes from the
// pointer on. The pointer moves on by one per byte.
class I2cRegisterFile : public I2cChip {
 public:
  bool write(const uint8_t* data, size_t len) override;
  bool read(uint8_t* data, size_t len) override;

  uint8_t reg(uint8_t index) const;
  void set_reg(uint8_t index, uint8_t value);

 private:
  mutable std::mutex lock_;
  std::array<uint8_t, 256> regs_{};
  uint8_t pointer_ = 0;
};

// bus is the node's number N ("/dev/i2c-N"); addr7 the 7-bit address.
void register_i2c_chip(int bus, int addr7, std::shared_ptr<I2cChip> chip);
void unregister_i2c_chip(int bus, int addr7);

// Trace of the messages since power-on, oldest first (the latest few
// thousand): the bytes written, or the bytes read.
struct I2cMessage {
  int bus;
  int addr7;
  bool read;
  std::vector<uint8_t> data;
  bool acked;
  bool operator==(const I2cMessage&) const = default;
};
std::vector<I2cMessage> i2c_trace();

// Registers the four nodes; no chips, empty trace.
void install_i2c_buses();
void clear_i2c_trace();

}  // namespace sim::devices
