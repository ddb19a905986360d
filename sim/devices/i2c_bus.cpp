/*
 * Turns calls on a bus node into lists of i2c_msg and runs them against chip objects looked up by
 * address. The ioctl path and the plain read and write path meet in transfer, which holds the
 * bus's lock for the whole list, so two callers on one bus cannot interleave while separate buses
 * run independently. Messages that reach a bus go into one trace shared by all buses, whose lock
 * is taken inside the bus lock.
 */
#include "devices/i2c_bus.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <deque>
#include <map>
#include <string>

#include "plat/host.h"

namespace sim::devices {
namespace {

constexpr size_t kTraceLimit = 4096;
constexpr size_t kMaxMessageLength = 8192;  // as i2c-dev allows

struct Bus {
  std::mutex lock;  // one transaction at a time, as the adapter does
  std::map<int, std::shared_ptr<I2cChip>> chips;
};

std::array<Bus, kI2cBuses> g_buses;

std::mutex g_trace_lock;
std::deque<I2cMessage> g_trace;

void trace(int bus, int addr7, bool read, const uint8_t* data, size_t len, bool acked) {
  std::lock_guard<std::mutex> g(g_trace_lock);
  // The condition groups as (acked || !read): a refused read is traced without data, as its buffer
  // need not hold anything from a chip, while a refused write keeps the bytes that were sent.
  g_trace.push_back({bus, addr7, read, std::vector<uint8_t>(data, data + (acked || !read ? len : 0)), acked});
  if (g_trace.size() > kTraceLimit) g_trace.pop_front();
}

// Runs the messages in order; the caller validated them. 0, or -1 with
// errno at the first one that is not acknowledged.
int transfer(int bus, const struct i2c_msg* msgs, size_t count) {
  Bus& b = g_buses[bus];
  // Held while the chips run, so a chip's read or write must not register or unregister chips on
  // its own bus: the mutex is not recursive.
  std::lock_guard<std::mutex> g(b.lock);
  for (size_t i = 0; i < count; ++i) {
    const struct i2c_msg& m = msgs[i];
    const bool read = (m.flags & I2C_M_RD) != 0;
    auto it = b.chips.find(m.addr);
    bool acked = false;
    if (it != b.chips.end()) acked = read ? it->second->read(m.buf, m.len) : it->second->write(m.buf, m.len);
    trace(bus, m.addr, read, m.buf, m.len, acked);
    // Messages before the refused one have already acted on their chips and are not undone. If the
    // second of three is refused, the trace gains two entries and the third never runs.
    if (!acked) {
      errno = ENXIO;
      return -1;
    }
  }
  return 0;
}

bool valid_message(const struct i2c_msg& m) {
  if (m.flags & I2C_M_TEN) return false;  // no ten-bit chips on this board
  return m.addr <= 0x7F && m.len <= kMaxMessageLength && (m.len == 0 || m.buf != nullptr);
}

class I2cBusFile final : public plat::host::DeviceFile {
 public:
  explicit I2cBusFile(int bus) : bus_(bus) {}

  int ioctl(unsigned long request, uintptr_t arg) override {
    switch (request) {
      case I2C_SLAVE:
      case I2C_SLAVE_FORCE:
        if (arg > 0x7F) {
          errno = EINVAL;
          return -1;
        }
        slave_ = static_cast<int>(arg);
        return 0;
      case I2C_RDWR: {
        auto* data = reinterpret_cast<struct i2c_rdwr_ioctl_data*>(arg);
        if (data == nullptr) {
          errno = EFAULT;
          return -1;
        }
        if (data->msgs == nullptr || data->nmsgs == 0 || data->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) {
          errno = EINVAL;
          return -1;
        }
        // The whole list is checked before the first message runs, so one bad entry leaves chips
        // and trace untouched.
        for (__u32 i = 0; i < data->nmsgs; ++i)
          if (!valid_message(data->msgs[i])) {
            errno = EINVAL;
            return -1;
          }
        if (transfer(bus_, data->msgs, data->nmsgs) != 0) return -1;
        // Success is the number of messages, not 0, as with i2c-dev.
        return static_cast<int>(data->nmsgs);
      }
      default:
        errno = ENOTTY;
        return -1;
    }
  }

