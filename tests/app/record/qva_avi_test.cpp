// The recorder's own AVI muxer fed as the per-camera writer feeds it: one
// camera's frame records around real H.264 pictures (x264), sound records
// and the 72-byte frame headers. Read back by its bytes: the 474-byte
// header field by field, the chunks in the order written with their
// padding, the index, the sizes and the measured rates; read by ffprobe
// and decoded by ffmpeg. Beside it the edge cases of the cutter (garbage,
// a unit too long, a text block or a close before any picture), the
// deletion advice, and a file pushed to the card while it is written.
#include "record/qva_avi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio_record.h"
#include "avi_probe.h"
#include "console_capture.h"
#include "h264_bits.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "record/record_manager.h"
#include "sandbox_fixture.h"
#include "x264_records.h"

namespace {

namespace fs = std::filesystem;

constexpr qva_avi_audio_param_t kSound = {1, 0, 1, 1, 22050, 16};

uint64_t stamp(const qv_fsh_t& h) { return uint64_t{h.time} * 1000 + h.msec; }
bool sound(const FrameRecord& r) { return r.h.v_length == 0 && r.h.a_length != 0; }

struct ExpectedChunk {
  std::string fcc;
  std::string data;
  bool key = false;
};

// Feeds the records as the per-camera writer does, and notes the chunks
// the muxer must write: a picture goes out when the next one comes (or at
// the end), and a frame header only once a picture went out.
class Feeder {
 public:
  explicit Feeder(qva_avi_file_t* f) : f_(f) {}
  void feed(const FrameRecord& r) {
    const char* payload = reinterpret_cast<const char*>(r.bytes.data()) + 72;
    if (sound(r)) {
      EXPECT_EQ(qva_make_h264_audio_stream(f_, payload, r.h.a_length), 0);
      chunks.push_back({"01wb", std::string(payload, r.h.a_length)});
      return;
    }
    f_->avi.current_ms = static_cast<int64_t>(stamp(r.h));
    EXPECT_EQ(qva_make_h264_stream(f_, r.bytes.data() + 72, r.h.v_length), 0);
    if (pending_) {
      chunks.push_back(*pending_);
      ++pictures_;
    }
    EXPECT_EQ(qva_make_h264_data_stream(f_, &r.h, 72), 0);
    if (pictures_) chunks.push_back({"02tx", std::string(reinterpret_cast<const char*>(&r.h), 72)});
    pending_ = ExpectedChunk{"00dc", std::string(payload, r.h.v_length), r.h.vop_type == 1};
  }
  int complete() {
    if (pending_) chunks.push_back(*pending_);
    pending_.reset();
    return qva_make_avi_file_complete(f_);
  }
  std::vector<ExpectedChunk> chunks;

 private:
  qva_avi_file_t* f_;
  std::optional<ExpectedChunk> pending_;
  size_t pictures_ = 0;
};

class Muxer : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    audio_record_.emplace();  // the sound's buffer size in the header
  }
  void TearDown() override {
    record_manager = nullptr;
    audio_record_.reset();
    SandboxTest::TearDown();
  }
  // A new file on the card and the muxer on it.
  void open(const char* name, qva_avi_stream_param_t stream = {"H264", 0, 30.0f, 1280, 720},
            qva_avi_audio_param_t audio = kSound) {
    path_ = std::string("/mnt/SD0/") + name;
    f_ = qva_avi_file_t{};
    f_.fp = plat::fopen(path_.c_str(), "w+x");
    ASSERT_NE(f_.fp, nullptr);
    ASSERT_EQ(qva_make_avi_file_init(&f_, &stream, &audio), 0);
  }
  RiffView file() const { return RiffView::of_file(host(path_)); }

  std::string path_;
  qva_avi_file_t f_{};
  std::optional<AudioRecord> audio_record_;
};

std::vector<FrameRecord> one_camera(int seconds, int audio_every, uint64_t period_ms = 0) {
  StreamPlan plan;
  plan.seconds = seconds;
  plan.cameras = 1;
  plan.audio_every = audio_every;
  std::vector<FrameRecord> records = two_camera_stream(plan);
  if (period_ms) {
    // The same pictures at another rate.
    uint64_t n = 0, ms = plan.t0_ms;
    for (auto& r : records) {
      if (!sound(r)) ms = plan.t0_ms + period_ms * n++;
      r.h.time = static_cast<uint32_t>(ms / 1000);
      r.h.msec = ms % 1000;
      std::memcpy(r.bytes.data(), &r.h, 72);
    }
  }
  return records;
}

