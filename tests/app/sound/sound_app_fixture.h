// The recorder's sound code against the board's sound card through real
// libasound: a fresh sandbox with the card's ALSA configuration, the voice
// prompts of the program image, a message queue of its own, and the sound
// the speaker played and the mixer's values read back from state/.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mixer.h"
#include "sandbox_fixture.h"

class SoundAppTest : public SandboxTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // What the speaker has played so far (state/speaker.raw).
  std::vector<int16_t> speaker() const;
  // A prompt file of the sandbox's program folder as samples.
  std::vector<int16_t> prompt(const std::string& name) const;
  sim::sound::MixerValues mixer() const { return sim::sound::read_mixer(root_); }
  // Points libasound at an ALSA configuration without the card (and
  // without ALSA's own definitions): every open fails.
  void use_configuration_without_card();

  static bool eventually(const std::function<bool()>& done, int limit_ms = 10000);
  static std::vector<int16_t> samples(const std::string& bytes);
};
