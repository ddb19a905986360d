#include "system/signal_handler.h"

#include <execinfo.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io/hw_access.h"
#include "system/watchdog.h"

namespace {

constexpr int kSignals[] = {SIGQUIT, SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGBUS};
constexpr int kMaxFrames = 64;
// The watchdog that a fatal signal arms must outlast the bounded shutdown
// (its acknowledgement waits take up to 15 s each), so the files are closed
// before the board resets.
constexpr int kShutdownWatchdogSeconds = 45;

SignalHandlerCallBack g_callback = nullptr;
sem_t g_shutdown_wake;
std::atomic<bool> g_shutdown_started{false};
std::atomic<bool> g_signal_taken{false};
pthread_once_t g_thread_once = PTHREAD_ONCE_INIT;

const char* signal_name(int sig) {
  switch (sig) {
    case 2: return "SIGINT";
    case 3: return "SIGQUIT";
    case 7: return "SIGBUS";
    case 9: return "SIGKILL";
    case 11: return "SIGSEGV";
    case 15: return "SIGTERM";
    default: return "UNKNOWN-SIG";
  }
}

// Async-signal-safe output: write(2) of texts and decimal numbers only.
void put(const char* text) {
  size_t n = std::strlen(text);
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, text, n);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return;
    }
    text += w;
    n -= static_cast<size_t>(w);
  }
}

void put_number(long value, int base = 10) {
  char buf[24];
  char* p = buf + sizeof buf;
  *--p = '\0';
  bool negative = value < 0;
  unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    *--p = "0123456789abcdef"[v % static_cast<unsigned long>(base)];
    v /= static_cast<unsigned long>(base);
  } while (v != 0);
  if (negative) *--p = '-';
  put(p);
}

void* shutdown_thread(void*) {
  while (sem_wait(&g_shutdown_wake) != 0) {
  }
  // Normal thread context from here: the watchdog wrappers and the shutdown
  // may take locks and sleep.
  WdtReboot(kShutdownWatchdogSeconds);
  if (g_callback) g_callback();
  // The shutdown does not return; should it, reset the SoC.
  _XApp_SocSoftReset(1);
  return nullptr;
}

void start_shutdown_thread() {
  sem_init(&g_shutdown_wake, 0, 0);
  // Warm up the unwinder now: its first use loads code, which a signal
  // handler must not do.
  void* frames[2];
  backtrace(frames, 2);
  pthread_t t;
  if (pthread_create(&t, nullptr, shutdown_thread, nullptr) == 0) pthread_detach(t);
  else std::fprintf(stderr, "[%s:%d] cannot start the shutdown thread\n", __FILE__, __LINE__);
}

void install(void (*handler)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) sigaction(sig, &sa, nullptr);
}

}  // namespace

bool SystemShutdownBegin(void) { return !g_shutdown_started.exchange(true); }

int OpenSignalHandler(SignalHandlerCallBack callback) {
  g_callback = callback;
  pthread_once(&g_thread_once, start_shutdown_thread);
  install(SigExit);
  return 1;
}

int CloseSignalHandler(void) {
  install(SigExit_None);
  return 1;
}

void posix_print_stack_trace(void) {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  put("*** trace_XXX:");
  put_number(static_cast<long>(reinterpret_cast<uintptr_t>(&posix_print_stack_trace)), 16);
  put("\n*** trace_size:");
  put_number(n);
  put("\n");
  for (int i = 0; i < n; ++i) {
    put("*** error determining for: ");
    backtrace_symbols_fd(&frames[i], 1, STDERR_FILENO);
  }
}

void SigExit(int sig) {
  int saved_errno = errno;
  put("\n===== ERROR SIG_TYPE:");
  put_number(sig);
  put("(");
  put(signal_name(sig));
  put(") =====\n===== ERROR NO: ");
  put_number(saved_errno);
  put(", ");
  const char* text = strerrordesc_np(saved_errno);
  put(text ? text : "Unknown error");
  put(" =====\n");

  // Further Ctrl-C must not start anything new. The process group is left
  // alone: the command runner lives there and the shutdown still needs it.
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, nullptr);

  put("\a !!! ERROR :\033[7mAbnormal program termination! \033[0m\n");
  posix_print_stack_trace();

  if (!g_signal_taken.exchange(true)) sem_post(&g_shutdown_wake);

  // A fault would strike again on return: park the faulting thread. Other
  // signals return, so that the interrupted thread (which may hold a lock
  // the shutdown needs) carries on.
  if (sig == SIGSEGV || sig == SIGBUS) {
    for (;;) pause();
  }
  errno = saved_errno;
}

void SigExit_None(int sig) {
  (void)sig;
  WdtStop();
  _exit(255);
}
