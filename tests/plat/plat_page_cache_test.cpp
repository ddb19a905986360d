// The card's page cache: what a power cut leaves on the card, the kernel's
// write-back rules on a stepped clock, writers held past the dirty limit, a
// pulled card, and the card's speed and stalls.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "plat/host.h"
#include "plat/plat.h"
#include "sandbox_fixture.h"

namespace {

using plat::host::CardSpeed;

// The cache's clock, moved by the test; a sleep of the cache moves it too.
class SteppedClock : public plat::host::CacheClock {
 public:
  int64_t now_us() override { return now_.load(); }
  void sleep_until_us(int64_t us) override {
    int64_t at = now_.load();
    while (at < us && !now_.compare_exchange_weak(at, us)) {
    }
  }
  void set_s(double s) { now_.store(static_cast<int64_t>(s * 1e6)); }
  double seconds() const { return static_cast<double>(now_.load()) / 1e6; }

 private:
  std::atomic<int64_t> now_{0};
};

constexpr const char* kFile = "/mnt/SD0/NORMAL/ch1_0001.avi";
constexpr uint64_t kMiB = 1 << 20;

class PageCache : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    ASSERT_EQ(plat::mkdir("/mnt/SD0/NORMAL", 0755), 0);
    clock_ = std::make_shared<SteppedClock>();
    plat::host::set_card_speed({});
    install();
  }
  void TearDown() override {
    plat::host::remove_page_cache();
    plat::host::set_card_speed({});
    SandboxTest::TearDown();
  }
  void install() { plat::host::install_page_cache({clock_, false}); }
  // What a power cut leaves: the process's cache gone, nothing written back.
  void cut() {
    plat::host::remove_page_cache();
    install();
  }
  // The recorder's write-back settings, as start-up writes them.
  void recorder_settings() {
    vm("dirty_expire_centisecs", 500);
    vm("dirty_writeback_centisecs", 500);
    vm("dirty_background_ratio", 5);
    vm("dirty_ratio", 1);
  }
  void vm(const std::string& name, long value) {
    std::ofstream(root_ + "/proc/sys/vm/" + name) << value << "\n";
    plat::host::page_cache_settings_changed();
  }
  std::string card(const char* board) const { return slurp(host(board)); }

  std::shared_ptr<SteppedClock> clock_;
};

int open_new(const char* path, int flags = 0) { return plat::open(path, O_RDWR | O_CREAT | O_TRUNC | flags, 0644); }

