// The kernel services in user space, driven through the fixture modules'
// device nodes with plat:: calls, as the recorder drives the real modules.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "bsp/bsp.h"
#include "fixture.h"
#include "hostk/hostk.h"
#include "plat/plat.h"
#include "sandbox_fixture.h"

// The board's exports under their host names (hostk_...).
#define HOSTK_IMPL 1
#include "linux/types.h"
#include "linux/wait.h"
#include <mach/ost_frame.h>
#include <mach/ost_vpu.h>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string ko(const char* name) { return std::string(HKFIX_DIR) + "/" + name + ".ko"; }

class KernelTest : public SandboxTest {
 protected:
  void SetUp() override {
    // The child of a death test then starts the test binary anew instead of only forking, which
    // matters because this process may be running several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SandboxTest::SetUp();
    std::string error;
    ASSERT_EQ(hostk::bsp::init(&error), 0) << error;
    // Log checks should see just what the test's own modules print.
    hostk::printk_clear();
  }

  void TearDown() override {
    // An open file makes rmmod fail with -EBUSY, so this comes first.
    if (fd_ >= 0) plat::close(fd_);
    // hkuser imports symbols from hkfix and would keep it busy, so it is removed before it.
    for (const char* m : {"hkuser", "hkfix"}) {
      if (hostk::module_loaded(m)) {
        EXPECT_EQ(hostk::rmmod(m, nullptr), 0) << m;
      }
    }
    // Undoes a take_clock() in the test, so the next one starts on the host clock.
    hostk::release_clock();
    SandboxTest::TearDown();
  }

  // A failed ASSERT here ends this helper but not the calling test, which goes on with fd_ still
  // at -1.
  void load(const std::string& params = "") {
    std::string msg;
    ASSERT_EQ(hostk::insmod(ko("hkfix"), params, &msg), 0) << msg << "\n" << hostk::printk_text();
    fd_ = plat::open("/dev/hkfix", O_RDWR);
    ASSERT_GE(fd_, 0) << std::strerror(errno);
  }

  hkfix_counts counts() {
    // Zeroed, so a failed ioctl yields zeros and not stray values.
    hkfix_counts c{};
    EXPECT_EQ(plat::ioctl(fd_, HKFIX_COUNTS, &c), 0);
    return c;
  }

