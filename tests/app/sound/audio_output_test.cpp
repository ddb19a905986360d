// The speaker's output through the board's sound card: blocks written in
// periods through the software gain, what a short write, an underrun or a
// failed write leaves of a block, and a block too short to start the
// stream by itself. What the speaker played is read back from
// state/speaker.raw.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "alsa_faults.h"
#include "hal/quince/hal_audio_output.h"
#include "sound_app_fixture.h"

namespace {

// Frames in a full write; a longer block is expected to reach the card as pieces of this size and
// a remainder.
constexpr int kPeriod = 1024;

// Builds a ramp in which neighbouring samples differ by 37, apart from the wrap at 20000, so a
// lost, repeated or shifted frame shows in a comparison. The values repeat only after 20000
// frames, more than any block here holds. Seed 1 starts at 1001 - 10000 = -8999, then -8962; other
// seeds start elsewhere, which tells two blocks apart.
std::vector<int16_t> block(size_t frames, int seed) {
  std::vector<int16_t> s(frames);
  for (size_t i = 0; i < frames; ++i) s[i] = static_cast<int16_t>((i * 37 + seed * 1001) % 20000 - 10000);
  return s;
}

// What remains of a block without the frames from `from` up to but not including `to`. Equal
// bounds remove nothing, which is how a case says that the whole block is played.
std::vector<int16_t> cut(const std::vector<int16_t>& s, size_t from, size_t to) {
  std::vector<int16_t> out(s.begin(), s.begin() + long(from));
  out.insert(out.end(), s.begin() + long(to), s.end());
  return out;
}

std::vector<int16_t> operator+(std::vector<int16_t> a, const std::vector<int16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class AudioOutputTest : public SoundAppTest {
 protected:
  void SetUp() override {
    SoundAppTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(hal_audio_output_init(), 1);
    // Volume 100 is a gain of 32768, and a product shifted right by 15 then gives the sample back
    // unchanged, so tests can compare the speaker with the block itself.
    SoundSetSWVolume(100);
  }
  // The size passed on is in bytes, two for each sample; 0 stands for the whole vector.
  static void play(const std::vector<int16_t>& s, size_t bytes = 0) {
    EXPECT_EQ(hal_audio_output_play_data(s.data(), static_cast<int>(bytes ? bytes : s.size() * 2)), 0);
  }
};

// Faults of the first write of a three-period block.
struct WriteFaultCase {
  const char* name;
  std::function<void()> faults;
  // Half open: 600 to 1024 loses frames 600 to 1023, and 0 to 0 loses none.
  size_t lost_from, lost_to;  // the frames of the block that are not played
};
void PrintTo(const WriteFaultCase& c, std::ostream* os) { *os << c.name; }

class WriteFaults : public AudioOutputTest, public ::testing::WithParamInterface<WriteFaultCase> {};

TEST_P(WriteFaults, LeaveTheRestOfTheBlockPlayed) {
  const std::vector<int16_t> b = block(3 * kPeriod, 1);
  GetParam().faults();
  play(b);
  // Read as soon as the call returns, so the output has to have played the block by then. The two
  // later periods must be there whatever happened to the first.
  EXPECT_EQ(speaker(), cut(b, GetParam().lost_from, GetParam().lost_to));
}

INSTANTIATE_TEST_SUITE_P(
    Speaker, WriteFaults,
    ::testing::Values(
        WriteFaultCase{"ShortWriteGoesOnWithTheRest", [] { alsa_faults::short_transfer(SND_PCM_STREAM_PLAYBACK, 300); },
                       0, 0},
        WriteFaultCase{"SecondShortWriteGivesUpThePeriod",
                       [] {
                         // One short transfer for the first write and one for its continuation:
                         // 300 + 300 frames are played, the other 424 of the period are lost, and
                         // playing resumes at frame 1024.
                         alsa_faults::short_transfer(SND_PCM_STREAM_PLAYBACK, 300);
                         alsa_faults::short_transfer(SND_PCM_STREAM_PLAYBACK, 300);
                       },
                       600, kPeriod},
        WriteFaultCase{"UnderrunIsRepairedAndThePeriodWrittenAgain",
                       [] { alsa_faults::fail_transfer(SND_PCM_STREAM_PLAYBACK, -EPIPE, 1); }, 0, 0},
        WriteFaultCase{"PeriodThatFailsAgainAfterTheRepairIsGivenUp",
                       [] { alsa_faults::fail_transfer(SND_PCM_STREAM_PLAYBACK, -EPIPE, 2); }, 0, kPeriod},
        WriteFaultCase{"OtherErrorDropsTheStreamAndThePeriod",
                       [] { alsa_faults::fail_transfer(SND_PCM_STREAM_PLAYBACK, -EIO, 1); }, 0, kPeriod}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioOutputTest, ShortWriteContinuesWhereItStopped) {
  const std::vector<int16_t> b = block(kPeriod, 2);
  alsa_faults::short_transfer(SND_PCM_STREAM_PLAYBACK, 300);
  play(b);
  const auto t = alsa_faults::transfers(SND_PCM_STREAM_PLAYBACK);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].result, 300);
  // The buffer is an address in bytes, so 300 frames of two bytes move it by 600; 724 frames are
  // left to ask for.
  EXPECT_EQ(t[1].buffer, t[0].buffer + 300 * 2);
  EXPECT_EQ(t[1].asked, kPeriod - 300u);
}

TEST_F(AudioOutputTest, BlockAfterTheStreamRanDryPlaysWhole) {
  const std::vector<int16_t> first = block(2 * kPeriod, 3), second = block(2 * kPeriod + 100, 4);
  play(first);
  // Long enough for the first block and the buffer behind it to play out:
  // the card underruns.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  play(second);
  // Nothing of the second block may be missing after the underrun, including its last 100 frames,
  // which do not fill a period.
  EXPECT_EQ(speaker(), first + second);
}

TEST_F(AudioOutputTest, BlockShorterThanAPeriodAndTheBufferPlaysToItsEnd) {
  // 3000 bytes: a period and a remainder of 476 frames.
  const std::vector<int16_t> b = block(1500, 5);
  play(b, 3000);
  const auto t = alsa_faults::transfers(SND_PCM_STREAM_PLAYBACK);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].asked, 1024u);
  EXPECT_EQ(t[1].asked, 476u);
  EXPECT_EQ(speaker(), b) << "started without waiting for more sound";
}

