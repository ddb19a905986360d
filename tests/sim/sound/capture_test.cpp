// The card's capture side: the microphone sources, their pacing, the board
// clock of the bursts, and the codec's record path.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "plat/host.h"
#include "sound_fixture.h"

namespace {

constexpr double kTone = 1000;        // the microphone's tone
constexpr int kToneLevel = 3277;      // -20 dBFS at unit gain
constexpr size_t kBurstFrames = 2205;  // 100 ms

class CardCapture : public SoundCardTest {};

// Where silence gives way to sound: the frames at which each burst starts
// and how long it lasts (a tone crosses zero within a burst, so a burst ends
// only after 100 frames of silence).
struct Burst {
  size_t at, frames;
};
std::vector<Burst> bursts(const std::vector<int16_t>& s) {
  std::vector<Burst> found;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == 0) continue;
    if (found.empty() || i - (found.back().at + found.back().frames) >= 100) found.push_back({i, 0});
    found.back().frames = i - found.back().at + 1;
  }
  return found;
}

// The set-ups the recorder can choose: plug converts the card's stream.
struct SetUp {
  unsigned rate;
  snd_pcm_format_t format;
};
class CardCaptureSetUp : public SoundCardTest, public ::testing::WithParamInterface<SetUp> {};

TEST_P(CardCaptureSetUp, MicrophonePlaysItsToneAtEveryRateAndFormat) {
  OstStream in(SND_PCM_STREAM_CAPTURE, GetParam().rate, GetParam().format);
  ASSERT_TRUE(in.ok()) << in.error();
  ASSERT_EQ(snd_pcm_prepare(in.pcm()), 0);
  ASSERT_EQ(snd_pcm_start(in.pcm()), 0);
  std::vector<int16_t> s;
  ASSERT_TRUE(in.read(GetParam().rate / 2, &s)) << in.error();
  const std::vector<int16_t> settled(s.begin() + 256, s.end());  // past a resampler's start
  EXPECT_NEAR(tone_hz(settled, GetParam().rate), kTone, 5);
  EXPECT_NEAR(peak(settled), kToneLevel, 300);
}

INSTANTIATE_TEST_SUITE_P(RecorderSetUps, CardCaptureSetUp,
                         ::testing::Values(SetUp{8000, SND_PCM_FORMAT_U8}, SetUp{8000, SND_PCM_FORMAT_S16_LE},
                                           SetUp{16000, SND_PCM_FORMAT_U8}, SetUp{16000, SND_PCM_FORMAT_S16_LE},
                                           SetUp{22050, SND_PCM_FORMAT_S16_LE},
                                           SetUp{44100, SND_PCM_FORMAT_S16_LE}),
                         [](const auto& info) {
                           return std::to_string(info.param.rate) + "Hz" +
                                  (info.param.format == SND_PCM_FORMAT_U8 ? "U8" : "S16");
                         });

TEST_F(CardCapture, StreamTakesThePeriodAndBufferTimesAsked) {
  OstStream in(SND_PCM_STREAM_CAPTURE);
  ASSERT_TRUE(in.ok()) << in.error();
  // Near the asked times, in whole frames of 22050 Hz.
  EXPECT_NEAR(double(in.period_size()), 1411, 2);
  EXPECT_NEAR(double(in.buffer_size()), 5645, 2 * in.period_size());
}

TEST_F(CardCapture, PeriodsArriveWithTheirTime) {
  OstStream in(SND_PCM_STREAM_CAPTURE);
  ASSERT_TRUE(in.ok()) << in.error();
  ASSERT_EQ(snd_pcm_prepare(in.pcm()), 0);
  const double start = monotonic_s();
  ASSERT_EQ(snd_pcm_start(in.pcm()), 0);
  EXPECT_EQ(snd_pcm_avail(in.pcm()), 0) << "nothing is captured before its time";
  std::vector<int16_t> s;
  for (int block = 0; block < 16; ++block) {
    ASSERT_TRUE(in.read(1024, &s)) << in.error();
    // What has arrived is never ahead of the time that passed, and never
    // behind it by more than a period (plus the block being read).
    const double elapsed = monotonic_s() - start;
    const double due = elapsed * in.rate();
    EXPECT_LE(double(s.size()), due + 1) << "block " << block;
    const snd_pcm_sframes_t avail = snd_pcm_avail(in.pcm());
    ASSERT_GE(avail, 0);
    EXPECT_GE(double(s.size() + static_cast<size_t>(avail)) + 2 * in.period_size() + 1024,
              (monotonic_s() - start) * in.rate())
        << "block " << block;
  }
}

