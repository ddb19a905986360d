#include "disk/disk_quota.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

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
// A closed AV2 recording: "zeb_0042_" and then its start as the file-name
// policy writes it ("zeb_0042_20140305_101500_250_61980_I.av2").
constexpr size_t kAv2StampAt = 9;

// Serialises the directory walks.
std::mutex g_ftw_lock;
uint64_t _64_dir_total_bytes = 0;
int _64_dir_total_files = 0;
int _64_dir_max_total_files = 0;

// How much of a folder a walk could count.
enum class Counted { kAll, kPart, kUnreadable, kNotAFolder };

struct Walk {
  bool over = false;     // more entries than the walk may count
  bool skipped = false;  // an entry or a subtree that could not be read, or lies too deep
};

// Adds the sizes below path (a directory at depth): its own entries first,
// then the folders among them, so that a folder's files are counted before
// whatever lies deeper. What cannot be read or lies too deep is passed
// over; counting stops at the entry limit.
void walk(const std::string& path, int depth, Walk* w) {
  if (depth >= kMaxOpenDirs) {
    w->skipped = true;
    return;
  }
  DIR* d = plat::opendir(path.c_str());
  if (!d) {
    w->skipped = true;
    return;
  }
  std::vector<std::string> folders;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (_64_dir_total_files >= _64_dir_max_total_files) {
      w->over = true;
      break;
    }
    std::string child = path + "/" + e->d_name;
    struct ::stat st;
    if (plat::lstat(child.c_str(), &st) != 0) {
      w->skipped = true;
      continue;
    }
    ++_64_dir_total_files;
    _64_dir_total_bytes += static_cast<uint64_t>(st.st_size);
    if (S_ISDIR(st.st_mode)) folders.push_back(std::move(child));
  }
  ::closedir(d);
  for (const std::string& f : folders) {
    if (w->over) return;
    walk(f, depth + 1, w);
  }
}

// The bytes of dir's tree as far as they can be counted.
Counted count_folder(const char* dir, int max_entries, uint64_t* out) {
  *out = 0;
  struct ::stat st;
  if (plat::lstat(dir, &st) != 0) return errno == ENOENT ? Counted::kAll : Counted::kUnreadable;
  if (!S_ISDIR(st.st_mode)) {
    *out = static_cast<uint64_t>(st.st_size);
    return Counted::kNotAFolder;
  }
  std::lock_guard<std::mutex> g(g_ftw_lock);
  _64_dir_total_bytes = static_cast<uint64_t>(st.st_size);
  _64_dir_total_files = 1;
  _64_dir_max_total_files = max_entries;
  Walk w;
  if (DIR* d = plat::opendir(dir)) {
    ::closedir(d);
    walk(dir, 0, &w);
  } else {
    return Counted::kUnreadable;
  }
  *out = _64_dir_total_bytes;
  if (w.over) std::printf("###### NFTW TOTAL OVER ERROR !! #####\n");
  return w.over || w.skipped ? Counted::kPart : Counted::kAll;
}

