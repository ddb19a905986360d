// The sandbox root: what a boot lays out, and what survives the next boot.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sandbox/sandbox.h"
#include "sandbox_fixture.h"

namespace {
namespace fs = std::filesystem;

class Sandbox : public SandboxTest {
 protected:
  // Replaces the host file directly, creating missing parents, so a test can plant leftovers in
  // directories that a boot is about to lay out.
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(host(rel)).parent_path());
    std::ofstream(host(rel)) << text;
  }
  // Asks only for existence, so it holds for device nodes and empty files as well as for files
  // with text.
  bool there(const std::string& rel) const { return ::access(host(rel).c_str(), F_OK) == 0; }
};

TEST_F(Sandbox, LaysOutWhatTheSystemReads) {
  const char* files[] = {
      "/proc/partitions",
      "/proc/mounts",
      "/proc/filesystems",
      "/proc/sys/kernel/hung_task_timeout_secs",
      "/proc/sys/vm/min_free_kbytes",
      "/proc/sys/vm/dirty_expire_centisecs",
      "/proc/sys/vm/dirty_writeback_centisecs",
      "/proc/sys/vm/dirty_background_ratio",
      "/proc/sys/vm/dirty_ratio",
      "/proc/sys/vm/vfs_cache_pressure",
      "/proc/sys/vm/overcommit_ratio",
      "/proc/sys/vm/drop_caches",
      "/sys/devices/platform/ost6610-backlight.0/leds/lcd-backlight/brightness",
      "/dev/mmcblk0",
      "/dev/mmcblk0p1",
  };
  // EXPECT rather than ASSERT, so that one run names every missing path.
  for (const char* f : files) EXPECT_TRUE(there(f)) << f;
  for (const char* d : {"/mnt/SD0", "/nand1", "/tmpdir", "/state", "/fwup_tmp"})
    EXPECT_TRUE(fs::is_directory(host(d))) << d;
}

TEST_F(Sandbox, KernelListsNameTheCardAndItsFileSystem) {
  // The disk manager reads the fourth field of each partition line and
  // looks for names containing "mmcblk"; the mount takes "vfat" from the
  // non-"nodev" lines.
  std::ifstream parts(host("/proc/partitions"));
  std::string line, names;
  std::getline(parts, line);  // header
  while (std::getline(parts, line)) {
    int major, minor;
    long blocks;
    char name[32];
    // Lines without four fields, such as a blank one after the header, are skipped. The blank
    // added to each name marks its end: without it, "mmcblk0" would also be found inside
    // "mmcblk0p1" and a missing disk line would pass.
    if (std::sscanf(line.c_str(), "%d %d %ld %31s", &major, &minor, &blocks, name) == 4) names += std::string(name) + " ";
  }
  EXPECT_NE(names.find("mmcblk0 "), std::string::npos);
  EXPECT_NE(names.find("mmcblk0p1 "), std::string::npos);

  std::ifstream fsys(host("/proc/filesystems"));
  // Set once a line that does not begin with "nodev" contains "vfat", and it stays set for the
  // rest of the list.
  bool vfat = false;
  while (std::getline(fsys, line)) vfat = vfat || (line.rfind("nodev", 0) != 0 && line.find("vfat") != std::string::npos);
  EXPECT_TRUE(vfat);
  // The boot scripts mount a card that is in its slot.
  EXPECT_NE(slurp(host("/proc/mounts")).find("/dev/mmcblk0p1 /mnt/SD0 vfat rw,"), std::string::npos);
}

TEST_F(Sandbox, NextBootLaysPerBootPartsAnewAndKeepsTheRest) {
  // The first three files lie in directories laid out anew at each boot; the next two belong to
  // the card and to the kept state. In /nand1, settings.dat has no counterpart in the image while
  // version.txt does, which decides their different fates.
  put("/tmpdir/bootend", "");
  put("/dev/stale", "");
  put("/proc/sys/vm/dirty_ratio", "1\n");
  put("/mnt/SD0/NORMAL/rec.avi", "data");
  put("/state/rtc", "clock");
  put("/nand1/settings.dat", "user");
  put("/nand1/version.txt", "old");
  // Placed beside the root, not inside it, so the image is not part of the tree that the boot lays
  // out.
  const std::string image = root_ + "-image";
  fs::create_directories(image + "/driver_files");
  std::ofstream(image + "/version.txt") << "new";
  std::ofstream(image + "/driver_files/encunit.ko") << "module";

  std::string error;
  ASSERT_EQ(sim::sandbox::prepare_boot({root_, image}, &error), 0) << error;
  // Gone before the checks, so what is read from /nand1 below must be copies and not links into
  // the image.
  fs::remove_all(image);

  EXPECT_FALSE(there("/tmpdir/bootend"));
  EXPECT_FALSE(there("/dev/stale"));
  // The boot's own value has replaced the "1" written above.
  EXPECT_EQ(slurp(host("/proc/sys/vm/dirty_ratio")), "20\n");
  EXPECT_EQ(slurp(host("/mnt/SD0/NORMAL/rec.avi")), "data");
  EXPECT_EQ(slurp(host("/state/rtc")), "clock");
  EXPECT_EQ(slurp(host("/nand1/settings.dat")), "user");
  // A file that the image also holds is overwritten, while settings.dat above was left alone.
  EXPECT_EQ(slurp(host("/nand1/version.txt")), "new");
  EXPECT_EQ(slurp(host("/nand1/driver_files/encunit.ko")), "module");
}

TEST_F(Sandbox, CodecIsNamedOnlyWhereTheBoardConfigurationIsMissing) {
  // The fixture's sandbox was laid out without a codec: nothing is named,
  // and the codec kit takes its model.
  EXPECT_FALSE(there("/state/board.conf"));
  std::string error;
  // The third member names the codec; it is written as a "codec=" line because no board.conf
  // exists yet.
  ASSERT_EQ(sim::sandbox::prepare_boot({root_, "", "x264"}, &error), 0) << error;
  EXPECT_EQ(slurp(host("/state/board.conf")), "codec=x264\n");
  // The same call as before now meets an existing file, whose "model" has to win over the "x264"
  // asked for.
  put("/state/board.conf", "codec=model\n");
  ASSERT_EQ(sim::sandbox::prepare_boot({root_, "", "x264"}, &error), 0) << error;
  EXPECT_EQ(slurp(host("/state/board.conf")), "codec=model\n") << "a sandbox keeps its own choice";
}

TEST_F(Sandbox, WipeRemovesTheCardToo) {
  put("/mnt/SD0/NORMAL/rec.avi", "data");
  std::string error;
  // A boot alone keeps the card's files, so their absence below is the work of the wipe. The boot
  // after it must also manage with nothing left to build on.
  ASSERT_EQ(sim::sandbox::wipe(root_, &error), 0) << error;
  ASSERT_EQ(sim::sandbox::prepare_boot({root_, ""}, &error), 0) << error;
  EXPECT_FALSE(there("/mnt/SD0/NORMAL/rec.avi"));
  EXPECT_TRUE(there("/proc/partitions"));
}

}  // namespace
