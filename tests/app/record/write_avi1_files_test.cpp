// The two-camera AVI writer's files as players and the repair read them:
// records around real H.264 pictures written by the normal writer, the
// file as a power cut leaves it (a copy taken while it is open) finished
// by the repair of the next start, and both read by ffprobe. A PAL board
// encodes 25 pictures a second, and every header and rule must say so; a
// recorder without its audio record still writes files that open.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../disk/disk_fixture.h"
#include "audio_record.h"
#include "avi/avilib.h"
#include "disk/disk_repair_avi.h"
#include "encoder/encoder_video.h"
#include "not_yet_built.h"
#include "record/write_avi1.h"
#include "system/config.h"
#include "x264_pictures.h"
#include "x264_records.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kNormal = "/mnt/SD0/NORMAL";
constexpr int kPalFps = 25;

struct Take {
  int fps = kPalFps;
  int frames = 10 * kPalFps;  // per camera
  int cut_after = -1;         // a copy of the open file after this many pairs (-1: none)
  size_t sound = 0;           // bytes of a sound record every fifth pair
};

// ffprobe's reading of a file: its exit status, what it printed on its
// error stream at -v error, the streams (codec, type, rate) and the
// duration.
struct Probe {
  int status = -1;
  std::string errors;
  std::vector<std::string> streams;
  double duration = 0;
};

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::string run_out(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

Probe probe(const std::string& file) {
  Probe p;
  const std::string f = quoted(file);
  p.errors = run_out("ffprobe -v error " + f + " 2>&1 >/dev/null", &p.status);
  int st = -1;
  const std::string streams =
      run_out("ffprobe -v quiet -show_entries stream=codec_name,codec_type,sample_rate,channels -of csv=p=0 " + f, &st);
  for (size_t at = 0, nl; (nl = streams.find('\n', at)) != std::string::npos; at = nl + 1)
    p.streams.push_back(streams.substr(at, nl - at));
  p.duration = std::atof(run_out("ffprobe -v quiet -show_entries format=duration -of csv=p=0 " + f, &st).c_str());
  return p;
}

uint32_t le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(b[at + i])) << (8 * i);
  return v;
}

class AviWriterFiles : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffprobe";
    LoadSystemConfig(0, nullptr);
    CfgSetRecordResolution(0, 1);                        // 1280 x 720
    CfgSetRecordResolution(1, 6);                        // 640 x 480
    for (auto& row : sX_VideoFPS) row[0] = row[1] = 30;  // the UI's rate; PAL takes 25 of it
    sX_VideoMaxFPS[0] = sX_VideoMaxFPS[1] = 30;
    XAppIf_SupportRearCam = 1;
    ASSERT_EQ(write_avi1_init(), 1);
  }
  void TearDown() override {
    write_avi1_msg_close();
    CfgSetSystemVideoFormat(0);
    XAppIf_SupportRearCam = 0;
    DiskTest::TearDown();
  }

  // Both cameras at run.fps, front then rear, an I-picture at the first
  // frame of every second, written by the normal writer and closed. The
  // open file's bytes at the cut go to the host path cut (when asked).
  void record(const Take& run, const std::string& cut = "") {
    const auto& front = x264_pictures(1280, 720, run.fps, run.fps);
    const auto& rear = x264_pictures(640, 480, run.fps, run.fps);
    ASSERT_FALSE(front.empty());
    ASSERT_FALSE(rear.empty());
    ASSERT_EQ(write_avi1_msg_open(), 1);
    const uint64_t t0 = uint64_t{kRecordsT0} * 1000;
    for (int n = 0; n < run.frames; ++n) {
      const int f = n % run.fps;
      const uint64_t ms = t0 + uint64_t(n / run.fps) * 1000 + uint64_t(f) * 1000 / uint64_t(run.fps);
      std::vector<FrameRecord> pair = {make_frame_record(0, ms, f, f == 0, front[size_t(f)]),
                                       make_frame_record(1, ms, f, f == 0, rear[size_t(f)])};
      if (run.sound && n % 5 == 0) pair.push_back(make_frame_record(0, ms, f, false, {}, run.sound));
      for (FrameRecord& r : pair) {
        r.h.fps = uint32_t(run.fps);
        std::memcpy(r.bytes.data(), &r.h, sizeof r.h);
        write_avi1_data(r.h, r.bytes.data());
      }
      if (n + 1 == run.cut_after) {
        const std::vector<std::string> open = names(kNormal);
        ASSERT_EQ(open.size(), 1u);
        fs::copy_file(host(std::string(kNormal) + "/" + open[0]), cut);
      }
    }
    ASSERT_EQ(write_avi1_msg_close(), 1);
  }

};

