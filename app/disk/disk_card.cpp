/*
 * Finds the card in the kernel's lists, mounts and unmounts it, and reads its cluster size and
 * capacity. Mount state is not cached: mounts_list reads "/proc/mounts" again for each question,
 * and mount_disk and the two GetMounted functions go by its answer. XApp_SdCard_WaitForMount
 * repeats mount_disk until the card takes. The size functions ask statfs about a path, so the card
 * must be mounted there for the figures to be the card's. The cluster size comes from the raw
 * device and needs no mount.
 */
#include "disk/disk_card.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "plat/board_paths.h"
#include "plat/plat.h"
#include "qva/qva_sleep.h"
#include "system/msg_queue.h"
#include "system/system_manager.h"

namespace {

// The mount call's magic in the upper half of the flags.
constexpr unsigned long kMountMagic = 0xC0ED0000UL;
// Without the terminator: a buffer for a name of this length needs 32 bytes.
constexpr int kMaxDeviceName = 31;

// The names mount_disk takes for a file-system choice.
bool fs_fits(const char* name, int fstype) {
  // Indexed by the DISK_FS_ constants, so the order must follow their values 1 to 6; slot 0 only
  // fills the place below DISK_FS_EXT3.
  static constexpr const char* kNames[] = {nullptr, "ext3", "ext2", "vfat", "msdos", "iso9660", "ntfs"};
  if (fstype >= DISK_FS_EXT3 && fstype <= DISK_FS_NTFS) return std::strcmp(name, kNames[fstype]) == 0;
  return std::strcmp(name, "msdos") != 0;
}

// 1 when a line of "/proc/mounts" has field (0 the device, 1 the mount
// point) equal to value; -1 when the list cannot be read.
int mounts_list(int field, const char* value) {
  FILE* f = plat::fopen("/proc/mounts", "r");
  if (!f) {
    const int e = errno;
    std::printf("fopen() ERROR NO = %d(%s).\n", e, std::strerror(e));
    return -1;
  }
  char line[512];
  int found = 0;
  while (!found && std::fgets(line, sizeof line, f)) {
    // The widths in the sscanf format leave one byte of each buffer for the terminator; change
    // them together with the sizes.
    char fields[2][256];
    if (std::sscanf(line, "%255s %255s", fields[0], fields[1]) != 2) continue;
    found = std::strcmp(fields[field], value) == 0 ? 1 : 0;
  }
  std::fclose(f);
  return found;
}

// Null for a code outside the list tells DiskManagerUmountDir to print the number instead.
const char* umount_error_name(int e) {
  switch (e) {
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case ENXIO: return "ENXIO";
    case ENOMEM: return "ENOMEM";
    case EACCES: return "EACCES";
    case EFAULT: return "EFAULT";
    case ENOTBLK: return "ENOTBLK";
    case EBUSY: return "EBUSY";
    case ENODEV: return "ENODEV";
    case ENOTDIR: return "ENOTDIR";
    case EINVAL: return "EINVAL";
    case EMFILE: return "EMFILE";
    case ENAMETOOLONG: return "ENAMETOOLONG";
    default: return nullptr;
  }
}

// On false the contents of st must not be used. what is the prefix of the perror line, so that the
// log names the calling function.
bool statfs_of(const char* path, struct ::statfs* st, const char* what) {
  if (!path || plat::statfs(path, st) != 0) {
    std::perror(what);
    return false;
  }
  return true;
}

}  // namespace

int disk_device_name_valid(const char* name) {
  if (!name || !name[0]) return 0;
  int n = 0;
  for (; name[n]; ++n) {
    // Tested before the character is looked at: 31 characters end at index 30 and pass, while a
    // 32nd at index 31 is refused.
    if (n >= kMaxDeviceName) return 0;
    const char c = name[n];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return 0;
  }
  return 1;
}

// ---- finding the card -------------------------------------------------------------------

int disk_detection(const char* name) {
  int ret = 0;
  if (name && name[0]) {
    FILE* f = plat::fopen(board_paths::kProcPartitions, "r");
    if (!f) {
      std::printf("[%s:%d] xxxx check sd card thread : %s\n", __func__, __LINE__, name);
      std::perror("check sd-card");
    } else {
      char line[256], entry[64];
      while (!ret && std::fgets(line, sizeof line, f)) {
        // The suppressed fields do not count, so a partition line gives 1. The heading and the
        // blank line below it do not start with a number and are skipped here.
        if (std::sscanf(line, "%*d %*d %*d %63s", entry) != 1) continue;
        if (std::strcmp(entry, name) == 0) {
          std::printf("[%s:%d] \033[1;32m>>>>> Disk Detection OK : %s \033[0m\n", __func__, __LINE__, entry);
          ret = 1;
        }
      }
      std::fclose(f);
    }
  }
  std::printf("[%s:%d] >>>>> Disk Detection ret : %d \n", __func__, __LINE__, ret);
  return ret;
}

