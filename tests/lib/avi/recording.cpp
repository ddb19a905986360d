/*
 * Drives avilib through one short two-channel recording and keeps its own copy of the pictures and
 * audio it hands over, so that what a reader gets out can be compared with what went in. A single
 * tick loop fixes the order of the chunks, and the file is read back twice, before and after
 * AVI_close, to give the two byte images. The header and file helpers also work on their own.
 */
#include "recording.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "avi/avilib.h"
#include "h264_encode.h"
#include "plat/plat.h"

namespace {

constexpr int kTicks = 30;       // front frames, at 30 per second
constexpr int kFrontGop = 10;    // front frames per I-frame
constexpr int kRearGop = 10;     // rear frames per I-frame
constexpr long kAudioBytes = 2940;  // per audio chunk, one every third tick

std::string bytes_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string read_all(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

void put32(std::string& b, size_t at, uint32_t v) {
  // Stores the lowest byte first. The string must already reach at + 4, since indexing does not
  // grow it.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

std::string frame_header(uint32_t sec, uint16_t msec) {
  std::string h(72, '\0');
  put32(h, 0, 0x1FF);
  put32(h, 12, sec);
  // The milliseconds take two bytes, low one first: 957 (0x3BD) is stored as BD 03.
  h[26] = static_cast<char>(msec);
  h[27] = static_cast<char>(msec >> 8);
  return h;
}

void put_file(const std::string& host_path, const std::string& bytes) {
  std::ofstream out(host_path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Recording write_recording(const char* path) {
  Recording r;
  H264Frames front(kFrontWidth, kFrontHeight, 30), rear(kRearWidth, kRearHeight, 15);
  avi_file_t* avi = AVI_open_output_file(path);
  EXPECT_NE(avi, nullptr) << AVI_strerror();
  // The EXPECT above records the failure but does not leave the function, so this return keeps a
  // null handle from the calls below.
  if (!avi) return {};
  AVI_set_video(avi, kFrontWidth, kFrontHeight, 30, "H264");
  AVI_set_video_ch2(avi, kRearWidth, kRearHeight, 15, "H264");
  AVI_set_audio(avi, 1, 22050, 16, 1);
  AVI_set_user(avi, 1);
  EXPECT_EQ(AVI_update_header(avi), 0);

  r.first_sec = 1700000000;
  for (int t = 0; t < kTicks; ++t) {
    // Tick 29 gives 957 ms, so even the rear header's extra 1 stays below 1000.
    const std::string fsh = frame_header(r.first_sec + t / 30, static_cast<uint16_t>(t % 30 * 33));
    const bool key = t % kFrontGop == 0;
    r.front.push_back(bytes_of(front.next(key)));
    const std::string& f = r.front.back();
    EXPECT_EQ(AVI_write_frame(avi, f.data(), static_cast<long>(f.size()), key), 0);
    EXPECT_EQ(AVI_write_data(avi, fsh.data(), 72), 0);
    if (t % 2 == 0) {
      // Rear frames are counted by t / 2, which puts their I-frames at ticks 0 and 20.
      const bool rear_key = (t / 2) % kRearGop == 0;
      r.rear.push_back(bytes_of(rear.next(rear_key)));
      const std::string& b = r.rear.back();
      EXPECT_EQ(AVI_write_frame_ch2(avi, b.data(), static_cast<long>(b.size()), rear_key), 0);
      // The rear camera's header, told apart by its milliseconds.
      const std::string rear_fsh = frame_header(r.first_sec + t / 30, static_cast<uint16_t>(t % 30 * 33 + 1));
      EXPECT_EQ(AVI_write_data_ch2(avi, rear_fsh.data(), 72), 0);
    }
    if (t % 3 == 2) {
      std::string pcm(kAudioBytes, '\0');
      // Adding the tick makes each chunk's bytes differ from the others, so swapped chunks show
      // up.
      for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 7 + static_cast<size_t>(t));
      EXPECT_EQ(AVI_write_audio(avi, pcm.data(), kAudioBytes), 0);
      r.pcm += pcm;
      r.audio_chunks++;
    }
    if (key) {
      EXPECT_EQ(AVI_update_header(avi), 0);
    }
  }
  r.unclosed = read_all(plat::path(path));
  EXPECT_EQ(AVI_close(avi), 0);
  r.closed = read_all(plat::path(path));
  return r;
}