// The header's fields at their offsets: the lists and their sizes, avih,
// and each stream's strh and strf.
void expect_header(const RiffView& v, uint32_t frames, uint32_t video_rate, uint32_t samples, int width, int height) {
  struct Tag {
    size_t at;
    const char* fcc;
  } tags[] = {{0, "RIFF"},   {8, "AVI "},   {12, "LIST"},  {20, "hdrl"},  {24, "avih"},  {88, "LIST"},  {96, "strl"},
              {100, "strh"}, {108, "vids"}, {112, "H264"}, {164, "strf"}, {188, "H264"}, {212, "LIST"}, {220, "strl"},
              {224, "strh"}, {232, "auds"}, {236, "WAVE"}, {288, "strf"}, {314, "LIST"}, {322, "strl"}, {326, "strh"},
              {334, "txts"}, {338, "EVNT"}, {390, "strf"}, {462, "LIST"}, {470, "movi"}};
  for (const auto& t : tags) {
    EXPECT_EQ(v.fcc(t.at), t.fcc) << "at " << t.at;
  }
  const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  struct Word {
    size_t at;
    uint32_t value;
    const char* what;
  } words[] = {
      {16, 442, "hdrl size"},
      {28, 56, "avih size"},
      {32, 33333, "microseconds per frame"},
      {36, 0xFFFFFFFF, "max bytes per second"},
      {44, 0x910, "avih flags"},
      {48, frames, "total frames"},
      {56, 3, "streams"},
      {60, 0x100000, "suggested buffer"},
      {64, w, "width"},
      {68, h, "height"},
      {92, 116, "video strl size"},
      {104, 56, "video strh size"},
      {116, 0, "video flags"},
      {128, 1000, "video scale"},
      {132, video_rate, "video rate"},
      {136, 0, "video start"},
      {140, frames, "video length"},
      {144, 0x100000, "video buffer"},
      {148, 0xFFFFFFFF, "video quality"},
      {152, 0, "video sample size"},
      {156, 0, "frame rectangle left, top"},
      {160, w | h << 16, "frame rectangle right, bottom"},
      {168, 40, "video strf size"},
      {172, 40, "bitmap header size"},
      {176, w, "bitmap width"},
      {180, h, "bitmap height"},
      {184, 1 | 16 << 16, "planes, bits"},
      {192, w * h * 3, "image size"},
      {196, 0, "bitmap rest"},
      {216, 94, "audio strl size"},
      {228, 56, "audio strh size"},
      {252, 1, "audio scale"},
      {256, 22050, "audio rate"},
      {264, samples, "audio length"},
      {268, 2048, "audio buffer"},
      {272, 0xFFFFFFFF, "audio quality"},
      {276, 2, "audio sample size"},
      {292, 18, "audio strf size"},
      {296, 1 | 1 << 16, "PCM, one channel"},
      {300, 22050, "samples per second"},
      {304, 44100, "bytes per second"},
      {308, 2 | 16 << 16, "block align, bits"},
      {318, 140, "text strl size"},
      {330, 56, "text strh size"},
      {354, 1000, "text scale"},
      {358, video_rate, "text rate"},
      {366, frames, "text length"},
      {370, 128, "text buffer"},
      {374, 0xFFFFFFFF, "text quality"},
      {394, 64, "text strf size"},
      {398, 1, "text format"},
      {402, 0, "text format rest"},
  };
  for (const auto& x : words) {
    EXPECT_EQ(v.u32(x.at), x.value) << x.what << " at " << x.at;
  }
  EXPECT_EQ(v.u16(312), 0) << "audio extra size";
}

