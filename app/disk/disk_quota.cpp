#include "disk/disk_quota.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "disk/disk_card.h"
#include "io/file_name_policy.h"
#include "plat/board_paths.h"
#include "plat/plat.h"
#include "record/record_manager.h"
#include "system/msg_queue.h"

std::atomic<int> _SizeRatio_Normal{50}, _SizeRatio_Event{20}, _SizeRatio_Motion{20}, _SizeRatio_Manual{5},
    _SizeRatio_Etc{5};
std::atomic<int> SizeRatio_Normal{0}, SizeRatio_Event{0}, SizeRatio_Motion{0}, SizeRatio_Manual{0}, SizeRatio_Etc{0};

namespace {

constexpr int kMaxDirEntries = 10000;
constexpr int kMaxOpenDirs = 64;
// A folder holds at most kMaxDirEntries entries, so no clean-up needs more
// rounds than that; the cap ends one that would not stop.
constexpr int kMaxRoundsPerFolder = kMaxDirEntries;

// Serialises the directory walks.
std::mutex g_ftw_lock;
uint64_t _64_dir_total_bytes = 0;
int _64_dir_total_files = 0;
int _64_dir_max_total_files = 0;

// Adds the sizes below path (a directory at depth); false when the walk
// failed or saw too many entries.
bool walk(const std::string& path, int depth) {
  if (depth >= kMaxOpenDirs) return false;
  DIR* d = plat::opendir(path.c_str());
  if (!d) return false;
  bool ok = true;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const std::string child = path + "/" + e->d_name;
    struct ::stat st;
    if (plat::lstat(child.c_str(), &st) != 0) {
      ok = false;
      break;
    }
    if (++_64_dir_total_files > _64_dir_max_total_files) {
      std::printf("###### NFTW TOTAL OVER ERROR !! #####\n");
      ok = false;
      break;
    }
    _64_dir_total_bytes += static_cast<uint64_t>(st.st_size);
    if (S_ISDIR(st.st_mode) && !walk(child, depth + 1)) {
      ok = false;
      break;
    }
  }
  ::closedir(d);
  return ok;
}

enum class Oldest { kDeleted, kNone, kUnreadable, kFailed };

// Finds and deletes the oldest closed recording of dir with extension ext.
// *size: its size before the deletion, -1 when it could not be read.
Oldest delete_oldest(const char* dir, const char* ext, int64_t* size) {
  *size = -1;
  if (!dir || !ext) return Oldest::kUnreadable;
  DIR* d = plat::opendir(dir);
  if (!d) return Oldest::kUnreadable;
  const size_t ext_len = std::strlen(ext);
  char best[256] = "";
  time_t best_time = 0;
  bool found = false;
  while (struct dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (name[0] == '.') continue;
    const size_t len = strnlen(name, sizeof best);
    if (len >= sizeof best || len < ext_len || std::strcmp(name + len - ext_len, ext) != 0) continue;
    struct tm when{};
    if (!_XApp_FileNamePolicy_FromStr(name, &when)) continue;
    when.tm_isdst = -1;
    const time_t t = std::mktime(&when);
    if (found && t >= best_time) continue;
    // Only a plain file is a recording.
    struct ::stat st;
    const std::string path = std::string(dir) + "/" + name;
    if (plat::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::memcpy(best, name, len + 1);
    best_time = t;
    found = true;
  }
  ::closedir(d);
  if (!found) return Oldest::kNone;

  const std::string path = std::string(dir) + "/" + best;
  struct ::stat st;
  if (plat::stat(path.c_str(), &st) == 0) *size = static_cast<int64_t>(st.st_size);
  std::printf("\033[1;31m Delete Old file :%s/%s \033[0m\n", dir, best);
  return DiskManagerDeleteFile(dir, best) == 1 ? Oldest::kDeleted : Oldest::kFailed;
}

int64_t delete_old_result(const char* dir, const char* ext) {
  int64_t size;
  switch (delete_oldest(dir, ext, &size)) {
    case Oldest::kDeleted: return size;
    case Oldest::kUnreadable: return 0;
    default: return -1;
  }
}

// The clean-up of one folder; snapshot: no per-round log line.
int over_write(const char* dir, const char* ext, uint64_t limit_kib, bool snapshot) {
  const uint64_t limit = limit_kib * 1024;
  uint64_t before = 0;
  bool progressed_before = false;  // the last round deleted a file with bytes in it
  for (int round = 0; round < kMaxRoundsPerFolder; ++round) {
    uint64_t size = 0;
    if (DiskManagerGetDirectorySize64bit(dir, kMaxDirEntries, &size) != 0) return 1;
    if (size <= limit) return 0;
    if (progressed_before && size == before) {
      std::printf("#### DiskManagerOverWriteEvent Dbg (%lld,%lld)\n", static_cast<long long>(size),
                  static_cast<long long>(limit));
      return 1;
    }
    if (!snapshot)
      std::printf("## Diskman EVENT: (%s)( %lldM > %lldM ) => Delete\n", dir, static_cast<long long>(size >> 20),
                  static_cast<long long>(limit >> 20));
    int64_t deleted;
    if (delete_oldest(dir, ext, &deleted) != Oldest::kDeleted) return 1;
    before = size;
    progressed_before = deleted != 0;
  }
  std::printf("[%s:%d] %s: still over its share after %d deletions\n", __func__, __LINE__, dir, kMaxRoundsPerFolder);
  return 1;
}

struct QuotaFolder {
  const char* dir;
  const char* ext;
  bool snapshot;
};
constexpr QuotaFolder kQuotaFolders[] = {
    {board_paths::kSdEventDir, "avi", false},   {board_paths::kSdParkDir, "avi", false},
    {board_paths::kSdManualDir, "avi", false},  {board_paths::kSdCaptureDir, "jpg", true},
    {board_paths::kSdNormalDir, "avi", false},
};

// The working share of folder i; 0 while it is not set.
int working_share(int i) {
  switch (i) {
    case 0: return SizeRatio_Event;
    case 1: return SizeRatio_Motion;
    case 2: return SizeRatio_Manual;
    case 3: {
      const int etc = SizeRatio_Etc;
      if (etc <= 0) return 0;
      return etc - 3 < 1 ? 1 : etc - 3;
    }
    default: return SizeRatio_Normal;
  }
}

}  // namespace

