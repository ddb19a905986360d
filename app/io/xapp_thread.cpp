/*
 * Starts threads, animates the boot-logo progress bar and times start-up sections. Callers add
 * steps, which only move the bar's target; the progress thread closes the gap turn by turn until
 * the bar is full, then clears g_alive, which WaitForLogoProgressThreadEnd polls. The step count
 * and position are shared under g_progress_lock, while g_alive is atomic and read without it.
 */
#include "io/xapp_thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "not_yet_built.h"
#include "plat/plat.h"
#include "qva/qva_sleep.h"

namespace {

// ---- thread starters ----
const char* const kCreateError = " XAppIf : thread create error : ";

pthread_t g_main_thread;  // the UI thread

// Returns 0 or an error number, as pthread_create does, and leaves the handle unset on failure.
int create(XAppThreadBody body, pthread_t* handle) {
  if (!body) return EINVAL;
  return pthread_create(handle, nullptr, body, nullptr);
}

// ---- boot-logo progress ----
constexpr int kSteps = 17;
// Positions count hundredths of a step, so a full bar is 1700.
constexpr int kFull = 100 * kSteps;
constexpr int kTurnMs = 25;

// The progress lock: the step count, the bar position and its drawing.
std::mutex g_progress_lock;
int g_steps = 0;
int g_position = 0;
std::atomic<int> g_alive{0};

// ---- profiling ----
struct Profiling {
  struct timeval start;
  char label[128];
  struct timeval end;
};
// There is a single record, so timed sections cannot nest: a second start overwrites the first.
Profiling g_prof{};

int64_t whole_ms(const struct timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_usec / 1000; }

}  // namespace

// ---- thread starters -------------------------------------------------------------

int _XAppIf_CreateSingleTimeThread(XAppThreadBody body) {
  pthread_t t;
  if (create(body, &t) != 0) {
    std::printf("%s", kCreateError);
    return 1;
  }
  // Nobody joins this thread; detaching lets the system free its resources when it ends.
  pthread_detach(t);
  return 0;
}

int _XAppIf_CreateThread(XAppThreadBody body) {
  pthread_t t;
  if (create(body, &t) != 0) {
    std::printf("%s", kCreateError);
    return 1;
  }
  return 0;
}

int _XAppIf_CreateXAppMainThread(XAppThreadBody body) {
  std::printf(" ##### _XAppIf_CreateXAppMainThread ##### ");
  return create(body, &g_main_thread);
}

// ---- boot-logo progress -------------------------------------------------------------

void _XApp_LogoProgress_AddStep(int kind) {
  std::lock_guard<std::mutex> g(g_progress_lock);
  if (kind == 1) {
    // Alive before it starts, so that a wait right after this call cannot
    // miss the thread.
    g_alive = 1;
    // The progress lock is still held here, so the new thread's first turn waits until the step
    // count below is 0. If the start fails, the flag is cleared again, or a waiter would never
    // return.
    if (_XAppIf_CreateSingleTimeThread(_XApp_LogoProgress_Thread) != 0) g_alive = 0;
  }
  // The cap keeps extra steps from moving the target past the full bar.
  g_steps = std::min(g_steps + 1, kSteps);
  if (kind == 1) g_steps = 0;
  if (kind == -1) g_steps = kSteps;
}

void WaitForLogoProgressThreadEnd(int report_ms) {
  int waited_ms = 0;
  int next_report_ms = report_ms;
  while (g_alive) {
    msleep(kTurnMs);
    // Counts the requested sleep only, so the reported time can lag behind the clock. A report_ms
    // of 0 or less waits silently.
    waited_ms += kTurnMs;
    if (report_ms > 0 && waited_ms >= next_report_ms) {
      int steps;
      {
        std::lock_guard<std::mutex> g(g_progress_lock);
        steps = g_steps;
      }
      std::printf("[%s:%d] still waiting for the boot-logo progress at %d of %d steps (%d s)\n", __FILE__, __LINE__,
                  steps, kSteps, waited_ms / 1000);
      next_report_ms += report_ms;
    }
  }
}

// Draws the bar, then advances it. Returns 1 on the turn that draws it full, which ends the
// thread.
int _XApp_LogoProgress_Turn(void) {
  std::lock_guard<std::mutex> g(g_progress_lock);
  const int target = 100 * g_steps;
  // The bar closes a tenth of the gap per turn, half once all steps are in.
  const int divisor = g_steps > 16 ? 2 : 10;
  // Judged before the move, so the turn that reaches 1700 is followed by one more that draws 100
  // percent.
  const bool last = g_position > kFull - 1;
  if (last) {
    std::printf("## _XApp_LogoProgress_Thread End\n");
    g_position = kFull;
  } else if (g_position >= target) {
    return 0;  // waiting for the next step: nothing to draw
  }
  XApp_DrawLogo_Progress(std::min(g_position * 100 / kFull, 100));
  // At least 1 is added because the division can give 0: at 1699 of 1700 the gap is 1, and 1 / 2
  // would leave the bar there for good. With one step in, the bar moves from 0 to 10, then 19.
  if (!last) g_position += std::max((target - g_position) / divisor, 1);
  return last ? 1 : 0;
}

void* _XApp_LogoProgress_Thread(void*) {
  for (;;) {
    g_alive = 1;
    const int last = _XApp_LogoProgress_Turn();
    msleep(kTurnMs);
    if (last) break;
  }
  // Cleared only after the last drawing and its sleep, so a waiter cannot go on while the bar is
  // still being drawn.
  g_alive = 0;
  return nullptr;
}

int _XApp_LogoProgress_Position(void) {
  std::lock_guard<std::mutex> g(g_progress_lock);
  return g_position;
}

int _XApp_LogoProgress_IsAlive(void) { return g_alive.load(); }

// ---- start-up profiling ---------------------------------------------------------------

void _XAppIf_Profiling_Start(const char* label) {
  std::snprintf(g_prof.label, sizeof g_prof.label, "%s", label ? label : "");
  plat::gettimeofday(&g_prof.start);
}

void _XAppIf_Profiling_End(void) {
  plat::gettimeofday(&g_prof.end);
  char text[192];
  _XAppIf_Profiling_Text(text, sizeof text, g_prof.label, g_prof.start, g_prof.end);
  std::printf("\033[1;33m%s\033[0m\n", text);
}

void _XAppIf_Profiling_Text(char* buffer, size_t size, const char* label, const struct timeval& start,
                            const struct timeval& end) {
  if (!buffer || size == 0) return;
  // Both times are cut to whole milliseconds first, so the difference can be off by just under 1
  // ms.
  const int64_t ms = whole_ms(end) - whole_ms(start);
  std::snprintf(buffer, size, " ## Prof.(%s) %d.%d sec ", label ? label : "", static_cast<int>(ms / 1000),
                static_cast<int>(ms % 1000));
}