// The chunks as written, each one picture, sound packet or frame header,
// size fields rounded up to even with a zero pad byte, and the index one
// entry per chunk with the unpadded size, the position and the key flag.
void expect_chunks(const RiffView& v, const std::vector<ExpectedChunk>& want) {
  const std::vector<RiffChunk> got = v.movi();
  const std::vector<RiffIndexEntry> index = v.index();
  ASSERT_EQ(got.size(), want.size());
  ASSERT_EQ(index.size(), want.size());
  EXPECT_EQ(got.front().offset, kQvaAviHeaderBytes);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("chunk " + std::to_string(i) + " " + want[i].fcc);
    const size_t n = want[i].data.size();
    EXPECT_EQ(got[i].fcc, want[i].fcc);
    EXPECT_EQ(got[i].size, n + (n & 1));
    EXPECT_EQ(got[i].data.substr(0, n), want[i].data);
    if (n & 1) {
      EXPECT_EQ(got[i].data[n], '\0');
    }
    EXPECT_EQ(index[i].fcc, want[i].fcc);
    EXPECT_EQ(index[i].flags, want[i].key ? 0x10u : 0u);
    EXPECT_EQ(index[i].offset, got[i].offset);
    EXPECT_EQ(index[i].size, n);
  }
}

uint32_t rate_of(const std::vector<FrameRecord>& records) {
  std::vector<uint64_t> t;
  for (const auto& r : records)
    if (!sound(r)) t.push_back(stamp(r.h));
  return static_cast<uint32_t>(std::llround(double(t.size() - 1) * 1e6 / double(t.back() - t.front())));
}

TEST_F(Muxer, FileOfOneCameraWithSoundAndFrameHeaders) {
  if (!have_ffmpeg()) GTEST_SKIP() << "no ffprobe or ffmpeg";
  struct Case {
    const char* what;
    uint64_t period_ms;  // 0: the records' own 30 a second
    uint32_t rate;
    bool drop_line;
  } cases[] = {
      {"30 a second, as configured", 0, 0, false},
      {"25 a second, 30 configured", 40, 25000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<FrameRecord> records = one_camera(10, 10, c.period_ms);
    ASSERT_FALSE(records.empty());
    open(c.period_ms ? "rate25.avi" : "rate30.avi");
    Feeder feeder(&f_);
    ConsoleCapture console;
    for (const auto& r : records) feeder.feed(r);
    const int advice = feeder.complete();
    const std::string log = console.text();
    EXPECT_EQ(advice, 0) << "ten seconds are kept";

    const RiffView v = file();
    size_t pictures = 0, packets = 0;
    for (const auto& r : records) (sound(r) ? packets : pictures)++;
    ASSERT_GT(packets, 0u);
    const uint32_t rate = c.rate ? c.rate : rate_of(records);
    // The configured 1280 x 720 gives way to the pictures' own size.
    expect_header(v, static_cast<uint32_t>(pictures), rate, static_cast<uint32_t>(packets * 2048 / 2), 320, 180);
    EXPECT_NE(log.find(">>>>>analysis:320x180, but:writeres:1280x720\n"), std::string::npos);
    EXPECT_EQ(log.find("drop count >>>>") != std::string::npos, c.drop_line) << log.substr(0, 2000);
    expect_chunks(v, feeder.chunks);
    for (const auto& chunk : feeder.chunks)
      if (chunk.key) {
        EXPECT_EQ(chunk.data[4], 0x67) << "an I-picture begins with its parameter sets";
      }
    // Sizes: RIFF to the end, movi up to the index.
    const auto chunks = v.movi();
    const uint32_t movi_end = uint32_t(chunks.back().offset + 8 + chunks.back().size);
    EXPECT_EQ(v.u32(4), v.bytes().size() - 8);
    EXPECT_EQ(v.u32(466), movi_end + 4 - kQvaAviHeaderBytes);
    EXPECT_EQ(v.fcc(movi_end), "idx1");
    EXPECT_EQ(v.bytes().size(), movi_end + 8 + 16 * chunks.size());

    const std::vector<std::string> streams = ffprobe_streams(host(path_));
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[0].rfind("h264,video", 0), 0u) << streams[0];
    EXPECT_EQ(streams[1], "pcm_s16le,audio,22050,1");
    EXPECT_EQ(streams[2], "unknown,subtitle") << "the text stream, of no codec ffmpeg knows";
    const std::vector<long> read = ffprobe_packets(host(path_));
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0], long(pictures));
    EXPECT_EQ(read[1], long(packets));
    const VideoDecode d = ffmpeg_decode_video(host(path_));
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.errors, "");
    EXPECT_EQ(d.pictures, pictures);
  }
}

