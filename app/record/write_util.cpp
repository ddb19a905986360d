/*
 * Turns recording names into ids, times, sizes and letters and back, and wraps the file calls a
 * recording needs from writing to deletion. Folder scans open their directory through
 * write_util_open_dir, which makes a missing folder first, and then pick each entry's name apart
 * with sscanf. Closing a file takes separate steps: write_util_rename only composes the closed
 * name, write_util_get_free_name can make it unique, and write_util_durable_rename applies it. The
 * one piece of shared state is an atomic counter of recordings left open.
 */
#include "record/write_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "plat/board_paths.h"
#include "plat/plat.h"

namespace {

// Atomic because the helpers take no locks and several writers may note a file at once. It only
// rises, so it covers the whole run.
std::atomic<int> g_left_open{0};

struct FolderInfo {
  const char* name;
  char letter;
  int event_type;
};
// Lookups hand out pointers into this table, so it must keep static storage. The event types match
// the writers' path types, which skip 3.
constexpr FolderInfo kFolders[] = {
    {"NORMAL", 'I', 0},
    {"EVENT", 'E', 1},
    {"PARK", 'P', 2},
    {"MANUAL", 'A', 4},
};

// The match is exact and case-sensitive: "normal" finds nothing, and the callers then fall back to
// 'X' or 0.
const FolderInfo* folder_info(const char* name) {
  if (!name) return nullptr;
  for (const auto& f : kFolders)
    if (std::strcmp(name, f.name) == 0) return &f;
  return nullptr;
}

// An empty prefix matches any text, which is how a null prefix in write_util_get_last_file_id
// accepts all entries.
bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The closed name's date and time as UTC seconds; the fields that did not
// match stay 0, which gives a time before any real recording.
time_t closed_name_time(int year, int mon, int day, int hour, int min, int sec) {
  struct tm t{};
  // struct tm counts years from 1900 and months from 0, so 2014-03-05 is stored as 114, 2, 5.
  // timegm normalises out-of-range fields, so an all-zero date ends up negative rather than
  // failing.
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return ::timegm(&t);
}

}  // namespace

// Ids have four digits in the names, so the sequence is a ring: 9998, 9999, 0. The previous-id
// function walks the same ring backwards.
int write_util_get_next_file_id(int id) { return id + 1 > kRecordFileIdMax ? 0 : id + 1; }

int write_util_get_prev_file_id(int id) { return id < 1 ? kRecordFileIdMax : id - 1; }

int write_util_get_postfix(const char* folder_name) {
  const FolderInfo* f = folder_info(folder_name);
  return f ? f->letter : 'X';
}

int write_util_get_event_type(const char* folder_name) {
  const FolderInfo* f = folder_info(folder_name);
  return f ? f->event_type : 0;
}

// A 1 tells only that the path exists, not that it is a folder. One level is created, so the
// parent must already be there.
int write_util_check_dir(const char* path) {
  if (!path) return 0;
  struct ::stat st;
  if (plat::stat(path, &st) == 0) return 1;
  if (plat::mkdir(path, 0755) == 0) return 1;
  // Saved first, because printf may change errno.
  const int e = errno;
  std::printf("===== mkdir error: %d, %s =====\n", e, std::strerror(e));
  return 0;
}

// The check's result is not needed here: if the folder could not be made, opendir fails and gives
// the null.
DIR* write_util_open_dir(const char* path) {
  write_util_check_dir(path);
  return path ? plat::opendir(path) : nullptr;
}

