// A recording run: the board boots on a fresh sandbox, records both
// cameras until two one-minute files have closed in "/mnt/SD0/NORMAL", and
// is powered off, which closes and names the open one. The files are
// checked with ffprobe and ffmpeg, by their own chunks (the frame headers,
// the first pictures) and by the block codes the cameras draw into their
// pictures (frame numbers across the file boundaries).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "avi_file.h"
#include "board_process.h"
#include "camera/blockcode.h"
#include "uapi/qv_stream.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBootMs = 60000;
// Two files of about 61 s each, after the boot.
constexpr int kTwoFilesMs = 240000;
constexpr const char* kNormal = "/mnt/SD0/NORMAL";

// The frame numbers of every decoded picture of video stream v: only the
// block code's rectangle is decoded out, then read in its place.
std::vector<uint32_t> frame_numbers(const std::string& file, int v, unsigned w, unsigned h, unsigned camera) {
  const blockcode::Geometry g = blockcode::geometry(w, h);
  std::vector<uint32_t> out;
  if (!g.cell) return out;
  const std::string cmd = "ffmpeg -v error -i " + shell_quoted(file) + " -map 0:v:" + std::to_string(v) +
                          " -vf crop=" + std::to_string(g.width()) + ":" + std::to_string(g.height()) + ":" +
                          std::to_string(g.x0) + ":" + std::to_string(g.y0) +
                          " -fps_mode passthrough -f rawvideo -pix_fmt gray - 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::vector<uint8_t> crop(size_t{g.width()} * g.height()), picture(size_t{w} * h, 128);
  while (std::fread(crop.data(), 1, crop.size(), p) == crop.size()) {
    for (unsigned y = 0; y < g.height(); ++y)
      std::memcpy(&picture[size_t{g.y0 + y} * w + g.x0], &crop[size_t{y} * g.width()], g.width());
    const auto code = blockcode::read(picture.data(), w, h, w);
    EXPECT_TRUE(code && code->camera == camera) << file << " stream " << v << " picture " << out.size();
    out.push_back(code ? code->frame : 0);
  }
  ::pclose(p);
  return out;
}

// The recording sizes the recorder set the encoder up with, from its
// console ("enc[0]: res:1280x720, ...").
struct Size {
  unsigned width = 0, height = 0;
};
Size configured_size(BoardProcess& b, int ch) {
  const std::regex line(R"(enc\[)" + std::to_string(ch) + R"(\]: res:(\d+)x(\d+),)");
  Size s;
  for (const auto& l : b.lines()) {
    std::smatch m;
    if (std::regex_search(l, m, line)) s = {unsigned(std::stoul(m[1])), unsigned(std::stoul(m[2]))};
  }
  return s;
}

class Recorder : public ::testing::Test {
 protected:
  BoardProcess board_;
};

