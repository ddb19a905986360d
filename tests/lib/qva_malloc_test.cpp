// Tracked allocator: zeroed aligned blocks, bad frees reported rather than
// followed, damaged blocks kept listed, and the leak report.
#include "qva/qva_malloc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

std::string report_text() {
  char* data = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&data, &size);
  qva_malloc_report(out);
  std::fclose(out);
  std::string text(data, size);
  std::free(data);
  return text;
}

struct Stats {
  int alloc_ok, alloc_try, free_ok, free_try, errors;
  int leaks;  // leak lines of this report, each already counted in errors
};

Stats stats() {
  std::string text = report_text();
  Stats s{};
  std::sscanf(text.c_str(), "MALLOC : %d allocation", &s.leaks);
  const char* p = std::strstr(text.c_str(), " Allocation :");
  EXPECT_NE(p, nullptr);
  if (!p) return s;
  int n = std::sscanf(p,
                      " Allocation : [%d Success / %d Try]\n Free       : [%d Success / %d Try]\n"
                      " Errors     : [ %d Times]",
                      &s.alloc_ok, &s.alloc_try, &s.free_ok, &s.free_try, &s.errors);
  EXPECT_EQ(n, 5) << text;
  return s;
}

// Errors counted between two reports, less the second report's leak lines.
int errors_between(const Stats& before, const Stats& after) {
  return after.errors - before.errors - after.leaks;
}

std::string invalid_line(const char* file, int line, const void* ptr) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "FREE -> [%s:%d] %p is not valid pointer : (SIGSEG)\n", file, line, ptr);
  return buf;
}

std::string leak_line(const void* ptr, int bytes, const char* file, int line) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "QVA_MALLOC : Unfreed %p(%5d Bytes) allocated at %s:%d\n", ptr, bytes, file,
                line);
  return buf;
}

// Every test leaves the allocation list as it found it.
class qva_malloc : public testing::Test {
 protected:
  void SetUp() override { listed_ = malloc_get_count(); }
  void TearDown() override { EXPECT_EQ(malloc_get_count(), listed_); }
  int listed_ = 0;
};

class qva_malloc_size : public qva_malloc, public testing::WithParamInterface<size_t> {};

TEST_P(qva_malloc_size, GivesZeroedAlignedAreaOfRoundedSize) {
  const size_t size = GetParam();
  const size_t rounded = (size + 3) / 4 * 4;
  // Dirty a block first, so a reused one must really be cleared.
  auto* dirty = static_cast<unsigned char*>(qva_malloc_alloc(size, "cam.c", 10));
  std::memset(dirty, 0xA5, rounded);
  qva_malloc_free(dirty, "cam.c", 11);

  auto* p = static_cast<unsigned char*>(qva_malloc_alloc(size, "cam.c", 12));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(max_align_t), 0u);
  for (size_t i = 0; i < rounded; ++i) ASSERT_EQ(p[i], 0) << "byte " << i;

  qva_malloc_item_t* item = qva_malloc_find_iteminfo(p);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->ptr, p);
  EXPECT_EQ(item->size, rounded);
  EXPECT_STREQ(item->file, "cam.c");
  EXPECT_EQ(item->line, 12u);

  // The whole rounded area is the caller's: writing it must not hurt the block.
  std::memset(p, 0xFF, rounded);
  CaptureStdout();
  qva_malloc_free(p, "cam.c", 13);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(qva_malloc_find_iteminfo(p), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sizes, qva_malloc_size, testing::Values(0, 1, 3, 4, 5, 17, 100, 4096));

TEST_F(qva_malloc, SerialCountsSuccessfulAllocations) {
  void* a = qva_malloc_alloc(4, "a.c", 1);
  void* b = qva_malloc_alloc(4, "a.c", 2);
  EXPECT_EQ(qva_malloc_find_iteminfo(b)->serial, qva_malloc_find_iteminfo(a)->serial + 1);
  qva_malloc_free(a, "a.c", 3);
  qva_malloc_free(b, "a.c", 4);
}

TEST_F(qva_malloc, DoubleFreeIsReportedAndCounted) {
  void* p = qva_malloc_alloc(8, "rec.c", 20);
  Stats before = stats();
  qva_malloc_free(p, "rec.c", 21);
  CaptureStdout();
  qva_malloc_free(p, "rec.c", 22);
  EXPECT_EQ(GetCapturedStdout(), invalid_line("rec.c", 22, p));
  Stats after = stats();
  EXPECT_EQ(after.free_try - before.free_try, 2);
  EXPECT_EQ(after.free_ok - before.free_ok, 1);
  EXPECT_EQ(errors_between(before, after), 1);
}

// Pointers that were never handed out: each is reported without being
// followed (ASan catches a read of the words around them).
TEST_F(qva_malloc, ForeignPointersAreReportedNotFollowed) {
  int on_stack[2] = {0, 0};
  // A heap buffer with a valid-looking header word right before the pointer.
  auto* fake = static_cast<unsigned char*>(std::malloc(sizeof(uint32_t) + 1));
  const uint32_t magic = 0xCAFEBABE;
  std::memcpy(fake, &magic, sizeof magic);
  auto* tracked = static_cast<unsigned char*>(qva_malloc_alloc(16, "rec.c", 30));

  void* foreign[] = {nullptr, on_stack, fake + sizeof magic, tracked + 4};
  for (void* p : foreign) {
    Stats before = stats();
    CaptureStdout();
    qva_malloc_free(p, "rec.c", 31);
    EXPECT_EQ(GetCapturedStdout(), invalid_line("rec.c", 31, p));
    EXPECT_EQ(errors_between(before, stats()), 1);
  }
  std::free(fake);
  qva_malloc_free(tracked, "rec.c", 32);
}