// Picks by start time and not by the largest id, because ids wrap: after 9999 the newest file may
// be 0003.
int write_util_get_last_file_id(const char* folder, const char* prefix) {
  const char* dir_path = folder ? folder : board_paths::kSdMountPoint;
  DIR* dir = write_util_open_dir(dir_path);
  if (!dir) {
    std::perror("Errpr opendir() at write_util_get_last_file_id()");
    return -1;
  }
  const char* want = prefix ? prefix : "";
  int result = -1;
  time_t newest = 0;
  while (struct dirent* e = ::readdir(dir)) {
    if (!starts_with(e->d_name, want)) continue;
    int id = 0, year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
    // "zeb_0042_20140305_101502_..." gives id 42 and mark '_'; the field widths split the date
    // into 2014, 03, 05. In "zeb_0042.av2" the scan stops after the '.', the date stays zero and
    // the file is passed over. What follows the seconds stores nothing, so a mismatch there is
    // harmless.
    char mark = 0;
    std::sscanf(e->d_name, "%*5[^_]_%04d%c%04d%02d%02d_%02d%02d%02d_%*03d_%*u.%*s", &id, &mark, &year, &mon, &day,
                &hour, &min, &sec);
    const time_t t = closed_name_time(year, mon, day, hour, min, sec);
    // Strictly greater: of two files with the same second, the one readdir returned first stays.
    if (t > newest) {
      newest = t;
      result = id;
    }
  }
  ::closedir(dir);
  return result;
}

size_t write_util_write_data(FILE* fp, const void* buffer, size_t count) {
  if (!fp) {
    std::printf("%s::%d : ERROR fp is null\n", __FILE__, __LINE__);
    return 0;
  }
  if (count == 0 || !buffer) return 0;
  const auto* p = static_cast<const uint8_t*>(buffer);
  size_t total = 0;
  while (total < count) {
    // Resumes behind the bytes already taken: if 60 of 100 go out, the next call offers the
    // remaining 40. The log line shows the bytes taken and the bytes that call was offered.
    const size_t n = std::fwrite(p + total, 1, count - total, fp);
    total += n;
    if (total == count) break;
    std::printf("%s::%d : ERROR write_avx :%zu, size:%lu\n", __FILE__, __LINE__, n,
                static_cast<unsigned long>(count - total + n));
    // A write that takes nothing (a full or pulled card) ends it.
    if (n == 0) break;
  }
  return total;
}

// This moves stdio's buffer to the kernel only; getting the data onto the card takes
// write_util_sync_file.
int write_util_flush_file_pointer(FILE* fp) {
  if (!fp) return 0;
  if (std::fflush(fp) != 0) {
    std::printf("%s::%d >> fflush error!\n", __FILE__, __LINE__);
    return 0;
  }
  return 1;
}

int write_util_unlink(const char* path) {
  // Retries at once whatever the error, so a lasting one is logged three times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (plat::unlink(path) == 0) return 1;
    std::perror("[ERROR] write_util_unlink : ");
  }
  return 0;
}

namespace {

// Writes a file (or folder) back to its storage: 1, or 0 when it cannot be
// opened or the sync fails (logged).
int sync_path(const char* path, int flags) {
  // A read-only descriptor is enough for fdatasync. The extra flags let the same code open a
  // folder with O_DIRECTORY. A failed open returns 0 without a log line.
  const int fd = plat::open(path, O_RDONLY | flags);
  if (fd < 0) return 0;
  const int synced = plat::fdatasync(fd) == 0;
  if (!synced) std::printf("%s::%d >> fdatasync error! %s\n", __FILE__, __LINE__, path);
  plat::close(fd);
  return synced;
}

}  // namespace

int write_util_sync_file(const char* path) { return path ? sync_path(path, 0) : 0; }

int write_util_durable_rename(const char* from, const char* to) {
  if (!from || !to) {
    errno = EFAULT;
    return -1;
  }
  // The data first: a power cut must not leave a closed name on a file
  // whose data the card never got.
  write_util_sync_file(from);
  if (plat::rename(from, to) != 0) return -1;
  // The new name is an entry in the folder, so the folder needs its own sync before the rename is
  // sure to outlast a power cut. Its result does not change the return value, since the rename has
  // already happened.
  const char* slash = std::strrchr(to, '/');
  if (slash && slash != to) {
    const std::string folder(to, static_cast<size_t>(slash - to));
    sync_path(folder.c_str(), O_DIRECTORY);
  }
  return 0;
}

int write_util_get_filename_fd(char* buffer, size_t size, int fd) {
  if (!buffer || size == 0) return 0;
  char link[64];
  std::snprintf(link, sizeof link, "%s/%d/fd/%d", board_paths::kProcDir, static_cast<int>(::getpid()), fd);
  // readlink adds no terminator, so one byte is held back for it.
  const ssize_t n = ::readlink(link, buffer, size - 1);
  if (n < 0) {
    buffer[0] = '\0';
    std::printf("%s::%d : ERROR write_util_get_filename_fd()!\n", __FILE__, __LINE__);
    return 0;
  }
  buffer[n] = '\0';
  return 1;
}

