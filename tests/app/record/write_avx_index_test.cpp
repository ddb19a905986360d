// The index records and files: the headers an index file begins with, the
// records appended to it and counted through its mapped header, its
// removal by the path it was made under, the card turned read-only, the
// minute test, and the dumps' lines.
#include "record/write_avx_index.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "plat/host.h"
#include "plat/plat.h"
#include "runner/runner.h"
#include "sandbox_fixture.h"
#include "system/msg_queue.h"

namespace {

namespace fs = std::filesystem;
using plat::host::FileCall;

constexpr uint32_t kT0 = 1394014500;  // 2014-03-05 10:15:00 UTC

// Fixture for the tests that touch files: the folder is created on the host side first, because
// the tests open index files in it straight away.
class IndexFiles : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    fs::create_directories(host("/mnt/SD0/NORMAL"));
  }
  void TearDown() override {
    // The read-only test leaves its hook installed, so it is cleared here, which also covers a
    // test that an ASSERT ends early.
    plat::host::set_file_fault(nullptr);
    SandboxTest::TearDown();
  }
  std::string bytes_of(const char* board) const { return slurp(host(board)); }
};

// Copies the object's bytes as they lie in memory, zeros included, so a whole struct can be
// compared with what a file holds.
template <typename T>
std::string raw(const T& v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

TEST_F(IndexFiles, RecordsAreAppendedAndCountedInTheMappedHeader) {
  const int ifi = open_ifi_file("/mnt/SD0/NORMAL", 42);
  const int ti = open_ti_file("/mnt/SD0/NORMAL", 42);
  ASSERT_GE(ifi, 0);
  ASSERT_GE(ti, 0);
  // The length 12 is given because the header holds zero bytes, at which a plain literal would
  // end. Read as little-endian, the bytes are 0x3230, 0x0503 and two zero counters.
  EXPECT_EQ(bytes_of("/mnt/SD0/NORMAL/iidx_0042.avx"), std::string("\x30\x32\x03\x05\0\0\0\0\0\0\0\0", 12));
  EXPECT_EQ(bytes_of("/mnt/SD0/NORMAL/tidx_0042.avx"), std::string("\x10\x32\x03\x05\0\0\0\0\0\0\0\0", 12));
  auto* ifih = static_cast<IFIH*>(get_index_header_mmap(ifi, sizeof(IFIH)));
  auto* tih = static_cast<TIH*>(get_index_header_mmap(ti, sizeof(TIH)));
  ASSERT_NE(ifih, nullptr);
  ASSERT_NE(tih, nullptr);
  EXPECT_EQ(ifih->magic, kIfihMagic);

  // The append writes just the record. The count in the header is raised by the caller through the
  // mapping, and without that step the file would still say 0 records.
  ASSERT_EQ(WriteAVXAddIframeIndex(ifi, kT0, 42, 1234567, 1), 1);
  ifih->nNextIndex += 1;
  ASSERT_EQ(WriteAVXAddTimeIndex(ti, kT0, 250, 42, 1234567, 3), 1);
  tih->next += 1;
  // A last argument of 0 keeps the file. Both files are closed before their bytes are read back.
  EXPECT_EQ(close_index_file(ifih, sizeof(IFIH), ifi, "Iframe index", 0), 1);
  EXPECT_EQ(close_index_file(tih, sizeof(TIH), ti, "Time index", 0), 1);

  const IFIH want_ifih = {kIfihMagic, kIndexVersion, 0, 1};
  const IFI want_ifi = {kT0, 42, 1234567, 1};
  EXPECT_EQ(bytes_of("/mnt/SD0/NORMAL/iidx_0042.avx"), raw(want_ifih) + raw(want_ifi));
  // Starts zeroed, so the byte counts that are not set below compare as 0. Channel 3 is stored as
  // the bit 1 << 3 = 0x8, while the I-frame record above keeps its channel 1 as the plain number.
  TI want_ti{};
  want_ti.time = kT0;
  want_ti.msec = 250;
  want_ti.nFileID = 42;
  want_ti.nOffset = 1234567;
  want_ti.fChannelFlag = 0x8;  // channel 3; no byte counts
  const TIH want_tih = {kTihMagic, kIndexVersion, 0, 1};
  EXPECT_EQ(bytes_of("/mnt/SD0/NORMAL/tidx_0042.avx"), raw(want_tih) + raw(want_ti));
}

TEST_F(IndexFiles, RemovalDeletesTheFileItWasOpenedAs) {
  const int fd = open_ifi_file("/mnt/SD0/NORMAL", 7);
  ASSERT_GE(fd, 0);
  void* header = get_index_header_mmap(fd, sizeof(IFIH));
  ASSERT_NE(header, nullptr);
  // The call gets a descriptor and a label but no path, so the file to delete has to be known from
  // the open.
  ASSERT_EQ(close_index_file(header, sizeof(IFIH), fd, "Iframe index", 1), 1);
  EXPECT_FALSE(fs::exists(host("/mnt/SD0/NORMAL/iidx_0007.avx")));
  EXPECT_EQ(close_index_file(nullptr, 0, 0, "Iframe index", 1), 0) << "descriptor 0 is no file";

  ASSERT_GE(open_ifi_file("/mnt/SD0/NORMAL", 8), 0);
  ASSERT_GE(open_ti_file("/mnt/SD0/NORMAL", 8), 0);
  // This removal works from folder and id instead of a descriptor, and takes both index files of
  // that id.
  remove_iex_files("/mnt/SD0/NORMAL", 8);
  EXPECT_FALSE(fs::exists(host("/mnt/SD0/NORMAL/iidx_0008.avx")));
  EXPECT_FALSE(fs::exists(host("/mnt/SD0/NORMAL/tidx_0008.avx")));
}

// A card the kernel turned read-only is remounted through the command
// runner and the open tried once more; a card that stays read-only gives
// no index file, and no crash.
TEST_F(IndexFiles, ReadOnlyCardIsRemountedAndTheOpenTriedAgain) {
  static int counter = 0;
  // Process id and counter make the queue key differ between processes and between repeats in one
  // process. For pid 1000 the first two keys are 0x42000000 + 64000 and + 64001.
  const key_t key = static_cast<key_t>(0x42000000 + ::getpid() * 64 + (counter++ % 64));
  // Set before the runner starts, and put back to -1 only once the runner has stopped and the
  // queue is removed.
  plat::host::set_msg_queue_key(key);
  std::string error;
  ASSERT_EQ(sim::runner::start(&error), 0) << error;
  struct Case {
    int refusals;
    bool opened;
  } cases[] = {{1, true}, {2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusals);
    int left = c.refusals;
    plat::host::set_file_fault([&](const std::string&, FileCall call) {
      // The count drops only on open calls, since && skips the decrement for others. With one
      // refusal, the first open sees 1 > 0 and gets EROFS, the next sees 0 > 0 and goes ahead.
      return call == FileCall::kOpen && left-- > 0 ? EROFS : 0;
    });
    const int fd = open_ti_file("/mnt/SD0/NORMAL", 9);
    EXPECT_EQ(fd >= 0, c.opened);
    if (fd >= 0) {
      EXPECT_EQ(close_index_file(nullptr, 0, fd, "Time index", 1), 1);
    }
  }
  sim::runner::stop();
  SystemMsgQueueRemove();
  plat::host::set_msg_queue_key(-1);
  const std::string trace = slurp(sim::runner::trace_path());
  size_t lines = 0;
  for (size_t at = trace.find("mount -o remount,rw /mnt/SD0"); at != std::string::npos;
       at = trace.find("mount -o remount,rw /mnt/SD0", at + 1))
    ++lines;
  // One remount for each of the two cases: a card that stays read-only is not remounted a second
  // time.
  EXPECT_EQ(lines, 2u) << trace;
}

// A previous time of 0 counts as no index yet, so even 0 to 0 gives 1. Otherwise the minutes are
// compared: 119 to 120 goes from minute 1 to 2, while 120 and 179 both lie in minute 2, in either
// order. kT0 is a multiple of 60, so kT0 + 59 is still in its minute.
TEST(IndexRecords, NewTimeIndexEveryMinute) {
  struct Case {
    uint32_t previous, current;
    int result;
  } cases[] = {{0, 5, 1}, {0, 0, 1}, {119, 120, 1}, {120, 179, 0}, {179, 120, 0}, {kT0, kT0 + 59, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(is_new_time_index(c.previous, c.current), c.result) << c.previous << " " << c.current;
}

// The expected times are the UTC reading of kT0, offsets are decimal, and channels are
// hexadecimal. The caller's tag goes in the brackets for records, while the header's tag is fixed.
TEST(IndexRecords, DumpsPrintOneLineEach) {
  const IFIH ifih = {kIfihMagic, kIndexVersion, 0, 3};
  const IFI ifi = {kT0, 42, 7200, 1};
  TI ti{};
  ti.time = kT0;
  ti.nFileID = 42;
  ti.nOffset = 16;
  ti.fChannelFlag = 3;
  testing::internal::CaptureStdout();
  dump_ifih(&ifih);
  dump_ifi(&ifi, "IFI RECOVERY");
  dump_ti(&ti, "TI_START");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[IFIH]0x3230::0x503::first=0::next=3\n"
            "[IFI RECOVERY]nFileID=42::nOffset=7200::nChannel=0x1::2014/03/05 10/15/00\n"
            "[TI_START]nFileID=42::nOffset=16::fChannelFlag=0x3::2014/03/05 10/15/00\n");
}

}  // namespace
