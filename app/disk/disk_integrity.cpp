/*
 * Decides at start whether the card can be recorded on. DiskCheckIntegrity runs the tests in a
 * fixed order, from presence and size through cluster size, file-system check and write probe to
 * the run marker, and the first one that fails gives the result. The probe and the marker are
 * files on the card, so those steps need it mounted. Several steps run a shell command and read
 * its output back from a file. g_empty_as_found carries the answer noted earlier by
 * DiskCheckNoteCardAsFound into the check, which uses it once.
 */
#include "disk/disk_integrity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "disk/disk_card.h"
#include "disk/disk_manager.h"
#include "disk/disk_quota.h"
#include "disk/disk_repair.h"
#include "plat/board_paths.h"
#include "plat/plat.h"
#include "system/msg_queue.h"
#include "system/system_manager.h"
#include "system/watchdog.h"

namespace {

// The smallest clusters the recorder accepts: those its own format gives.
constexpr int kSmallCardMaxGib = 6;
// These must match what format_card asks for: 32 sectors of 512 bytes are 16384, and 128 are
// 65536. With larger limits here, a freshly formatted card would fail the check again.
constexpr int kSmallCardCluster = 16384;
constexpr int kLargeCardCluster = 65536;

// A stat that fails for whatever reason reads as "not there".
bool exists(const char* path) {
  struct ::stat st;
  return plat::stat(path, &st) == 0;
}

// The device folder followed by a device name the recorder takes.
bool device_path_valid(const char* device) {
  // The first five characters are taken as the folder and the rest must be a valid device name.
  // The path is then rebuilt from kDevDir and compared whole, so a different prefix of the same
  // length is refused.
  if (!device || std::strlen(device) <= 5 || !disk_device_name_valid(device + 5)) return false;
  char expected[64];
  std::snprintf(expected, sizeof expected, "%s%s", board_paths::kDevDir, device + 5);
  return std::strcmp(expected, device) == 0;
}

// Writing 1 frees the clean page cache, so that later reads come from the device and not from
// memory. DiskRunFSCK does it on both sides of the tool, which changes the device underneath the
// kernel's cached pages.
void drop_caches(const char* before, const char* after) {
  std::printf("%s\n", before);
  SYSTEM_RUN("echo 1 > /proc/sys/vm/drop_caches");
  std::printf("%s\n", after);
}

// Whether the card was empty when start-up found it: -1 not noted.
int g_empty_as_found = -1;

const char* outcome(int unlink_result) { return unlink_result == 0 ? "Success" : "Fail"; }

// The third word of a line of the probe's error output is the reason.
bool says_read_only(const char* line) {
  char first[64], second[256], third[64];
  if (std::sscanf(line, "%63s %255s %63s", first, second, third) != 3) return false;
  // For "touch: /mnt/SD0/check_readonly: Read-only file system" the third word is "Read-only". The
  // compare runs over the length of that word, so a shortened form such as "Read" matches as well.
  return std::strncmp(third, "Read-only", std::strlen(third)) == 0;
}

}  // namespace

void DiskCheckNoteCardAsFound(void) {
  g_empty_as_found = DiskManagerGetMountedDiskInfo(board_paths::kSdMountPoint)
                         ? DiskManagerIsEmptyDisk(board_paths::kSdMountPoint)
                         : -1;
}

int DiskRunFSCK(const char* device) {
  if (!device || !device[0]) return 0;
  char command[SYSTEM_COMMAND_SIZE];
  const int n = std::snprintf(command, sizeof command, "%s -v -a  -w %s", board_paths::kDosfsckTool, device);
  // A command that did not fit would name a cut-off device, so it is refused before anything is
  // unmounted or run.
  if (!device_path_valid(device) || n < 0 || static_cast<size_t>(n) >= sizeof command) {
    std::printf("[%s:%d] not a card device: %s\n", __func__, __LINE__, device);
    return 0;
  }
  // dosfsck repairs the device directly, and a file system mounted at the same time could write
  // over its changes.
  if (DiskManagerGetMountedDevInfo(device)) DiskManagerUmountDir(board_paths::kSdMountPoint);
  // The watchdog stays stopped until WdtKeepAlive after the tool. A return added in between would
  // skip that call.
  WdtStop();
  drop_caches("drop ch#1", "drop ch#2");
  std::printf("========== \033[1;33m RUN DISK FSCK :%s \033[0m ===========\n", device);
  SYSTEM_RUN(command);
  WdtKeepAlive(25);
  drop_caches("drop ch#3", "drop ch#4");
  // The tool's own status is not looked at; whether the card mounts again decides the result.
  if (mount_disk(device, board_paths::kSdMountPoint, 0, DISK_FS_VFAT) == 1) {
    std::printf("========== \033[1;33m RUN DISK FSCK : DONE AND MOUNT AGAIN \033[0m ===========\n");
    return 1;
  }
  std::printf("========== RUN DISK FSCK : FAIL ===========\n");
  return 0;
}

