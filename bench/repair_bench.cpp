// What the repair of a recording left open by a power cut costs at boot.
//
// 1. A 60-second two-camera AVI1 file as a power cut leaves it (header of
//    its last rewrite, no index; 2 x 1280x720 at 30 frames a second with
//    pictures of the board's sizes, sound and the frame headers): the
//    rebuild of its index and header (the AVI library's update open and
//    close, as the repair runs them) beside `ffmpeg -c copy` rewriting the
//    same file into a new AVI file. Wall time and MB/s of each, the page
//    cache warm for both.
// 2. A 60-second AV2 file of the same streams, left open: the rebuild of
//    its I-frame index from its records.
// 3. Files a power cut never leaves, crafted: an AV2 file of 7.2 MB of
//    empty records (100,000 of them) and an open AVI file of 256 MiB of
//    empty sound chunks: wall time and the peak resident memory of a child
//    process that repairs each (a board has 256 MiB).
//
//   build/host/bench/repair_bench [--runs N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "avi/avilib.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "record/av2_file.h"
#include "uapi/qv_stream.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kSeconds = 60;
constexpr int kFps = 30;
constexpr int kKeyEvery = 30;
// Picture sizes as the board's encoder makes them at 1280x720: an
// I-picture of some 60 KB, P-pictures of some 12 KB.
constexpr size_t kIBytes = 60000, kPBytes = 12000;
// Sound: 22050 Hz mono 16-bit in blocks of 4096 bytes.
constexpr size_t kAudioBlock = 4096;
constexpr double kAudioBlocksPerSecond = 22050.0 * 2 / kAudioBlock;
constexpr uint32_t kStart = 1700000000;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string picture(bool key, std::mt19937& rng) {
  std::string p(key ? kIBytes : kPBytes, '\0');
  for (char& c : p) c = static_cast<char>(rng());
  // Start code, then the SPS of an I-picture or a P slice.
  const char head[] = {0, 0, 0, 1, static_cast<char>(key ? 0x67 : 0x41)};
  std::memcpy(p.data(), head, sizeof head);
  return p;
}

qv_fsh_t header(unsigned ch, bool key, int frame, uint32_t v_length, uint32_t a_length) {
  qv_fsh_t h{};
  h.startcode = QV_FSH_STARTCODE;
  h.v_ch_id_l = ch;
  h.fshlength = 72 + v_length + a_length;
  h.v_length = v_length;
  h.a_length = a_length;
  h.time = kStart + static_cast<uint32_t>(frame / kFps);
  h.msec = static_cast<uint32_t>(frame % kFps * 1000 / kFps);
  h.vop_type = key ? 1 : 0;
  h.fps = kFps;
  h.fld_cnt = static_cast<uint32_t>(frame % kFps);
  return h;
}

// A 60-second AVI1 recording as the power cut leaves it, at the board path.
bool write_open_avi(const std::string& board_path) {
  std::mt19937 rng(1);
  avi_file_t* avi = AVI_open_output_file(board_path.c_str());
  if (!avi) return false;
  AVI_set_video(avi, 1280, 720, kFps, "H264");
  AVI_set_video_ch2(avi, 1280, 720, kFps, "H264");
  AVI_set_audio(avi, 1, 22050, 16, 1);
  AVI_set_user(avi, 0);
  AVI_update_header(avi);
  const std::string sound(kAudioBlock, '\0');
  double audio_due = 0;
  for (int i = 0; i < kSeconds * kFps; ++i) {
    const bool key = i % kKeyEvery == 0;
    for (unsigned ch = 0; ch < 2; ++ch) {
      const std::string p = picture(key, rng);
      const qv_fsh_t h = header(ch, key, i, static_cast<uint32_t>(p.size()), 0);
      if (ch == 0) {
        AVI_write_frame(avi, p.data(), static_cast<long>(p.size()), key);
        AVI_write_data(avi, &h, sizeof h);
      } else {
        AVI_write_frame_ch2(avi, p.data(), static_cast<long>(p.size()), key);
        AVI_write_data_ch2(avi, &h, sizeof h);
      }
    }
    for (audio_due += kAudioBlocksPerSecond / kFps; audio_due >= 1; audio_due -= 1)
      AVI_write_audio(avi, sound.data(), static_cast<long>(sound.size()));
    if (key) AVI_update_header(avi);
  }
  // What the card holds when the power goes: the file as written so far.
  std::fflush(avi->stream);
  const int64_t written = avi->pos;
  const std::string path = plat::path(board_path);
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<size_t>(written), '\0');
  in.read(bytes.data(), written);
  AVI_close(avi);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return true;
}

