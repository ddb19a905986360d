// The microphone's gain and record mute, written into the codec's mixer on
// card "default" and read back from the values the card keeps in
// state/mixer; the speaker volume control found by its numeric id.
#include <gtest/gtest.h>

#include "hal/quince/hal_audio_input.h"
#include "hal/quince/hal_mixer.h"
#include "io/hw_locks.h"
#include "sound_app_fixture.h"

namespace {

using sim::sound::kAdcPcm;
using sim::sound::kCapture;
using sim::sound::kMic1Boost;
using sim::sound::kOstVol;
using sim::sound::kRecMixL;
using sim::sound::kRecMixR;

class MixerTest : public SoundAppTest {};

struct GainCase {
  int gain;
  long boost, adc, switches;
};
void PrintTo(const GainCase& c, std::ostream* os) { *os << "gain " << c.gain; }

TEST_F(MixerTest, MicrophoneGainReachesTheCodecAtTheNextApply) {
  // In this order: each gain starts from the state the one before left.
  const GainCase cases[] = {
      {30, 2, 127, 1},
      {0, 0, 0, 0},     // the microphone inputs off
      {14, 0, 127, 1},  // no boost, but the inputs back on
      {100, 7, 127, 1},
      {50, 3, 127, 1},
      {0, 0, 0, 0},
  };
  for (const GainCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c));
    _XAppIf_SetMicAnalogVolume(c.gain);
    const sim::sound::MixerValues stored = mixer();
    _SetMicAnalogVolume_Apply(0);
    const sim::sound::MixerValues v = mixer();
    EXPECT_NE(v, stored) << "applied only now";
    EXPECT_EQ(v[kMic1Boost][0], c.boost);
    EXPECT_EQ(v[kMic1Boost][1], c.boost);
    EXPECT_EQ(v[kAdcPcm][0], c.adc);
    EXPECT_EQ(v[kAdcPcm][1], c.adc);
    EXPECT_EQ(v[kRecMixL][0], c.switches);
    EXPECT_EQ(v[kRecMixR][0], c.switches);
    EXPECT_EQ(v[kCapture][0], 127) << "the capture volume is the record mute's";
  }
}

TEST_F(MixerTest, TheSameGainTwiceIsNotAppliedAgainUnlessForced) {
  _XAppIf_SetMicAnalogVolume(60);
  _SetMicAnalogVolume_Apply(0);
  ASSERT_EQ(mixer()[kMic1Boost][0], 4);
  // Someone else turns the boost down; the same gain marks nothing.
  const long zero[2] = {0, 0};
  ASSERT_GE(sim::sound::write_control(root_, kMic1Boost, zero), 0);
  _XAppIf_SetMicAnalogVolume(60);
  _SetMicAnalogVolume_Apply(0);
  EXPECT_EQ(mixer()[kMic1Boost][0], 0);
  _SetMicAnalogVolume_Apply(1);
  EXPECT_EQ(mixer()[kMic1Boost][0], 4);
}

TEST_F(MixerTest, RecordMuteSetsTheCaptureAndAdcVolumes) {
  hal_audio_input_set_volume_only_value(94);
  EXPECT_EQ(hal_audio_input_mute_on(), 0);
  EXPECT_EQ(hal_audio_input_get_mute_status(), 0);
  EXPECT_EQ(mixer()[kCapture][0], 0);
  EXPECT_EQ(mixer()[kAdcPcm][0], 0);
  EXPECT_EQ(sim::sound::capture_gain(mixer()), 0.0) << "the card records silence";

  EXPECT_EQ(hal_audio_input_mute_off(), 0);
  EXPECT_EQ(hal_audio_input_get_mute_status(), 1);
  EXPECT_EQ(mixer()[kCapture][0], 94);
  EXPECT_EQ(mixer()[kAdcPcm][0], 127);
  EXPECT_GT(sim::sound::capture_gain(mixer()), 0.7);
}

TEST_F(MixerTest, MissingElementIsReportedAndFreesTheLock) {
  EXPECT_EQ(Alsa_SetInputVolume("Master", 5), 1);
  EXPECT_EQ(Alsa_SetSwitch("Master", 1), 1);
  EXPECT_EQ(Alsa_SetEnum("Master", 1), 1);
  // The lock is free again: a write of a present element goes through.
  EXPECT_EQ(SetAlsaCaptureVolume(40), 0);
  EXPECT_EQ(mixer()[kCapture][0], 40);
}

TEST_F(MixerTest, WithoutTheCardNothingIsFoundAndNothingBreaks) {
  use_configuration_without_card();
  EXPECT_EQ(SetAlsaADCPCMVolume(10), 1);
  EXPECT_EQ(Alsa_SetSwitch("RECMIXL Mixer MIC1", 0), 1);
  EXPECT_LT(volume_control_get_numid(), 0);
  EXPECT_LT(hal_audio_mix_control_volume(50), 0);
  EXPECT_EQ(mixer(), sim::sound::initial_values());
}

TEST_F(MixerTest, SpeakerVolumeControlIsFoundByItsIdAndClamped) {
  EXPECT_EQ(volume_control_get_numid(), static_cast<int>(kOstVol) + 1);
  const std::pair<int, long> cases[] = {{60, 60}, {250, 100}, {-5, 0}};
  for (const auto& [asked, stored] : cases) {
    SCOPED_TRACE(asked);
    EXPECT_EQ(hal_audio_mix_control_volume(asked), 0);
    EXPECT_EQ(mixer()[kOstVol][0], stored);
    EXPECT_EQ(mixer()[kOstVol][1], stored);
  }
}

}  // namespace
