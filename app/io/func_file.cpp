/*
 * Looks for marker files on the card and keeps what it found in atomic flags, which the mode
 * getters return without touching the card again, apart from the update request. One name table
 * serves the scan, the lookups by index and the copying to the temporary folder and back. The scan
 * has to run before the flags mean anything. Backup and restore belong around a card format, in
 * that order, and both map the log to the same flat name.
 */
#include "io/func_file.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "io/hw_access.h"
#include "io/sd_log.h"
#include "plat/board_paths.h"
#include "plat/plat.h"
#include "record/write_util.h"

namespace {

constexpr int kTotal = 12;
// These are positions in kNames, so the two must change together. Index 4 has no constant because
// the scan does not test that file; backup and restore still copy it.
enum : int {
  kFwChk = 0,
  kFactory = 1,
  kUpdate = 2,
  kPendUpdate = 3,
  kSyslog = 5,  // the SD log itself, in a folder of the card
  kDumpFrontReg = 6,
  kGsensor = 7,
  kTouch = 8,
  kTempVolt = 9,
  kTilt = 10,
  kMotionChk = 11,
};

const char* const kNames[kTotal] = {
    "__fwchk.txt",
    "__factory.txt",
    "__update.txt",
    "__pend_update.txt",
    "__log_enable.txt",
    "SYSTEM/syslog.txt",
    "__dumpfrontreg.txt",
    "__gsensor.txt",
    "__touch.txt",
    "__temp_volt.txt",
    "__tilt.txt",
    "__motion_chk.txt",
};
// The temporary copy drops the "SYSTEM/" part, so no subfolder is needed there.
constexpr const char* kSyslogSaved = "syslog.txt";  // its name in /tmpdir

// Written by the scan during start-up, read by any thread afterwards.
std::atomic<int> g_fwchk{0}, g_factory{0}, g_update_request{0}, g_pend_update{0}, g_dump_front_reg{0},
    g_gsensor{0}, g_touch{0}, g_temp_volt{0}, g_tilt{0}, g_motion_chk{0};

std::string on_card(const char* name) { return std::string(board_paths::kSdMountPoint) + "/" + name; }
std::string in_tmp(const char* name) { return std::string(board_paths::kTmpDir) + "/" + name; }

// F_OK asks only for existence, so an empty file counts as well.
bool on_card_now(const char* name) { return plat::access(on_card(name).c_str(), F_OK) == 0; }

// Sets the flag but does not clear it when the file is absent, so a second scan can only add
// modes.
void set_if_present(const char* name, std::atomic<int>& flag) {
  if (on_card_now(name)) flag = 1;
}

// 0 copied, 1 no source (nothing to copy), -1 failed.
int copy_file(const std::string& from, const std::string& to) {
  FILE* in = plat::fopen(from.c_str(), "rb");
  // A missing file is normal for most callers' entries, so it is kept apart from a real failure to
  // open.
  if (!in) return errno == ENOENT ? 1 : -1;
  FILE* out = plat::fopen(to.c_str(), "wb");
  if (!out) {
    std::fclose(in);
    return -1;
  }
  bool ok = true;
  char buf[4096];
  size_t n;
  while (ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0) ok = std::fwrite(buf, 1, n, out) == n;
  // fread returns 0 both at the end of the file and on a read error; only ferror tells them apart.
  if (std::ferror(in)) ok = false;
  std::fclose(in);
  // Buffered data may reach the card only at the close, so a full card can show up here first.
  if (std::fclose(out) != 0) ok = false;
  return ok ? 0 : -1;
}

}  // namespace

int XApp_FuncFile_ScanDetect(void) {
  set_if_present(kNames[kFwChk], g_fwchk);
  set_if_present(kNames[kGsensor], g_gsensor);
  set_if_present(kNames[kTouch], g_touch);
  set_if_present(kNames[kTempVolt], g_temp_volt);
  set_if_present(kNames[kTilt], g_tilt);
  set_if_present(kNames[kFactory], g_factory);
  set_if_present(kNames[kDumpFrontReg], g_dump_front_reg);
  // The file is deleted once seen, so the request holds for this run and is not found again at the
  // next boot.
  if (on_card_now(kNames[kPendUpdate])) {
    g_pend_update = 1;
    plat::unlink(on_card(kNames[kPendUpdate]).c_str());
  }
  set_if_present(kNames[kUpdate], g_update_request);
  set_if_present(kNames[kMotionChk], g_motion_chk);
  // The SD log is always on once the scan has run.
  write_util_check_dir(board_paths::kSdSystemDir);
  _XApp_Log_Enable(on_card(kNames[kSyslog]).c_str());
  return 0;
}

int XApp_IsFwChkMode(void) { return g_fwchk.load(); }
int XApp_IsFactoryMode(void) { return g_factory.load(); }
int XApp_IsDumpFrontRegMode(void) { return g_dump_front_reg.load(); }
int XApp_IsGsensorMode(void) { return g_gsensor.load(); }
int XApp_IsTouchMode(void) { return g_touch.load(); }
int XApp_IsTempAndVoltCheckMode(void) { return g_temp_volt.load(); }
int XApp_IsTiltMode(void) { return g_tilt.load(); }
int XApp_IsMotionChkMode(void) { return g_motion_chk.load(); }
// Unlike the other getters this one follows the card: it returns to 0 when the file is removed.
int XApp_IsUpdateRequestMode(void) { return on_card_now(kNames[kUpdate]) ? 1 : 0; }

const char* XApp_GetFuncFileName(int index) {
  // The cast covers both ends with one comparison: -1 becomes a huge unsigned number and yields
  // null.
  return static_cast<unsigned>(index) < static_cast<unsigned>(kTotal) ? kNames[index] : nullptr;
}
int XApp_GetFuncFileTotal(void) { return kTotal; }
int XApp_IsFuncFileExist(int index) {
  const char* name = XApp_GetFuncFileName(index);
  return name && on_card_now(name) ? 1 : 0;
}

int XApp_FuncFile_BackupToTmp(void) {
  int result = 0;
  for (int i = 0; i < kTotal; ++i) {
    // Into the folder, as a copy to it would: the log lands as "syslog.txt".
    const char* base = i == kSyslog ? kSyslogSaved : kNames[i];
    // Only negative results count, as 1 means that the file was absent. A failure does not end the
    // loop, so the remaining files are still saved.
    if (copy_file(on_card(kNames[i]), in_tmp(base)) < 0) result = -1;
  }
  return result;
}

int XApp_FuncFile_TmpToRestore(void) {
  // A format removes the folder, and opening the log's copy for writing would fail without it.
  if (XApp_IsLogMode()) write_util_check_dir(board_paths::kSdSystemDir);
  int result = 0;
  for (int i = 0; i < kTotal; ++i) {
    const char* base = i == kSyslog ? kSyslogSaved : kNames[i];
    if (copy_file(in_tmp(base), on_card(kNames[i])) < 0) result = -1;
  }
  return result;
}

int XApp_FuncKey_ScanDetect(void) {
  _XAppIf_GPIO_SetDirection(4, 14, 0);
  _XAppIf_GPIO_SetDirection(4, 15, 0);
  _XAppIf_GPIO_SetDirection(4, 16, 0);
  // Prints -1 when the GPIO registers cannot be mapped.
  std::printf("XApp_FuncKey_ScanDetect KEY:%d\n", _XAppIf_GPIO_Get(4, 15));
  return 0;
}

int XApp_IsFileExist(const char* path) {
  if (!path) return 0;
  return plat::access(path, F_OK) == 0 ? 1 : 0;
}