int _XApp_SetRecordFolderSizeRatioSet(int normal, int event, int motion, int manual, int etc) {
  const int sum = normal + event + motion + manual + etc;
  if (sum != 100 || normal < 0 || event < 0 || motion < 0 || manual < 0 || etc < 0) {
    std::printf("[%s:%d] ERROR. folder size ratio sum = %d (must be 100)\n", __func__, __LINE__, sum);
    return 1;
  }
  _SizeRatio_Normal = normal;
  _SizeRatio_Event = event;
  _SizeRatio_Motion = motion;
  _SizeRatio_Manual = manual;
  _SizeRatio_Etc = etc;
  return 0;
}

void _XApp_SetRecordFolderSizeRatioSet_Apply(void) {
  SizeRatio_Normal = _SizeRatio_Normal.load();
  SizeRatio_Event = _SizeRatio_Event.load();
  SizeRatio_Motion = _SizeRatio_Motion.load();
  SizeRatio_Manual = _SizeRatio_Manual.load();
  SizeRatio_Etc = _SizeRatio_Etc.load();
}

int DiskManagerGetDirectorySize64bit(const char* dir, int max_entries, uint64_t* out) {
  if (!dir || !out) return 1;
  struct ::stat st;
  if (plat::lstat(dir, &st) != 0 && errno == ENOENT) {
    *out = 0;
    return 0;
  }
  std::lock_guard<std::mutex> g(g_ftw_lock);
  _64_dir_total_bytes = 0;
  _64_dir_total_files = 1;
  _64_dir_max_total_files = max_entries;
  bool ok = plat::lstat(dir, &st) == 0;
  if (ok) {
    _64_dir_total_bytes = static_cast<uint64_t>(st.st_size);
    if (S_ISDIR(st.st_mode)) ok = walk(dir, 0);
  }
  *out = _64_dir_total_bytes;
  if (!ok) {
    std::printf("###### NFTW ERROR !! #####\n");
    return 1;
  }
  return 0;
}

int DiskManagerDeleteFile(const char* dir, const char* name) {
  if (!dir || !name) return 0;
  const std::string path = std::string(dir) + "/" + name;
  struct ::stat st;
  if (plat::lstat(path.c_str(), &st) != 0) return 0;
  if (plat::unlink(path.c_str()) != 0) {
    std::perror("ERROR DiskManagerDeleteFile() unlink : ");
    return 0;
  }
  return 1;
}

int64_t DiskManagerDeleteOldFile(const char* dir, const char* ext) { return delete_old_result(dir, ext); }

int64_t DiskManagerDeleteOldFileSnapshot(const char* dir, const char* ext) { return delete_old_result(dir, ext); }

int DiskManagerOverWriteEvent(const char* dir, const char* ext, uint64_t limit_kib) {
  return over_write(dir, ext, limit_kib, false);
}

int DiskManagerOverWriteSnapshot(const char* dir, const char* ext, uint64_t limit_kib) {
  return over_write(dir, ext, limit_kib, true);
}

int DiskManagerGarbageCollection(int init) {
  const uint64_t total_kib = DiskManagerGetDiskSize(board_paths::kSdMountPoint);
  if (init) {
    _XApp_SetRecordFolderSizeRatioSet_Apply();
    std::printf("(\033[1;33m %s \033[0m) IN.. \033[1;33m=====>>\033[0m\n", "Disk GarbageCollection On Init");
  } else if (!is_recording()) {
    return 0;
  }
  // Without the card's size every share would be 0 bytes.
  if (total_kib == 0) {
    std::printf("[%s:%d] card size unknown: nothing deleted\n", __func__, __LINE__);
    return 1;
  }
  int failed = 0;
  int n = 0;
  for (const QuotaFolder& f : kQuotaFolders) {
    const int share = working_share(n);
    if (share > 0) {
      const uint64_t quota_kib = total_kib * static_cast<uint64_t>(share) / 100;
      if (over_write(f.dir, f.ext, quota_kib, f.snapshot) != 0) failed = 1;
    }
    ++n;
    if (init) {
      char label[40];
      std::snprintf(label, sizeof label, "Disk GarbageCollection #%d", n);
      std::printf("(\033[1;33m %s \033[0m) OUT.. \033[1;33m<<=====\033[0m\n", label);
    }
  }
  if (init) {
    std::printf("(\033[1;33m %s \033[0m) OUT.. \033[1;33m<<=====\033[0m\n", "Disk GarbageCollection #6");
    std::printf("(\033[1;33m %s \033[0m) OUT.. \033[1;33m<<=====\033[0m\n", "Disk GarbageCollection On Init");
    SYSTEM_RUN("sync");
  }
  return failed;
}

int DiskManagerIsEmptyDisk(const char* dir) {
  DIR* d = dir ? plat::opendir(dir) : nullptr;
  if (!d) return 0;  // a folder that cannot be listed may hold anything
  int empty = 1;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 ||
        std::strcmp(e->d_name, "config.dat") == 0)
      continue;
    empty = 0;
    break;
  }
  ::closedir(d);
  return empty;
}
