/*
 * Routes each register address to the model that holds its word: GPIO bank words to the GPIO
 * model, display words to the display model's register file, the rest of the blocks to local
 * storage. Single and batched writes share write_registers, which traces them, collects soft reset
 * requests and reports those after the last write. g_lock guards the local words and traces and is
 * released before another model or a listener is called.
 */
#include "devices/soc_registers.h"

#include <array>
#include <deque>
#include <map>
#include <mutex>

#include "bsp/display/regs.h"
#include "devices/gpio_model.h"

namespace sim::devices {
namespace {

constexpr size_t kBlockWords = kRegisterBlockSize / 4;
constexpr uint32_t kGpioBankBytes = 64;
constexpr uint32_t kPmuResetWord = 1;
constexpr uint32_t kPmuResetGo = 1u << 31;
constexpr size_t kTraceLimit = 4096;

struct Block {
  uint32_t base;
  // Stays zero for the GPIO bank words and the display block, whose contents live in their own
  // models.
  std::array<uint32_t, kBlockWords> words{};
};

std::mutex g_lock;
std::array<Block, 6> g_blocks = {Block{kGpioBlock},    Block{kPwmTimerBlock},       Block{kPmuBlock},
                                 Block{kDisplayBlock}, Block{kPeripheralBaseBlock}, Block{kJpegEncoderBlock}};
std::deque<RegisterWrite> g_writes;
std::vector<uint32_t> g_resets;

std::mutex g_listener_lock;
std::map<int, SocResetListener> g_listeners;
int g_next_listener = 1;

// Takes a 64-bit address so that one above 4 GiB finds no block instead of wrapping onto one. The
// caller holds g_lock while it uses the words.
Block* block_of(uint64_t addr) {
  for (Block& b : g_blocks)
    if (addr >= b.base && addr < uint64_t{b.base} + kRegisterBlockSize) return &b;
  return nullptr;
}

// The GPIO bank word at addr, if it is one.
bool gpio_word(uint32_t addr, int* port, int* word) {
  // The banks fill the first 9 * 64 = 576 bytes of the block. Offset 72 gives port 1 and, from the
  // remaining 8 bytes, word 2, the set word.
  if (addr < kGpioBlock || addr >= kGpioBlock + kGpioPorts * kGpioBankBytes) return false;
  const uint32_t offset = addr - kGpioBlock;
  *port = static_cast<int>(offset / kGpioBankBytes);
  *word = static_cast<int>(offset % kGpioBankBytes / 4);
  return true;
}

// The display controller's word at addr, if it is one: the block is a view
// of the display model's register file.
bool display_word(uint32_t addr, uint32_t* offset) {
  if (addr < kDisplayBlock || addr >= kDisplayBlock + kRegisterBlockSize) return false;
  *offset = addr - kDisplayBlock;
  return true;
}

void notify_reset(uint32_t count) {
  std::vector<SocResetListener> listeners;
  {
    std::lock_guard<std::mutex> g(g_listener_lock);
    for (const auto& [id, l] : g_listeners) listeners.push_back(l);
  }
  for (const auto& l : listeners) l(count);
}

}  // namespace

bool registers_modelled(uint64_t addr, uint64_t len) {
  if (len == 0) return false;
  std::lock_guard<std::mutex> g(g_lock);
  Block* first = block_of(addr);
  // Tests the last byte, not the end, so a range that stops exactly at the block's end passes: 4
  // bytes at offset 0x3FFC fit, 5 do not.
  return first != nullptr && first == block_of(addr + len - 1);
}

uint32_t read_register(uint32_t addr) {
  // Any byte address reads its whole word: 0x74300006 gives the word at 0x74300004.
  addr &= ~3u;
  int port = 0, word = 0;
  if (gpio_word(addr, &port, &word)) return gpio_read_word(port, word);
  uint32_t display = 0;
  if (display_word(addr, &display)) return hostk::bsp::display::regs::read(display);
  std::lock_guard<std::mutex> g(g_lock);
  Block* b = block_of(addr);
  return b ? b->words[(addr - b->base) / 4] : 0;
}

void write_register(uint32_t addr, uint32_t value) { write_registers({{addr, value}}); }

void write_registers(const std::vector<RegisterWrite>& writes) {
  std::vector<uint32_t> resets;
  for (RegisterWrite w : writes) {
    const uint32_t addr = w.addr & ~3u;
    uint32_t value = w.value;
    int port = 0, word = 0;
    const bool gpio = gpio_word(addr, &port, &word);
    uint32_t display = 0;
    const bool display_block = display_word(addr, &display);
    {
      std::lock_guard<std::mutex> g(g_lock);
      Block* b = block_of(addr);
      // Writes outside the blocks are dropped here, before the trace, and the batch carries on.
      if (!b) continue;
      // Traced before the reset bit is removed, so the trace shows the value as written, at its
      // word address.
      g_writes.push_back({addr, value});
      if (g_writes.size() > kTraceLimit) g_writes.pop_front();
      const size_t index = (addr - b->base) / 4;
      // Writing 0x80000005 to this word queues a reset with count 5 and stores 0x00000005.
      if (b->base == kPmuBlock && index == kPmuResetWord && (value & kPmuResetGo)) {
        resets.push_back(value & 0xFFFFu);
        g_resets.push_back(value & 0xFFFFu);
        value &= ~kPmuResetGo;  // taken
      }
      if (!gpio && !display_block) b->words[index] = value;
    }
    // Called with g_lock released, because this runs the GPIO listeners, and one that read a plain
    // register would block on that lock.
    if (gpio) gpio_write_word(port, word, value);
    if (display_block) hostk::bsp::display::regs::write(display, value);
  }
  // The reset acts on the registers as they are after the whole batch.
  for (uint32_t count : resets) notify_reset(count);
}

std::vector<RegisterWrite> register_writes() {
  std::lock_guard<std::mutex> g(g_lock);
  return {g_writes.begin(), g_writes.end()};
}

std::vector<uint32_t> soc_reset_requests() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_resets;
}

int on_soc_reset(SocResetListener listener) {
  std::lock_guard<std::mutex> g(g_listener_lock);
  int id = g_next_listener++;
  g_listeners[id] = std::move(listener);
  return id;
}

void remove_soc_reset_listener(int id) {
  std::lock_guard<std::mutex> g(g_listener_lock);
  g_listeners.erase(id);
}

void reset_registers() {
  {
    std::lock_guard<std::mutex> g(g_lock);
    // Only the words are cleared; the bases must survive for block_of to work.
    for (Block& b : g_blocks) b.words = {};
    g_writes.clear();
    g_resets.clear();
  }
  // The GPIO and display models keep their own state, so zeroing g_blocks does not reach them.
  // gpio_reset also restores the lines the board holds high, and calls no listener.
  gpio_reset();
  hostk::bsp::display::regs::power_on();
}

void clear_register_traces() {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_writes.clear();
    g_resets.clear();
  }
  // The GPIO line trace goes with the register traces; register contents and levels stay as they
  // are.
  gpio_clear_trace();
}

}  // namespace sim::devices
