// Levelled debug print.
#include "qva/qva_debug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// Keeps one switch per level in a bit mask and prints a message when its level's bit is set. Both
// print functions ask enabled() first, so a switched-off message costs one relaxed load and no
// formatting. The setters change the same mask, either whole or one bit at a time.
constexpr int kLevels = 10;
// One bit per level; atomic so that switching from a console thread is not a
// data race with printing threads.
std::atomic<int> g_mask{0};

// The range test comes before the shift and also keeps level 0 silent, even when its bit is set.
bool enabled(int level) {
  return level >= 1 && level < kLevels && (g_mask.load(std::memory_order_relaxed) >> level & 1);
}

// Text after the number is ignored, so "3x" gives 3.
bool parse_number(const char* text, long* out) {
  if (!text) return false;
  char* end;
  *out = std::strtol(text, &end, 10);
  return end != text;
}

}  // namespace

int qva_debug(const char* file, int line, int level, const char* format, ...) {
  if (!enabled(level) || !format) return 0;
  int prefix = std::printf("[%s:%d] ", file ? file : "", line);
  va_list ap;
  va_start(ap, format);
  int body = std::vprintf(format, ap);
  va_end(ap);
  return (prefix < 0 || body < 0) ? 0 : prefix + body;
}

int qva_printf(int level, const char* format, ...) {
  if (!enabled(level) || !format) return 0;
  va_list ap;
  va_start(ap, format);
  int n = std::vprintf(format, ap);
  va_end(ap);
  return n < 0 ? 0 : n;
}

void qva_debug_mesg_on(void) { g_mask.store((1 << kLevels) - 1); }

void qva_debug_mesg_off(void) { g_mask.store(0); }

int qva_set_debug_mode(const char* on_text, const char* level_text) {
  long on, level;
  if (!parse_number(on_text, &on) || !parse_number(level_text, &level)) return 1;
  if (level == 0) {
    g_mask.store(on ? (1 << kLevels) - 1 : 0);
  } else if (level >= 1 && level < kLevels) {
    int bit = 1 << level;
    if (on) {
      // An atomic read-modify-write, so two threads switching different levels don't lose each
      // other's change.
      g_mask.fetch_or(bit);
    } else {
      g_mask.fetch_and(~bit);
    }
  }
  return 1;
}

int qva_get_debug_mode(void) { return g_mask.load(); }
