/*
 * Gives each sound test a sandbox, an ALSA configuration and a message queue of its own, and
 * undoes them afterwards. The environment variable has to be set before the card is first opened,
 * since libasound finds its configuration through it. Sound is checked by turning raw files of the
 * sandbox into samples.
 */
#include "sound_app_fixture.h"

#include <alsa/asoundlib.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "alsa_faults.h"
#include "hal/quince/hal_audio_input.h"
#include "hal/quince/hal_audio_output.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "sandbox/sandbox.h"
#include "system/msg_queue.h"

void SoundAppTest::SetUp() {
  SandboxTest::SetUp();
  if (HasFatalFailure()) return;
  ::setenv("ALSA_CONFIG_PATH", sim::sandbox::alsa_config_path(root_).c_str(), 1);
  std::filesystem::create_directories(host("/nand1/data"));
  std::filesystem::copy(std::string(DRVCAP_PROGRAM_IMAGE) + "/data/audio", host("/nand1/data/audio"),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  static int counter = 0;
  // Each process has 64 keys to itself, so test programs running side by side don't share a queue.
  // The 65th test of a process gets the first key again, hence the removal of any queue left under
  // it.
  const key_t key = static_cast<key_t>(0x43000000 + ::getpid() * 64 + (counter++ % 64));
  if (int q = plat::msgget(key, 0); q >= 0) plat::msgctl(q, IPC_RMID, nullptr);
  plat::host::set_msg_queue_key(key);
  alsa_faults::clear();
  hal_audio_set_configuration(4);
}

void SoundAppTest::TearDown() {
  alsa_faults::clear();
  hal_audio_input_handle_close();
  hal_audio_output_deinit();
  // The gain outlives a test, so it goes back to unity for the next one.
  SoundSetSWVolume(100);
  // libasound keeps the parsed configuration; without this the next test would go on using the one
  // of a removed sandbox.
  snd_config_update_free_global();
  ::unsetenv("ALSA_CONFIG_PATH");
  SystemMsgQueueRemove();
  plat::host::set_msg_queue_key(-1);
  SandboxTest::TearDown();
}

// Low byte first: 0x34 0x12 becomes 0x1234. An odd last byte is dropped, so 14001 bytes give 7000
// samples.
std::vector<int16_t> SoundAppTest::samples(const std::string& bytes) {
  std::vector<int16_t> s(bytes.size() / 2);
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<int16_t>(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);
  return s;
}

std::vector<int16_t> SoundAppTest::speaker() const { return samples(slurp(host("/state/speaker.raw"))); }

std::vector<int16_t> SoundAppTest::prompt(const std::string& name) const {
  return samples(slurp(host("/nand1/data/audio/" + name)));
}

void SoundAppTest::use_configuration_without_card() {
  const std::string conf = host("/state/nothing.conf");
  std::ofstream(conf) << "# no cards\n";
  snd_config_update_free_global();
  ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
}

// The limit counts only the sleeps, so slow checks can make the wait longer. The condition is
// evaluated again for the result and must therefore bear repeated calls.
bool SoundAppTest::eventually(const std::function<bool()>& done, int limit_ms) {
  for (int waited = 0; !done() && waited < limit_ms; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}
