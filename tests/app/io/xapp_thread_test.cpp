// Thread starters, the boot-logo progress and the profiling line.
//
// The progress state is process-wide, so each progress case runs in a
// forked child that finds it as a fresh process does (the parent never
// touches it) and reports through its exit status and error stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "io/xapp_thread.h"

namespace {

// ---- thread starters ----------------------------------------------------------

std::atomic<int> g_ran{0};
std::atomic<bool> g_arg_null{false};

void* body(void* arg) {
  g_arg_null = arg == nullptr;
  g_ran = 1;
  return nullptr;
}

// Bounded wait for a condition another thread makes true.
template <typename Cond>
bool eventually(Cond cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

TEST(ThreadStarters, StartTheBodyWithoutArgumentOrReportTheFailure) {
  struct Case {
    const char* what;
    int (*start)(XAppThreadBody);
    const char* banner;
  };
  for (Case c : {Case{"single-time", _XAppIf_CreateSingleTimeThread, ""}, Case{"joinable", _XAppIf_CreateThread, ""},
                 Case{"UI", _XAppIf_CreateXAppMainThread, " ##### _XAppIf_CreateXAppMainThread ##### "}}) {
    g_ran = 0;
    g_arg_null = false;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(c.start(body), 0) << c.what;
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(eventually([] { return g_ran.load() == 1; })) << c.what;
    EXPECT_TRUE(g_arg_null) << c.what;
    EXPECT_NE(out.find(c.banner), std::string::npos) << c.what << ": " << out;

    ::testing::internal::CaptureStdout();
    EXPECT_NE(c.start(nullptr), 0) << c.what << ": a thread without a body";
    ::testing::internal::GetCapturedStdout();
  }
  ::testing::internal::CaptureStdout();
  _XAppIf_CreateSingleTimeThread(nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), " XAppIf : thread create error : ");
}

// ---- boot-logo progress ----------------------------------------------------------

// Runs check in a forked child; the child's message, if any, is the failure.
void in_fresh_process(const std::function<std::string()>& check) {
  EXPECT_EXIT(
      {
        const std::string failure = check();
        if (!failure.empty()) std::fprintf(stderr, "FAILED: %s\n", failure.c_str());
        std::fflush(stdout);
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Turns until one is the last or the bar stops moving; returns whether the
// last turn came.
bool turn_until_still() {
  int before = -1;
  for (int i = 0; i < 5000; ++i) {
    if (_XApp_LogoProgress_Turn()) return true;
    const int now = _XApp_LogoProgress_Position();
    if (now == before) return false;
    before = now;
  }
  return false;
}

void add_steps(int n) {
  for (int i = 0; i < n; ++i) _XApp_LogoProgress_AddStep(0);
}

TEST(LogoProgress, BarWaitsAt1600ForTheLastStepAndEndsFullAfterIt) {
  in_fresh_process([]() -> std::string {
    add_steps(16);
    if (turn_until_still()) return "the bar ended with 16 steps";
    if (_XApp_LogoProgress_Position() != 1600) return "stopped at " + std::to_string(_XApp_LogoProgress_Position());
    for (int i = 0; i < 100; ++i)
      if (_XApp_LogoProgress_Turn()) return "a turn ended the bar with 16 steps";
    add_steps(1);
    if (!turn_until_still()) return "no last turn after the 17th step";
    if (_XApp_LogoProgress_Position() != 1700) return "ended at " + std::to_string(_XApp_LogoProgress_Position());
    add_steps(1);  // an 18th step moves nothing past full
    if (!turn_until_still() || _XApp_LogoProgress_Position() != 1700) return "the bar moved past full";
    return "";
  });
}

// A tenth of the gap per turn while steps are missing, half once all are in.
TEST(LogoProgress, FirstTurnClosesPartOfTheGap) {
  struct Case {
    int steps;  // -1: AddStep(-1)
    int after_first_turn;
  };
  for (Case c : {Case{0, 0}, Case{1, 10}, Case{16, 160}, Case{17, 850}, Case{-1, 850}}) {
    SCOPED_TRACE(c.steps);
    in_fresh_process([c]() -> std::string {
      if (c.steps < 0) {
        _XApp_LogoProgress_AddStep(-1);
      } else {
        add_steps(c.steps);
      }
      _XApp_LogoProgress_Turn();
      const int p = _XApp_LogoProgress_Position();
      return p == c.after_first_turn ? "" : "position " + std::to_string(p);
    });
  }
}

TEST(LogoProgress, ThreadRunsUntilAllStepsAreIn) {
  in_fresh_process([]() -> std::string {
    add_steps(5);                    // before the start: not counted
    _XApp_LogoProgress_AddStep(1);  // starts the thread, count 0
    add_steps(16);
    bool at_1600 = false;
    for (int i = 0; i < 2000 && !at_1600; ++i) {
      at_1600 = _XApp_LogoProgress_Position() == 1600;
      if (!at_1600) usleep(10000);
    }
    if (!at_1600) return "the bar did not come to 1600";
    if (!_XApp_LogoProgress_IsAlive()) return "the thread ended at 16 steps";
    add_steps(1);
    WaitForLogoProgressThreadEnd();
    if (_XApp_LogoProgress_IsAlive()) return "still alive after the wait";
    return _XApp_LogoProgress_Position() == 1700 ? "" : "ended at " + std::to_string(_XApp_LogoProgress_Position());
  });
}

TEST(LogoProgress, FillingTheStepsLetsTheThreadEnd) {
  in_fresh_process([]() -> std::string {
    _XApp_LogoProgress_AddStep(1);
    _XApp_LogoProgress_AddStep(-1);
    WaitForLogoProgressThreadEnd();
    return _XApp_LogoProgress_Position() == 1700 ? "" : "ended at " + std::to_string(_XApp_LogoProgress_Position());
  });
}

// A step that never comes must not block start-up silently: the wait says,
// again and again, that it still waits and how many steps it has.
TEST(LogoProgress, WaitForAMissingStepSaysItIsStillWaiting) {
  in_fresh_process([]() -> std::string {
    int out[2];
    if (::pipe(out) != 0) return "no pipe";
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::mutex lock;
    std::string console;
    std::thread reader([&] {
      char buf[256];
      for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
        std::lock_guard<std::mutex> g(lock);
        console.append(buf, static_cast<size_t>(n));
      }
    });
    const std::string line = "still waiting for the boot-logo progress at 16 of 17 steps";
    auto reports = [&] {
      std::lock_guard<std::mutex> g(lock);
      int n = 0;
      for (size_t at = console.find(line); at != std::string::npos; at = console.find(line, at + 1)) ++n;
      return n;
    };

    _XApp_LogoProgress_AddStep(1);
    add_steps(16);  // one short
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
      WaitForLogoProgressThreadEnd(50);
      waited = true;
    });
    const bool reported = eventually([&] { return reports() >= 2; });
    const bool ended_early = waited;
    add_steps(1);
    waiter.join();

    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(out[1]);
    reader.join();
    if (ended_early) return "the wait ended with a step missing";
    if (!reported) return "no repeated report while waiting: " + console;
    return "";
  });
}

// ---- profiling -------------------------------------------------------------------

TEST(Profiling, IntervalIsSecondsDotMillisecondsWithoutZeroPadding) {
  struct Case {
    struct timeval start, end;
    const char* text;
  };
  for (Case c : {
           Case{{0, 0}, {1, 5000}, " ## Prof.(Draw LOGO) 1.5 sec "},
           Case{{0, 0}, {1, 50000}, " ## Prof.(Draw LOGO) 1.50 sec "},
           Case{{100, 250000}, {100, 250999}, " ## Prof.(Draw LOGO) 0.0 sec "},
           // Each end is taken as whole milliseconds before the subtraction.
           Case{{10, 999999}, {12, 4000}, " ## Prof.(Draw LOGO) 1.5 sec "},
           Case{{7, 0}, {9, 123456}, " ## Prof.(Draw LOGO) 2.123 sec "},
       }) {
    char text[96];
    _XAppIf_Profiling_Text(text, sizeof text, "Draw LOGO", c.start, c.end);
    EXPECT_STREQ(text, c.text);
  }
}

TEST(Profiling, EndPrintsTheLabelOfTheLastStartInBoldYellow) {
  _XAppIf_Profiling_Start("Init App Common");
  _XAppIf_Profiling_Start("Kernel Boot Finish");
  ::testing::internal::CaptureStdout();
  _XAppIf_Profiling_End();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("\033[1;33m ## Prof.(Kernel Boot Finish) ", 0), 0u) << out;
  EXPECT_NE(out.find(" sec \033[0m"), std::string::npos) << out;
}

}  // namespace