TEST_F(CardCapture, OverrunIsReportedAndPrepareRecovers) {
  OstStream in(SND_PCM_STREAM_CAPTURE);
  ASSERT_TRUE(in.ok()) << in.error();
  ASSERT_EQ(snd_pcm_prepare(in.pcm()), 0);
  ASSERT_EQ(snd_pcm_start(in.pcm()), 0);
  const auto buffer_time = std::chrono::microseconds(in.buffer_size() * 1000000 / in.rate());
  std::this_thread::sleep_for(buffer_time + std::chrono::milliseconds(100));
  std::vector<int16_t> s;
  EXPECT_FALSE(in.read(1024, &s));
  EXPECT_EQ(snd_pcm_state(in.pcm()), SND_PCM_STATE_XRUN);
  ASSERT_EQ(snd_pcm_prepare(in.pcm()), 0);
  ASSERT_EQ(snd_pcm_start(in.pcm()), 0);
  EXPECT_TRUE(in.read(2048, &s)) << in.error();
  EXPECT_NEAR(tone_hz(s, in.rate()), kTone, 5);
}

// Bursts at board-clock instants: asked for by instant, or at every second.
struct BurstCase {
  const char* name;
  int64_t clock_offset_us;         // the board clock against the host's
  std::vector<double> ask_after_s;  // instants after the capture's start; empty: whole seconds
};
class CardCaptureBursts : public SoundCardTest, public ::testing::WithParamInterface<BurstCase> {
  void TearDown() override {
    plat::host::set_clock_offset_us(0);
    SoundCardTest::TearDown();
  }
};

TEST_P(CardCaptureBursts, BurstsStartAtTheirBoardClockInstants) {
  const BurstCase& c = GetParam();
  plat::host::set_clock_offset_us(c.clock_offset_us);
  OstStream in(SND_PCM_STREAM_CAPTURE);
  ASSERT_TRUE(in.ok()) << in.error();
  const size_t frames = 30 * 1024;  // about 1.4 s
  // Instants a little ahead of the capture, on the board clock.
  const int64_t soon = board_now_us() + 200000;
  std::vector<int64_t> expected;
  std::string conf = "codec=model\nmic=bursts";
  for (double after : c.ask_after_s) {
    const int64_t at = soon + static_cast<int64_t>(after * 1e6);
    expected.push_back(at);
    char word[40];
    std::snprintf(word, sizeof word, "%s%lld.%06lld", expected.size() > 1 ? "," : " ", (long long)(at / 1000000),
                  (long long)(at % 1000000));
    conf += word;
  }
  board_conf(conf + "\n");
  ASSERT_EQ(snd_pcm_prepare(in.pcm()), 0);
  const int64_t start_us = board_now_us();
  ASSERT_EQ(snd_pcm_start(in.pcm()), 0);
  std::vector<int16_t> s;
  ASSERT_TRUE(in.read(frames, &s)) << in.error();
  const int64_t end_us = start_us + static_cast<int64_t>(frames) * 1000000 / in.rate();
  // Whole bursts inside the capture only.
  const auto inside = [&](int64_t at_us) { return at_us > start_us + 10000 && at_us + 110000 < end_us; };
  if (c.ask_after_s.empty())
    for (int64_t sec = start_us / 1000000 + 1; sec * 1000000 < end_us; ++sec)
      if (inside(sec * 1000000)) expected.push_back(sec * 1000000);
  std::vector<Burst> found;
  std::vector<int64_t> found_us;
  for (const Burst& b : bursts(s)) {
    const int64_t at_us = start_us + static_cast<int64_t>(b.at) * 1000000 / in.rate();
    if (!inside(at_us)) continue;
    found.push_back(b);
    found_us.push_back(at_us);
  }
  ASSERT_EQ(found.size(), expected.size());
  ASSERT_FALSE(found.empty());
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_NEAR(double(found_us[i]), double(expected[i]), 5000) << "burst " << i;
    EXPECT_NEAR(double(found[i].frames), double(kBurstFrames), 25) << "burst " << i;
  }
  EXPECT_NEAR(tone_hz(std::vector<int16_t>(s.begin() + found[0].at, s.begin() + found[0].at + found[0].frames),
                      in.rate()),
              kTone, 20);
}