bool put(int fd, const std::string& text) {
  return plat::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

struct CutCase {
  const char* name;
  std::function<void()> write;  // writes kFile, leaves it as the cut finds it
  std::string on_card;          // what the host file holds after the cut
};

TEST_F(PageCache, APowerCutLeavesOnlyWhatWasWrittenBack) {
  auto write_fd = [](std::function<void(int)> then) {
    return [then] {
      const int fd = open_new(kFile);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(put(fd, "recording"));
      then(fd);
    };
  };
  const CutCase cases[] = {
      {"never written back", write_fd([](int) {}), ""},
      {"closed only", write_fd([](int fd) { plat::close(fd); }), ""},
      {"fsync", write_fd([](int fd) { EXPECT_EQ(plat::fsync(fd), 0); }), "recording"},
      {"fdatasync, then more", write_fd([](int fd) {
         EXPECT_EQ(plat::fdatasync(fd), 0);
         put(fd, " and more");
       }),
       "recording"},
      {"sync of everything", write_fd([](int fd) {
         plat::close(fd);
         EXPECT_EQ(plat::host::page_cache_sync(), 0);
       }),
       "recording"},
      {"a stream's fsync flushes it first",
       [] {
         FILE* f = plat::fopen(kFile, "wb");
         ASSERT_NE(f, nullptr);
         std::fputs("streamed", f);
         EXPECT_EQ(plat::fsync(f), 0);
         std::fputs(" lost", f);
         std::fclose(f);
       },
       "streamed"},
      {"an O_DSYNC descriptor writes through",
       [] {
         const int fd = open_new(kFile, O_DSYNC);
         ASSERT_GE(fd, 0);
         put(fd, "each write");
       },
       "each write"},
      {"a rewrite of a written-back file keeps the old data",
       [] {
         const int fd = open_new(kFile);
         put(fd, "old data");
         plat::fsync(fd);
         plat::close(fd);
         FILE* f = plat::fopen(kFile, "r+b");
         ASSERT_NE(f, nullptr);
         std::fputs("NEW", f);
         std::fclose(f);
         const int again = open_new(kFile);  // truncated in the cache only
         put(again, "x");
       },
       "old data"},
      {"a truncation is data too",
       [] {
         const int fd = open_new(kFile);
         put(fd, "0123456789");
         plat::fsync(fd);
         ASSERT_EQ(::ftruncate(fd, 4), 0);
         plat::close(fd);
       },
       "0123456789"},
      {"a synced truncation",
       [] {
         const int fd = open_new(kFile);
         put(fd, "0123456789");
         ASSERT_EQ(::ftruncate(fd, 4), 0);
         plat::fsync(fd);
       },
       "0123"},
      {"pages written through a shared mapping",
       [] {
         const int fd = open_new(kFile);
         put(fd, "........");
         plat::fsync(fd);
         void* p = plat::mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         ASSERT_NE(p, MAP_FAILED);
         std::memcpy(p, "mapped", 6);
         plat::fsync(fd);
         plat::munmap(p, 8);
       },
       "mapped.."},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    cut();
    EXPECT_EQ(card(kFile), c.on_card);
    // The file's name reached the card at once, whatever its data did.
    EXPECT_TRUE(std::ifstream(host(kFile)).good());
    plat::unlink(kFile);
  }
}

TEST_F(PageCache, TheProcessSeesItsCachedFiles) {
  const int fd = open_new(kFile);
  ASSERT_TRUE(put(fd, "not yet on the card"));
  struct stat st {};
  ASSERT_EQ(plat::stat(kFile, &st), 0);
  EXPECT_EQ(st.st_size, 19) << "the size is the cached size";
  const int reader = plat::open(kFile, O_RDONLY);
  char buf[64] = {};
  EXPECT_EQ(plat::read(reader, buf, sizeof buf), 19);
  EXPECT_STREQ(buf, "not yet on the card");
  FILE* f = plat::fopen(kFile, "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fgets(buf, sizeof buf, f), buf);
  std::fclose(f);
  plat::close(reader);
  EXPECT_EQ(card(kFile), "");

  // Renamed and deleted at once on the card; a deleted file's data never goes.
  ASSERT_EQ(plat::rename(kFile, "/mnt/SD0/NORMAL/closed.avi"), 0);
  EXPECT_TRUE(std::ifstream(host("/mnt/SD0/NORMAL/closed.avi")).good());
  EXPECT_EQ(plat::unlink("/mnt/SD0/NORMAL/closed.avi"), 0);
  EXPECT_EQ(plat::host::page_cache_stats().dirty_bytes, 0u);
  plat::close(fd);
}

// The kernel's rules: every period the flusher writes what has been dirty
// for the expiry or longer; past the background limit it writes it all.
TEST_F(PageCache, WriteBackFollowsTheExpiryAndTheBackgroundLimit) {
  recorder_settings();  // 5 s, every 5 s; 256 MiB: limit 2.56 MiB, background half that
  const int a = open_new("/mnt/SD0/NORMAL/a");
  put(a, "early");
  clock_->set_s(3);
  const int b = open_new("/mnt/SD0/NORMAL/b");
  put(b, "later");
  clock_->set_s(4.9);
  plat::host::page_cache_flusher_wake();
  EXPECT_EQ(card("/mnt/SD0/NORMAL/a"), "") << "the period has not come";
  clock_->set_s(5);
  plat::host::page_cache_flusher_wake();
  EXPECT_EQ(card("/mnt/SD0/NORMAL/a"), "early") << "dirty for 5 s";
  EXPECT_EQ(card("/mnt/SD0/NORMAL/b"), "") << "dirty for 2 s";
  clock_->set_s(10);
  plat::host::page_cache_flusher_wake();
  EXPECT_EQ(card("/mnt/SD0/NORMAL/b"), "later");

  // Under the background limit nothing young goes; just past it, all of it.
  const std::string mib(kMiB, 'x');
  const int c = open_new("/mnt/SD0/NORMAL/c");
  put(c, mib);
  plat::host::page_cache_flusher_wake();
  EXPECT_EQ(card("/mnt/SD0/NORMAL/c").size(), 0u);
  put(c, mib.substr(0, kMiB / 2));
  plat::host::page_cache_flusher_wake();
  EXPECT_EQ(card("/mnt/SD0/NORMAL/c").size(), kMiB + kMiB / 2);
  EXPECT_EQ(plat::host::page_cache_stats().dirty_bytes, 0u);

  // Linux's defaults until start-up writes its own: 30 s.
  vm("dirty_expire_centisecs", 3000);
  put(a, " again");
  clock_->set_s(30);
  plat::host::page_cache_flusher_wake();
  EXPECT_EQ(card("/mnt/SD0/NORMAL/a"), "early");
  clock_->set_s(45);
  plat::host::page_cache_flusher_wake();
  EXPECT_EQ(card("/mnt/SD0/NORMAL/a"), "early again");
  for (int fd : {a, b, c}) plat::close(fd);
}

TEST_F(PageCache, AWriterPastTheDirtyLimitWaitsForTheFlusher) {
  recorder_settings();
  const int fd = open_new(kFile);
  std::atomic<bool> done{false};
  const std::string chunk(64 * 1024, 'v');
  std::thread writer([&] {
    for (int i = 0; i < 48; ++i) put(fd, chunk);  // 3 MiB, past the 2.56 MiB limit
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (plat::host::page_cache_stats().blocked_writers == 0 && !done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(done) << "the writer went on past the limit";
  EXPECT_EQ(plat::host::page_cache_stats().blocked_writers, 1);
  clock_->set_s(0.25);
  plat::host::page_cache_flusher_wake();
  writer.join();
  EXPECT_TRUE(done);
  const auto stats = plat::host::page_cache_stats();
  EXPECT_GE(stats.blocked_writes, 1u);
  EXPECT_GE(stats.longest_block_us, 250000) << "blocked until the flusher came";
  EXPECT_LE(stats.max_dirty_bytes, 2684354u + chunk.size());
  plat::close(fd);
}

TEST_F(PageCache, APulledCardLosesItsDirtyData) {
  const int fd = open_new(kFile);
  put(fd, "written back");
  plat::fsync(fd);
  put(fd, " and dirty");
  plat::host::page_cache_discard();
  EXPECT_EQ(plat::host::page_cache_sync(), 0);
  EXPECT_EQ(card(kFile), "written back");
  plat::close(fd);
}

struct SpeedCase {
  const char* name;
  CardSpeed speed;
  double start_s;   // the clock when the write-back begins
  uint64_t bytes;   // what is written back
  double took_s;    // the card's time for it
};

TEST_F(PageCache, TheCardTakesItsTimeAndStalls) {
  const SpeedCase cases[] = {
      {"unlimited", {0, 0, 0}, 1, 4 * kMiB, 0},
      {"U1 floor", {10240, 0, 0}, 1, 10 * kMiB, 1},
      {"U3 floor", {30720, 0, 0}, 1, 15 * kMiB, 0.5},
      {"between stalls", {10240, 2000, 30}, 1, 10 * kMiB, 1},
      {"in a stall", {10240, 2000, 30}, 30.5, 10 * kMiB, 2.5},
      {"into the next stall", {10240, 2000, 30}, 59.5, 10 * kMiB, 3},
  };
  for (const SpeedCase& c : cases) {
    SCOPED_TRACE(c.name);
    plat::host::set_card_speed(c.speed);
    clock_->set_s(0);
    cut();  // the stalls' schedule starts with the cache
    const int fd = open_new(kFile);
    put(fd, std::string(c.bytes, 's'));
    clock_->set_s(c.start_s);
    plat::fsync(fd);
    EXPECT_NEAR(clock_->seconds() - c.start_s, c.took_s, 0.01);
    plat::close(fd);
  }
}

}  // namespace
