// Voice prompts played through the board's sound card: queued on the
// voice-prompt thread or played at once, the rules that refuse a request,
// the gain they play at and the silent tail of short prompt files. What the
// speaker played is read back from state/speaker.raw and compared with the
// prompt files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "hal/quince/hal_audio_output.h"
#include "sound_app_fixture.h"
#include "system/config.h"
#include "system/msg_queue.h"
#include "system/system_manager.h"
#include "system/voice_prompt.h"

namespace {

std::vector<int16_t> operator+(std::vector<int16_t> a, const std::vector<int16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class VoicePromptTest : public SoundAppTest {
 protected:
  void SetUp() override {
    SoundAppTest::SetUp();
    if (HasFatalFailure()) return;
    // The settings as start-up has them once loaded: speaker volume 88 %.
    LoadSystemConfig(0, nullptr);
    start();
  }
  void TearDown() override {
    deinit_speaker();
    SoundAppTest::TearDown();
  }
  void start() {
    ASSERT_EQ(init_speaker(), 0);
    ASSERT_TRUE(eventually([] { return ReadyToSpeakerOutput == 1; }));
  }
  // What the speaker has played once it holds `frames` frames and a moment
  // has passed without more.
  std::vector<int16_t> speaker_after(size_t frames) {
    eventually([&] { return speaker().size() >= frames; });
    return speaker_settled();
  }
  std::vector<int16_t> speaker_settled() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return speaker();
  }
  static void queue_raw(int32_t cmd) {
    const SystemMsg m{MSGTYPE_SPEAKER, cmd, 0, 0};
    ASSERT_EQ(SystemMsgQueueSend(&m), 0);
  }
};

TEST_F(VoicePromptTest, PromptsPlayTheirFilesAtUnitGainWithoutTheUserInterfacesVolume) {
  const auto start = prompt("start_recording.raw"), snapshot = prompt("snapshot.raw");
  EXPECT_EQ(play_audio_notify(AUDIO_NOTIFY_START_RECORDING, 0), 0);
  EXPECT_EQ(speaker(), start) << "played before the call returns";
  EXPECT_EQ(play_audio_notify(AUDIO_NOTIFY_SNAPSHOT, 1), 0);
  EXPECT_EQ(speaker_after(start.size() + snapshot.size()), start + snapshot);
}

TEST_F(VoicePromptTest, SpeakerVolumeSetsTheGainOfThePromptsSamples) {
  EXPECT_EQ(SoundSetSWVolume(88), 111);
  play_audio_notify(AUDIO_NOTIFY_BYEBYE, 0);
  std::vector<int16_t> scaled;
  for (int16_t v : prompt("byebye.raw")) scaled.push_back(static_cast<int16_t>((int32_t{v} * 25094) >> 15));
  EXPECT_EQ(speaker(), scaled);
}

TEST_F(VoicePromptTest, IdsOutsideThePromptTableAreIgnored) {
  for (int id : {0, 1599, 1633, 1700, 255}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(play_audio_notify(id, 0), 0);
    EXPECT_EQ(play_audio_notify(id, 1), 0);
    queue_raw(id);  // straight to the thread
  }
  // The thread is still there, and the refused ids did not block a prompt.
  const auto reboot = prompt("reboot.raw");
  play_audio_notify(AUDIO_NOTIFY_REBOOT, 1);
  EXPECT_EQ(speaker_after(reboot.size()), reboot);
}

TEST_F(VoicePromptTest, SamePromptIsRefusedOnlyWhileItWaitsToBePlayed) {
  const auto error = prompt("sd_card_error.raw"), snapshot = prompt("snapshot.raw");
  // Played at once: the same prompt right after plays again.
  play_audio_notify(AUDIO_NOTIFY_SD_CARD_ERROR, 0);
  play_audio_notify(AUDIO_NOTIFY_SD_CARD_ERROR, 0);
  EXPECT_EQ(speaker(), error + error);
  // Queued twice before it has played: once. Once played: again.
  play_audio_notify(AUDIO_NOTIFY_SNAPSHOT, 1);
  play_audio_notify(AUDIO_NOTIFY_SNAPSHOT, 1);
  EXPECT_EQ(speaker_after(2 * error.size() + snapshot.size()), error + error + snapshot);
  play_audio_notify(AUDIO_NOTIFY_SNAPSHOT, 1);
  EXPECT_EQ(speaker_after(2 * error.size() + 2 * snapshot.size()), error + error + snapshot + snapshot);
}

TEST_F(VoicePromptTest, DisabledPromptsAreIgnored) {
  _NotifyAudioDisable = 1;
  play_audio_notify(AUDIO_NOTIFY_START_RECORDING, 0);
  play_audio_notify(AUDIO_NOTIFY_SNAPSHOT, 1);
  _NotifyAudioDisable = 0;
  EXPECT_TRUE(speaker_settled().empty());
}

struct FileCase {
  const char* name;
  long bytes;  // the prompt file's size; -1: no file
  size_t frames_played;
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class PromptFiles : public VoicePromptTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(PromptFiles, ArePlayedWithTheirSilentTailWhenShort) {
  const std::string file = host("/nand1/data/audio/rearcam_error.raw");
  std::filesystem::remove(file);
  std::vector<int16_t> content;
  if (GetParam().bytes >= 0) {
    std::string bytes(size_t(GetParam().bytes), '\0');
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) bytes[i] = bytes[i + 1] = 0x11;
    std::ofstream(file, std::ios::binary) << bytes;
    content = samples(bytes);
  }
  play_audio_notify(AUDIO_NOTIFY_REARCAM_ERROR, 0);
  const std::vector<int16_t> played = speaker();
  ASSERT_EQ(played.size(), GetParam().frames_played);
  for (size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], i < content.size() ? content[i] : 0) << i;
}

