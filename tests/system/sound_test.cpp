// The recorder's sound on the whole board. The microphone plays 100 ms
// tone bursts at every whole second of the board clock, so each burst in a
// recording can be set against the video frame of the same instant: the
// sound track decodes with ffmpeg, carries the tone, starts in step with
// the pictures and keeps in step over a one-minute file but for the frame
// rate the writer declares; muting the recording gives silence. The voice
// prompts of the boot, of an event, of a reset and of the power-off land in
// the speaker's file in that order.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "avi_file.h"
#include "board_process.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBootMs = 60000;
constexpr int kFileMs = 120000;
constexpr double kRate = 22050;
constexpr int kLoud = 500;  // a burst's samples reach about 2400

std::vector<int16_t> samples(const std::string& bytes) {
  std::vector<int16_t> s(bytes.size() / 2);
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<int16_t>(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);
  return s;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The sound track as ffmpeg decodes it.
std::vector<int16_t> sound_of(const std::string& file) {
  return samples(
      run("ffmpeg -v quiet -i " + shell_quoted(file) + " -map 0:a:0 -f s16le -acodec pcm_s16le - 2>/dev/null").text);
}

// Where each burst starts: the first loud sample after 50 ms of quiet.
std::vector<size_t> burst_starts(const std::vector<int16_t>& s) {
  std::vector<size_t> at;
  size_t quiet = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::abs(int(s[i])) > kLoud) {
      if (quiet >= 1100) at.push_back(i);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return at;
}

// Frequency of the tone within one burst, from its rising zero crossings.
double burst_hz(const std::vector<int16_t>& s, size_t at) {
  const size_t end = std::min(s.size(), at + 2000);
  long first = -1, last = -1, rises = 0;
  for (size_t i = at + 1; i < end; ++i)
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (first < 0) first = long(i);
      last = long(i);
      ++rises;
    }
  return rises < 2 ? 0 : double(rises - 1) * kRate / double(last - first);
}

// How a player times each video stream: its frame period (µs) and the
// frames it starts late by, from the stream headers ("strh" of "vids").
struct Timing {
  uint32_t period_us = 0, start = 0;
};
std::vector<Timing> video_timings(const std::string& file) {
  const std::string head = slurp(file).substr(0, 4096);
  std::vector<Timing> out;
  for (size_t at = head.find("strh"); at != std::string::npos && at + 40 <= head.size(); at = head.find("strh", at + 4)) {
    if (head.compare(at + 8, 4, "vids") != 0) continue;
    Timing t;
    std::memcpy(&t.period_us, head.data() + at + 28, 4);
    std::memcpy(&t.start, head.data() + at + 36, 4);
    out.push_back(t);
  }
  return out;
}

// One burst set against the pictures. The sound starts with the file's
// first picture; the camera of that picture shows its frame k at
// (start + k) x period, and the burst of board instant T belongs with the
// frame stamped T, shown at video_ms. The declared period moves frame k
// away from its stamp by rounding_ms.
struct Alignment {
  double audio_ms, video_ms, rounding_ms;
  double offset() const { return audio_ms - video_ms; }
};

std::vector<Alignment> alignments(const Recording& r, const std::vector<size_t>& starts,
                                  const std::vector<Timing>& timing) {
  std::vector<Alignment> out;
  if (timing.size() < 2 || r.cam[0].headers.empty() || r.cam[1].headers.empty()) return out;
  const int c = stamp(r.cam[1].headers.front()) < stamp(r.cam[0].headers.front()) ? 1 : 0;
  const auto& h = r.cam[c].headers;
  const double period_ms = timing[size_t(c)].period_us / 1000.0, start_ms = timing[size_t(c)].start * period_ms;
  const double first = double(stamp(h.front()));
  for (size_t at : starts) {
    const double audio_ms = double(at) * 1000 / kRate;
    // Bursts start at whole seconds; the sound trails the pictures by far
    // less than half a second.
    const double t = std::round((first + audio_ms) / 1000) * 1000;
    size_t k = 0;
    for (size_t i = 1; i < h.size(); ++i)
      if (std::fabs(double(stamp(h[i])) - t) < std::fabs(double(stamp(h[k])) - t)) k = i;
    const double shown = start_ms + double(k) * period_ms;
    out.push_back({audio_ms, shown + (t - double(stamp(h[k]))), shown - start_ms - (double(stamp(h[k])) - first)});
  }
  return out;
}

