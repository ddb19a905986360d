// Faults in the recorder's libasound calls. The test program defines
// snd_pcm_open, _close, _prepare, _mmap_readi and _mmap_writei itself; each
// hands the call on to libasound unless a fault is queued for it. Only the
// calls the recorder makes on the streams it opened are touched (libasound's
// calls inside its own plugins pass straight through), and every one of them
// is noted.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <vector>

namespace alsa_faults {

// The next transfer (mmap read or write) on a stream of that direction moves
// at most `frames` frames.
void short_transfer(snd_pcm_stream_t stream, snd_pcm_uframes_t frames);
// The next `times` transfers (or every one, times < 0) fail with err
// without reaching the card.
void fail_transfer(snd_pcm_stream_t stream, int err, int times);
// The same for snd_pcm_prepare.
void fail_prepare(snd_pcm_stream_t stream, int err, int times);
// Forgets the queued faults and what was seen.
void clear();

struct Transfer {
  uintptr_t buffer;
  snd_pcm_uframes_t asked;
  snd_pcm_sframes_t result;
  int64_t monotonic_ns;
};
std::vector<Transfer> transfers(snd_pcm_stream_t stream);
int prepares(snd_pcm_stream_t stream);

}  // namespace alsa_faults
