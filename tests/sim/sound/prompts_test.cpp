// The voice prompts of the program image: one headerless file per prompt id
// in "/nand1/data/audio/", spoken by espeak-ng at build time, and copied into
// the sandbox at every boot.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sandbox/sandbox.h"
#include "sandbox_fixture.h"

namespace {
namespace fs = std::filesystem;

// The prompts in id order from 1600.
const char* const kPrompts[] = {
    "start_system.raw",        "no_memory_card.raw",     "check_sdcard.raw",
    "start_recording.raw",     "stop_recording.raw",     "start_manual_recording.raw",
    "parking_record_mode.raw", "normal_record_mode.raw", "over_speed.raw",
    "ringing_tone.raw",        "stop_manual_recording.raw", "voice_recording_on.raw",
    "voice_recording_off.raw", "muteoff.raw",            "muteon.raw",
    "firmware_upgrade_start.raw", "memory_format.raw",   "request_memory_format.raw",
    "out_of_battery.raw",      "dc_power_off.raw",       "please_wait.raw",
    "process_done.raw",        "byebye.raw",             "snapshot.raw",
    "park_event_exist.raw",    "format_warning.raw",     "reboot.raw",
    "gps_fixed.raw",           "playmode_enter.raw",     "temp_prot_lcd1.raw",
    "temp_prot_lcd2.raw",      "rearcam_error.raw",      "sd_card_error.raw",
};

// A file that cannot be opened gives an empty string, not an error, so callers that need the file
// must check for that.
std::string slurp_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Joins little-endian byte pairs whatever the host's byte order: F0 D8 becomes 0xD8F0, which is
// -10000 as a signed sample. The uint8_t casts keep a negative char from spreading its sign bits
// over the high byte. An odd last byte is dropped.
std::vector<int16_t> samples(const std::string& bytes) {
  std::vector<int16_t> s(bytes.size() / 2);
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<int16_t>(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);
  return s;
}

TEST(VoicePrompts, EveryPromptIsSpeechInTheOutputFormat) {
  ASSERT_EQ(std::size(kPrompts), 33u);
  for (const char* name : kPrompts) {
    SCOPED_TRACE(name);
    const std::string bytes = slurp_file(std::string(DRVCAP_PROGRAM_IMAGE) + "/data/audio/" + name);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.size() % 2, 0u);
    EXPECT_NE(bytes.substr(0, 4), "RIFF") << "no WAV header";
    // A short phrase at 22050 Hz: between a third of a second and 5 s.
    const double seconds = double(bytes.size()) / 2 / 22050;
    // In bytes, the limits are 13230 and 220500.
    EXPECT_GT(seconds, 0.3);
    EXPECT_LT(seconds, 5.0);
    // Speech: loud somewhere.
    int loudest = 0;
    // The magnitude is taken as an int because that of -32768 does not fit in 16 bits.
    for (int16_t v : samples(bytes)) loudest = std::max(loudest, std::abs(int(v)));
    EXPECT_GT(loudest, 3000);
  }
  // The loop above proves that each listed prompt exists; this count catches a .raw file that is
  // missing from the list.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(std::string(DRVCAP_PROGRAM_IMAGE) + "/data/audio"))
    files += e.path().extension() == ".raw";
  EXPECT_EQ(files, std::size(kPrompts));
}

TEST(VoicePrompts, FileHoldsExactlyTheSamplesEspeakSpeaks) {
  const std::string wav = ::testing::TempDir() + "/byebye.wav";
  const std::string command = std::string(ESPEAK_NG) + " -v en -w '" + wav + "' -- 'Bye bye'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string w = slurp_file(wav);
  // The bytes are already in memory, so the file is removed before any check can end the test.
  std::remove(wav.c_str());
  // espeak-ng writes a plain 44-byte header: mono 16-bit at 22050 Hz.
  ASSERT_GT(w.size(), 44u);
  // The "data" tag at offset 36, followed by a 4-byte size, places the first sample at byte 44,
  // where the comparison below starts.
  ASSERT_EQ(w.substr(36, 4), "data");
  // The explicit length is needed because the text contains zero bytes, which would otherwise end
  // the string early.
  EXPECT_EQ(w.substr(20, 4), std::string("\x01\x00\x01\x00", 4)) << "PCM, mono";
  // Little-endian 22 56 is 0x5622, or 22050.
  EXPECT_EQ(w.substr(24, 4), std::string("\x22\x56\x00\x00", 4)) << "22050 Hz";
  EXPECT_EQ(w.substr(34, 2), std::string("\x10\x00", 2)) << "16-bit";
  EXPECT_EQ(slurp_file(std::string(DRVCAP_PROGRAM_IMAGE) + "/data/audio/byebye.raw"), w.substr(44));
}

class VoicePromptsBoot : public SandboxTest {};

TEST_F(VoicePromptsBoot, BootRefreshesThePromptsFromTheProgramImage) {
  const std::string prompt = host("/nand1/data/audio/snapshot.raw");
  fs::create_directories(fs::path(prompt).parent_path());
  // The temporary stream closes at the end of this statement, so the stale text is on disk before
  // the boot has to replace it.
  std::ofstream(prompt) << "stale";
  std::string error;
  ASSERT_EQ(sim::sandbox::prepare_boot({root_, DRVCAP_PROGRAM_IMAGE}, &error), 0) << error;
  for (const char* name : kPrompts)
    EXPECT_EQ(slurp(host(std::string("/nand1/data/audio/") + name)),
              slurp_file(std::string(DRVCAP_PROGRAM_IMAGE) + "/data/audio/" + name))
        << name;
}

}  // namespace