// Without a sound packet the stream keeps the caller's parameters, with a
// length of 0, so that readers take the file.
TEST_F(Muxer, FileWithoutSoundStillDeclaresItsSound) {
  if (!have_ffmpeg()) GTEST_SKIP() << "no ffprobe or ffmpeg";
  const std::vector<FrameRecord> records = one_camera(2, 0);
  open("silent.avi", {"H264", 1, 30.0f, 320, 180});
  Feeder feeder(&f_);
  ConsoleCapture console;
  for (const auto& r : records) feeder.feed(r);
  feeder.complete();
  console.text();
  const RiffView v = file();
  expect_header(v, 60, rate_of(records), 0, 320, 180);
  expect_chunks(v, feeder.chunks);
  const std::vector<std::string> streams = ffprobe_streams(host(path_));
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(streams[1], "pcm_s16le,audio,22050,1");
  EXPECT_EQ(ffmpeg_decode_video(host(path_)).pictures, 60u);
}

// A picture of odd size is padded; the index keeps its own size.
TEST_F(Muxer, OddPictureIsPaddedAndIndexedWithItsOwnSize) {
  SpsFields sps;
  sps.width_mbs = 120;
  sps.height_map_units = 68;
  sps.crop[3] = 4;
  std::vector<uint8_t> first = sps_nal(sps);
  const std::vector<uint8_t> slice = slice_nal({5, 3, 7, 0, 4, 0, false, 0, 4});
  first.insert(first.end(), slice.begin(), slice.end());
  if (first.size() % 2 == 0) first.push_back(0x80);  // odd, ending inside the slice
  SliceFields p{1, 2, 5, 1, 4, 0, false, 0, 4};
  const std::vector<uint8_t> second = slice_nal(p);
  open("odd.avi");
  ConsoleCapture console;
  f_.avi.current_ms = 1000;
  ASSERT_EQ(qva_make_h264_stream(&f_, first.data(), first.size()), 0);
  f_.avi.current_ms = 1033;
  ASSERT_EQ(qva_make_h264_stream(&f_, second.data(), second.size()), 0);
  EXPECT_EQ(qva_make_avi_file_complete(&f_), 0) << "short, but no event runs";
  console.text();
  const RiffView v = file();
  const std::vector<RiffChunk> chunks = v.movi();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size, first.size() + 1);
  EXPECT_EQ(chunks[0].data.back(), '\0');
  EXPECT_EQ(v.index()[0].size, first.size());
  EXPECT_EQ(v.index()[0].flags, 0x10u);
  EXPECT_EQ(v.index()[1].flags, 0u);
  EXPECT_EQ(chunks[1].offset, chunks[0].offset + 8 + first.size() + 1);
  // The hand-made SPS: 1920 x 1088 cropped by 4 at the bottom.
  EXPECT_EQ(v.u32(64), 1920u);
  EXPECT_EQ(v.u32(68), 1080u);
}

// The cutter takes only four-byte start codes: data cut by three-byte ones
// is dropped as garbage. A file that got no picture (only sound, a text
// block, garbage) has frame count 0, rates 0, and should be deleted.
TEST_F(Muxer, FileWithoutPicture) {
  struct Case {
    const char* what;
    const char* name;
    std::vector<uint8_t> video;
    bool text, audio;
    const char* line;
  };
  std::vector<uint8_t> three;
  for (const auto& nal : {sps_nal({}), slice_nal({5, 3, 7, 0, 4, 0, false, 0, 4})})
    three.insert(three.end(), nal.begin() + 1, nal.end());  // 00 00 01
  const Case cases[] = {
      {"three-byte start codes", "garbage.avi", three, false, false, "garbage (i_data = "},
      {"a text block only", "text.avi", {}, true, false, nullptr},
      {"sound only", "sound.avi", {}, false, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(c.name);
    ConsoleCapture console;
    if (!c.video.empty()) {
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(qva_make_h264_stream(&f_, c.video.data(), c.video.size()), 0);
      }
    }
    const qv_fsh_t h{};
    if (c.text) {
      EXPECT_EQ(qva_make_h264_data_stream(&f_, &h, 72), 0);
    }
    const std::string pcm(4096, '\x11');
    if (c.audio) {
      EXPECT_EQ(qva_make_h264_audio_stream(&f_, pcm.data(), pcm.size()), 0);
    }
    EXPECT_EQ(qva_make_avi_file_complete(&f_), 1);
    const std::string log = console.text();
    if (c.line) {
      EXPECT_NE(log.find(c.line), std::string::npos);
    }
    const RiffView v = file();
    EXPECT_EQ(v.u32(48), 0u) << "total frames";
    EXPECT_EQ(v.u32(132), 0u) << "video rate";
    EXPECT_EQ(v.u32(358), 0u) << "text rate";
    const std::vector<RiffChunk> chunks = v.movi();
    ASSERT_EQ(chunks.size(), c.audio ? 1u : 0u);
    if (c.audio) {
      EXPECT_EQ(chunks[0].fcc, "01wb");
    }
    EXPECT_EQ(v.index().size(), chunks.size());
  }
}