int DiskManagerGetSDcardDevName(char* out, int size) {
  if (!out || size <= 0) return -1;
  out[0] = '\0';
  FILE* f = plat::fopen(board_paths::kProcPartitions, "r");
  if (!f) return -1;
  char line[256], name[64], best[64] = "";
  int found = 0;
  // Stops at the second match. With "mmcblk0" followed by "mmcblk0p1" the longer second name wins,
  // which is the partition; a card without a partition table lists "mmcblk0" alone and that name
  // is taken.
  while (found < 2 && std::fgets(line, sizeof line, f)) {
    int major, minor;
    long long blocks;
    if (std::sscanf(line, "%d %d %lld %63s", &major, &minor, &blocks, name) != 4) continue;
    if (!std::strstr(name, "mmcblk") || !disk_device_name_valid(name)) continue;
    ++found;
    if (std::strlen(name) >= std::strlen(best)) std::snprintf(best, sizeof best, "%s", name);
  }
  std::fclose(f);
  // A name as long as size is refused too, since the terminator needs a byte. Nothing is cut
  // short: out stays empty.
  if (!found || std::strlen(best) >= static_cast<size_t>(size)) {
    std::printf("## Not Found MMCBLK");
    return -1;
  }
  std::snprintf(out, static_cast<size_t>(size), "%s", best);
  std::printf("[%s:%d] \033[1;33mSD card device path #1 = %s\033[0m\n", __func__, __LINE__, out);
  return 0;
}

// ---- mounting -------------------------------------------------------------------------------

int mount_disk(const char* device, const char* dir, unsigned long flags, int fstype) {
  if (!device || !device[0] || !dir) return 0;
  // An unreadable list gives -1, which counts as not mounted, so the mount is still tried.
  if (mounts_list(0, device) == 1) {
    std::printf("HDD ALREADY MOUNT : %s.\n", device);
    return 1;
  }
  FILE* f = plat::fopen("/proc/filesystems", "r");
  if (!f) return 0;
  char line[256];
  int mounted = 0;
  while (!mounted && std::fgets(line, sizeof line, f)) {
    // "nodev" marks file systems that have no block device under them, such as proc; they cannot
    // hold the card.
    if (std::strncmp(line, "nodev", 5) == 0) continue;
    char name[64];
    if (std::sscanf(line, "%63s", name) != 1 || !fs_fits(name, fstype)) continue;
    struct ::stat st;
    // The folder is made only once a fitting file system has turned up. When that fails, the next
    // fitting line tries again.
    if (plat::stat(dir, &st) != 0 && plat::mkdir(dir, 0777) != 0) {
      std::printf("ERROR. mkdir for %s temp mount directory.\n", dir);
      continue;
    }
    if (plat::mount(device, dir, name, flags | kMountMagic, nullptr) == 0) {
      std::printf("%s : Mounted at %s(%s).\n", device, dir, name);
      mounted = 1;
    }
  }
  std::fclose(f);
  return mounted;
}

// The pauses add up to 80 x 25 ms = 2 s, plus the time the mount calls take. A card that is
// already mounted returns on the first attempt.
int XApp_SdCard_WaitForMount(void) {
  for (int attempt = 0; attempt < 80; ++attempt) {
    if (mount_disk(DEVICE_NAME_SD, board_paths::kSdMountPoint, 0, DISK_FS_VFAT) == 1) return 0;
    msleep(25);
  }
  return 1;
}

// mounts_list's -1 becomes 0 here and in the next function, so an unreadable list looks like "not
// mounted" to callers.
int DiskManagerGetMountedDevInfo(const char* device) {
  return device && mounts_list(0, device) == 1 ? 1 : 0;
}

int DiskManagerGetMountedDiskInfo(const char* dir) { return dir && mounts_list(1, dir) == 1 ? 1 : 0; }

