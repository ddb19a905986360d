// Card faults: a test's answer fails the calls on card files it picks, and
// nothing else.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "plat/host.h"
#include "plat/plat.h"
#include "sandbox_fixture.h"

namespace {

namespace fs = std::filesystem;
using plat::host::FileCall;

// Installs a callback that is asked about calls on card files and answers with 0 to let the call
// through or an errno value to make it fail. The tests cover opens, writes through streams and
// descriptors, and name changes, then check that files off the card are not asked about. Each test
// installs its own callback after SetUp has made the card and flash directories, and TearDown
// removes it.
class PlatFaults : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    fs::create_directories(host("/mnt/SD0/NORMAL"));
    fs::create_directories(host("/nand1"));
  }
  void TearDown() override {
    // Some callbacks hold references to locals of the test body, which are gone by now, so the
    // callback is removed before the base class tears down.
    plat::host::set_file_fault(nullptr);
    SandboxTest::TearDown();
  }
};

TEST_F(PlatFaults, OpenFailsWithTheAnsweredError) {
  plat::host::set_file_fault([](const std::string& p, FileCall call) {
    return call == FileCall::kOpen && p == "/mnt/SD0/NORMAL/a.avi" ? EIO : 0;
  });
  errno = 0;
  // The callback compares against the plain path, so the "./" has to be resolved before it is
  // asked.
  EXPECT_EQ(plat::fopen("/mnt/SD0/NORMAL/./a.avi", "w"), nullptr);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(plat::open("/mnt/SD0/NORMAL/a.avi", O_WRONLY | O_CREAT, 0644), -1);
  FILE* other = plat::fopen("/mnt/SD0/NORMAL/b.avi", "w");
  ASSERT_NE(other, nullptr);
  std::fclose(other);
}

// Writes reach the file at the flush; that is where a full card shows. The
// descriptor under the stream stays usable for cutting the file.
TEST_F(PlatFaults, StreamWritesFailWhileTheFaultSaysSo) {
  bool full = false;
  plat::host::set_file_fault([&full](const std::string&, FileCall call) {
    return call == FileCall::kWrite && full ? ENOSPC : 0;
  });
  FILE* f = plat::fopen("/mnt/SD0/NORMAL/a.avi", "w+x");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fwrite("hello", 1, 5, f), 5u);
  EXPECT_EQ(std::fflush(f), 0);
  full = true;
  EXPECT_EQ(std::fwrite("world", 1, 5, f), 5u);  // buffered
  errno = 0;
  EXPECT_NE(std::fflush(f), 0);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(std::ferror(f));
  full = false;
  // The error flag stays set on the stream until it is cleared, even though the fault is over.
  std::clearerr(f);
  ASSERT_EQ(::fseeko(f, 0, SEEK_END), 0);
  // Only "hello" counts. Had the five refused bytes stayed pending in the stream, the seek would
  // have written them and the end would be 10.
  EXPECT_EQ(::ftello(f), 5);
  const int fd = plat::fileno(f);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, 2), 0);
  std::fclose(f);
  EXPECT_EQ(slurp(host("/mnt/SD0/NORMAL/a.avi")), "he");
}

TEST_F(PlatFaults, DescriptorWritesAndNameChangesFail) {
  plat::host::set_file_fault([](const std::string& p, FileCall call) {
    // Opens are let through so that the file can be created; the later calls are then the ones
    // that fail. The rename fails on its source alone, as its target lies outside NORMAL.
    return call != FileCall::kOpen && p.find("/NORMAL/") != std::string::npos ? EIO : 0;
  });
  const int fd = plat::open("/mnt/SD0/NORMAL/a.avi", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(plat::write(fd, "x", 1), -1);
  EXPECT_EQ(errno, EIO);
  plat::close(fd);
  EXPECT_EQ(plat::rename("/mnt/SD0/NORMAL/a.avi", "/mnt/SD0/b.avi"), -1);
  EXPECT_EQ(plat::unlink("/mnt/SD0/NORMAL/a.avi"), -1);
  EXPECT_EQ(plat::mkdir("/mnt/SD0/NORMAL/X", 0755), -1);
  EXPECT_TRUE(fs::exists(host("/mnt/SD0/NORMAL/a.avi")));

  // The same rename now succeeds, which shows that the earlier failure came from the callback.
  plat::host::set_file_fault(nullptr);
  EXPECT_EQ(plat::rename("/mnt/SD0/NORMAL/a.avi", "/mnt/SD0/b.avi"), 0);
}

TEST_F(PlatFaults, FilesOffTheCardAreNeverAsked) {
  int asked = 0;
  plat::host::set_file_fault([&asked](const std::string&, FileCall) {
    ++asked;
    return EIO;
  });
  FILE* f = plat::fopen("/nand1/x.txt", "w");
  ASSERT_NE(f, nullptr);
  EXPECT_GE(std::fputs("ok", f), 0);
  EXPECT_EQ(std::fclose(f), 0);
  // A stream that plat did not open still yields its ordinary descriptor.
  EXPECT_EQ(plat::fileno(stdout), 1);
  EXPECT_EQ(asked, 0);
}

}  // namespace