int write_util_get_free_name(char* path, size_t size) {
  if (!path || size == 0) return 0;
  struct ::stat st;
  // A failing stat is taken to mean that the name is free.
  if (plat::stat(path, &st) != 0) return 1;
  const size_t len = strnlen(path, size);
  if (len >= size) return 0;
  // The suffix goes before the extension of the file name (the last '.'
  // after the last '/').
  const char* slash = std::strrchr(path, '/');
  const char* dot = std::strrchr(path, '.');
  // A dot in a folder name does not count as an extension; without one the suffix goes at the very
  // end. path + stem is then the extension with its dot, or an empty string.
  const size_t stem = dot && (!slash || dot > slash) ? static_cast<size_t>(dot - path) : len;
  char candidate[512];
  for (int n = 1; n <= 999; ++n) {
    const int w = std::snprintf(candidate, sizeof candidate, "%.*s_%d%s", static_cast<int>(stem), path, n, path + stem);
    // The candidate must fit both the local buffer and the caller's. Longer numbers only make it
    // longer, so the search ends here with path untouched.
    if (w < 0 || static_cast<size_t>(w) >= size || static_cast<size_t>(w) >= sizeof candidate) return 0;
    if (plat::stat(candidate, &st) != 0) {
      std::memcpy(path, candidate, static_cast<size_t>(w) + 1);
      return 1;
    }
  }
  return 0;
}

void write_util_note_left_open(const char* path) {
  ++g_left_open;
  std::printf("[%s:%d] %s left open for the repair at the next start\n", __FILE__, __LINE__, path ? path : "");
}

int write_util_left_open_count(void) { return g_left_open.load(); }

int write_util_parse_mount_point(const char* path, char* buffer, size_t size) {
  if (!path || !buffer || size == 0) return 0;
  const char* mnt = std::strstr(path, board_paths::kMountRoot);
  if (!mnt) return 0;
  const size_t root = std::strlen(board_paths::kMountRoot);
  // For "/mnt/SD0/NORMAL" this is 5 + 3 = 8 characters, up to but without the next slash.
  const size_t n = root + std::strcspn(mnt + root, "/");
  if (n >= size) return 0;
  std::memcpy(buffer, mnt, n);
  buffer[n] = '\0';
  return 1;
}

// Only the prefix's length is used, so the caller must pass a name that really begins with it. The
// length check keeps the copy inside the name.
int write_util_parse_file_id(const char* name, const char* prefix) {
  if (!name || !prefix) return -1;
  const size_t skip = std::strlen(prefix);
  if (strnlen(name, skip + 4) < skip + 4) return -1;
  char digits[5] = {};
  std::memcpy(digits, name + skip, 4);
  // Base 10 is given explicitly so that the leading zeros of "0042" do not make it octal.
  return static_cast<int>(std::strtol(digits, nullptr, 10));
}

// Guards against a clock that stepped back: 100 to 90 gives 0, where the unsigned difference would
// wrap to over four billion.
uint32_t write_util_difftimeval(uint32_t earlier, uint32_t later) { return later > earlier ? later - earlier : 0; }

int write_util_get_folder_name(const char* path, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  // Emptied before any check, so a caller may use the buffer after a failure; write_util_rename
  // relies on this.
  buffer[0] = '\0';
  if (!path) return 0;
  // "/<root>/<card>/<folder>/..."
  const char* p = path;
  // Each round steps past one slash, so in "/mnt/SD0/EVENT/x.avi" p ends on "EVENT". The path must
  // be absolute for the count to hold.
  for (int slashes = 0; slashes < 3; ++slashes) {
    p = std::strchr(p, '/');
    if (!p) return 0;
    ++p;
  }
  const size_t n = std::strcspn(p, "/");
  if (n == 0 || n >= size) return 0;
  std::memcpy(buffer, p, n);
  buffer[n] = '\0';
  return 1;
}