TEST_F(Recorder, RecordsBothCamerasIntoOneMinuteFilesWithoutLosingAFrame) {
  ASSERT_TRUE(board_.start());
  ASSERT_GE(board_.wait_for("_XAppIf_CreateXAppMainThread", kBootMs), 0) << board_.console();
  // Two files closed by rotation; the third runs for a while (as in a run
  // of 150 s), then the supply goes off in order.
  const int first = board_.wait_for("[FILE CLOSE]", kTwoFilesMs);
  ASSERT_GE(first, 0) << board_.console();
  ASSERT_GE(board_.wait_for("[FILE CLOSE]", kTwoFilesMs, first + 1), 0) << board_.console();
  std::this_thread::sleep_for(std::chrono::seconds(20));
  board_.control("supply off");
  ASSERT_EQ(board_.wait_exit(60000), 0) << board_.console();

  std::vector<Recording> files;
  for (const auto& e : fs::directory_iterator(board_.root() + kNormal)) files.push_back({e.path().string(), {}});
  std::sort(files.begin(), files.end(), [](const Recording& a, const Recording& b) { return a.path < b.path; });
  ASSERT_GE(files.size(), 3u) << "two closed by rotation, one at power-off\n" << board_.console();
  for (const auto& f : files)
    EXPECT_TRUE(std::regex_match(fs::path(f.path).filename().string(), std::regex(R"(\d{8}_\d{6}_I2(_\d+)?\.avi)")))
        << f.path << ": no file is left under its temporary name";

  const Size size[2] = {configured_size(board_, 0), configured_size(board_, 1)};
  ASSERT_TRUE(size[0].width && size[1].width) << board_.console();
  for (auto& f : files) {
    SCOPED_TRACE(f.path);
    // The streams as declared: two H.264 videos, the sound, the headers.
    const auto streams = probe_streams(f.path);
    ASSERT_EQ(streams.size(), 4u);
    for (int v = 0; v < 2; ++v) {
      EXPECT_EQ(streams[v].at("codec_type"), "video");
      EXPECT_EQ(streams[v].at("codec_name"), "h264");
      EXPECT_EQ(streams[v].at("width"), std::to_string(size[v].width));
      EXPECT_EQ(streams[v].at("height"), std::to_string(size[v].height));
    }
    EXPECT_EQ(streams[2].at("codec_type"), "audio");
    EXPECT_EQ(streams[2].at("codec_name"), "pcm_s16le");
    EXPECT_EQ(streams[2].at("sample_rate"), "22050");
    EXPECT_EQ(streams[2].at("channels"), "1");
    EXPECT_NE(streams[3].at("codec_type"), "video");
    EXPECT_NE(streams[3].at("codec_type"), "audio");

    const Output decode = run("ffmpeg -v error -i " + shell_quoted(f.path) + " -map 0:v:0 -map 0:v:1 -f null - 2>&1");
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.text, "") << "decoding errors";

    read_chunks(&f);
    for (int c = 0; c < 2; ++c) {
      SCOPED_TRACE("camera " + std::to_string(c));
      Camera& cam = f.cam[c];
      ASSERT_GT(cam.pictures, 0);
      EXPECT_TRUE(cam.first_picture_idr) << "the file begins with an I-picture";
      ASSERT_EQ(cam.headers.size(), size_t(cam.pictures)) << "one frame header per picture";
      EXPECT_EQ(cam.headers.front().vop_type, 1u);
      cam.frames = frame_numbers(f.path, c, size[c].width, size[c].height, unsigned(c));
      EXPECT_EQ(cam.frames.size(), size_t(cam.pictures));
    }
  }

  for (size_t i = 0; i + 1 < files.size(); ++i) {
    SCOPED_TRACE(files[i].path + " then " + files[i + 1].path);
    // A rotated file ends at the last frame of a second of the camera
    // whose 60 s had passed.
    bool second_end = false;
    for (const Camera& cam : files[i].cam)
      second_end = second_end || (!cam.headers.empty() && cam.headers.back().fld_cnt + 1 == cam.headers.back().fps);
    EXPECT_TRUE(second_end);
    for (int c = 0; c < 2; ++c) {
      SCOPED_TRACE("camera " + std::to_string(c));
      const Camera &a = files[i].cam[c], &b = files[i + 1].cam[c];
      ASSERT_FALSE(a.headers.empty() || b.headers.empty() || a.frames.empty() || b.frames.empty());
      // About 61 s of each camera.
      const uint64_t span = stamp(a.headers.back()) - stamp(a.headers.front());
      EXPECT_GE(span, 59000u);
      EXPECT_LE(span, 62500u);
      // The next file starts at the last I-picture written before the
      // rotation: nothing between them is lost, up to a second repeats.
      EXPECT_LE(stamp(b.headers.front()), stamp(a.headers.back()));
      EXPECT_LE(b.frames.front(), a.frames.back() + 1);
      EXPECT_GE(b.frames.front() + 45, a.frames.back()) << "at most about a second repeats";
    }
  }
}

}  // namespace
