/*
 * Stores each bank as its register words plus two values no word read returns directly, the output
 * latch and the board's input, and works out line levels from them on demand. Register writes and
 * board inputs meet in that computation, but only register writes are compared before and after,
 * traced and passed to listeners. One lock guards the banks and the trace, another the listener
 * table, and listeners run with neither held.
 */
#include "devices/gpio_model.h"

#include <array>
#include <deque>
#include <map>
#include <mutex>

namespace sim::devices {
namespace {

constexpr int kBankWords = 16;
constexpr int kWordLevel = 0;
constexpr int kWordOutputEnable = 1;
constexpr int kWordSet = 2;
constexpr int kWordClear = 3;
constexpr size_t kTraceLimit = 4096;

struct Bank {
  std::array<uint32_t, kBankWords> words{};
  uint32_t latch = 0;  // output data
  uint32_t input = 0;  // what the board drives
};

std::mutex g_lock;
std::array<Bank, kGpioPorts> g_banks;
std::deque<LineChange> g_changes;

std::mutex g_listener_lock;
std::map<int, GpioListener> g_listeners;
int g_next_listener = 1;

// Picks latch or input bit by bit; the caller holds g_lock. With output enable 0b0011, latch
// 0b0101 and input 0b1100 the result is 0b0001 | 0b1100 = 0b1101.
uint32_t levels(const Bank& b) {
  const uint32_t out = b.words[kWordOutputEnable];
  return (out & b.latch) | (~out & b.input);
}

bool valid(int port, int pin) { return port >= 0 && port < kGpioPorts && pin >= 0 && pin < kGpioPins; }

// Works on a copy of the table, so a listener may add or remove listeners without blocking on
// g_listener_lock. One removed meanwhile still gets the rest of this batch.
void notify(const std::vector<LineChange>& changes) {
  if (changes.empty()) return;
  std::vector<GpioListener> listeners;
  {
    std::lock_guard<std::mutex> g(g_listener_lock);
    for (const auto& [id, l] : g_listeners) listeners.push_back(l);
  }
  for (const LineChange& c : changes)
    for (const auto& l : listeners) l(c.port, c.pin, c.level);
}

}  // namespace

int gpio_level(int port, int pin) {
  if (!valid(port, pin)) return -1;
  std::lock_guard<std::mutex> g(g_lock);
  return static_cast<int>((levels(g_banks[port]) >> pin) & 1u);
}

void set_gpio_input(int port, int pin, int level) {
  if (!valid(port, pin)) return;
  std::lock_guard<std::mutex> g(g_lock);
  // Kept even while the line is an output, so the value shows as soon as the line becomes an input
  // again.
  uint32_t& in = g_banks[port].input;
  in = level ? in | (1u << pin) : in & ~(1u << pin);
}

int on_gpio_change(GpioListener listener) {
  std::lock_guard<std::mutex> g(g_listener_lock);
  int id = g_next_listener++;
  g_listeners[id] = std::move(listener);
  return id;
}

void remove_gpio_listener(int id) {
  std::lock_guard<std::mutex> g(g_listener_lock);
  g_listeners.erase(id);
}

std::vector<LineChange> gpio_changes() {
  std::lock_guard<std::mutex> g(g_lock);
  return {g_changes.begin(), g_changes.end()};
}

uint32_t gpio_read_word(int port, int word) {
  if (port < 0 || port >= kGpioPorts || word < 0 || word >= kBankWords) return 0;
  std::lock_guard<std::mutex> g(g_lock);
  const Bank& b = g_banks[port];
  switch (word) {
    case kWordLevel:
      return levels(b);
    case kWordSet:
    case kWordClear:
      return 0;
    default:
      return b.words[word];
  }
}

void gpio_write_word(int port, int word, uint32_t value) {
  if (port < 0 || port >= kGpioPorts || word < 0 || word >= kBankWords) return;
  std::vector<LineChange> changes;
  {
    std::lock_guard<std::mutex> g(g_lock);
    Bank& b = g_banks[port];
    const uint32_t before = levels(b);
    switch (word) {
      case kWordLevel:
        break;  // read-only
      case kWordSet:
        b.latch |= value;
        break;
      case kWordClear:
        b.latch &= ~value;
        break;
      default:
        b.words[word] = value;
    }
    const uint32_t after = levels(b);
    // Masked with the output enable as it is after the write: enabling an output whose latch is 1
    // over a low input counts as a change, turning a line back into an input does not.
    const uint32_t driven = (before ^ after) & b.words[kWordOutputEnable];
    for (int pin = 0; pin < kGpioPins; ++pin) {
      if (!(driven & (1u << pin))) continue;
      LineChange c{port, pin, static_cast<int>((after >> pin) & 1u)};
      changes.push_back(c);
      g_changes.push_back(c);
      if (g_changes.size() > kTraceLimit) g_changes.pop_front();
    }
  }
  // Must stay outside the locked scope, since a listener that calls gpio_level takes g_lock again.
  notify(changes);
}

void gpio_reset() {
  std::lock_guard<std::mutex> g(g_lock);
  g_banks = {};
  for (int pin : {14, 15, 16}) g_banks[4].input |= 1u << pin;  // keys released
  g_banks[8].input |= 1u << 2;                                  // ignition on
  g_changes.clear();
}

void gpio_clear_trace() {
  std::lock_guard<std::mutex> g(g_lock);
  g_changes.clear();
}

}  // namespace sim::devices