// Delete a file without a picture; keep one of 8 s or more; a shorter one
// only while no event runs (its frames are in the event's file).
TEST_F(Muxer, DeletionAdvice) {
  struct Case {
    int pictures;
    uint64_t span_ms;
    bool event;
    int advice;
  } cases[] = {
      {0, 0, false, 1},     {0, 0, true, 1},     {31, 8000, false, 0}, {31, 8000, true, 0},
      {31, 7999, false, 0}, {31, 7999, true, 1}, {1, 0, false, 0},
  };
  const std::vector<FrameRecord> records = one_camera(2, 0);
  record_manager_t manager{};
  record_manager = &manager;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pictures << " pictures over " << c.span_ms << " ms, event " << c.event);
    manager.status = c.event ? RECORD_STATUS_EVENT | RECORD_STATUS_NORMAL : RECORD_STATUS_NORMAL;
    open(("advice" + std::to_string(n++) + ".avi").c_str());
    ConsoleCapture console;
    // One picture more: the last one shows where the one before it ends.
    for (int i = 0; i < c.pictures; ++i) {
      const FrameRecord& r = records[i];
      f_.avi.current_ms = c.pictures > 1 ? int64_t(c.span_ms * i / (c.pictures - 1)) : 0;
      qva_make_h264_stream(&f_, r.bytes.data() + 72, r.h.v_length);
    }
    EXPECT_EQ(qva_make_avi_file_complete(&f_), c.advice);
    console.text();
  }
}

// A unit whose last start code leaves 512 KiB or more without a further
// one is dropped at once; the next call works on its own data only, also
// when the caller has reused the buffer of the call before.
TEST_F(Muxer, UnitTooLongIsDroppedAndTheNextCallReadsOnlyItsOwnData) {
  const std::vector<FrameRecord> records = one_camera(1, 0);
  const FrameRecord& i_picture = records[0];
  const FrameRecord& p_picture = records[1];
  open("long.avi");
  ConsoleCapture console;
  std::vector<uint8_t> big(0x80000 + 100, 0x5A);
  const uint8_t unit[] = {0, 0, 0, 1, 0x41};
  std::memcpy(big.data(), unit, sizeof unit);
  f_.avi.current_ms = 0;
  EXPECT_EQ(qva_make_h264_stream(&f_, big.data(), big.size()), 0);
  // The caller's buffer now holds other pictures.
  for (size_t at = 0; at + p_picture.h.v_length < big.size(); at += p_picture.h.v_length)
    std::memcpy(big.data() + at, p_picture.bytes.data() + 72, p_picture.h.v_length);
  f_.avi.current_ms = 33;
  EXPECT_EQ(qva_make_h264_stream(&f_, i_picture.bytes.data() + 72, i_picture.h.v_length), 0);
  f_.avi.current_ms = 66;
  EXPECT_EQ(qva_make_h264_stream(&f_, p_picture.bytes.data() + 72, p_picture.h.v_length), 0);
  qva_make_avi_file_complete(&f_);
  const std::string log = console.text();
  EXPECT_NE(log.find("nal too large (FIXME) ?\n"), std::string::npos);
  const std::vector<RiffChunk> chunks = file().movi();
  ASSERT_EQ(chunks.size(), 2u);
  const std::string want0(reinterpret_cast<const char*>(i_picture.bytes.data()) + 72, i_picture.h.v_length);
  const std::string want1(reinterpret_cast<const char*>(p_picture.bytes.data()) + 72, p_picture.h.v_length);
  EXPECT_EQ(chunks[0].data.substr(0, want0.size()), want0);
  EXPECT_EQ(chunks[1].data.substr(0, want1.size()), want1);
}