int DiskCheckSdDiskSize(void) {
  if (!disk_device_name_valid(g_SDCARD_DEV_NAME)) return 0;
  char command[SYSTEM_COMMAND_SIZE];
  // The third column of the partition list is the size in blocks of 1 KiB. grep matches part of a
  // name too, so "mmcblk0" also finds "mmcblk0p1"; the parse below takes the first line only.
  const int n = std::snprintf(command, sizeof command,
                              "cat /proc/partitions | grep \"%s\" | awk '{ print $3 }' > /tmpdir/size.txt",
                              g_SDCARD_DEV_NAME);
  if (n < 0 || static_cast<size_t>(n) >= sizeof command) return 0;
  SYSTEM_RUN(command);
  FILE* f = plat::fopen("/tmpdir/size.txt", "r");
  if (!f) return 0;
  char text[129] = {};
  const size_t got = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[got] = '\0';
  char* end = nullptr;
  const unsigned long long blocks = std::strtoull(text, &end, 10);
  // No digits at all, for instance from an empty file when grep found nothing.
  if (end == text) return 0;
  // KiB to whole GiB, rounded down: 31,166,976 blocks give 29. Anything below 1,048,576 blocks
  // gives 0, which the check reports as DISK_TOO_SMALL.
  const int gib = static_cast<int>(blocks >> 20);
  std::printf("[DISK] SD Size = %d Gbytes \n", gib);
  return gib;
}

int DiskCheckReadOnlyMode(void) {
  // The error text goes to "/nand1" because a card that has turned read-only could not store it.
  SYSTEM_RUN("touch /mnt/SD0/check_readonly 2> /nand1/disk_msg ");
  FILE* f = plat::fopen("/nand1/disk_msg", "r");
  if (!f) return 0;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    if (!says_read_only(line)) continue;
    std::printf(">>>>>>>>>>>>>> Kernel changed disk mode to Read-only mode: %s\n", line);
    // The probe file is not deleted on this path, since touch could not create it.
    std::fclose(f);
    plat::unlink("/nand1/disk_msg");
    return 1;
  }
  std::fclose(f);
  const int probe = plat::unlink("/mnt/SD0/check_readonly");
  std::printf("[%s:%d] %s. delete %s\n", __func__, __LINE__, outcome(probe), "/mnt/SD0/check_readonly");
  const int message = plat::unlink("/nand1/disk_msg");
  std::printf("[%s:%d] %s. delete %s\n", __func__, __LINE__, outcome(message), "/nand1/disk_msg");
  return 0;
}

int DiskCheckAbnormalRestart(void) {
  // Without the mount folder there can be no marker, so the answer is 0 whether or not mkdir
  // succeeds.
  if (!exists(board_paths::kSdMountPoint)) {
    if (plat::mkdir(board_paths::kSdMountPoint, 0755) != 0) {
      const int e = errno;
      std::printf("[%s:%d] mkdir error : %s : %s\n", __func__, __LINE__, board_paths::kSdMountPoint, std::strerror(e));
    }
    return 0;
  }
  return exists(board_paths::kSdRunMarker) ? 1 : 0;
}

int GetFsckAbnormalCount(void) {
  if (plat::access("/mnt/SD0/fsck_cfg", F_OK) != 0) return 0;
  FILE* p = plat::popen("cat /mnt/SD0/fsck_cfg", "r");
  if (!p) return 0;
  char line[64];
  int count = 0;
  while (std::fgets(line, sizeof line, p)) {
    // Each line that starts with a number replaces the count, and other lines leave it alone.
    int value;
    if (std::sscanf(line, "%d", &value) == 1) count = value;
  }
  plat::pclose(p);
  std::printf("[%s:%d] fsck flag count = %d\n", __func__, __LINE__, count);
  return count;
}

