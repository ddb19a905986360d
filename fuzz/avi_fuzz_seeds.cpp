// Writes the AVI fuzzer's seed corpus into the folder given: small
// recordings made by the AVI library's writer as the recorder makes them,
// closed and as a power loss leaves them.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "avi/avilib.h"
#include "plat/host.h"
#include "plat/plat.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

uint32_t get32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

void set32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// Fills the frame with the tick number, then lays a start code and one NAL byte over its front:
// 0x67 is an SPS, as a key frame begins, and 0x41 a slice of a picture that is not a key frame.
std::string frame(size_t bytes, bool key, int n) {
  std::string f(bytes, static_cast<char>(n));
  const char head[] = {0, 0, 0, 1, static_cast<char>(key ? 0x67 : 0x41)};
  f.replace(0, sizeof head, head, sizeof head);
  return f;
}

std::string frame_header(uint32_t sec, uint16_t msec) {
  std::string h(72, '\0');
  set32(h, 0, 0x1FF);
  set32(h, 12, sec);
  h[26] = static_cast<char>(msec);
  h[27] = static_cast<char>(msec >> 8);
  return h;
}

// One recording of ticks front frames; the bytes before and after close.
bool record(const char* board_path, int cameras, int ticks, std::string* unclosed, std::string* closed) {
  avi_file_t* avi = AVI_open_output_file(board_path);
  if (!avi) return false;
  AVI_set_video(avi, 1280, 720, 30, "H264");
  if (cameras == 2) AVI_set_video_ch2(avi, 640, 480, 15, "H264");
  AVI_set_audio(avi, 1, 22050, 16, 1);
  AVI_set_user(avi, 1);
  AVI_update_header(avi);
  for (int t = 0; t < ticks; ++t) {
    const bool key = t % 4 == 0;
    // Lengths cycle through 40, 41 and 42 bytes, so the 41-byte frames bring the pad byte behind
    // odd chunks into the seeds.
    const std::string f = frame(40 + static_cast<size_t>(t % 3), key, t);
    const std::string h = frame_header(1000 + static_cast<uint32_t>(t), static_cast<uint16_t>(t * 33));
    AVI_write_frame(avi, f.data(), static_cast<long>(f.size()), key);
    AVI_write_data(avi, h.data(), 72);
    // The rear camera gets every second tick, matching its 15 fps against the front's 30.
    if (cameras == 2 && t % 2 == 0) {
      AVI_write_frame_ch2(avi, f.data(), static_cast<long>(f.size()), t % 4 == 0);
      AVI_write_data_ch2(avi, h.data(), 72);
    }
    if (t % 3 == 2) {
      const std::string pcm(64, static_cast<char>(t));
      AVI_write_audio(avi, pcm.data(), static_cast<long>(pcm.size()));
    }
    // With ten ticks the last refresh comes at tick 8, so in the unclosed file the chunks of tick
    // 9 lie beyond the lengths and counts the header gives.
    if (key) AVI_update_header(avi);
  }
  // The file is read while the handle is still open: each chunk write ends in a flush, so the
  // chunks are there but the index is not.
  const std::string host = plat::path(board_path);
  *unclosed = slurp(host);
  const bool ok = AVI_close(avi) == 0;
  *closed = slurp(host);
  fs::remove(host);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  fs::create_directories(out);
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/avi-seeds-XXXXXX";
  if (!::mkdtemp(root.data())) return 1;
  fs::create_directories(fs::path(root) / "mnt/SD0/NORMAL");
  plat::host::set_root(root);

  std::string unclosed, closed;
  bool ok = record("/mnt/SD0/NORMAL/ch1_0000.avi", 2, 10, &unclosed, &closed);
  if (ok) {
    put(out / "two_cameras_closed.avi", closed);
    put(out / "two_cameras_unclosed.avi", unclosed);
    // The last chunk is tick 9's 72-byte frame header behind 8 bytes of chunk head, so taking off
    // 30 bytes leaves the head and 42 of the 72 bytes.
    put(out / "two_cameras_cut_mid_chunk.avi", unclosed.substr(0, unclosed.size() - 30));
    // The index counting from the movi list rather than the file's start.
    std::string relative = closed;
    // The movi length at byte 2040 counts from byte 2044, so the sum is where idx1 starts. Entries
    // follow its 8-byte head, 16 bytes each with the offset at byte 8; the first chunk's 2048
    // becomes 4.
    const size_t idx1 = 2044 + get32(closed, 2040);
    for (size_t e = idx1 + 8; e + 16 <= relative.size(); e += 16) set32(relative, e + 8, get32(relative, e + 8) - 2044);
    put(out / "two_cameras_closed_relative.avi", relative);
  }
  ok = ok && record("/mnt/SD0/NORMAL/ch1_0001.avi", 1, 6, &unclosed, &closed);
  if (ok) {
    put(out / "one_camera_closed.avi", closed);
    put(out / "one_camera_unclosed.avi", unclosed);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!ok) std::fprintf(stderr, "avi_fuzz_seeds: %s\n", AVI_strerror());
  return ok ? 0 : 1;
}