  ssize_t read(void* buf, size_t len) override { return single(I2C_M_RD, buf, len); }
  // Dropping const is harmless here: with flags 0 transfer takes the write branch, which hands the
  // buffer to the chip as const data.
  ssize_t write(const void* buf, size_t len) override { return single(0, const_cast<void*>(buf), len); }

 private:
  ssize_t single(__u16 flags, void* buf, size_t len) {
    // Longer requests are cut and the caller sees a short count: 10000 bytes asked for gives 8192.
    // The limit also keeps the cast to __u16 below lossless.
    if (len > kMaxMessageLength) len = kMaxMessageLength;
    // Until I2C_SLAVE has set an address the message goes to address 0, and fails with ENXIO
    // unless a chip is registered there.
    struct i2c_msg m = {static_cast<__u16>(slave_ < 0 ? 0 : slave_), flags, static_cast<__u16>(len),
                        static_cast<__u8*>(buf)};
    if (transfer(bus_, &m, 1) != 0) return -1;
    return static_cast<ssize_t>(len);
  }

  const int bus_;
  int slave_ = -1;
};

}  // namespace

I2cChip::~I2cChip() = default;

bool I2cRegisterFile::write(const uint8_t* data, size_t len) {
  std::lock_guard<std::mutex> g(lock_);
  if (len == 0) return true;
  pointer_ = data[0];
  // The 8-bit pointer wraps: writing {0xFF, 1, 2} puts 1 in register 255 and 2 in register 0, and
  // leaves the pointer at 1. A one-byte write only moves the pointer, which is how a following
  // read chooses its register.
  for (size_t i = 1; i < len; ++i) regs_[pointer_++] = data[i];
  return true;
}

bool I2cRegisterFile::read(uint8_t* data, size_t len) {
  std::lock_guard<std::mutex> g(lock_);
  for (size_t i = 0; i < len; ++i) data[i] = regs_[pointer_++];
  return true;
}

uint8_t I2cRegisterFile::reg(uint8_t index) const {
  std::lock_guard<std::mutex> g(lock_);
  return regs_[index];
}

void I2cRegisterFile::set_reg(uint8_t index, uint8_t value) {
  std::lock_guard<std::mutex> g(lock_);
  regs_[index] = value;
}

void register_i2c_chip(int bus, int addr7, std::shared_ptr<I2cChip> chip) {
  if (bus < 0 || bus >= kI2cBuses || addr7 < 0 || addr7 > 0x7F) return;
  // Waits for a running transaction to end, so a chip is not swapped between two messages of one
  // list. A chip already at the address is replaced.
  std::lock_guard<std::mutex> g(g_buses[bus].lock);
  g_buses[bus].chips[addr7] = std::move(chip);
}

void unregister_i2c_chip(int bus, int addr7) {
  if (bus < 0 || bus >= kI2cBuses) return;
  std::lock_guard<std::mutex> g(g_buses[bus].lock);
  g_buses[bus].chips.erase(addr7);
}

std::vector<I2cMessage> i2c_trace() {
  std::lock_guard<std::mutex> g(g_trace_lock);
  return {g_trace.begin(), g_trace.end()};
}

void clear_i2c_trace() {
  std::lock_guard<std::mutex> g(g_trace_lock);
  g_trace.clear();
}

void install_i2c_buses() {
  for (int bus = 0; bus < kI2cBuses; ++bus) {
    {
      std::lock_guard<std::mutex> g(g_buses[bus].lock);
      g_buses[bus].chips.clear();
    }
    // The factory builds a new I2cBusFile per call, so a slave address set on one does not affect
    // another; the chips are shared through g_buses.
    plat::host::register_device("/dev/i2c-" + std::to_string(bus),
                                [bus](int) { return std::make_shared<I2cBusFile>(bus); });
  }
  clear_i2c_trace();
}

}  // namespace sim::devices