int DiskRemoveSystemRunProc(void) {
  if (exists(board_paths::kSdRunMarker)) plat::unlink(board_paths::kSdRunMarker);
  // Looks again and does not rely on unlink's result, so a marker that was absent from the
  // beginning also gives 1.
  return exists(board_paths::kSdRunMarker) ? 0 : 1;
}

int DiskCheckIntegrity(void) {
  if (!disk_detection(g_SDCARD_DEV_NAME)) {
    std::printf("............ [%s:%d] NO_DISK ..........\n", __func__, __LINE__);
    return NO_DISK;
  }
  const int gib = DiskCheckSdDiskSize();
  if (gib == 0) {
    std::printf("............ [%s:%d] DISK_TOO_SMALL ..........\n", __func__, __LINE__);
    return DISK_TOO_SMALL;
  }

  // A card reading 4 GiB needs clusters of at least 16384 bytes, one reading 29 GiB needs 65536.
  const int smallest = gib <= kSmallCardMaxGib ? kSmallCardCluster : kLargeCardCluster;
  // Read from the raw device, so the card need not be mounted yet. An unreadable boot sector gives
  // 0, which is below both limits and leads into the format branch.
  const int cluster = DiskManagerGetClusterSize(DEVICE_NAME_SD);
  if (cluster < smallest) {
    std::printf("<DISK> cluster size = %d vs %d \n", cluster, smallest);
    std::printf("<DISK> ====== NEED TO FORMAT DISK =========\n");
    const bool mounted = mount_disk(DEVICE_NAME_SD, board_paths::kSdMountPoint, 0, DISK_FS_VFAT) == 1;
    if (mounted) {
      // Only a card without recordings is formatted without asking; one
      // whose root cannot be listed is reported, not formatted. What
      // start-up itself put on the card since it found it does not count.
      const int empty =
          g_empty_as_found >= 0 ? g_empty_as_found : DiskManagerIsEmptyDisk(board_paths::kSdMountPoint);
      // The note is good for one check; a later one looks at the card itself.
      g_empty_as_found = -1;
      if (empty) {
        // Only queued here. During init_disk_manager, format_asked_by_the_check picks it up once
        // the check has returned.
        SystemMsg m{MSGTYPE_DISK_MANAGER, MSG_DISK_FORMAT, 0, 0};
        if (SystemMsgQueueSend(&m) != 0) std::printf("%s:%d::msgsnd error : \n", __FILE__, __LINE__);
      } else if (DIR* d = plat::opendir(board_paths::kSdMountPoint)) {
        ::closedir(d);
      } else {
        const int e = errno;
        std::printf("<DISK> the card's root cannot be listed (%s): not formatted\n", std::strerror(e));
      }
      // mount_disk also answers 1 for a card that was mounted before, so this branch leaves the
      // card unmounted in either case.
      DiskManagerUmountDir(board_paths::kSdMountPoint);
    }
    return DISK_NEED_FORMAT;
  }

  // The file-system check runs only when the flag asks for it. On success it leaves the card
  // mounted for the probe that follows.
  if (__FSCK_ReCheckNeeded && (!DEVICE_NAME_SD[0] || DiskRunFSCK(DEVICE_NAME_SD) != 1)) {
    std::printf("............ [%s:%d] Run FSCK and then Need to format ..........\n", __func__, __LINE__);
    return DISK_NEED_FORMAT;
  }
  if (DiskCheckReadOnlyMode()) {
    std::printf("............ [%s:%d] need to format ..........\n", __func__, __LINE__);
    return DISK_NEED_FORMAT;
  }
  // No marker means the last run ended in order, so it is created now for this run.
  // DiskRemoveSystemRunProc takes it away at shutdown.
  if (!DiskCheckAbnormalRestart()) {
    SYSTEM_RUN("touch /mnt/SD0/system_run");
    std::printf("### Disk maintains the integrity of file system ###\n");
    return DISK_CHECK_OK;
  }
  // A count of 0 or 1 still goes to DiskRecovery; from 2 on the card is reported for formatting.
  if (GetFsckAbnormalCount() >= 2) {
    std::printf("%s::%d >>DISK_NEED_FORMAT\n", __func__, __LINE__);
    return DISK_NEED_FORMAT;
  }
  DiskRecovery();
  return DISK_CHECK_OK;
}
