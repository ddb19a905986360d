// The microphone through the board's sound card: 1024-frame packets, what
// short reads, overruns and failing devices do to a packet, and the capture
// thread's commands (record mute on and off) and its back-off while the
// capture keeps failing.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>

#include "alsa_faults.h"
#include "encoder/encoder_audio.h"
#include "hal/quince/hal_audio_input.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "sound_app_fixture.h"
#include "system/config.h"
#include "system/msg_queue.h"
#include "system/thread_registry.h"

namespace {

constexpr int16_t kSentinel = 32767;  // louder than the microphone ever is

// Frequency of a tone from its rising zero crossings.
double tone_hz(const std::vector<int16_t>& s, double rate) {
  long first = -1, last = -1, rises = 0;
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (first < 0) first = long(i);
      last = long(i);
      ++rises;
    }
  return rises < 2 ? 0 : double(rises - 1) * rate / double(last - first);
}

// A packet read from one stretch of the tone: every sample filled, no jump
// larger than one step of a 1 kHz sine at that level.
void expect_continuous_tone(const std::vector<int16_t>& s) {
  EXPECT_EQ(std::count(s.begin(), s.end(), kSentinel), 0) << "every sample filled";
  int step = 0, peak = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    peak = std::max(peak, std::abs(int(s[i])));
    if (i) step = std::max(step, std::abs(int(s[i]) - int(s[i - 1])));
  }
  EXPECT_NEAR(tone_hz(s, 22050), 1000, 30);
  EXPECT_GT(peak, 1000);
  EXPECT_LE(step, int(peak * 2 * M_PI * 1000 / 22050) + 20) << "one stretch of the tone";
}

class AudioCaptureTest : public SoundAppTest {
 protected:
  void SetUp() override {
    SoundAppTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(hal_audio_input_init(), 1);
    hal_audio_input_prepare();
    alsa_faults::clear();  // what the set-up did is not counted
  }
  std::vector<int16_t> packet_ = std::vector<int16_t>(HAL_AUDIO_PACKET_FRAMES, kSentinel);
};

TEST_F(AudioCaptureTest, PacketHoldsTheMicrophoneTone) {
  ASSERT_EQ(hal_audio_input_get_data(packet_.data()), 0);
  expect_continuous_tone(packet_);
}

TEST_F(AudioCaptureTest, ShortReadIsFollowedByTheRestOfThePacket) {
  alsa_faults::short_transfer(SND_PCM_STREAM_CAPTURE, 300);
  ASSERT_EQ(hal_audio_input_get_data(packet_.data()), 0);
  const auto t = alsa_faults::transfers(SND_PCM_STREAM_CAPTURE);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].buffer, reinterpret_cast<uintptr_t>(packet_.data()));
  EXPECT_EQ(t[0].result, 300);
  EXPECT_EQ(t[1].buffer, t[0].buffer + 300 * 2) << "after the frames already read";
  EXPECT_EQ(t[1].asked, HAL_AUDIO_PACKET_FRAMES - 300u);
  expect_continuous_tone(packet_);
}

TEST_F(AudioCaptureTest, SecondShortReadFailsThePacket) {
  alsa_faults::short_transfer(SND_PCM_STREAM_CAPTURE, 300);
  alsa_faults::short_transfer(SND_PCM_STREAM_CAPTURE, 300);
  EXPECT_EQ(hal_audio_input_get_data(packet_.data()), -1);
}

TEST_F(AudioCaptureTest, OverrunIsRepairedAndThePacketStillFilled) {
  ASSERT_EQ(hal_audio_input_get_data(packet_.data()), 0);
  // Nobody reads for longer than the card's buffer holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::fill(packet_.begin(), packet_.end(), kSentinel);
  ASSERT_EQ(hal_audio_input_get_data(packet_.data()), 0);
  EXPECT_EQ(alsa_faults::prepares(SND_PCM_STREAM_CAPTURE), 1);
  expect_continuous_tone(packet_);
}