// Where a prompt's samples lie in the speaker's file from `from` on, or npos.
size_t find_prompt(const std::vector<int16_t>& speaker, const std::vector<int16_t>& prompt, size_t from) {
  if (prompt.empty()) return std::string::npos;
  const auto it = std::search(speaker.begin() + long(std::min(from, speaker.size())), speaker.end(), prompt.begin(),
                              prompt.end());
  return it == speaker.end() ? std::string::npos : size_t(it - speaker.begin());
}

// The board-clock time (µs) of the speaker write that starts at offset.
int64_t played_at(const std::string& index, size_t offset) {
  std::istringstream in(index);
  std::string when;
  uint64_t at;
  size_t frames;
  while (in >> when >> at >> frames) {
    if (at != offset) continue;
    const size_t dot = when.find('.');
    return std::stoll(when.substr(0, dot)) * 1000000 + std::stoll(when.substr(dot + 1));
  }
  return -1;
}

class Sound : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(board_.root() + "/state");
    std::ofstream(board_.root() + "/state/board.conf") << "codec=model\nmic=bursts\n";
  }
  void control_ok(const std::string& command) { ASSERT_EQ(board_.control(command), "ok") << command; }
  std::vector<int16_t> prompt(const char* name) const {
    return samples(slurp(board_.root() + "/nand1/data/audio/" + name));
  }

  BoardProcess board_;
};