// The step is what the setter returns and runs from 0 to 127; the gain is a fixed-point factor
// with 32768 as 1.0. Volume 88 gives 88 * 127 / 100 = 111.76, cut to step 111, whose gain of 25094
// is about 0.77.
struct VolumeCase {
  int volume, step;
  int32_t gain;
};

TEST_F(AudioOutputTest, VolumePicksTheGainOfItsStep) {
  // The last two volumes lie outside 0 to 100 and must end at the nearest limit.
  const VolumeCase cases[] = {{100, 127, 32768}, {88, 111, 25094}, {50, 63, 8095},
                              {0, 0, 0},         {150, 127, 32768}, {-5, 0, 0}};
  for (const VolumeCase& c : cases) {
    SCOPED_TRACE(c.volume);
    EXPECT_EQ(_XAppIf_SetSpeakerVolume(c.volume), c.step);
    EXPECT_EQ(AttGainFloat.load(), c.gain);
  }
}

TEST_F(AudioOutputTest, GainScalesEverySample) {
  // Ten frames more than a period, so the gain is also checked on the short remainder.
  const std::vector<int16_t> b = block(kPeriod + 10, 6);
  SoundSetSWVolume(50);
  play(b);
  std::vector<int16_t> scaled;
  // The product needs 32 bits, and the shift rounds towards minus infinity: the first sample,
  // -3994, times 8095 is -32331430, which becomes -987 rather than -986. A division would differ
  // on negative samples.
  for (int16_t v : b) scaled.push_back(static_cast<int16_t>((int32_t{v} * 8095) >> 15));
  EXPECT_EQ(speaker(), scaled);
}

// Derives from the plain fixture because the set-up of AudioOutputTest insists that the output
// opens.
class AudioOutputWithoutCard : public SoundAppTest {};

TEST_F(AudioOutputWithoutCard, FailedOpenLeavesAnOutputThatPlaysNothing) {
  use_configuration_without_card();
  EXPECT_EQ(hal_audio_output_init(), 0);
  const std::vector<int16_t> b = block(kPeriod, 7);
  // Playing still reports 0 without an open stream, so the return value can't tell a caller that
  // nothing was heard; the empty transfer list shows that no write was tried.
  EXPECT_EQ(hal_audio_output_play_data(b.data(), static_cast<int>(b.size() * 2)), 0);
  EXPECT_TRUE(alsa_faults::transfers(SND_PCM_STREAM_PLAYBACK).empty());
  EXPECT_TRUE(speaker().empty());
}

}  // namespace
