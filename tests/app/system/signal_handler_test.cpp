// The fatal-signal path: the signal is named on the console, the shutdown
// callback runs once whatever follows, and after the first signal Ctrl-C
// starts nothing. Each case runs in a forked child, whose error stream (the
// handler's console) is read back through a pipe.
#include "system/signal_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::atomic<int> g_shutdowns{0};

// As the real shutdown: it does not return.
void shutdown_callback() {
  g_shutdowns.fetch_add(1);
  for (;;) pause();
}

// What the child's error stream carried.
class Console {
 public:
  Console() {
    if (::pipe(pipe_) != 0) return;
    ::dup2(pipe_[1], STDERR_FILENO);
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(pipe_[0], buf, sizeof buf)) > 0;) {
        std::lock_guard<std::mutex> g(lock_);
        text_.append(buf, static_cast<size_t>(n));
      }
    });
    reader_.detach();
  }
  int count(const std::string& what) {
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (size_t at = text_.find(what); at != std::string::npos; at = text_.find(what, at + 1)) ++n;
    return n;
  }

 private:
  int pipe_[2] = {-1, -1};
  std::mutex lock_;
  std::string text_;
  std::thread reader_;
};

template <typename Cond>
bool eventually(Cond cond) {
  for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

// Runs check in a forked child; the child's message, if any, is the failure.
void in_fresh_process(const std::function<std::string()>& check) {
  EXPECT_EXIT(
      {
        const int real_stderr = ::dup(STDERR_FILENO);
        const std::string failure = check();
        if (!failure.empty()) {
          const std::string text = "FAILED: " + failure + "\n";
          (void)!::write(real_stderr, text.data(), text.size());
        }
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

struct SignalCase {
  int signal;
  const char* line;
};

TEST(SignalHandler, IsNamedAndShutsDownOnceWhateverFollows) {
  for (SignalCase c : {SignalCase{SIGQUIT, "===== ERROR SIG_TYPE:3(SIGQUIT) ====="},
                       SignalCase{SIGINT, "===== ERROR SIG_TYPE:2(SIGINT) ====="},
                       SignalCase{SIGTERM, "===== ERROR SIG_TYPE:15(SIGTERM) ====="},
                       SignalCase{SIGHUP, "===== ERROR SIG_TYPE:1(UNKNOWN-SIG) ====="}}) {
    SCOPED_TRACE(c.line);
    in_fresh_process([c]() -> std::string {
      Console console;
      OpenSignalHandler(shutdown_callback);
      ::raise(c.signal);
      if (!eventually([] { return g_shutdowns.load() == 1; })) return "no shutdown";
      if (console.count(c.line) != 1) return "the signal is not named";
      if (console.count("Abnormal program termination! ") != 1) return "no termination line";
      // A second fatal signal is named too but starts no second shutdown;
      // Ctrl-C is ignored from the first signal on.
      ::raise(SIGQUIT);
      ::raise(SIGINT);
      if (!eventually([&] { return console.count("===== ERROR SIG_TYPE:") >= 2; })) return "the second signal went unseen";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (g_shutdowns.load() != 1) return std::to_string(g_shutdowns.load()) + " shutdowns";
      const int named = console.count("===== ERROR SIG_TYPE:");
      if (named != 2) return std::to_string(named) + " signals named: Ctrl-C was taken";
      return "";
    });
  }
}

TEST(SignalHandler, AfterCloseSignalHandlerEndsTheProcessWithMinusOne) {
  EXPECT_EXIT(
      {
        OpenSignalHandler(shutdown_callback);
        CloseSignalHandler();
        ::raise(SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(255), "");
}

}  // namespace