TEST_F(Sound, RecordingsCarryTheMicrophoneInStepAndPromptsReachTheSpeaker) {
  ASSERT_TRUE(board_.start());
  int at = board_.wait_for("Do Normal Record \033[0m) OUT", kBootMs);
  ASSERT_GE(at, 0) << board_.console();
  // Recording without sound for a few seconds of the first file.
  std::this_thread::sleep_for(std::chrono::seconds(15));
  control_ok("record-voice off");
  ASSERT_GE(board_.wait_for(">>MSG_AUDIO_REC_STOP", 5000, at), 0) << board_.console();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  control_ok("record-voice on");
  ASSERT_GE(board_.wait_for(">>MSG_AUDIO_REC_START", 5000, at), 0) << board_.console();
  // The first file runs its minute; an event follows.
  at = board_.wait_for("[FILE CLOSE]", kFileMs, at);
  ASSERT_GE(at, 0) << board_.console();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  control_ok("shock x 3");
  at = board_.wait_for("EVENT FLUSH WAIT OUT", kFileMs, at);
  ASSERT_GE(at, 0) << board_.console();
  // The normal file after the event holds a few bursts before the reset.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  // A reset boots the board again; then the supply goes off.
  control_ok("reset");
  at = board_.wait_for("board: reset: booting again", 60000, at);
  ASSERT_GE(at, 0) << board_.console();
  ASSERT_GE(board_.wait_for("Do Normal Record \033[0m) OUT", kBootMs, at), 0) << board_.console();
  // Long enough for a few bursts in the last file even when the sound
  // capture comes up late on a loaded machine.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  board_.control("supply off");
  ASSERT_EQ(board_.wait_exit(60000), 0) << board_.console();

  // ---- the recordings' sound ----
  std::vector<std::string> files = files_in(board_.root() + "/mnt/SD0/NORMAL");
  const std::vector<std::string> events = files_in(board_.root() + "/mnt/SD0/EVENT");
  ASSERT_GE(files.size(), 2u);
  ASSERT_EQ(events.size(), 1u);
  const std::string minute = files.front();  // closed by rotation
  files.insert(files.end(), events.begin(), events.end());
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    const auto streams = probe_streams(f);
    ASSERT_EQ(streams.size(), 4u);
    EXPECT_EQ(streams[2].at("codec_name"), "pcm_s16le");
    EXPECT_EQ(streams[2].at("sample_rate"), "22050");
    const std::vector<int16_t> sound = sound_of(f);
    const std::vector<size_t> starts = burst_starts(sound);
    Recording r{f, {}};
    read_chunks(&r);
    const std::vector<Alignment> a = alignments(r, starts, video_timings(f));
    ASSERT_GE(a.size(), 2u) << "bursts in the sound";
    for (size_t i = 0; i < starts.size(); ++i) EXPECT_NEAR(burst_hz(sound, starts[i]), 1000, 20) << "burst " << i;
    std::printf("%s: %zu s of sound, %zu bursts, the first %+.1f ms from its picture\n", f.c_str(),
                sound.size() / 22050, a.size(), a.front().offset());
    EXPECT_LE(std::fabs(a.front().offset()), 150) << "the first burst against its picture";

    if (f != minute) continue;
    // About a minute, bursts on the whole seconds after the first except
    // where the microphone was muted: one gap of silence of a few seconds,
    // after which the first burst may come back part-way through.
    EXPECT_GE(sound.size(), size_t(58 * kRate));
    int gaps = 0;
    for (size_t i = 1; i < starts.size(); ++i) {
      const double since = double(starts[i] - starts[0]) / kRate, before = double(starts[i - 1] - starts[0]) / kRate;
      const double seconds = std::round(since), late = since - seconds;
      const bool after_gap = seconds - std::round(before) > 1.5;
      if (after_gap) {
        ++gaps;
        EXPECT_GE(seconds - std::round(before), 3) << "muted for seconds";
        // The mute may land inside a burst and cut it short: the silence
        // is looked for from the next whole second on.
        int loudest = 0;
        for (size_t k = starts[i - 1] + size_t(1.2 * kRate); k + size_t(0.05 * kRate) < starts[i]; ++k)
          loudest = std::max(loudest, std::abs(int(sound[k])));
        EXPECT_LT(loudest, 50) << "silence while muted";
        EXPECT_GE(late, -0.002);
        EXPECT_LT(late, 0.1);
      } else {
        EXPECT_NEAR(late, 0, 0.002) << "no sound lost before burst " << i;
      }
    }
    EXPECT_EQ(gaps, 1) << "the muted seconds";
    // Over the file the sound keeps to the board clock; the pictures move
    // away from it by the rounding of the declared frame period only.
    const Alignment &first = a.front(), &last = a.back();
    std::printf("over %.0f s: sound against pictures %+.1f ms, the frame period's rounding %+.1f ms\n",
                (last.audio_ms - first.audio_ms) / 1000, last.offset() - first.offset(),
                last.rounding_ms - first.rounding_ms);
    EXPECT_NEAR(last.offset() - first.offset(), -(last.rounding_ms - first.rounding_ms), 20);
  }

  // ---- the prompts, in the order they were spoken ----
  const std::vector<int16_t> speaker = samples(slurp(board_.root() + "/state/speaker.raw"));
  const std::string index = slurp(board_.root() + "/state/speaker.index");
  const char* const order[] = {"start_recording.raw", "ringing_tone.raw", "reboot.raw", "start_recording.raw",
                               "byebye.raw"};
  size_t from = 0;
  int64_t previous = 0;
  for (const char* name : order) {
    SCOPED_TRACE(name);
    const size_t found = find_prompt(speaker, prompt(name), from);
    ASSERT_NE(found, std::string::npos) << "played whole, at unit gain";
    const int64_t when = played_at(index, found);
    EXPECT_GT(when, previous);
    previous = when;
    from = found + 1;
  }
}

}  // namespace