// A block whose guard word was overwritten is refused and stays listed (a
// leak at exit); put back, it frees normally.
struct Damage {
  const char* name;
  ptrdiff_t offset;  // from the user area; size 8
  const char* message;
};
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class qva_malloc_damage : public qva_malloc, public testing::WithParamInterface<Damage> {};

TEST_P(qva_malloc_damage, DamagedBlockIsRefusedAndStaysListed) {
  const Damage& d = GetParam();
  auto* p = static_cast<unsigned char*>(qva_malloc_alloc(8, "rec.c", 40));
  unsigned char* word = p + d.offset;
  unsigned char saved = *word;
  *word ^= 0x5A;

  CaptureStdout();
  qva_malloc_free(p, "rec.c", 41);
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find(d.message), std::string::npos) << out;
  EXPECT_NE(out.find(invalid_line("rec.c", 41, p)), std::string::npos) << out;
  EXPECT_EQ(malloc_get_count(), listed_ + 1);
  EXPECT_NE(report_text().find(leak_line(p, 8, "rec.c", 40)), std::string::npos);

  *word = saved;
  CaptureStdout();
  qva_malloc_free(p, "rec.c", 42);
  EXPECT_EQ(GetCapturedStdout(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Words, qva_malloc_damage,
    testing::Values(Damage{"footer", 8,
                           "ERROR. Not equal with allocated pointer and footer pointer value.\n"},
                    Damage{"header", -static_cast<ptrdiff_t>(alignof(max_align_t)),
                           "Error. Invalid malloc header value = "}),
    [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

TEST_F(qva_malloc, LeakReportListsBlocksNewestFirst) {
  // The record keeps its own copy of the file name.
  char file[] = "leak.c";
  void* a = qva_malloc_alloc(1, file, 42);
  void* b = qva_malloc_alloc(10, file, 43);
  std::strcpy(file, "gone.c");
  Stats before = stats();

  std::string text = report_text();
  char head[64];
  std::snprintf(head, sizeof head, "MALLOC : %d allocation is not freed...\n", listed_ + 2);
  EXPECT_EQ(text.find(head), 0u) << text;
  size_t at_b = text.find(leak_line(b, 12, "leak.c", 43));
  size_t at_a = text.find(leak_line(a, 4, "leak.c", 42));
  ASSERT_NE(at_a, std::string::npos) << text;
  ASSERT_NE(at_b, std::string::npos) << text;
  EXPECT_LT(at_b, at_a);
  EXPECT_NE(text.find("\n==========  MALLOC MEMORY LEAKS  ==========\n"), std::string::npos);
  EXPECT_NE(text.find("\n=========== MALLOC  STATISTICS ===========\n"), std::string::npos);

  // Each leak line counts as an error.
  EXPECT_EQ(errors_between(before, stats()), listed_ + 2);

  qva_malloc_free(a, "leak.c", 44);
  qva_malloc_free(b, "leak.c", 45);
  if (listed_ == 0) {
    EXPECT_EQ(report_text().find("MALLOC MEMORY LEAKS"), std::string::npos);
  }
}

TEST_F(qva_malloc, ReallocKeepsTheCommonPrefix) {
  auto* p = static_cast<unsigned char*>(qva_malloc_alloc(8, "r.c", 1));
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(i + 1);

  auto* grown = static_cast<unsigned char*>(qva_malloc_realloc(p, 20, "r.c", 2));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(grown[i], i + 1);
  for (int i = 8; i < 20; ++i) EXPECT_EQ(grown[i], 0);
  EXPECT_EQ(qva_malloc_find_iteminfo(p == grown ? nullptr : p), nullptr);

  auto* shrunk = static_cast<unsigned char*>(qva_malloc_realloc(grown, 3, "r.c", 3));
  EXPECT_EQ(qva_malloc_find_iteminfo(shrunk)->size, 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(shrunk[i], i + 1);
  EXPECT_EQ(shrunk[3], 0);  // the byte past the new size is not carried over

  void* fresh = qva_malloc_realloc(nullptr, 5, "r.c", 4);
  EXPECT_NE(qva_malloc_find_iteminfo(fresh), nullptr);
  qva_malloc_free(shrunk, "r.c", 5);
  qva_malloc_free(fresh, "r.c", 6);
}

TEST_F(qva_malloc, ConcurrentUseKeepsListAndCounters) {
  constexpr int kThreads = 4, kRounds = 2000;
  Stats before = stats();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        void* p = qva_malloc_alloc(static_cast<size_t>(i % 64), "thr.c", i);
        qva_malloc_free(p, "thr.c", i);
      }
    });
  }
  for (auto& th : threads) th.join();
  Stats after = stats();
  EXPECT_EQ(after.alloc_try - before.alloc_try, kThreads * kRounds);
  EXPECT_EQ(after.alloc_ok - before.alloc_ok, kThreads * kRounds);
  EXPECT_EQ(after.free_ok - before.free_ok, kThreads * kRounds);
  EXPECT_EQ(errors_between(before, after), 0);
}

// Sizes whose rounding or overhead cannot be represented are exhaustion.
class qva_malloc_DeathTest : public testing::TestWithParam<size_t> {};

TEST_P(qva_malloc_DeathTest, AbortsWithTheFailureLine) {
  const size_t size = GetParam();
  EXPECT_DEATH(
      {
        // The message goes to standard output; the death check reads stderr.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        qva_malloc_alloc(size, "big.c", 7);
      },
      "\\[big\\.c:7\\]memory allocation is fail : ");
}

INSTANTIATE_TEST_SUITE_P(Sizes, qva_malloc_DeathTest,
                         testing::Values(SIZE_MAX, SIZE_MAX - 1, SIZE_MAX - 3, SIZE_MAX - 63));

}  // namespace