// A chunk the card does not take is taken back: it has no index entry and
// no count, and the next chunk takes its place.
TEST_F(Muxer, ChunkTheCardRefusesIsNotCounted) {
  if (!have_ffmpeg()) GTEST_SKIP() << "no ffprobe or ffmpeg";
  const std::vector<FrameRecord> records = one_camera(4, 10);
  bool failing = false;
  plat::host::set_file_fault([&](const std::string& path, plat::host::FileCall call) {
    return failing && call == plat::host::FileCall::kWrite && path == "/mnt/SD0/fault.avi" ? ENOSPC : 0;
  });
  struct Clear {
    ~Clear() { plat::host::set_file_fault(nullptr); }
  } clear;
  open("fault.avi");
  ConsoleCapture console;
  int refused = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const FrameRecord& r = records[i];
    failing = i >= 40 && i < 50;
    if (sound(r)) {
      refused += qva_make_h264_audio_stream(&f_, r.bytes.data() + 72, r.h.a_length) != 0;
      continue;
    }
    f_.avi.current_ms = static_cast<int64_t>(stamp(r.h));
    refused += qva_make_h264_stream(&f_, r.bytes.data() + 72, r.h.v_length) != 0;
    refused += qva_make_h264_data_stream(&f_, &r.h, 72) != 0;
  }
  failing = false;
  EXPECT_EQ(qva_make_avi_file_complete(&f_), 0);
  console.text();
  EXPECT_GT(refused, 15);

  const RiffView v = file();
  const std::vector<RiffChunk> chunks = v.movi();
  const std::vector<RiffIndexEntry> index = v.index();
  ASSERT_EQ(index.size(), chunks.size());
  size_t pictures = 0, sounds = 0, texts = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(index[i].offset, chunks[i].offset);
    EXPECT_EQ(index[i].fcc, chunks[i].fcc);
    pictures += chunks[i].fcc == "00dc";
    sounds += chunks[i].fcc == "01wb";
    texts += chunks[i].fcc == "02tx";
  }
  size_t played = 0;
  for (const auto& r : records) played += sound(r) ? 0 : 1;
  EXPECT_LT(pictures, played);
  EXPECT_EQ(v.u32(48), pictures) << "total frames";
  EXPECT_EQ(v.u32(264), sounds * 2048 / 2) << "audio samples";
  EXPECT_EQ(v.u32(4), v.bytes().size() - 8);
  const std::vector<long> read = ffprobe_packets(host(path_));
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0], long(pictures));
  EXPECT_EQ(read[1], long(sounds));
  EXPECT_EQ(read[2], long(texts));
}

// avi_update_header leaves a complete file on the card that readers take,
// and the muxer writes on: the next pictures take the index's place and
// the end writes the whole file anew.
TEST_F(Muxer, UpdatedHeaderLeavesAFinishedFileThatGoesOn) {
  if (!have_ffmpeg()) GTEST_SKIP() << "no ffprobe or ffmpeg";
  const std::vector<FrameRecord> records = one_camera(4, 10);
  open("update.avi");
  Feeder feeder(&f_);
  ConsoleCapture console;
  const size_t half = records.size() / 2;
  for (size_t i = 0; i < half; ++i) feeder.feed(records[i]);
  ASSERT_EQ(avi_update_header(&f_), 0);
  const std::string snapshot = host(path_) + ".copy";
  fs::copy_file(host(path_), snapshot);
  for (size_t i = half; i < records.size(); ++i) feeder.feed(records[i]);
  EXPECT_EQ(feeder.complete(), 0) << "4 s while no event runs: kept";
  console.text();

  // The copy taken after the update is a finished file of the pictures so
  // far (the last one too: it went out with the update).
  size_t before = 0;
  for (size_t i = 0; i < half; ++i) before += sound(records[i]) ? 0 : 1;
  const RiffView early = RiffView::of_file(snapshot);
  EXPECT_EQ(early.u32(4), early.bytes().size() - 8);
  EXPECT_EQ(early.u32(48), before);
  EXPECT_EQ(early.index().size(), early.movi().size());
  EXPECT_EQ(ffmpeg_decode_video(snapshot).pictures, before);
  EXPECT_EQ(ffprobe_streams(snapshot).size(), 3u);

  size_t pictures = 0;
  for (const auto& r : records) pictures += sound(r) ? 0 : 1;
  const RiffView v = file();
  EXPECT_EQ(v.u32(48), pictures);
  const VideoDecode d = ffmpeg_decode_video(host(path_));
  EXPECT_EQ(d.errors, "");
  EXPECT_EQ(d.pictures, pictures);
  EXPECT_EQ(v.index().size(), v.movi().size());
}

}  // namespace
