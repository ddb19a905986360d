/*
 * Finishes one two-camera AVI recording that was never closed, or deletes it when it holds next to
 * nothing. Opening it through the AVI library yields the counts, rates and times; these are copied
 * out, the handle is closed, and the front camera's frame count then decides between deleting and
 * renaming. Outcomes are only logged, since the return value is 0 on every path.
 */
#include "disk/disk_repair_avi.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "avi/avilib.h"
#include "io/file_name_policy.h"
#include "plat/plat.h"
#include "qva/qva_sleep.h"
#include "record/write_util.h"
#include "system/msg_queue.h"

namespace {

constexpr size_t kOpenNameLength = 12;  // "ch1_0042.avi"

void separator() { std::printf("=======================================================\n"); }

void log_time(const char* label, const avi_time_t& t) {
  const time_t sec = t.sec;
  struct tm tm{};
  gmtime_r(&sec, &tm);
  std::printf("%s%04d/%02d/%02d %02d:%02d:%02d.%d\n", label, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
              tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(t.msec));
}

// A rate from the file as a whole number of frames per second; 0 for one
// that is no rate.
long whole_rate(double fps) { return std::isfinite(fps) && fps >= 1.0 && fps < 1000.0 ? static_cast<long>(fps) : 0; }

// The cache drop goes through the command runner, and the sleep gives it a second to be carried
// out before the repair goes on.
void finish(void) {
  SYSTEM_RUN("echo 1 > /proc/sys/vm/drop_caches");
  msleep(1000);
  separator();
}

void delete_empty(const std::string& path) {
  std::printf("%s::%d >> Nothing in the file so delete %s\n", __func__, __LINE__, path.c_str());
  if (write_util_unlink(path.c_str()))
    std::printf("%s::%d >> Delete file : %s\n", __func__, __LINE__, path.c_str());
  else
    std::printf("%s::%d >>>>>>>>>>>>>>>>> ERROR Delete file : %s <<<<<<<<<<<<<<<<<\n", __func__, __LINE__,
                path.c_str());
}

// A power cut soon after the file was made leaves less than its header on
// the card, or a header and no whole front frame: nothing of a recording
// got there, as with a file of a second or less.
bool nothing_recorded(const std::string& path, long open_error) {
  // When stat fails only the library's error can make the file count as empty, so a file of
  // unknown size is not deleted for its size.
  struct ::stat st;
  return open_error == AVI_ERR_NO_VIDS || (plat::stat(path.c_str(), &st) == 0 && st.st_size < AVI_HEADER_BYTES);
}

}  // namespace

int DiskRecoveryAVI2RebuildIndex(const char* dir, const char* name) {
  // Exactly 12 characters are required because the rename below cuts that many off the path to get
  // the folder.
  if (!dir || !name || strnlen(name, kOpenNameLength + 1) != kOpenNameLength) return 0;
  const std::string path = std::string(dir) + "/" + name;
  separator();
  std::printf(" AVI RECOVERY INFO : %s \n", path.c_str());

  avi_file_t* avi = AVI_open_input_file(path.c_str(), 1, 1);
  if (!avi && nothing_recorded(path, AVI_errno)) {
    delete_empty(path);
    finish();
    return 0;
  }
  if (!avi) {
    std::printf(" AVI RECIVERY FAIL!!");
    separator();
    return 0;
  }
  log_time(">> start time: ", avi->start_t);
  log_time(">> end   time: ", avi->end_t);
  std::printf(">> width: %ld, height: %ld, fps: %f, frames: %ld\n", avi->width, avi->height, avi->fps,
              avi->video_frames);
  std::printf(">> ch2 width: %ld, height: %ld, fps: %f, frames: %ld\n", avi->ch2_width, avi->ch2_height, avi->ch2_fps,
              avi->ch2_video_frames);
  std::printf(">> audio: %d ch, %ld Hz, %d bits, %ld bytes\n", avi->a_chans, avi->a_rate, avi->a_bits,
              avi->audio_bytes);

  const int cameras = avi->ch2_fps == 0.0 ? 1 : 2;
  const long rate = whole_rate(avi->fps);
  const long frames = avi->video_frames;
  const avi_time_t start = avi->start_t, end = avi->end_t;
  AVI_close(avi);

  // At 30 fps, 30 frames are deleted and 31 are kept. A rate of 29.97 counts as 29; an unusable
  // rate counts as 0, and then only a file without front frames is deleted.
  if (frames <= rate) {
    delete_empty(path);
    finish();
    return 0;
  }

  // Widened before subtracting, so the millisecond part may go negative: 100 s 900 ms to 102 s 100
  // ms gives 2000 + 100 - 900 = 1200 ms.
  const long long duration_ms = (static_cast<long long>(end.sec) - start.sec) * 1000 + end.msec - start.msec;
  std::printf(">> start: %u, end: %u, recording time: %lld ms\n", start.sec, end.sec, duration_ms);

  char folder[32];
  write_util_get_folder_name(path.c_str(), folder, sizeof folder);
  const time_t start_sec = start.sec;
  struct tm when{};
  gmtime_r(&start_sec, &when);
  char closed[64];
  char renamed[512];
  bool named = _XApp_FileNamePolicy_ToStr(closed, sizeof closed, &when,
                                           static_cast<char>(write_util_get_postfix(folder)), cameras, "avi") == 0;
  if (named) {
    const int n = std::snprintf(renamed, sizeof renamed, "%.*s%s", static_cast<int>(path.size() - kOpenNameLength),
                                path.c_str(), closed);
    // A path cut short by the buffer counts as no name, because renaming to it would give the file
    // a wrong name.
    named = n > 0 && static_cast<size_t>(n) < sizeof renamed && write_util_get_free_name(renamed, sizeof renamed);
  }
  // The test order matters: renamed is filled only when named is true. On failure the recording
  // keeps its temporary name.
  if (!named || write_util_durable_rename(path.c_str(), renamed) != 0) {
    std::printf("[%s:%d] error : %s\n", __func__, __LINE__, named ? std::strerror(errno) : "no free name");
    std::printf("[CLOSE] Path = %s vs %s\n", path.c_str(), named ? renamed : "");
  } else {
    std::printf(" AVI RECOVERY DONE : %s\n", renamed);
  }
  finish();
  return 0;
}
