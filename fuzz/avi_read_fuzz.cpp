// The AVI library's reading side on any bytes found on the card: each input
// is a file opened as playback opens it (header only), opened with the
// index and read through every reader, listed for its key frames, and
// finished as the repair of unclosed recordings finishes it. Besides the
// sanitizers' findings, a finished file must end with the index right
// behind the chunks that were in the input.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "avi/avilib.h"
#include "plat/host.h"

namespace {

constexpr const char* kFile = "/mnt/SD0/NORMAL/ch1_0000.avi";
std::string g_root;
std::string g_host_file;

void remove_root() {
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

bool put_file(const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(g_host_file.c_str(), "wb");
  if (!f) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

int64_t file_size() {
  struct ::stat st;
  return ::stat(g_host_file.c_str(), &st) == 0 ? st.st_size : -1;
}

void read_everything(avi_file_t* avi) {
  static char buf[1 << 16];
  long len = 0;
  const long frames = AVI_video_frames(avi);
  for (long i = -1; i <= frames && i < 64; ++i) {
    AVI_frame_size(avi, i);
    AVI_set_video_position(avi, i, &len);
    AVI_read_frame(avi, buf, sizeof buf);
    AVI_read_frame(avi, buf, 16);
  }
  for (long at : {-1L, 0L, 1000L, AVI_audio_bytes(avi) - 1, AVI_audio_bytes(avi) + 1}) {
    AVI_set_audio_position(avi, at);
    AVI_read_audio(avi, buf, 3000);
  }
  for (long chunk : {-1L, 0L, 1L, avi->audio_chunks - 1, avi->audio_chunks}) AVI_set_audio_frame(avi, chunk, &len);
  AVI_read_audio(avi, buf, sizeof buf);
  AVI_seek_start(avi);
  for (int i = 0; i < 512 && AVI_read_data(avi, buf, 4096, buf, 512, &len) != 0; ++i) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/avi-fuzz-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    std::perror("avi_read_fuzz: mkdtemp");
    std::exit(1);
  }
  g_root = pattern;
  std::atexit(remove_root);
  std::filesystem::create_directories(g_root + "/mnt/SD0/NORMAL");
  plat::host::set_root(g_root);
  g_host_file = g_root + kFile;
  // The scan reports broken frame headers on standard output; libFuzzer
  // reports on standard error.
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!put_file(data, size)) std::abort();
  if (avi_file_t* avi = AVI_open_input_file(kFile, 0, 0)) {
    read_everything(avi);
    AVI_close(avi);
  }
  if (avi_file_t* avi = AVI_open_input_file(kFile, 1, 0)) {
    read_everything(avi);
    AVI_close(avi);
  }
  long count = 0;
  std::free(AVI_get_keyframe_index(kFile, &count));

  if (avi_file_t* avi = AVI_open_input_file(kFile, 1, 1)) {
    const int64_t end = avi->pos;
    const int64_t entries = avi->n_idx;
    // The index goes behind the last chunk the input held whole (at most
    // its missing pad byte past the input's end).
    if (end < AVI_HEADER_BYTES || end > static_cast<int64_t>(size) + 1) __builtin_trap();
    if (AVI_close(avi) == 0 && file_size() != end + 8 + 16 * entries) __builtin_trap();
  }
  return 0;
}