INSTANTIATE_TEST_SUITE_P(
    Instants, CardCaptureBursts,
    ::testing::Values(BurstCase{"AskedInstants", 0, {0.0, 0.45}},
                      BurstCase{"AskedOnASetBoardClock", -400LL * 86400 * 1000000, {0.3, 0.5}},
                      BurstCase{"EveryWholeSecond", 0, {}},
                      BurstCase{"EveryWholeSecondOfASetBoardClock", 12345678, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A little-endian WAV file of a tone.
void write_wav(const std::string& path, unsigned rate, unsigned channels, double hz, double level) {
  std::vector<int16_t> samples;
  for (unsigned i = 0; i < rate; ++i)
    for (unsigned ch = 0; ch < channels; ++ch)
      samples.push_back(static_cast<int16_t>(std::lround(level * 32767 * std::sin(2 * M_PI * hz * i / rate))));
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
  std::string h = "RIFF" + le32(36 + 12 + bytes) + "WAVE";
  h += "fmt " + le32(16) + le16(1) + le16(static_cast<uint16_t>(channels)) + le32(rate) + le32(rate * channels * 2) +
       le16(static_cast<uint16_t>(channels * 2)) + le16(16);
  h += "LIST" + le32(4) + "INFO";  // a chunk the reader must step over
  h += "data" + le32(bytes);
  std::ofstream out(path, std::ios::binary);
  out << h;
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

TEST_F(CardCapture, MicrophonePlaysAWavFileNamedInTheBoardConfiguration) {
  write_wav(host("/state/voice.wav"), 8000, 2, 440, 0.25);
  board_conf("codec=model\nmic=wav state/voice.wav\n");
  OstStream in(SND_PCM_STREAM_CAPTURE);
  ASSERT_TRUE(in.ok()) << in.error();
  std::vector<int16_t> s;
  ASSERT_TRUE(in.read(11025, &s)) << in.error();
  EXPECT_NEAR(tone_hz(s, in.rate()), 440, 3);
  EXPECT_NEAR(peak(s), 0.25 * 32767, 300);
}

TEST_F(CardCapture, UnknownOrBrokenSourcesAreSilent) {
  for (const char* conf : {"mic=hum\n", "mic=wav state/none.wav\n", "mic=bursts soon\n"}) {
    board_conf(conf);
    OstStream in(SND_PCM_STREAM_CAPTURE);
    ASSERT_TRUE(in.ok()) << in.error();
    std::vector<int16_t> s;
    ASSERT_TRUE(in.read(2048, &s)) << in.error();
    EXPECT_EQ(peak(s), 0) << conf;
  }
}

// The codec's record path, set as the recorder sets it (simple mixer
// elements of card "default"), applied to what the open stream captures.
struct Setting {
  const char* element;
  enum { kCaptureVolume, kCaptureSwitch, kEnum } kind;
  long value;
};
struct RecordPathCase {
  const char* name;
  std::vector<Setting> settings;
  double level;  // against unit gain
};
class CardRecordPath : public SoundCardTest, public ::testing::WithParamInterface<RecordPathCase> {};

void apply(const Setting& s) {
  snd_mixer_t* mixer;
  ASSERT_EQ(snd_mixer_open(&mixer, 0), 0);
  ASSERT_EQ(snd_mixer_attach(mixer, "default"), 0);
  ASSERT_EQ(snd_mixer_selem_register(mixer, nullptr, nullptr), 0);
  ASSERT_EQ(snd_mixer_load(mixer), 0);
  snd_mixer_selem_id_t* id;
  snd_mixer_selem_id_alloca(&id);
  snd_mixer_selem_id_set_name(id, s.element);
  snd_mixer_elem_t* e = snd_mixer_find_selem(mixer, id);
  ASSERT_NE(e, nullptr) << s.element;
  const snd_mixer_selem_channel_id_t left = SND_MIXER_SCHN_FRONT_LEFT;
  switch (s.kind) {
    case Setting::kCaptureVolume:
      EXPECT_EQ(snd_mixer_selem_set_capture_volume(e, left, s.value), 0);
      break;
    case Setting::kCaptureSwitch:
      EXPECT_EQ(snd_mixer_selem_set_capture_switch(e, left, static_cast<int>(s.value)), 0);
      break;
    case Setting::kEnum:
      EXPECT_GE(snd_mixer_selem_set_enum_item(e, left, static_cast<unsigned>(s.value)), 0);
      break;
  }
  snd_mixer_close(mixer);
}

TEST_P(CardRecordPath, MixerValuesShapeTheCapturedSound) {
  OstStream in(SND_PCM_STREAM_CAPTURE);
  ASSERT_TRUE(in.ok()) << in.error();
  std::vector<int16_t> before;
  ASSERT_TRUE(in.read(2048, &before)) << in.error();
  ASSERT_NEAR(peak(before), kToneLevel, 50) << "the switches start on, the volumes at full scale";
  for (const Setting& s : GetParam().settings) apply(s);
  std::vector<int16_t> after;
  ASSERT_TRUE(in.read(2 * in.buffer_size() + 2048, &after)) << in.error();  // past what was captured before
  const std::vector<int16_t> tail(after.end() - 2048, after.end());
  EXPECT_NEAR(peak(tail), std::min(32767.0, GetParam().level * kToneLevel), 50);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, CardRecordPath,
    ::testing::Values(
        RecordPathCase{"BothMicrophoneSwitchesOff",
                       {{"RECMIXL Mixer MIC1", Setting::kCaptureSwitch, 0},
                        {"RECMIXR Mixer MIC1", Setting::kCaptureSwitch, 0}},
                       0.0},
        RecordPathCase{"OneMicrophoneSwitchOff", {{"RECMIXR Mixer MIC1", Setting::kCaptureSwitch, 0}}, 0.5},
        RecordPathCase{"CaptureVolumeZero", {{"Capture", Setting::kCaptureVolume, 0}}, 0.0},
        RecordPathCase{"AdcVolumeZero", {{"ADC PCM", Setting::kCaptureVolume, 0}}, 0.0},
        RecordPathCase{"RecorderUnmuteLevel", {{"Capture", Setting::kCaptureVolume, 94}}, 94.0 / 127},
        RecordPathCase{"BoostSixDecibels", {{"MIC1 Boost", Setting::kEnum, 2}}, 1.9953},
        RecordPathCase{"FullBoostClips", {{"MIC1 Boost", Setting::kEnum, 7}}, 11.22}),
    [](const auto& info) { return std::string(info.param.name); });

// The card reads the mixer again only when its file changes; two changes
// of the same width within one tick of the file system's clock leave the
// same file time and size, and the second must still be heard.
TEST_F(CardCapture, AMixerChangeRightAfterAnotherIsHeard) {
  OstStream in(SND_PCM_STREAM_CAPTURE);
  ASSERT_TRUE(in.ok()) << in.error();
  std::vector<int16_t> s;
  ASSERT_TRUE(in.read(2048, &s)) << in.error();
  // Frames waiting, so that the next read takes them at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  apply({"Capture", Setting::kCaptureVolume, 20});
  ASSERT_TRUE(in.read(1024, &s)) << in.error();  // the card reads the first change
  apply({"Capture", Setting::kCaptureVolume, 90});
  ASSERT_TRUE(in.read(2 * in.buffer_size() + 2048, &s)) << in.error();
  const std::vector<int16_t> tail(s.end() - 2048, s.end());
  EXPECT_NEAR(peak(tail), 90.0 / 127 * kToneLevel, 50);
}

}  // namespace