// Either output may be null, and both are left alone on failure.
int write_util_get_free_space(const char* path, long* block_size, long* free_blocks) {
  struct ::statfs fs;
  if (!path || plat::statfs(path, &fs) != 0) {
    std::perror("ERROR write_util_get_free_space()::statfs() ");
    return 0;
  }
  if (fs.f_blocks == 0) return 0;
  if (block_size) *block_size = static_cast<long>(fs.f_bsize);
  if (free_blocks) *free_blocks = static_cast<long>(fs.f_bavail);
  return 1;
}

int write_util_is_enough_space(const char* path, long need) {
  constexpr long kDefaultBlock = 32 * 1024;
  long block = kDefaultBlock, free_blocks = 0;
  if (!write_util_get_free_space(path, &block, &free_blocks)) {
    // With no figures for the card, zero free blocks makes the answer "not enough".
    block = kDefaultBlock;
    free_blocks = 0;
  }
  if (block <= 0) block = kDefaultBlock;
  std::printf(" Free space size: %ld KByte, need: %ld KByte\n", free_blocks * (block / 1024), need / 1024);
  // The division rounds down and the strict comparison makes up for it: 100000 bytes in 32768-byte
  // blocks give 3, so at least 4 free blocks are required. An exact multiple asks for one block
  // more than it fills.
  return need / block < free_blocks ? 1 : 0;
}

int write_util_is_space_enough(uint64_t budget, uint64_t stored, uint64_t need) {
  // Must come before the subtraction, which is unsigned and would wrap to a huge free size.
  if (budget <= stored) return 0;
  const uint64_t free_bytes = budget - stored;
  std::printf("     Dir size: %lu KByte, Data size:%lu KByte, Free size: %lu KByte, need: %lu KByte\n",
              static_cast<unsigned long>(budget / 1024), static_cast<unsigned long>(stored / 1024),
              static_cast<unsigned long>(free_bytes / 1024), static_cast<unsigned long>(need / 1024));
  return free_bytes > need ? 1 : 0;
}

// Expects a dot and a three-letter extension. With value 60, "zeb_0042.av2" in NORMAL becomes
// "zeb_0042_20140305_101502_250_60_I.av2". out must not overlap old_path, which is read while out
// is written.
int write_util_rename(const char* old_path, char* out, size_t size, const struct timeval* start, uint64_t value) {
  if (!old_path || !out || size == 0) return 0;
  const size_t len = std::strlen(old_path);
  if (len < 4) return 0;
  struct timeval when{};
  if (start)
    when = *start;
  else
    plat::gettimeofday(&when);
  const time_t seconds = when.tv_sec;
  struct tm t{};
  ::gmtime_r(&seconds, &t);
  char folder[64];
  // On failure folder is empty and the letter becomes 'X'.
  write_util_get_folder_name(old_path, folder, sizeof folder);
  const int w = std::snprintf(out, size, "%.*s_%04d%02d%02d_%02d%02d%02d_%03d_%" PRIu64 "_%c.%s",
                              static_cast<int>(len - 4), old_path, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                              t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(when.tv_usec / 1000), value,
                              write_util_get_postfix(folder), old_path + len - 3);
  if (w < 0 || static_cast<size_t>(w) >= size) {
    out[0] = '\0';
    return 0;
  }
  return 1;
}

// name is both the prefix to look for and the result, so the scan must stop at the first hit. That
// is the first in readdir order, which is not sorted. Without a hit name keeps the prefix.
int write_util_find_file(const char* folder, char* name, size_t size) {
  if (!folder || !name || size == 0) return 0;
  DIR* dir = write_util_open_dir(folder);
  if (!dir) return 0;
  int found = 0;
  while (struct dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' || !starts_with(e->d_name, name)) continue;
    char full[512];
    const int w = std::snprintf(full, sizeof full, "%s/%s", folder, e->d_name);
    if (w < 0 || static_cast<size_t>(w) >= size || static_cast<size_t>(w) >= sizeof full) continue;
    std::memcpy(name, full, static_cast<size_t>(w) + 1);
    found = 1;
    break;
  }
  ::closedir(dir);
  if (found)
    std::printf("%s::%d >> found a file :%s \n", __FILE__, __LINE__, name);
  else
    std::printf("%s::%d >> found a file : None \n", __FILE__, __LINE__);
  return found;
}