INSTANTIATE_TEST_SUITE_P(Prompts, PromptFiles,
                         ::testing::Values(FileCase{"ShortFileGetsSixPeriodsOfSilence", 10000, 5000 + 6 * 1024},
                                           FileCase{"LongerFilePlaysAlone", 14001, 7000},
                                           FileCase{"MissingFileIsSilent", -1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VoicePromptTest, MissingFileIsLookedForAgainAtTheNextRequest) {
  const std::string file = host("/nand1/data/audio/gps_fixed.raw");
  const std::string saved = slurp(file);
  std::filesystem::remove(file);
  play_audio_notify(AUDIO_NOTIFY_GPS_FIXED, 0);
  EXPECT_TRUE(speaker().empty());
  std::ofstream(file, std::ios::binary) << saved;
  play_audio_notify(AUDIO_NOTIFY_GPS_FIXED, 0);
  EXPECT_EQ(speaker(), samples(saved));
}

class VoicePromptWithoutCard : public VoicePromptTest {
 protected:
  void SetUp() override {
    SoundAppTest::SetUp();
    if (HasFatalFailure()) return;
    use_configuration_without_card();
    start();
  }
};

TEST_F(VoicePromptWithoutCard, FailedOpenLeavesTheSpeakerClosedAndPromptsAreRefused) {
  EXPECT_EQ(play_audio_notify(AUDIO_NOTIFY_START_RECORDING, 0), 0);
  EXPECT_EQ(play_audio_notify(AUDIO_NOTIFY_SNAPSHOT, 1), 0);
  EXPECT_EQ(XApp_PlayNotifyFile(AUDIO_NOTIFY_BYEBYE), 0);
  EXPECT_EQ(play_audio_notify_data(prompt("byebye.raw").data(), 2048), 0);
  // The thread takes the queued prompt and plays nothing.
  play_audio_notify(AUDIO_NOTIFY_REBOOT, 1);
  EXPECT_TRUE(speaker_settled().empty());
}

}  // namespace