void append_record(std::ofstream& out, const qv_fsh_t& h, const std::string& payload) {
  out.write(reinterpret_cast<const char*>(&h), sizeof h);
  out << payload;
}

void write_sfh(std::ofstream& out) {
  const SFH sfh = {kSfhMagic, kSfhVersion, kSfhFlags, 0};
  out.write(reinterpret_cast<const char*>(&sfh), sizeof sfh);
}

// A 60-second AV2 recording as the power cut leaves it (no index).
void write_open_av2(const std::string& path) {
  std::mt19937 rng(2);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  write_sfh(out);
  const std::string sound(kAudioBlock, '\0');
  double audio_due = 0;
  for (int i = 0; i < kSeconds * kFps; ++i) {
    const bool key = i % kKeyEvery == 0;
    for (unsigned ch = 0; ch < 2; ++ch) {
      const std::string p = picture(key, rng);
      append_record(out, header(ch, key, i, static_cast<uint32_t>(p.size()), 0), p);
    }
    for (audio_due += kAudioBlocksPerSecond / kFps; audio_due >= 1; audio_due -= 1)
      append_record(out, header(0, false, i, 0, kAudioBlock), sound);
  }
}

// An AV2 file of n empty records: the most records the fewest bytes hold.
void write_crafted_av2(const std::string& path, int n) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  write_sfh(out);
  for (int i = 0; i < n; ++i) append_record(out, header(0, false, i, 0, 0), "");
}

// An open AVI file of the given size: the header and one key frame with its
// frame header, then empty sound chunks of 8 bytes each.
bool write_crafted_avi(const std::string& board_path, uint64_t bytes) {
  avi_file_t* avi = AVI_open_output_file(board_path.c_str());
  if (!avi) return false;
  AVI_set_video(avi, 1280, 720, kFps, "H264");
  AVI_set_audio(avi, 1, 22050, 16, 1);
  AVI_set_user(avi, 0);
  std::mt19937 rng(3);
  const std::string p = picture(true, rng);
  const qv_fsh_t h = header(0, true, 0, static_cast<uint32_t>(p.size()), 0);
  AVI_write_frame(avi, p.data(), static_cast<long>(p.size()), 1);
  AVI_write_data(avi, &h, sizeof h);
  AVI_update_header(avi);
  std::fflush(avi->stream);
  const int64_t written = avi->pos;
  const std::string path = plat::path(board_path);
  std::string head(static_cast<size_t>(written), '\0');
  std::ifstream(path, std::ios::binary).read(head.data(), written);
  AVI_close(avi);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << head;
  const std::string chunks = [] {
    std::string one("01wb\0\0\0\0", 8), block;
    for (int i = 0; i < 8192; ++i) block += one;
    return block;
  }();
  for (uint64_t at = head.size(); at < bytes; at += chunks.size()) out << chunks;
  return true;
}

// The AVI repair's library part: the update open rebuilds, the close writes.
bool rebuild_avi(const std::string& board_path) {
  avi_file_t* avi = AVI_open_input_file(board_path.c_str(), 1, 1);
  if (!avi) return false;
  return AVI_close(avi) == 0;
}

int rebuild_av2(const std::string& board_path) {
  const int fd = plat::open(board_path.c_str(), O_RDWR);
  return av2_finish_from_bytes(fd, board_path.c_str(), 1, nullptr);
}