namespace {

// The size an AVS-style closed name carries after its id; 0 for others.
uint64_t closed_name_size(const char* after_id) {
  unsigned long long size = 0;
  int y, mo, d, h, mi, s;
  // Seven stored fields are required; the skipped milliseconds do not count.
  // "_20140305_101502_250_1048576_I" gives 1048576, and text after that number does not matter.
  if (std::sscanf(after_id, "_%04d%02d%02d_%02d%02d%02d_%*03d_%llu.%*s", &y, &mo, &d, &h, &mi, &s, &size) == 7)
    return size;
  return 0;
}

}  // namespace

// One pass deletes and measures. The biggest id and the total include the file being deleted, so
// they describe the folder before the deletion. If the folder cannot be opened, both outputs stay
// unset.
int write_util_delete_next_file(int id, const char* folder, const char* prefix, int* biggest_id,
                                uint64_t* total_size) {
  if (!folder || !prefix) return 0;
  DIR* dir = write_util_open_dir(folder);
  if (!dir) {
    std::perror("Errpr opendir() at write_util_delete_next_file()");
    return 0;
  }
  int result = 1;
  int biggest = -1;
  uint64_t total = 0;
  const size_t skip = std::strlen(prefix);
  while (struct dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' || !starts_with(e->d_name, prefix)) continue;
    int file_id = -1;
    char mark = 0;
    if (std::sscanf(e->d_name + skip, "_%04d%c", &file_id, &mark) != 2) continue;
    if (file_id > biggest) biggest = file_id;
    // "_0042" is five characters, so the pointer lands on the underscore before the date.
    if (mark == '_') total += closed_name_size(e->d_name + skip + 5);
    // A '.' right after the id marks a temporary name, perhaps a file still being written: it
    // counts for the biggest id but is not deleted.
    if (file_id != id || mark == '.') continue;
    char full[512];
    const int w = std::snprintf(full, sizeof full, "%s/%s", folder, e->d_name);
    if (w < 0 || static_cast<size_t>(w) >= sizeof full) continue;
    if (plat::access(full, F_OK) == 0) {
      if (plat::unlink(full) != 0) {
        std::perror("ERROR write_util_delete_next_file() unlink : ");
        result = 0;
      }
    } else if (errno == ENOENT) {
      // The entry vanished after readdir listed it; nothing is left to delete, so this is no
      // failure.
      std::printf("%s:%d >>errno:%d == ENOENT:%d  \n", __FILE__, __LINE__, errno, ENOENT);
    } else {
      std::perror("ERROR write_util_delete_next_file() access: ");
      result = 0;
    }
  }
  ::closedir(dir);
  if (biggest_id) *biggest_id = biggest;
  if (total_size) *total_size = total;
  return result;
}

// Temporary names count too, so the id of an unclosed file is seen. This is the largest number,
// not the newest file: while 9999 exists it wins over a later 0003. An unreadable folder gives -1
// and a total of 0.
int write_util_get_biggest_filename_id(const char* folder, const char* prefix, uint64_t* total_size) {
  const char* dir_path = folder ? folder : board_paths::kSdMountPoint;
  const char* want = prefix ? prefix : kRecordAv2Prefix;
  int biggest = -1;
  uint64_t total = 0;
  if (DIR* dir = write_util_open_dir(dir_path)) {
    const size_t skip = std::strlen(want);
    while (struct dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.' || !starts_with(e->d_name, want)) continue;
      int id = -1;
      char mark = 0;
      if (std::sscanf(e->d_name + skip, "_%04d%c", &id, &mark) != 2) continue;
      if (id > biggest) biggest = id;
      if (mark == '_') total += closed_name_size(e->d_name + skip + 5);
    }
    ::closedir(dir);
  }
  std::printf("%s::%d >> biggest file id: %04d, t_total_size:%llu\n", __FILE__, __LINE__, biggest,
              static_cast<unsigned long long>(total));
  if (total_size) *total_size = total;
  return biggest;
}

char* write_util_upper_case(char* text) {
  if (!text) return text;
  // The cast matters: toupper is undefined for negative values, which a plain char above 127 can
  // have.
  for (char* p = text; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return text;
}