int DiskManagerUmountDir(const char* dir) {
  SYSTEM_RUN("sync");
  if (!dir) return -1;
  if (plat::umount(dir) == 0) return 0;
  // Kept because the printf calls below may change errno; it is put back for perror.
  const int e = errno;
  if (const char* name = umount_error_name(e))
    std::printf("%s::%d >> ERROR. %s( %s) => %s \n", __func__, __LINE__, "umount", dir, name);
  else
    std::printf("%s::%d >> ERROR. %s( %s) => %s(%d) \n", __func__, __LINE__, "umount", dir, "UNKNOWN", e);
  errno = e;
  std::perror("umount ");
  char command[SYSTEM_COMMAND_SIZE];
  // An open file on the card keeps umount from succeeding (EBUSY). The listing shows which files
  // this process still holds.
  std::snprintf(command, sizeof command, "ls -al /proc/%d/fd", static_cast<int>(::getpid()));
  SYSTEM_RUN(command);
  return -1;
}

int _DiskManagerUmount_SDCard(void) { return DiskManagerUmountDir(board_paths::kSdMountPoint); }

// ---- the file system ------------------------------------------------------------------------

size_t disk_read_boot_sector(const char* device, unsigned char (&out)[DISK_BOOT_SECTOR_BYTES]) {
  // A short or failed read leaves zeros behind, not stack contents; format_card compares two such
  // buffers whole.
  std::memset(out, 0, sizeof out);
  if (!device || !device[0]) return 0;
  const int fd = plat::open(device, O_RDONLY);
  if (fd < 0) return 0;
  size_t got = 0;
  // read may deliver less than asked, so it is repeated until the sector is full. End of file or
  // an error ends the loop, and what came before it is still counted.
  while (got < sizeof out) {
    const ssize_t n = plat::read(fd, out + got, sizeof out - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  plat::close(fd);
  return got;
}

int DiskManagerGetClusterSize(const char* device) {
  unsigned char sector[DISK_BOOT_SECTOR_BYTES];
  // The last byte used is at index 13, so 14 bytes are enough.
  if (disk_read_boot_sector(device, sector) < 14) return 0;
  // The FAT boot sector holds bytes per sector at 11 and 12, low byte first, and sectors per
  // cluster at 13. Bytes 0x00 0x02 give 512; with 32 sectors the cluster is 512 x 32 = 16384
  // bytes.
  const int bytes_per_sector = sector[11] | (sector[12] << 8);
  const int size = bytes_per_sector * sector[13];
  std::printf("<DISK> Cluster size of %s is %d\n", device, size);
  return size;
}

int DiskManagerCheckPath(const char* dir) {
  if (!dir) return 0;
  struct ::stat st;
  if (plat::stat(dir, &st) == 0) return 1;
  if (plat::mkdir(dir, 0755) == 0) return 1;
  const int e = errno;
  std::printf("[%s:%d] mkdir error : %s : %s\n", __func__, __LINE__, dir, std::strerror(e));
  return 0;
}

// ---- sizes ------------------------------------------------------------------------------------

uint64_t DiskManagerGetDiskSize(const char* path) {
  struct ::statfs st;
  if (!statfs_of(path, &st, "ERROR DiskManagerGetDiskSize()::statfs() ")) return 0;
  // Widened before multiplying, because the byte count passes 32 bits on common cards: 2,000,000
  // blocks of 4096 are 8,192,000,000 bytes, which gives 8,000,000 KiB.
  return static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_bsize) / 1024;
}

uint64_t DiskManagerGetFreeDiskSize(const char* path, int verbose) {
  struct ::statfs st;
  if (!statfs_of(path, &st, "ERROR DiskManagerGetFreeDiskSize()::statfs() ")) return 0;
  if (st.f_blocks == 0) return 0;
  // f_bavail leaves out blocks reserved for the superuser, so this can be less than the free
  // blocks of the file system.
  const uint64_t free_kib = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize) / 1024;
  if (verbose)
    std::printf("[%s:%d] %s : free %llu KB of %llu KB\n", __func__, __LINE__, path,
                static_cast<unsigned long long>(free_kib),
                static_cast<unsigned long long>(static_cast<uint64_t>(st.f_blocks) * st.f_bsize / 1024));
  return free_kib;
}

// The value is in KiB, as DiskManagerGetDiskSize returns it, whatever the name suggests; a caller
// that shows megabytes has to divide.
uint64_t _XApp_SensMon_Get_DiskTotalMega(void) { return DiskManagerGetDiskSize(board_paths::kSdMountPoint); }

uint64_t _XApp_SensMon_Get_DiskFreeMega(void) { return DiskManagerGetFreeDiskSize(board_paths::kSdMountPoint, 0); }

// Bytes and signed, unlike the two KiB functions above; do not mix the results.
int64_t get_disk_size(const char* path) {
  struct ::statfs st;
  if (!statfs_of(path, &st, "ERROR get_disk_size()::statfs() ")) return 0;
  return static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_bsize);
}
