// The card's playback side: what the speaker plays lands in
// state/speaker.raw, each write stamped in state/speaker.index with the
// board-clock time its first frame plays.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "plat/host.h"
#include "sound_fixture.h"

namespace {

struct IndexLine {
  int64_t board_us;
  uint64_t offset;
  size_t frames;
};

class CardPlayback : public SoundCardTest {
 protected:
  void TearDown() override {
    plat::host::set_clock_offset_us(0);
    SoundCardTest::TearDown();
  }

  std::vector<int16_t> speaker() const {
    const std::string raw = slurp(host("/state/speaker.raw"));
    std::vector<int16_t> s(raw.size() / 2);
    for (size_t i = 0; i < s.size(); ++i)
      s[i] = static_cast<int16_t>(uint8_t(raw[2 * i]) | uint8_t(raw[2 * i + 1]) << 8);
    return s;
  }

  std::vector<IndexLine> index() const {
    std::vector<IndexLine> lines;
    std::istringstream in(slurp(host("/state/speaker.index")));
    std::string sec_usec;
    IndexLine l;
    while (in >> sec_usec >> l.offset >> l.frames) {
      const size_t dot = sec_usec.find('.');
      EXPECT_EQ(sec_usec.size() - dot, 7u) << sec_usec;
      l.board_us = std::stoll(sec_usec.substr(0, dot)) * 1000000 + std::stoll(sec_usec.substr(dot + 1));
      lines.push_back(l);
    }
    return lines;
  }

  // The index tiles speaker.raw, and the times of one stream run follow the
  // frames' offsets.
  void expect_consistent_index(const std::vector<IndexLine>& lines, size_t raw_frames) {
    uint64_t next = 0;
    for (const IndexLine& l : lines) {
      EXPECT_EQ(l.offset, next);
      next = l.offset + l.frames;
    }
    EXPECT_EQ(next, raw_frames);
  }

  static std::vector<int16_t> prompt(size_t frames, int seed) {
    std::vector<int16_t> s(frames);
    for (size_t i = 0; i < frames; ++i) s[i] = static_cast<int16_t>((i * 37 + seed * 1001) % 20000 - 10000);
    return s;
  }

  // Plays a block to its end: the stream is started when it did not start
  // itself (a block shorter than the buffer), then drained.
  void play(OstStream& out, const std::vector<int16_t>& block) {
    ASSERT_EQ(out.write(block), static_cast<long>(block.size()));
    if (snd_pcm_state(out.pcm()) == SND_PCM_STATE_PREPARED) {
      ASSERT_EQ(snd_pcm_start(out.pcm()), 0);
    }
    ASSERT_EQ(snd_pcm_drain(out.pcm()), 0);
    ASSERT_EQ(snd_pcm_prepare(out.pcm()), 0);
  }
};

TEST_F(CardPlayback, PlayedSoundAndItsBoardClockTimesLandInTheSpeakerFile) {
  // The board clock set far from the host's, as the recorder sets it.
  plat::host::set_clock_offset_us(-1000LL * 86400 * 1000000);
  OstStream out(SND_PCM_STREAM_PLAYBACK);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(snd_pcm_prepare(out.pcm()), 0);
  const std::vector<int16_t> first = prompt(3 * 22050 / 4, 1), second = prompt(3000, 2);
  const int64_t first_us = board_now_us();
  play(out, first);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int64_t second_us = board_now_us();
  play(out, second);

  std::vector<int16_t> both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(speaker(), both);
  const std::vector<IndexLine> lines = index();
  expect_consistent_index(lines, both.size());
  ASSERT_GE(lines.size(), 2u);
  size_t second_line = 0;
  while (second_line < lines.size() && lines[second_line].offset < first.size()) ++second_line;
  ASSERT_LT(second_line, lines.size());
  EXPECT_EQ(lines[second_line].offset, first.size());
  // Each block starts playing when it is handed over (within scheduling),
  // and its frames follow at the card's rate.
  EXPECT_NEAR(double(lines[0].board_us), double(first_us), 20000);
  EXPECT_NEAR(double(lines[second_line].board_us), double(second_us), 20000);
  for (size_t i = 1; i < second_line; ++i)
    EXPECT_NEAR(double(lines[i].board_us - lines[0].board_us), double(lines[i].offset) * 1e6 / 22050, 1000) << i;
}

TEST_F(CardPlayback, TheSpeakerTakesSoundAtItsRate) {
  OstStream out(SND_PCM_STREAM_PLAYBACK);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(snd_pcm_prepare(out.pcm()), 0);
  const double start = monotonic_s();
  size_t written = 0;
  const std::vector<int16_t> block = prompt(1024, 3);
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(out.write(block), 1024);
    written += 1024;
    // Never more than a buffer ahead of what has played (one period of
    // slack for the period in flight).
    EXPECT_LE(double(written), (monotonic_s() - start) * 22050 + out.buffer_size() + out.period_size()) << i;
  }
}

