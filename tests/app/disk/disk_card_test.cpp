// The card's lines in the kernel's lists: names are whole fields and only
// plain device names are taken.
#include <gtest/gtest.h>

#include <string>

#include "disk/disk_card.h"
#include "disk/disk_integrity.h"
#include "disk_fixture.h"
#include "system/system_manager.h"

namespace {

class CardLines : public DiskTest {
 protected:
  // The heading and the blank line stand where the kernel puts them, so the rows of a case start
  // on the third line.
  void partitions(const std::string& lines) { put("/proc/partitions", "major minor  #blocks  name\n\n" + lines); }
};

TEST_F(CardLines, PartitionNamesAreWholeFieldsOfPlainNames) {
  struct Case {
    const char* what;
    const char* lines;
    int found;         // disk_detection("mmcblk0p1")
    // Empty means that no usable name is found: the loop then expects -1 instead of 0.
    const char* name;  // DiskManagerGetSDcardDevName
  } cases[] = {
      {"disk and partition", " 179 0 31166976 mmcblk0\n 179 1 31162880 mmcblk0p1\n", 1, "mmcblk0p1"},
      {"the disk only", " 179 0 31166976 mmcblk0\n", 0, "mmcblk0"},
      {"a longer name", " 179 0 31166976 mmcblk0\n 179 10 31162880 mmcblk0p10\n", 0, "mmcblk0p10"},
      {"a name that is no device name", " 179 0 1 mmcblk0p1;reboot\n 179 1 1 mmcblk0p1$(x)\n", 0, ""},
      {"no card", " 31 0 65536 mtdblock0\n", 0, ""},
      {"garbage", "mmcblk0p1\n\n  \nxx yy zz mmcblk0p1\n", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    partitions(c.lines);
    EXPECT_EQ(disk_detection("mmcblk0p1"), c.found);
    // Old text in the buffer shows that a failed lookup clears it: for "no card" it must read ""
    // and not "stale".
    char name[32] = "stale";
    EXPECT_EQ(DiskManagerGetSDcardDevName(name, sizeof name), c.name[0] ? 0 : -1);
    EXPECT_STREQ(name, c.name);
  }
  // An empty name is part of any string, so a plain substring search would find it.
  EXPECT_EQ(disk_detection(""), 0);
}

TEST_F(CardLines, MountLinesAreMatchedOnWholeFields) {
  // Both fields begin with the names asked for below, "/dev/mmcblk0p10" with "/dev/mmcblk0p1" and
  // "/mnt/SD01" with "/mnt/SD0", so a prefix match would answer 1.
  put("/proc/mounts", "/dev/mmcblk0p10 /mnt/SD01 vfat rw 0 0\n");
  EXPECT_EQ(DiskManagerGetMountedDevInfo("/dev/mmcblk0p1"), 0);
  EXPECT_EQ(DiskManagerGetMountedDiskInfo("/mnt/SD0"), 0);
  put("/proc/mounts", "/dev/mmcblk0p1 /mnt/SD0 vfat rw 0 0\n");
  EXPECT_EQ(DiskManagerGetMountedDevInfo("/dev/mmcblk0p1"), 1);
  EXPECT_EQ(DiskManagerGetMountedDiskInfo("/mnt/SD0"), 1);
}

TEST_F(CardLines, ACardNameThatIsNoDeviceNameNeverReachesACommand) {
  // Pasted between quotes into a shell line, this name would close the quote and start a second
  // command.
  std::snprintf(g_SDCARD_DEV_NAME, sizeof g_SDCARD_DEV_NAME, "%s", "mmcblk0p1\";reboot;\"");
  EXPECT_EQ(DiskCheckSdDiskSize(), 0);
  EXPECT_EQ(DiskRunFSCK("/dev/mmcblk0p1 /dev/mmcblk0"), 0);
  for (const std::string& line : runner_lines()) EXPECT_EQ(line.find("reboot"), std::string::npos) << line;
  // Stricter than the loop, which is there to print an offending line: no command may have run at
  // all.
  EXPECT_TRUE(runner_lines().empty());
}

}  // namespace
