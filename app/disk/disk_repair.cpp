/*
 * Repairs recordings that still carry their open name, the short one such as "zeb_0042.avs".
 * DiskRecovery goes through four recording folders; in each, DiskRecoveryFileInfo picks out the
 * open names by their form alone and hands each to the repair for its kind. AVI and AV2 files go
 * to their own index rebuilders, while AVS files are settled here by a rename or a deletion. A
 * folder or file that cannot be handled is left behind, and the pass goes on with the next.
 */
#include "disk/disk_repair.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "disk/disk_repair_av2.h"
#include "disk/disk_repair_avi.h"
#include "plat/board_paths.h"
#include "plat/plat.h"
#include "record/write_util.h"
#include "system/watchdog.h"

namespace {

// "ch1_0042.avi": prefix, '_', four digits, '.', three letters.
constexpr size_t kOpenNameLength = 12;
// The part of an AVS name that stays: "zeb_0042".
constexpr size_t kAvsKeep = 8;
// An AVS file holds a 16-byte header before its first frame.
constexpr off_t kAvsHeaderBytes = 16;

// Folds only A to Z in text, so lower must already be lower case; text must hold at least n
// characters.
bool same_letters(const char* text, const char* lower, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Closes an AVS file by name only, its content untouched. The stamp is the last modification in
// UTC fields: "zeb_0042.avs" with 61980 bytes, modified 2014-03-05 10:15:00, becomes
// "zeb_0042_20140305_101500_000_61980.avs".
void repair_avs(const char* dir, const char* name) {
  const std::string path = std::string(dir) + "/" + name;
  struct ::stat st;
  if (plat::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // At 16 bytes or fewer there is no frame data to keep.
  if (st.st_size <= kAvsHeaderBytes) {
    if (plat::unlink(path.c_str()) != 0) std::perror("ERROR __delete_next_file() unlink : ");
    return;
  }
  const time_t mtime = st.st_mtime;
  struct tm t{};
  gmtime_r(&mtime, &t);
  char renamed[512];
  const int n = std::snprintf(renamed, sizeof renamed, "%s/%.*s_%04d%02d%02d_%02d%02d%02d_000_%lu.%s", dir,
                              static_cast<int>(kAvsKeep), name, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                              t.tm_min, t.tm_sec, static_cast<unsigned long>(st.st_size), "avs");
  // A result of 512 or more means the path was cut short, so it must not be used. The file then
  // keeps its open name and a later pass finds it again.
  if (n < 0 || static_cast<size_t>(n) >= sizeof renamed || !write_util_get_free_name(renamed, sizeof renamed)) {
    std::printf("[%s:%d] no free name for %s\n", __func__, __LINE__, path.c_str());
    return;
  }
  if (write_util_durable_rename(path.c_str(), renamed) != 0) std::perror("############## RENAME ERROR. DiskRecoveryFileInfo() : ");
  std::printf("%s::%d >> file rename :%s ==> %s\n", __func__, __LINE__, path.c_str(), renamed);
}

}  // namespace

OpenRecording disk_open_recording_kind(const char* name) {
  // Exactly 12 characters makes every fixed index below valid and rules out the longer closed
  // names.
  if (!name || strnlen(name, kOpenNameLength + 1) != kOpenNameLength) return OpenRecording::kNone;
  for (int i = 4; i < 8; ++i)
    if (name[i] < '0' || name[i] > '9') return OpenRecording::kNone;
  if (name[8] != '.') return OpenRecording::kNone;
  const char* ext = name + 9;
  if (same_letters(name, "ch1_", 4)) return same_letters(ext, "avi", 3) ? OpenRecording::kAvi : OpenRecording::kNone;
  if (same_letters(name, "zeb_", 4)) {
    if (same_letters(ext, "av2", 3)) return OpenRecording::kAv2;
    if (same_letters(ext, "avs", 3)) return OpenRecording::kAvs;
  }
  return OpenRecording::kNone;
}

int DiskRecoveryFileInfo(const char* dir) {
  if (!dir) return 0;
  struct ::stat st;
  // A missing folder is passed over without an error message.
  if (plat::stat(dir, &st) != 0) return 0;
  DIR* d = plat::opendir(dir);
  if (!d) {
    std::perror("Errpr opendir() at write_util_delete_next_file()");
    return 0;
  }
  // The names first: the repair renames and deletes entries of this folder.
  std::vector<std::pair<std::string, OpenRecording>> open;
  while (struct dirent* e = ::readdir(d)) {
    WdtKeepAlive(25);
    const OpenRecording kind = disk_open_recording_kind(e->d_name);
    // The name is copied because the next readdir may overwrite the entry.
    if (kind != OpenRecording::kNone) open.emplace_back(e->d_name, kind);
  }
  ::closedir(d);

  for (const auto& [name, kind] : open) {
    WdtKeepAlive(25);
    switch (kind) {
      case OpenRecording::kAvi:
        DiskRecoveryAVI2RebuildIndex(dir, name.c_str());
        break;
      case OpenRecording::kAvs:
        repair_avs(dir, name.c_str());
        break;
      case OpenRecording::kAv2:
        DiskRecoveryAVS2RebuildIndex(dir, name.c_str());
        break;
      case OpenRecording::kNone:
        break;
    }
  }
  return 0;
}

int DiskRecovery(void) {
  for (const char* dir : {board_paths::kSdNormalDir, board_paths::kSdEventDir, board_paths::kSdParkDir,
                          board_paths::kSdManualDir})
    DiskRecoveryFileInfo(dir);
  return 0;
}