struct ReadFaultCase {
  const char* name;
  std::function<void()> faults;
  int result;
  int prepares;
};
void PrintTo(const ReadFaultCase& c, std::ostream* os) { *os << c.name; }

class ReadFaults : public AudioCaptureTest, public ::testing::WithParamInterface<ReadFaultCase> {};

TEST_P(ReadFaults, EndThePacketAsTheyMust) {
  GetParam().faults();
  EXPECT_EQ(hal_audio_input_get_data(packet_.data()), GetParam().result);
  EXPECT_EQ(alsa_faults::prepares(SND_PCM_STREAM_CAPTURE), GetParam().prepares);
}

INSTANTIATE_TEST_SUITE_P(
    Microphone, ReadFaults,
    ::testing::Values(
        ReadFaultCase{"BadStateIsRepairedLikeAnOverrun",
                      [] { alsa_faults::fail_transfer(SND_PCM_STREAM_CAPTURE, -EBADFD, 1); }, 0, 1},
        ReadFaultCase{"DeviceThatWillNotPrepareIsGivenUpAfterBoundedTries",
                      [] {
                        alsa_faults::fail_transfer(SND_PCM_STREAM_CAPTURE, -EPIPE, -1);
                        alsa_faults::fail_prepare(SND_PCM_STREAM_CAPTURE, -EIO, -1);
                      },
                      -1, 1000},
        ReadFaultCase{"OverrunsThatKeepComingEndThePacket",
                      [] { alsa_faults::fail_transfer(SND_PCM_STREAM_CAPTURE, -EPIPE, -1); }, -1, 4},
        ReadFaultCase{"OtherErrorFailsThePacket", [] { alsa_faults::fail_transfer(SND_PCM_STREAM_CAPTURE, -EIO, 1); },
                      -1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The capture thread as start-up starts it, with the record-audio setting
// on. Its blocks go nowhere: no encoder runs.
class AudioCaptureThreadTest : public SoundAppTest {
 protected:
  void SetUp() override {
    SoundAppTest::SetUp();
    if (HasFatalFailure()) return;
    LoadSystemConfig(0, nullptr);
    ASSERT_EQ(audio_encoder_init(), 0);
    ASSERT_TRUE(eventually([] { return XApp_ThreadStatus_GetSta(THREAD_ID_AUDIO_RECORD) == 1; }));
  }
  void TearDown() override {
    XApp_ThreadStatus_SetCmd(THREAD_ID_AUDIO_RECORD, THREAD_CMD_DIE);
    EXPECT_TRUE(eventually([] { return XApp_ThreadStatus_GetSta(THREAD_ID_AUDIO_RECORD) == 0; }));
    XApp_ThreadStatus_SetCmd(THREAD_ID_AUDIO_RECORD, 0);
    SoundAppTest::TearDown();
  }
  static void command(int32_t cmd) {
    const SystemMsg m{MSGTYPE_AUDIO_RECORD, cmd, 0, 0};
    ASSERT_EQ(SystemMsgQueueSend(&m), 0);
  }
  // The thread has taken every command sent.
  static bool taken() {
    struct msqid_ds ds {};
    const int q = plat::msgget(plat::system_msg_queue_key(), 0);
    return q >= 0 && plat::msgctl(q, IPC_STAT, &ds) == 0 && ds.msg_qnum == 0;
  }
  // The thread has carried out every command taken. Between taking a
  // command and locking for it the thread can be held off a while under
  // load: a moment's grace before the lock tells it is done.
  static void settled() {
    ASSERT_TRUE(eventually(taken));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_mutex_lock(&g_mutex_voice_rec);
    pthread_mutex_unlock(&g_mutex_voice_rec);
  }
  long capture_volume() const { return mixer()[sim::sound::kCapture][0]; }
};

TEST_F(AudioCaptureThreadTest, StartsUnmutedByTheSettingAndPublishesTheAudioFormat) {
  EXPECT_EQ(capture_volume(), 94);
  EXPECT_EQ(mixer()[sim::sound::kAdcPcm][0], 127);
  EXPECT_EQ(EncoderAudioGetSampleSize(), 16);
  EXPECT_EQ(EncoderAudioGetSpeed(), 22050);
  EXPECT_EQ(EncoderAudioIsStereo(), 0);
  EXPECT_EQ(EncoderAudioGetBufSize(), 2048);
  XApp_ThreadStatus_SetCmd(THREAD_ID_AUDIO_RECORD, THREAD_CMD_DIE);
  ASSERT_TRUE(eventually([] { return XApp_ThreadStatus_GetSta(THREAD_ID_AUDIO_RECORD) == 0; }));
  EXPECT_EQ(EncoderAudioGetBufSize(), 0) << "no audio record once the thread has ended";
}

TEST_F(AudioCaptureThreadTest, CommandsFollowTheRecordingFlag) {
  command(MSG_AUDIO_REC_START);
  settled();
  EXPECT_EQ(capture_volume(), 94);
  // Someone else turns the capture down: a second start changes nothing.
  const long fifty[1] = {50};
  ASSERT_GE(sim::sound::write_control(root_, sim::sound::kCapture, fifty), 0);
  command(MSG_AUDIO_REC_START);
  settled();
  EXPECT_EQ(capture_volume(), 50);
  command(MSG_AUDIO_REC_STOP);
  settled();
  EXPECT_EQ(capture_volume(), 0);
  EXPECT_EQ(sim::sound::capture_gain(mixer()), 0.0);
  // Recording off without muting, while already off: nothing.
  command(MSG_AUDIO_REC_START);
  settled();
  EXPECT_EQ(capture_volume(), 94);
  command(MSG_AUDIO_REC_STOP_NOMUTE);
  settled();
  EXPECT_EQ(capture_volume(), 94) << "off without muting";
  command(MSG_AUDIO_REC_STOP);
  settled();
  EXPECT_EQ(capture_volume(), 94) << "already off";
}

TEST_F(AudioCaptureThreadTest, MuteThatComesWhileTheFlagIsBusyIsCarriedOutOnceFree) {
  command(MSG_AUDIO_REC_START);
  settled();
  pthread_mutex_lock(&g_mutex_voice_rec);
  command(MSG_AUDIO_REC_STOP);
  EXPECT_TRUE(eventually(taken));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(capture_volume(), 94) << "waiting for the lock";
  pthread_mutex_unlock(&g_mutex_voice_rec);
  EXPECT_TRUE(eventually([this] { return capture_volume() == 0; })) << "the mute was not lost";
}

TEST_F(AudioCaptureThreadTest, FailingCaptureBacksOffAndStillTakesCommands) {
  alsa_faults::fail_transfer(SND_PCM_STREAM_CAPTURE, -EIO, -1);
  auto failed = [] {
    std::vector<alsa_faults::Transfer> out;
    for (const auto& t : alsa_faults::transfers(SND_PCM_STREAM_CAPTURE))
      if (t.result == -EIO) out.push_back(t);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return failed().size() >= 6; }));
  // Each wait at least as long as the one before, doubling from 10 ms.
  const auto f = failed();
  for (size_t i = 1; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(f[i].monotonic_ns - f[i - 1].monotonic_ns, (10'000'000LL << (i - 1)) * 9 / 10);
  }
  command(MSG_AUDIO_REC_START);
  command(MSG_AUDIO_REC_STOP);
  EXPECT_TRUE(eventually([this] { return capture_volume() == 0; }));
  // The device recovers: reads go on.
  alsa_faults::clear();
  EXPECT_TRUE(eventually([] { return alsa_faults::transfers(SND_PCM_STREAM_CAPTURE).size() >= 3; }));
}

}  // namespace