TEST_F(CardPlayback, StartWithNothingQueuedFailsAsOnTheBoard) {
  OstStream out(SND_PCM_STREAM_PLAYBACK);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(snd_pcm_prepare(out.pcm()), 0);
  EXPECT_EQ(snd_pcm_start(out.pcm()), -EPIPE);
}

TEST_F(CardPlayback, RunningDryUnderrunsAndTheNextBlockPlaysAfterPrepare) {
  OstStream out(SND_PCM_STREAM_PLAYBACK);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(snd_pcm_prepare(out.pcm()), 0);
  const std::vector<int16_t> a = prompt(1024, 4), b = prompt(1024, 5);
  ASSERT_EQ(out.write(a), 1024);
  ASSERT_EQ(snd_pcm_start(out.pcm()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(out.write(b), -EPIPE);
  ASSERT_EQ(snd_pcm_prepare(out.pcm()), 0);
  play(out, b);
  std::vector<int16_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(speaker(), both);
  expect_consistent_index(index(), both.size());
}

TEST_F(CardPlayback, DroppedSoundThatNeverPlayedIsTakenBack) {
  OstStream out(SND_PCM_STREAM_PLAYBACK);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(snd_pcm_prepare(out.pcm()), 0);
  const std::vector<int16_t> block = prompt(out.buffer_size(), 6);
  ASSERT_EQ(out.write(block), static_cast<long>(block.size()));  // fills the buffer: starts
  ASSERT_EQ(snd_pcm_state(out.pcm()), SND_PCM_STATE_RUNNING);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a period or two plays
  ASSERT_EQ(snd_pcm_drop(out.pcm()), 0);
  const std::vector<int16_t> played = speaker();
  EXPECT_GT(played.size(), 0u);
  EXPECT_LT(played.size(), block.size());
  EXPECT_EQ(played.size() % out.period_size(), 0u) << "the speaker plays whole periods";
  EXPECT_TRUE(std::equal(played.begin(), played.end(), block.begin()));
  expect_consistent_index(index(), played.size());

  // Nor what was queued before a start.
  ASSERT_EQ(snd_pcm_prepare(out.pcm()), 0);
  ASSERT_EQ(out.write(prompt(1024, 7)), 1024);
  ASSERT_EQ(snd_pcm_drop(out.pcm()), 0);
  EXPECT_EQ(speaker().size(), played.size());
}

TEST_F(CardPlayback, TwoOpensOfTheCardAppendToOneSpeakerFile) {
  const std::vector<int16_t> a = prompt(2000, 8), b = prompt(2500, 9);
  {
    OstStream out(SND_PCM_STREAM_PLAYBACK);
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_EQ(snd_pcm_prepare(out.pcm()), 0);
    play(out, a);
  }
  OstStream out(SND_PCM_STREAM_PLAYBACK);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(snd_pcm_prepare(out.pcm()), 0);
  play(out, b);
  std::vector<int16_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(speaker(), both);
  expect_consistent_index(index(), both.size());
}

}  // namespace