// A PAL board: the open file's header, the closed file and the file the
// repair finishes after a power cut all run at 25 pictures a second, so
// that a player's duration is the time the frame headers span.
TEST_F(AviWriterFiles, PalFilesDeclareTheRateTheEncoderMakesOpenClosedAndRepaired) {
  CfgSetSystemVideoFormat(1);
  ASSERT_EQ(EncoderVideoLimitFPS(CfgReadRecordFPS(0)), kPalFps);
  Take run;
  run.cut_after = 8 * kPalFps + 3;
  const std::string cut = host("/tmpdir/cut.avi");
  record(run, cut);

  // The open file's header (its last rewrite, at the I-picture of 8 s).
  const std::string open = slurp(cut);
  ASSERT_GT(open.size(), 2048u);
  EXPECT_NEAR(le32(open, 32), 40000, 400) << "microseconds per frame";
  EXPECT_NEAR(le32(open, 88 + 40), 40000, 400) << "front stream";
  EXPECT_NEAR(le32(open, 220 + 40), 40000, 400) << "rear stream";

  // The closed file: its measured rate; its frame headers span 9.96 s,
  // 10 s with the last picture's period.
  const std::vector<std::string> closed = names(kNormal);
  ASSERT_EQ(closed.size(), 1u);
  const Probe c = probe(host(std::string(kNormal) + "/" + closed[0]));
  EXPECT_EQ(c.status, 0) << c.errors;
  EXPECT_EQ(c.errors, "");
  EXPECT_NEAR(c.duration, 10.0, 0.1);  // within 1 %

  // The cut file, finished by the repair of the next start: 203 pictures a
  // camera, whose headers span 8.08 s, 8.12 s with the last one's period.
  fs::remove(host(std::string(kNormal) + "/" + closed[0]));
  fs::copy_file(cut, host(std::string(kNormal) + "/ch1_0007.avi"));
  EXPECT_EQ(DiskRecoveryAVI2RebuildIndex(kNormal, "ch1_0007.avi"), 0);
  const std::vector<std::string> repaired = names(kNormal);
  ASSERT_EQ(repaired, std::vector<std::string>{"20140305_101500_I2.avi"});
  const std::string file = host(std::string(kNormal) + "/" + repaired[0]);
  EXPECT_NEAR(le32(slurp(file), 32), 40000, 400);
  const Probe r = probe(file);
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.errors, "");
  EXPECT_NEAR(r.duration, 8.12, 0.08);  // within 1 %
}

// The rule for too short a file counts in the encoder's rate: 27 pictures
// are more than a second of PAL video, for the writer's close as for the
// repair of a file cut off after them.
TEST_F(AviWriterFiles, PalFileOfTwentySevenPicturesIsKeptByTheCloseAndByTheRepair) {
  CfgSetSystemVideoFormat(1);
  Take run;
  run.frames = 27;
  run.cut_after = 27;
  const std::string cut = host("/tmpdir/cut.avi");
  record(run, cut);
  EXPECT_EQ(names(kNormal), std::vector<std::string>{"20140305_101500_I2.avi"});

  fs::remove_all(host(kNormal));
  fs::create_directories(host(kNormal));
  fs::copy_file(cut, host(std::string(kNormal) + "/ch1_0001.avi"));
  EXPECT_EQ(DiskRecoveryAVI2RebuildIndex(kNormal, "ch1_0001.avi"), 0);
  EXPECT_EQ(names(kNormal), std::vector<std::string>{"20140305_101500_I2.avi"});
}

// Without an audio record (its getters answer 0) the file declares the
// board's sound set-up with an empty track, and ffprobe takes it; with
// one, the same set-up with the sound.
TEST_F(AviWriterFiles, FileWithoutAnAudioRecordOpensAndDeclaresTheBoardsSound) {
  for (const bool audio_record : {false, true}) {
    SCOPED_TRACE(audio_record ? "audio record" : "no audio record");
    fs::remove_all(host(kNormal));
    std::optional<AudioRecord> sound;
    if (audio_record) sound.emplace(false);
    Take run;
    run.fps = 30;
    run.frames = 90;
    run.sound = audio_record ? 2048 : 0;
    record(run);
    const std::vector<std::string> files = names(kNormal);
    ASSERT_EQ(files.size(), 1u);
    const Probe p = probe(host(std::string(kNormal) + "/" + files[0]));
    EXPECT_EQ(p.status, 0) << p.errors;
    EXPECT_EQ(p.errors, "");
    EXPECT_EQ(p.streams,
              (std::vector<std::string>{"h264,video", "h264,video", "pcm_s16le,audio,22050,1", "unknown,subtitle"}));
    EXPECT_NEAR(p.duration, 3.0, 0.1);
  }
}

}  // namespace