  std::string read_all() {
    char buf[128] = {};
    // Leaves room for a terminator. The file position moves on, so a second call on the same
    // descriptor finds the end and returns an empty string.
    ssize_t n = plat::read(fd_, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  int fd_ = -1;
};

// ---- loading ---------------------------------------------------------------------

TEST_F(KernelTest, NodesExistOnlyWhileTheModuleIsLoaded) {
  EXPECT_LT(plat::open("/dev/hkfix", O_RDWR), 0);
  load();
  int misc = plat::open("/dev/hkmisc", O_RDWR);
  EXPECT_GE(misc, 0);
  plat::close(misc);
  EXPECT_THAT(hostk::printk_text(), HasSubstr("hkfix: loaded depth=1 label=none decoder_done=1"));

  plat::close(fd_);
  // Keeps TearDown from closing the descriptor a second time.
  fd_ = -1;
  ASSERT_EQ(hostk::rmmod("hkfix", nullptr), 0);
  EXPECT_LT(plat::open("/dev/hkfix", O_RDWR), 0);
  EXPECT_LT(plat::open("/dev/hkmisc", O_RDWR), 0);
  EXPECT_THAT(hostk::printk_text(), HasSubstr("hkfix: unloaded"));
}

TEST_F(KernelTest, ParametersAreParsedOrRefused) {
  struct Case {
    const char* params;
    int result;
    const char* read;  // what the module then reports, or the log line
  } cases[] = {
      {"depth=7 label=\"two words\" verbose", 0, "depth=7 label=two words verbose=1"},
      {"depth=0x10 verbose=n", 0, "depth=16 label=none verbose=0"},
      {"depth=x", -EINVAL, "`x' invalid for parameter `depth'"},
      {"depth=99999999999", -EINVAL, "invalid for parameter `depth'"},
      {"verbose=maybe", -EINVAL, "invalid for parameter `verbose'"},
      {"nosuch=1", -ENOENT, "Unknown parameter `nosuch'"},
  };
  // The cases cover a quoted value with a space, a bare bool that counts as true, hexadecimal
  // (0x10 reads as 16), and a number too large for an int. The second case expects label=none
  // again, so the first one's label must not survive the reload.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    hostk::printk_clear();
    std::string msg;
    int r = hostk::insmod(ko("hkfix"), c.params, &msg);
    ASSERT_EQ(r, c.result) << msg;
    if (r == 0) {
      fd_ = plat::open("/dev/hkfix", O_RDWR);
      EXPECT_THAT(read_all(), HasSubstr(c.read));
      plat::close(fd_);
      fd_ = -1;
      ASSERT_EQ(hostk::rmmod("hkfix", nullptr), 0);
    } else {
      EXPECT_THAT(hostk::printk_text(), HasSubstr(c.read));
      EXPECT_FALSE(hostk::module_loaded("hkfix"));
      EXPECT_LT(plat::open("/dev/hkfix", O_RDWR), 0);  // a failed load leaves nothing behind
    }
  }
}

TEST_F(KernelTest, AReloadStartsWithFreshStaticState) {
  load();
  EXPECT_EQ(counts().loads, 1u);
  // Zero ticks makes the timer due at once, so the unload below has to cope with a timer that is
  // pending or has just run.
  ASSERT_EQ(plat::ioctl(fd_, HKFIX_ARM_TIMER, uintptr_t{0}), 0);
  plat::close(fd_);
  fd_ = -1;
  ASSERT_EQ(hostk::rmmod("hkfix", nullptr), 0);
  load();
  hkfix_counts c = counts();
  // loads is a static that fix_init increments; if module data outlived the unload it would be 2
  // here.
  EXPECT_EQ(c.loads, 1u);
  // The one open made by load(); the open before the reload is forgotten.
  EXPECT_EQ(c.opens, 1u);
}

TEST_F(KernelTest, ImportsBindOnlyToExportsOfLoadedModules) {
  std::string msg;
  // Before its exporter is loaded the importer's symbols are unknown.
  EXPECT_EQ(hostk::insmod(ko("hkuser"), "", &msg), -ENOENT);
  EXPECT_THAT(msg, HasSubstr("unknown symbol"));
  EXPECT_THAT(hostk::printk_text(), HasSubstr("hkuser: Unknown symbol fixture_add"));

  load();
  ASSERT_EQ(hostk::insmod(ko("hkuser"), "", &msg), 0) << msg;
  // 40 is the initial value of fixture_word, so the importer read the exporter's own variable.
  EXPECT_THAT(hostk::printk_text(), HasSubstr("hkuser: 5 40"));
  // The exporter cannot go while its importer is loaded.
  EXPECT_EQ(hostk::rmmod("hkfix", &msg), -EBUSY);
  EXPECT_THAT(msg, HasSubstr("used by hkuser"));

  // A global symbol that is not exported stays the module's own.
  hostk::printk_clear();
  EXPECT_EQ(hostk::insmod(ko("hkmissing"), "", &msg), -ENOENT);
  EXPECT_THAT(hostk::printk_text(), HasSubstr("hkmissing: Unknown symbol fixture_internal"));
  EXPECT_FALSE(hostk::module_loaded("hkmissing"));

  // A second owner of an exported symbol is refused, as the kernel does.
  hostk::printk_clear();
  // The clash is one of names: hkfix declares the word unsigned and the duplicate declares it int,
  // yet the load is refused.
  EXPECT_EQ(hostk::insmod(ko("hkdup"), "", &msg), -ENOEXEC);
  EXPECT_THAT(hostk::printk_text(), HasSubstr("hkdup: exports duplicate symbol fixture_word (owned by hkfix)"));
  EXPECT_FALSE(hostk::module_loaded("hkdup"));
}

TEST_F(KernelTest, LoaderRefusesTwiceLoadedBusyAndUnknownModules) {
  load();
  std::string msg;
  EXPECT_EQ(hostk::insmod(ko("hkfix"), "", &msg), -EEXIST);
  EXPECT_EQ(hostk::rmmod("hkfix", &msg), -EBUSY);  // a file is open
  EXPECT_EQ(hostk::rmmod("nosuch", &msg), -ENOENT);
  EXPECT_EQ(hostk::insmod(ko("nosuch"), "", &msg), -ENOENT);
  plat::close(fd_);
  fd_ = -1;
  EXPECT_EQ(hostk::rmmod("hkfix", &msg), 0) << msg;
}

TEST_F(KernelTest, CommandRunnerLinesMapBoardPaths) {
  std::string out;
  // The sandbox has no such file yet. The runner gives 1, like a command's exit status, where
  // insmod itself gives a negative errno.
  EXPECT_EQ(hostk::run_command("insmod /nand1/hkfix.ko depth=3", &out), 1);
  EXPECT_THAT(out, HasSubstr("can't insert '/nand1/hkfix.ko'"));
  // Puts the built module at the board path inside the sandbox, so the same command line now finds
  // it.
  ASSERT_EQ(::symlink(ko("hkfix").c_str(), host("/nand1/hkfix.ko").c_str()), 0);
  ASSERT_EQ(hostk::run_command("insmod /nand1/hkfix.ko depth=3", &out), 0) << out;
  fd_ = plat::open("/dev/hkfix", O_RDWR);
  EXPECT_THAT(read_all(), HasSubstr("depth=3"));
  plat::close(fd_);
  fd_ = -1;
  EXPECT_EQ(hostk::run_command("rmmod hkfix", &out), 0) << out;
  EXPECT_EQ(hostk::run_command("rmmod hkfix", &out), 1);
}

using KernelDeathTest = KernelTest;

// googletest runs suites whose names end in DeathTest before the others, when fewer threads exist.
TEST_F(KernelDeathTest, ExitThatLeavesRegistrationsBehindIsABug) {
  ASSERT_EQ(hostk::insmod(ko("hkleak"), "", nullptr), 0);
  // The unload happens in the child, which repeats the test from its start and so loads its own
  // hkleak first.
  EXPECT_DEATH(hostk::rmmod("hkleak", nullptr), "BUG: module hkleak unloaded with character device major 241");
}

// ---- user memory ----------------------------------------------------------------------

TEST_F(KernelTest, MappingSharesTheModulesMemory) {
  load();
  // Twice the backed size: two pages with memory behind them and two without.
  const size_t len = 4 * 4096;
  auto* map = static_cast<volatile uint32_t*>(plat::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
  ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
  ASSERT_EQ(plat::ioctl(fd_, HKFIX_FILL, uintptr_t{0x1234abcd}), 0);
  EXPECT_EQ(map[0], 0x1234abcdu);
  // The last backed word, index 2 * 1024 - 1 = 2047, shows that the fill reached the end.
  EXPECT_EQ(map[HKFIX_BACKED_PAGES * 1024 - 1], 0x1234abcdu);
  map[5] = 0x55aa;
  // Written through the mapping and read back by the module. The value is small enough that the
  // mask in HKFIX_PEEK does not change it.
  EXPECT_EQ(plat::ioctl(fd_, HKFIX_PEEK, uintptr_t{5}), 0x55aa);
  // The region's physical memory is the one the board-support table names.
  auto fb_jpeg = std::find_if(hostk::bsp::regions().begin(), hostk::bsp::regions().end(),
                              [](const auto& r) { return std::string(r.name) == "fb_jpeg"; });
  ASSERT_NE(fb_jpeg, hostk::bsp::regions().end());
  // A physical address becomes a host pointer by taking its offset from kRamBase, so this is a
  // third view of the same word.
  EXPECT_EQ(reinterpret_cast<volatile uint32_t*>(hostk::ram() + (fb_jpeg->base - hostk::kRamBase))[5], 0x55aau);
  EXPECT_EQ(plat::munmap(const_cast<uint32_t*>(map), len), 0);
}

TEST_F(KernelDeathTest, TouchingTheUnbackedTailOfAMappingFaults) {
  load();
  const size_t len = 4 * 4096;
  auto* map = static_cast<volatile uint8_t*>(plat::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
  ASSERT_NE(map, MAP_FAILED);
  map[HKFIX_BACKED_PAGES * 4096 - 1] = 1;  // the last backed byte is fine
  // The write goes to byte 8192, the first one past the two backed pages. It takes place in a
  // child, so this process keeps its mapping and can unmap it below.
  EXPECT_EXIT(
      {
        ::signal(SIGBUS, SIG_DFL);  // not the sanitizer's report
        map[HKFIX_BACKED_PAGES * 4096] = 1;
      },
      ::testing::KilledBySignal(SIGBUS), "");
  EXPECT_EQ(plat::munmap(const_cast<uint8_t*>(map), len), 0);
}

TEST_F(KernelTest, BadUserPointersGiveEfaultNotACrash) {
  load();
  // Cleared so that the EFAULT checked below comes from these calls.
  errno = 0;
  // Address 16 lies in the low page that is not mapped, so the copy fails on its first byte.
  EXPECT_EQ(plat::write(fd_, reinterpret_cast<const void*>(16), 64), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(plat::ioctl(fd_, HKFIX_COUNTS, reinterpret_cast<void*>(8)), -1);
  EXPECT_EQ(errno, EFAULT);
  // A buffer that runs into an unmapped page: the copy stops there.
  auto* two = static_cast<uint8_t*>(::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(two, MAP_FAILED);
  // Makes a hole right behind the first page, so a buffer that crosses the boundary is half
  // readable.
  ASSERT_EQ(::munmap(two + 4096, 4096), 0);
  std::memset(two, 0x77, 4096);
  // Starts 8 bytes before the hole and asks for 16, so 8 bytes can be copied and 8 cannot.
  EXPECT_EQ(plat::write(fd_, two + 4096 - 8, 16), -1);
  EXPECT_EQ(errno, EFAULT);
  // Word 1 covers bytes 4 to 7, inside the 8 that were copied.
  EXPECT_EQ(plat::ioctl(fd_, HKFIX_PEEK, uintptr_t{1}), 0x77777777);  // the copied part arrived
  // The node still works after the failed copies.
  EXPECT_EQ(plat::write(fd_, two, 64), 64);
  ::munmap(two, 4096);
}

// ---- time, threads and deferred work ----------------------------------------------------------

TEST_F(KernelTest, TimersRunWhenTheTestsClockReachesThemAndWakePollers) {
  load();
  // From here ticks pass only through advance(), so the expiry can be checked to the tick.
  hostk::take_clock();
  pollfd p{fd_, POLLIN, 0};
  EXPECT_EQ(plat::poll(&p, 1, 0), 0);
  ASSERT_EQ(plat::ioctl(fd_, HKFIX_ARM_TIMER, uintptr_t{5}), 0);
  hostk::advance(4);
  // Four of the five ticks have passed. Reading the count right after advance() also requires that
  // due timers have run by the time it returns.
  EXPECT_EQ(counts().timer_fired, 0u);
  hostk::advance(1);
  EXPECT_EQ(counts().timer_fired, 1u);
  // ready stays set after the timer, so this poll does not need a further wake-up.
  EXPECT_EQ(plat::poll(&p, 1, 1000), 1);
  EXPECT_TRUE(p.revents & POLLIN);
}

TEST_F(KernelTest, APollerIsWokenByTheModulesWakeUp) {
  load();
  ASSERT_EQ(plat::ioctl(fd_, HKFIX_ARM_TIMER, uintptr_t{1}), 0);  // host clock: 10 ms
  pollfd p{fd_, POLLIN, 0};
  // If the timer fires before poll starts, ready is already set and poll returns at once. With no
  // timeout, a lost wake-up shows as a hanging test and not as a failed check.
  EXPECT_EQ(plat::poll(&p, 1, -1), 1);  // blocks until the timer's wake_up
}

TEST_F(KernelTest, KthreadsCanBeStoppedByTheTest) {
  load();
  hostk::take_clock();
  ASSERT_EQ(plat::ioctl(fd_, HKFIX_START_THREAD, uintptr_t{0}), 0);
  EXPECT_THAT(hostk::kthreads(), ::testing::Contains("hkfix_thread"));
  // Each wait that times out (one second of the test's clock) is one loop;
  // the thread runs on its own, so the clock moves until it has looped.
  for (int i = 0; i < 5000 && counts().thread_loops < 2; ++i) {
    // 100 ticks of 10 ms make up the HZ ticks that thread_fn waits for.
    hostk::advance(100);
    // Real time for the thread to wake, count and go back to its wait before the clock moves
    // again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // 7 is the return value of thread_fn, so the thread left its loop in the normal way.
  EXPECT_EQ(hostk::stop_kthread("hkfix_thread"), 7);
  EXPECT_THAT(hostk::kthreads(), Not(::testing::Contains("hkfix_thread")));
  EXPECT_GE(counts().thread_loops, 2u);
  EXPECT_EQ(hostk::stop_kthread("hkfix_thread"), -ESRCH);
}

// The times a thread of this process has gone to sleep (voluntary context
// switches), from its /proc status.
long sleeps_of(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  // Matching at position 0 keeps out the nonvoluntary_ctxt_switches line. The prefix is 24
  // characters long, and stol skips the blank space behind it.
  while (std::getline(in, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  // No such thread, or no such line; the caller checks for a negative count.
  return -1;
}

// Waits until the thread has stopped moving: asleep, and not woken again
// for a moment. Returns its sleep count then.
long settled_sleeps(int tid) {
  long before = sleeps_of(tid);
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    long now = sleeps_of(tid);
    // Two equal readings 20 ms apart count as settled. A thread that has gone gives -1 twice and
    // so returns -1. After 200 tries, about four seconds, the last reading is returned even if it
    // still changes.
    if (now == before) return now;
    before = now;
  }
  return before;
}

TEST_F(KernelTest, AWakeUpWakesOnlyTheSleepersOfItsObject) {
  load();
  hostk::take_clock();  // the thread's wait then has no real-time end
  ASSERT_EQ(plat::ioctl(fd_, HKFIX_START_THREAD, uintptr_t{0}), 0);
  int tid = 0;
  for (int i = 0; i < 5000 && tid == 0; ++i) {
    // thread_pid stays 0 until thread_fn has begun to run, so wait for it.
    tid = counts().thread_pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(tid, 0);
  const long asleep = settled_sleeps(tid);
  ASSERT_GE(asleep, 0);

  // Wake-ups of other queues, mutexes, semaphores and timers leave it asleep.
  ASSERT_EQ(plat::ioctl(fd_, HKFIX_BUSY_ELSEWHERE, uintptr_t{500}), 0);
  // Allows two stray switches. If the 500 rounds of wake-ups reached the thread, the count would
  // rise far beyond that.
  EXPECT_LE(sleeps_of(tid) - asleep, 2);

  // A wake-up of its own queue wakes it, though its condition still fails.
  ASSERT_EQ(plat::ioctl(fd_, HKFIX_WAKE_THREAD_QUEUE, uintptr_t{0}), 0);
  long woken = asleep;
  // The wake-up is delivered asynchronously, so poll the switch count for a few seconds at most.
  for (int i = 0; i < 5000 && woken == asleep; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    woken = sleeps_of(tid);
  }
  EXPECT_GT(woken, asleep);
  // The thread tested its condition, found it false and slept again inside the same wait, so no
  // loop was counted.
  EXPECT_EQ(counts().thread_loops, 0u);
  EXPECT_EQ(hostk::stop_kthread("hkfix_thread"), 7);
}

TEST_F(KernelTest, NoWakeUpIsLostBetweenSleepersTakingTurns) {
  load();
  // Both sides must play the same number of rounds, or one would wait for a turn that nobody
  // passes on.
  constexpr unsigned kRounds = 5000;
  std::vector<std::thread> players;
  for (unsigned side : {0u, 1u})
    players.emplace_back([this, side] {
      hkfix_ping_pong p{side, kRounds};
      EXPECT_EQ(plat::ioctl(fd_, HKFIX_PING_PONG, &p), 0) << "side " << side;
    });
  // Others take the same mutex and semaphore meanwhile.
  for (int i = 0; i < 2; ++i)
    players.emplace_back([this] { EXPECT_EQ(plat::ioctl(fd_, HKFIX_BUSY_ELSEWHERE, uintptr_t{2000}), 0); });
  for (auto& t : players) t.join();
  EXPECT_EQ(counts().wait_timeouts, 0u);
  // Each side counts its own rounds, so 5000 per side gives 10000.
  EXPECT_EQ(counts().rounds_done, 2 * kRounds);
}

TEST_F(KernelTest, WorkqueuesDrainOnRequest) {
  load();
  for (int i = 0; i < 3; ++i) {
    // queue_work gives 1 or 0, and both mean success; a negative value would be a failed ioctl.
    ASSERT_GE(plat::ioctl(fd_, HKFIX_QUEUE_WORK, uintptr_t{0}), 0);
    // Waits for on_work to finish. Without it the count could be read too early, or the next
    // request could find the work still pending and add nothing.
    hostk::drain_workqueues();
    EXPECT_EQ(counts().work_done, static_cast<unsigned>(i + 1));
  }
}

// ---- context checks ------------------------------------------------------------------------------

TEST_F(KernelDeathTest, SleepingWhileAtomicAborts) {
  load();
  struct Case {
    hkfix_sleeper what;
    const char* message;
  } cases[] = {
      {HKFIX_MSLEEP, "msleep while atomic"},
      {HKFIX_MUTEX, "mutex_lock while atomic"},
      {HKFIX_COPY, "copy_from_user while atomic"},
      {HKFIX_KMALLOC_KERNEL, "kmalloc\\(GFP_KERNEL\\) while atomic"},
      {HKFIX_WAIT_EVENT, "wait_event_timeout while atomic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case aborts in a child of its own, so the spinlock taken there is not held in this
    // process and the next case can use the same node.
    EXPECT_DEATH(plat::ioctl(fd_, HKFIX_UNDER_SPINLOCK, uintptr_t(c.what)),
                 std::string("BUG: sleeping function called from invalid context: ") + c.message);
  }
  // GFP_ATOMIC does not sleep, so this one runs in the test process and must return normally.
  EXPECT_EQ(plat::ioctl(fd_, HKFIX_UNDER_SPINLOCK, uintptr_t{HKFIX_KMALLOC_ATOMIC}), 0);
}

TEST_F(KernelDeathTest, AFrameHookThatSleepsAbortsInInterruptContext) {
  load();
  queue_unit frame{};
  frame.idx = 9;
  // Makes enc_hook sleep after it has released its spinlock, so the message is about interrupt
  // context and not about a held lock.
  ASSERT_EQ(plat::ioctl(fd_, HKFIX_HOOK_SLEEPS, uintptr_t{1}), 0);
  EXPECT_DEATH(hostk::bsp::push_enc(0, &frame), "msleep in interrupt context");
}

// ---- board-support base -----------------------------------------------------------------------------

TEST_F(KernelTest, ReservedRegionsFitTheirUsersAndAreReadableAsProcPmap) {
  struct Want {
    const char* name;
    uint32_t min_size;
  } want[] = {
      {"enc_stream", 0x2D00000}, {"fb_video", 6 * 480 * 320}, {"fb_scale", 3732480},
      {"fb_g2d0", 8 * 480 * 320}, {"fb_jpeg", 0x800000},
  };
  std::string text = slurp(host("/proc/pmap"));
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    auto it = std::find_if(hostk::bsp::regions().begin(), hostk::bsp::regions().end(),
                           [&](const auto& r) { return std::string(r.name) == w.name; });
    ASSERT_NE(it, hostk::bsp::regions().end());
    EXPECT_GE(it->size, w.min_size);
    EXPECT_GE(it->base, hostk::kRamBase);
    // Added in 64 bits, so a region near the top of the address space cannot wrap round and pass.
    EXPECT_LE(uint64_t{it->base} + it->size, uint64_t{hostk::kRamBase} + hostk::kRamSize);
    char line[64];
    // Builds the exact line expected in /proc/pmap: base, size and name.
    std::snprintf(line, sizeof line, "0x%x 0x%x %s\n", it->base, it->size, it->name);
    EXPECT_THAT(text, HasSubstr(line));
  }
  auto jpeg = std::find_if(hostk::bsp::regions().begin(), hostk::bsp::regions().end(),
                           [](const auto& r) { return std::string(r.name) == "fb_jpeg"; });
  EXPECT_EQ(jpeg->base, 0x8c600000u);
  // No two regions overlap.
  for (const auto& a : hostk::bsp::regions()) {
    for (const auto& b : hostk::bsp::regions()) {
      if (&a != &b) {
        // Ranges are half open, so one region may begin exactly where another ends.
        EXPECT_TRUE(a.base + a.size <= b.base || b.base + b.size <= a.base) << a.name << " " << b.name;
      }
    }
  }
}

TEST_F(KernelTest, CodecManagerWordsStartAsTheEncoderNeedsThem) {
  EXPECT_EQ(hostk_decoder_done, 1);
  EXPECT_EQ(hostk_encoder_done, 0);
  EXPECT_EQ(hostk_encoder_interrupt_count, 0);
  // Kernel addresses of the codec buffers fit 32 bits and are the same memory.
  EXPECT_EQ(uintptr_t{hostk_bit_work_addr_virt},
            reinterpret_cast<uintptr_t>(hostk::ram() + (hostk_bit_work_addr_phys - hostk::kRamBase)));
  // Stands for the codec's completion interrupt; encoder_done was 0 above and must be 1
  // afterwards.
  hostk::bsp::vpu_interrupt();
  EXPECT_EQ(hostk_encoder_done, 1);
  load();
  // Set by fix_init through vmgr_setAlive(2, 1), hence the check after load().
  EXPECT_EQ(hostk::bsp::vmgr_alive(2), 1);
}

TEST_F(KernelTest, FrameHooksRunInInterruptContextAndHandBuffersBack) {
  EXPECT_EQ(hostk::bsp::push_enc(0, nullptr), -1);  // no module hooked in
  load();
  unsigned returned = 0;
  // Called when enc_hook passes the frame to ost_free_queue0, so returned shows which buffer came
  // back.
  hostk::bsp::set_free_handler(0, [&](const queue_unit& f) { returned = f.idx; });
  queue_unit frame{};
  frame.idx = 42;
  // The result is enc_hook's running frame count, which is 1 for the first frame after a load.
  EXPECT_EQ(hostk::bsp::push_enc(0, &frame), 1);
  EXPECT_EQ(returned, 42u);
  EXPECT_EQ(counts().hook_last_idx, 42u);
}

TEST_F(KernelTest, PinsAndI2cClientsAsTheModuleSetThemUp) {
  std::vector<uint8_t> sent;
  // Plays the I2C bus: keeps the bytes written to address 0x48 and reports all messages as
  // transferred.
  hostk::bsp::set_i2c_bus(0, [&](std::vector<hostk::bsp::I2cMessage>& msgs) {
    for (auto& m : msgs)
      if (m.addr == 0x48 && !m.read) sent.assign(m.buf, m.buf + m.len);
    return static_cast<int>(msgs.size());
  });
  load();
  EXPECT_TRUE(hostk::bsp::gpio_output(117));
  EXPECT_EQ(hostk::bsp::gpio_level(117), 1);
  // fix_init drives pin 110 low and then high; the level seen here is the last one.
  EXPECT_EQ(hostk::bsp::gpio_level(110), 1);
  EXPECT_THAT(hostk::printk_text(), HasSubstr("hkfix: probe hkfix_chip at 0x48"));
  ASSERT_EQ(plat::ioctl(fd_, HKFIX_I2C_SEND, uintptr_t{0}), 0);
  // The byte count from i2c_master_send, not the number of messages, which is 1.
  EXPECT_EQ(counts().i2c_result, 2);
  EXPECT_EQ(sent, (std::vector<uint8_t>{0x12, 0x34}));
}

}  // namespace