// The start time of a closed recording named name with extension ext:
// the file-name policy's names ("20140305_101500_I2.avi"), and for "av2"
// the AV2 writer's closed names ("zeb_0042_20140305_101500_250_61980_I.av2").
bool recording_time(const char* name, const char* ext, struct tm* when) {
  const size_t len = std::strlen(name), ext_len = std::strlen(ext);
  if (len < ext_len || std::strcmp(name + len - ext_len, ext) != 0) return false;
  if (std::strcmp(ext, "av2") != 0) return _XApp_FileNamePolicy_FromStr(name, when) != 0;
  if (len <= kAv2StampAt || std::strncmp(name, "zeb_", 4) != 0 || name[kAv2StampAt - 1] != '_') return false;
  for (size_t i = 4; i < kAv2StampAt - 1; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return _XApp_FileNamePolicy_FromStr(name + kAv2StampAt, when) != 0;
}

enum class Oldest { kDeleted, kNone, kUnreadable, kFailed };

// Finds and deletes the oldest closed recording of dir with one of the
// extensions exts (null-ended), passing over the names in skip. *size: its
// size before the deletion, -1 when it could not be read; *name: its name.
Oldest delete_oldest(const char* dir, const char* const* exts, const std::set<std::string>& skip, int64_t* size,
                     std::string* deleted_name = nullptr) {
  *size = -1;
  if (!dir || !exts) return Oldest::kUnreadable;
  DIR* d = plat::opendir(dir);
  if (!d) return Oldest::kUnreadable;
  char best[256] = "";
  time_t best_time = 0;
  bool found = false;
  while (struct dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (name[0] == '.') continue;
    const size_t len = strnlen(name, sizeof best);
    if (len >= sizeof best) continue;
    struct tm when{};
    bool recording = false;
    for (const char* const* ext = exts; *ext && !recording; ++ext) recording = recording_time(name, *ext, &when);
    if (!recording) continue;
    when.tm_isdst = -1;
    const time_t t = std::mktime(&when);
    if (found && t >= best_time) continue;
    if (skip.count(name)) continue;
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
  if (deleted_name) *deleted_name = best;
  std::printf("\033[1;31m Delete Old file :%s/%s \033[0m\n", dir, best);
  return DiskManagerDeleteFile(dir, best) == 1 ? Oldest::kDeleted : Oldest::kFailed;
}

int64_t delete_old_result(const char* dir, const char* ext) {
  int64_t size;
  const char* const exts[] = {ext, nullptr};
  switch (delete_oldest(dir, exts, {}, &size)) {
    case Oldest::kDeleted: return size;
    case Oldest::kUnreadable: return 0;
    default: return -1;
  }
}

// The recordings of a recording folder: the two-camera AVI files and the
// AV2 files, whichever writer set made them.
constexpr const char* kRecordingExts[] = {"avi", "av2", nullptr};

// The clean-up of one folder; snapshot: no per-round log line. A folder
// that holds nothing more it may delete, or whose size a deletion does not
// change (its bytes lie where the count cannot see), ends as it is: only a
// folder the recorder cannot use fails.
int over_write(const char* dir, const char* const* exts, uint64_t limit_kib, bool snapshot) {
  const uint64_t limit = limit_kib * 1024;
  uint64_t before = 0;
  bool progressed_before = false;  // the last round deleted a file with bytes in it
  bool told_partial = false;
  std::set<std::string> undeletable;
  for (int round = 0; round < kMaxRoundsPerFolder; ++round) {
    uint64_t size = 0;
    switch (count_folder(dir, kMaxDirEntries, &size)) {
      case Counted::kNotAFolder:
        std::printf("\033[1;31m [%s:%d] %s is not a folder: nothing can be recorded there \033[0m\n", __func__,
                    __LINE__, dir);
        return 1;
      case Counted::kUnreadable:
        std::printf("###### NFTW ERROR !! #####\n");
        std::printf("[%s:%d] %s cannot be read: %s\n", __func__, __LINE__, dir, std::strerror(errno));
        return 1;
      case Counted::kPart:
        if (!told_partial)
          std::printf("[%s:%d] %s: not all of it can be counted (too many entries, too deep or unreadable); "
                      "%lld bytes counted, the rest left out\n",
                      __func__, __LINE__, dir, static_cast<long long>(size));
        told_partial = true;
        break;
      case Counted::kAll:
        break;
    }
    if (size <= limit) return 0;
    if (progressed_before && size == before) {
      std::printf("#### DiskManagerOverWriteEvent Dbg (%lld,%lld)\n", static_cast<long long>(size),
                  static_cast<long long>(limit));
      std::printf("[%s:%d] %s: deleting does not shrink what is counted: left as it is\n", __func__, __LINE__, dir);
      return 0;
    }
    if (!snapshot)
      std::printf("## Diskman EVENT: (%s)( %lldM > %lldM ) => Delete\n", dir, static_cast<long long>(size >> 20),
                  static_cast<long long>(limit >> 20));
    int64_t deleted;
    std::string name;
    switch (delete_oldest(dir, exts, undeletable, &deleted, &name)) {
      case Oldest::kDeleted:
        before = size;
        progressed_before = deleted != 0;
        break;
      case Oldest::kFailed:
        // Passed over from now on; the next oldest goes instead.
        std::printf("[%s:%d] %s/%s cannot be deleted: passed over\n", __func__, __LINE__, dir, name.c_str());
        undeletable.insert(name);
        progressed_before = false;
        break;
      case Oldest::kNone:
        std::printf("[%s:%d] %s: over its share (%lldM > %lldM) with nothing left it may delete: "
                    "the rest is no closed recording, left as it is\n",
                    __func__, __LINE__, dir, static_cast<long long>(size >> 20), static_cast<long long>(limit >> 20));
        return 0;
      case Oldest::kUnreadable:
        std::printf("[%s:%d] %s cannot be read: %s\n", __func__, __LINE__, dir, std::strerror(errno));
        return 1;
    }
  }
  std::printf("[%s:%d] %s: still over its share after %d deletions\n", __func__, __LINE__, dir, kMaxRoundsPerFolder);
  return 1;
}

constexpr const char* kSnapshotExts[] = {"jpg", nullptr};

struct QuotaFolder {
  const char* dir;
  const char* const* exts;
  bool snapshot;
};
constexpr QuotaFolder kQuotaFolders[] = {
    {board_paths::kSdEventDir, kRecordingExts, false},  {board_paths::kSdParkDir, kRecordingExts, false},
    {board_paths::kSdManualDir, kRecordingExts, false}, {board_paths::kSdCaptureDir, kSnapshotExts, true},
    {board_paths::kSdNormalDir, kRecordingExts, false},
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
  switch (count_folder(dir, max_entries, out)) {
    case Counted::kAll:
    case Counted::kNotAFolder:
      return 0;
    default:
      std::printf("###### NFTW ERROR !! #####\n");
      return 1;
  }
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
  const char* const exts[] = {ext, nullptr};
  return over_write(dir, exts, limit_kib, false);
}

int DiskManagerOverWriteSnapshot(const char* dir, const char* ext, uint64_t limit_kib) {
  const char* const exts[] = {ext, nullptr};
  return over_write(dir, exts, limit_kib, true);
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
      if (over_write(f.dir, f.exts, quota_kib, f.snapshot) != 0) failed = 1;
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