// Runs fn in a child process: its wall time in seconds and peak resident
// memory in KiB; false when it failed.
bool in_child(const std::function<bool()>& fn, double* seconds, long* peak_kib) {
  const double t0 = now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn() ? 0 : 1);
  int status = 0;
  struct rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid) return false;
  *seconds = now() - t0;
  *peak_kib = ru.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ffmpeg_copy(const std::string& in, const std::string& out, double* seconds) {
  // Both videos and the sound (the frame-header stream is the recorder's
  // own, which ffmpeg does not write). The pictures are random bytes behind
  // their NAL headers: ffmpeg's probe complains about them, so its
  // messages go nowhere.
  const std::vector<std::string> args = {"ffmpeg", "-v", "quiet", "-y", "-i", in, "-map", "0:v", "-map", "0:a",
                                         "-c", "copy", "-f", "avi", out};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const double t0 = now();
  pid_t pid;
  if (::posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  *seconds = now() - t0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double mb(uint64_t bytes) { return double(bytes) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));

  char dir[] = "/tmp/repairbench.XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  const std::string root = dir;
  fs::create_directories(root + "/mnt/SD0/NORMAL");
  plat::host::set_root(root);
  const std::string open_avi = "/mnt/SD0/NORMAL/ch1_0001.avi", work_avi = "/mnt/SD0/NORMAL/ch1_0002.avi";
  const std::string open_av2 = "/mnt/SD0/NORMAL/zeb_0001.av2", work_av2 = "/mnt/SD0/NORMAL/zeb_0002.av2";
  if (!write_open_avi(open_avi)) {
    std::fprintf(stderr, "cannot write %s\n", open_avi.c_str());
    return 1;
  }
  write_open_av2(plat::path(open_av2));
  const uint64_t avi_bytes = fs::file_size(plat::path(open_avi)), av2_bytes = fs::file_size(plat::path(open_av2));

  // 1. AVI: the repair beside ffmpeg's copy of the same (finished) file.
  double repair = 1e9, copy = 1e9;
  for (int r = 0; r < runs; ++r) {
    fs::copy_file(plat::path(open_avi), plat::path(work_avi), fs::copy_options::overwrite_existing);
    const double t0 = now();
    if (!rebuild_avi(work_avi)) {
      std::fprintf(stderr, "the AVI repair failed: %s\n", AVI_strerror());
      return 1;
    }
    repair = std::min(repair, now() - t0);
    double s = 0;
    if (!ffmpeg_copy(plat::path(work_avi), root + "/copy.avi", &s)) {
      std::fprintf(stderr, "ffmpeg could not copy %s\n", plat::path(work_avi).c_str());
      return 1;
    }
    copy = std::min(copy, s);
  }
  std::printf("60 s two-camera AVI1 file left open (%.1f MB), best of %d:\n", mb(avi_bytes), runs);
  std::printf("  repair (index and header rebuilt)   %8.1f ms  %8.0f MB/s\n", repair * 1e3, mb(avi_bytes) / repair);
  std::printf("  ffmpeg -c copy into a new AVI file  %8.1f ms  %8.0f MB/s\n", copy * 1e3, mb(avi_bytes) / copy);
  std::printf("  ratio repair / ffmpeg               %8.3f\n", repair / copy);

  // 2. AV2.
  double av2 = 1e9;
  for (int r = 0; r < runs; ++r) {
    fs::copy_file(plat::path(open_av2), plat::path(work_av2), fs::copy_options::overwrite_existing);
    const double t0 = now();
    if (rebuild_av2(work_av2) != AV2_FINISH_NAMED) {
      std::fprintf(stderr, "the AV2 repair failed\n");
      return 1;
    }
    av2 = std::min(av2, now() - t0);
    for (const auto& e : fs::directory_iterator(root + "/mnt/SD0/NORMAL"))
      if (e.path().filename().string().rfind("zeb_0002_", 0) == 0) fs::remove(e.path());
  }
  std::printf("60 s AV2 file left open (%.1f MB), best of %d:\n", mb(av2_bytes), runs);
  std::printf("  repair (I-frame index rebuilt)      %8.1f ms  %8.0f MB/s\n", av2 * 1e3, mb(av2_bytes) / av2);

  // 3. Crafted files, each repaired by a child of its own.
  const std::string crafted_av2 = "/mnt/SD0/NORMAL/zeb_0003.av2", crafted_avi = "/mnt/SD0/NORMAL/ch1_0003.avi";
  write_crafted_av2(plat::path(crafted_av2), 100000);
  if (!write_crafted_avi(crafted_avi, 256ull << 20)) return 1;
  const uint64_t crafted_av2_bytes = fs::file_size(plat::path(crafted_av2)),
                 crafted_avi_bytes = fs::file_size(plat::path(crafted_avi));
  double s = 0;
  long peak = 0;
  std::printf("crafted files:\n");
  if (in_child([&] { return rebuild_av2(crafted_av2) != AV2_FINISH_LEFT; }, &s, &peak))
    std::printf("  AV2, %.1f MB of 100000 empty records    %8.1f ms  peak %6ld KiB\n", mb(crafted_av2_bytes), s * 1e3,
                peak);
  else
    std::printf("  AV2 crafted file: the repair failed\n");
  if (in_child([&] { return rebuild_avi(crafted_avi); }, &s, &peak))
    std::printf("  AVI, %.1f MB of 8-byte sound chunks  %8.1f ms  peak %6ld KiB (index at most %ld entries)\n",
                mb(crafted_avi_bytes), s * 1e3, peak, AVI_MAX_REBUILD_ENTRIES);
  else
    std::printf("  AVI crafted file: the repair failed\n");

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
