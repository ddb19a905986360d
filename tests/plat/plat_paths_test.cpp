// Board paths on the host: mapped into the sandbox, refused outside it, and
// fail-closed for the board's device and kernel trees.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "plat/host.h"
#include "plat/plat.h"
#include "sandbox_fixture.h"

namespace {

// Checks how board paths turn into host paths: a path is first reduced to its plain form, then
// placed below the sandbox root or refused. File calls on refused paths fail, while device and
// kernel paths inside the sandbox work only for nodes that already exist there. Card files can be
// created, renamed and deleted like ordinary ones. The last test uses no fixture, because it needs
// the state in which no sandbox root is set.
class PlatPaths : public SandboxTest {};

// Dot segments are resolved before the root is judged: "/tmpdir/a/../bootend" becomes
// "/tmpdir/bootend" and is accepted, while "/mnt/../etc/shadow" becomes "/etc/shadow" and is
// refused. Roots match by whole names, so "/devx/fb0" does not pass as something below "/dev".
TEST_F(PlatPaths, MapsBoardRootsAndRefusesTheRest) {
  struct Case {
    const char* board;
    const char* expect;  // relative to the sandbox root; nullptr = refused
  } cases[] = {
      {"/mnt/SD0/NORMAL", "/mnt/SD0/NORMAL"},
      {"/nand1/./driver_files//encunit.ko", "/nand1/driver_files/encunit.ko"},
      {"/tmpdir/a/../bootend", "/tmpdir/bootend"},
      {"/proc", "/proc"},
      {"/fwup_tmp/x", "/fwup_tmp/x"},
      {"/etc/passwd", nullptr},
      {"/usr/bin/ls", nullptr},
      {"/devx/fb0", nullptr},
      {"/mnt/../etc/shadow", nullptr},
      {"/dev/../../root", nullptr},
      {"/", nullptr},
      {"relative/path", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    // A refused path comes back as an empty string, not as an error code.
    std::string mapped = plat::path(c.board);
    if (c.expect)
      EXPECT_EQ(mapped, root_ + c.expect);
    else
      EXPECT_EQ(mapped, "");
  }
}

TEST_F(PlatPaths, RefusedPathsFailEveryFileCall) {
  struct ::stat st;
  errno = 0;
  EXPECT_EQ(plat::open("/etc/hostname", O_RDONLY), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(plat::fopen("/etc/hostname", "r"), nullptr);
  EXPECT_EQ(plat::stat("/etc", &st), -1);
  EXPECT_EQ(plat::mkdir("/usr/drvcap-test", 0755), -1);
  EXPECT_EQ(plat::unlink("/mnt/../../tmp/x"), -1);
  // One bad side is enough: the source is a valid card path, but the target is outside the board's
  // roots.
  EXPECT_EQ(plat::rename("/mnt/SD0/a", "/tmp/a"), -1);
  EXPECT_EQ(plat::opendir("/home"), nullptr);
}

// These paths lie under accepted roots, so they fail with ENOENT and not with the EACCES of a
// refused path. O_CREAT does not help: a device or kernel node cannot be made by opening it.
TEST_F(PlatPaths, UnknownDeviceAndKernelPathsFailWithEnoent) {
  struct Case {
    const char* path;
    int flags;
  } cases[] = {
      {"/dev/mem", O_RDWR},
      {"/dev/watchdog", O_WRONLY},
      {"/dev/i2c-0", O_RDWR},
      {"/dev/newnode", O_RDWR | O_CREAT},
      {"/proc/sys/kernel/panic", O_WRONLY},
      {"/proc/sys/vm/new_tunable", O_WRONLY | O_CREAT | O_TRUNC},
      {"/sys/class/gpio/export", O_WRONLY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    EXPECT_EQ(plat::open(c.path, c.flags, 0644), -1);
    EXPECT_EQ(errno, ENOENT);
    // Mode "w" would create an ordinary file that is missing, so this covers the stream side of
    // the same rule.
    EXPECT_EQ(plat::fopen(c.path, "w"), nullptr);
    EXPECT_EQ(errno, ENOENT);
  }
  // Nothing came into being in the sandbox either.
  EXPECT_NE(::access(host("/dev/newnode").c_str(), F_OK), 0);
  EXPECT_NE(::access(host("/proc/sys/vm/new_tunable").c_str(), F_OK), 0);
  // The board's trees gain or lose nothing by a file call.
  EXPECT_EQ(plat::mkdir("/dev/shm", 0755), -1);
  // This node does exist in the sandbox, so the refusal is EPERM and the file must still be there
  // afterwards.
  EXPECT_EQ(plat::unlink("/proc/partitions"), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(::access(host("/proc/partitions").c_str(), F_OK), 0);
}

TEST_F(PlatPaths, KernelTunableWriteLandsInTheSandbox) {
  // Read straight from the host, without the sandbox mapping, to show later that the write did not
  // touch the real kernel setting.
  std::string before = slurp("/proc/sys/vm/dirty_ratio");
  int fd = plat::open("/proc/sys/vm/dirty_ratio", O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(plat::write(fd, "1\n", 2), 2);
  ASSERT_EQ(plat::close(fd), 0);
  EXPECT_EQ(slurp(host("/proc/sys/vm/dirty_ratio")), "1\n");
  EXPECT_EQ(slurp("/proc/sys/vm/dirty_ratio"), before);
}

TEST_F(PlatPaths, CardFilesAreOrdinaryFilesBelowTheRoot) {
  ASSERT_EQ(plat::mkdir("/mnt/SD0/NORMAL", 0755), 0);
  FILE* f = plat::fopen("/mnt/SD0/NORMAL/a.avi", "w");
  ASSERT_NE(f, nullptr);
  std::fputs("frame", f);
  std::fclose(f);
  ASSERT_EQ(plat::rename("/mnt/SD0/NORMAL/a.avi", "/mnt/SD0/NORMAL/b.avi"), 0);
  EXPECT_EQ(slurp(host("/mnt/SD0/NORMAL/b.avi")), "frame");
  struct ::stat st;
  EXPECT_EQ(plat::stat("/mnt/SD0/NORMAL/b.avi", &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(plat::unlink("/mnt/SD0/NORMAL/b.avi"), 0);
  EXPECT_EQ(plat::access("/mnt/SD0/NORMAL/b.avi", F_OK), -1);
  // Nodes the board laid out are there to be found.
  EXPECT_EQ(plat::access("/dev/mmcblk0p1", F_OK), 0);
}

// An empty root means no sandbox. Every path used here is one the mapping would otherwise accept,
// so the missing root alone causes the refusal.
TEST(PlatNoRoot, BoardPathsAreRefusedWithoutASandbox) {
  plat::host::set_root("");
  errno = 0;
  EXPECT_EQ(plat::path("/mnt/SD0"), "");
  EXPECT_EQ(plat::open("/proc/partitions", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
