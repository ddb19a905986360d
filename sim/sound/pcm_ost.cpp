// The PCM "ost" of the board's sound card, an ALSA I/O plugin.
//
// Both directions run in real time: once started, the card takes (playback)
// or gives (capture) one period each time a period's time has passed on the
// host's monotonic clock. Capture plays the microphone of the board
// configuration through the codec's record path (the mixer's values), both
// read again when their files change; playback appends what the speaker plays to state/speaker.raw with
// its board-clock time in state/speaker.index.
//
// Configuration (the sandbox's asound.conf):
//   pcm_type.ost { lib "<dir>/libasound_module_pcm_ost.so" }
//   pcm.ost { type ost root "<sandbox root>" }
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board_clock.h"
#include "card.h"
#include "file_watch.h"
#include "plugin_conf.h"
#include "microphone.h"
#include "mixer.h"
#include "speaker.h"

namespace sim::sound {
namespace {

struct Ost {
  explicit Ost(const std::string& sandbox)
      : root(sandbox), board_conf(mic_config_path(sandbox)), mixer(mixer_path(sandbox)) {}

  snd_pcm_ioplug_t io{};
  std::string root;
  int timer = -1;  // the poll descriptor: expires at the next period's time

  // Stream positions count frames since the last prepare.
  bool running = false;
  int64_t start_ns = 0;    // monotonic time of the start
  uint64_t start_pos = 0;  // the card's position then
  uint64_t hw = 0;         // frames the card has taken or given
  snd_pcm_uframes_t avail_min = 1;
  snd_pcm_uframes_t stop_threshold = 0;
  snd_pcm_uframes_t boundary = 0;

  Microphone mic;
  std::string mic_error;  // the last refusal reported
  unsigned mic_rate = 0;  // the stream rate the microphone was configured for
  FileWatch board_conf;   // the microphone's entry
  FileWatch mixer;        // the record path's values
  double gain = 0;        // of the record path

  std::unique_ptr<SpeakerLog> speaker;
  // Writes handed over before the start: their time is known at the start.
  std::vector<std::pair<uint64_t, std::vector<int16_t>>> pending;
};

Ost* of(snd_pcm_ioplug_t* io) { return static_cast<Ost*>(io->private_data); }
bool capturing(const snd_pcm_ioplug_t* io) { return io->stream == SND_PCM_STREAM_CAPTURE; }

// Where a running card is now: whole periods since the start.
uint64_t due_position(const Ost* o, int64_t now_ns) {
  if (!o->running) return o->hw;
  const snd_pcm_ioplug_t& io = o->io;
  const __int128 frames = __int128(now_ns - o->start_ns) * io.rate / 1000000000;
  const uint64_t periods = static_cast<uint64_t>(frames / io.period_size);
  return o->start_pos + periods * io.period_size;
}

// Monotonic time at which the period after the one at now_ns is due.
int64_t next_period_ns(const Ost* o, int64_t now_ns) {
  const snd_pcm_ioplug_t& io = o->io;
  const uint64_t next = (due_position(o, now_ns) - o->start_pos) / io.period_size + 1;
  const __int128 frames = __int128(next) * io.period_size;
  return o->start_ns + static_cast<int64_t>((frames * 1000000000 + io.rate - 1) / io.rate);
}

// The board-clock time of stream position pos on a running card.
int64_t board_time_of(const Ost* o, uint64_t pos, int64_t now_ns) {
  const int64_t since_start_us = (now_ns - o->start_ns) / 1000;
  const int64_t pos_us = static_cast<int64_t>(__int128(pos - o->start_pos) * 1000000 / o->io.rate);
  return board_now_us() - since_start_us + pos_us;
}

void arm_at(const Ost* o, int64_t when_ns) {
  struct itimerspec t {};
  t.it_value.tv_sec = when_ns / 1000000000;
  t.it_value.tv_nsec = when_ns % 1000000000;
  ::timerfd_settime(o->timer, TFD_TIMER_ABSTIME, &t, nullptr);
}

// Readable at once: a prepared playback stream has room.
void arm_now(const Ost* o) {
  struct itimerspec t {};
  t.it_value.tv_nsec = 1;
  ::timerfd_settime(o->timer, 0, &t, nullptr);
}

void disarm(const Ost* o) {
  struct itimerspec t {};
  ::timerfd_settime(o->timer, 0, &t, nullptr);
}

void drain_timer(const Ost* o) {
  uint64_t expirations;
  while (::read(o->timer, &expirations, sizeof expirations) > 0) {
  }
}

// The card stops: playback takes back what had not been played.
void halt(Ost* o) {
  if (!capturing(&o->io) && o->speaker) {
    if (o->running) {
      const uint64_t appl = o->io.appl_ptr;
      const uint64_t due = due_position(o, monotonic_now_ns());
      o->speaker->retract(due < appl ? due : appl);
    }
    o->pending.clear();
  }
  o->running = false;
  disarm(o);
}

int ost_start(snd_pcm_ioplug_t* io) {
  Ost* o = of(io);
  // As the kernel does: playback with nothing queued does not start.
  if (!capturing(io) && io->appl_ptr == o->hw && o->stop_threshold < o->boundary) return -EPIPE;
  const int64_t now = monotonic_now_ns();
  o->running = true;
  o->start_ns = now;
  o->start_pos = o->hw;
  for (const auto& [pos, samples] : o->pending)
    o->speaker->append(pos, board_time_of(o, pos, now), samples.data(), samples.size());
  o->pending.clear();
  arm_at(o, next_period_ns(o, now));
  return 0;
}

int ost_stop(snd_pcm_ioplug_t* io) {
  halt(of(io));
  return 0;
}

snd_pcm_sframes_t ost_pointer(snd_pcm_ioplug_t* io) {
  Ost* o = of(io);
  if (o->running) {
    uint64_t due = due_position(o, monotonic_now_ns());
    const uint64_t appl = io->appl_ptr;
    if (capturing(io)) {
      // A full buffer the application has not read: the card overruns.
      snd_pcm_uframes_t limit = io->buffer_size;
      if (o->stop_threshold && o->stop_threshold < limit) limit = o->stop_threshold;
      o->hw = due;
      if (due - appl >= limit) {
        halt(o);
        return -EPIPE;
      }
    } else {
      if (due >= appl) {
        due = appl;
        // All it was given has played: the card underruns, unless draining.
        if (io->state != SND_PCM_STATE_DRAINING) {
          o->hw = appl;
          o->speaker->played(appl);
          halt(o);
          return -EPIPE;
        }
      }
      o->hw = due;
      o->speaker->played(due);
    }
  }
  const snd_pcm_uframes_t wrap = o->boundary ? o->boundary : io->buffer_size;
  return static_cast<snd_pcm_sframes_t>(o->hw % wrap);
}

int16_t* frame_at(const snd_pcm_channel_area_t* area, snd_pcm_uframes_t frame) {
  return reinterpret_cast<int16_t*>(static_cast<char*>(area->addr) + (area->first + frame * area->step) / 8);
}

void fill_capture(Ost* o, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  if (o->board_conf.changed() || o->mic_rate != o->io.rate) {
    o->mic_rate = o->io.rate;
    const std::string error = o->mic.configure(read_mic_config(o->root), o->io.rate);
    if (error != o->mic_error) {
      if (!error.empty()) std::fprintf(stderr, "sound card: %s\n", error.c_str());
      o->mic_error = error;
    }
  }
  if (o->mixer.changed()) o->gain = capture_gain(read_mixer(o->root));
  const double gain = o->gain;
  const uint64_t first = o->io.appl_ptr;
  const int64_t now = monotonic_now_ns();
  const int64_t first_us = board_time_of(o, first, now);
  for (snd_pcm_uframes_t i = 0; i < size; ++i) {
    const int64_t at_us = first_us + static_cast<int64_t>(i * 1000000 / o->io.rate);
    const double v = std::lround(o->mic.sample(first + i, at_us) * gain * 32768.0);
    *frame_at(&areas[0], offset + i) = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
  }
}

snd_pcm_sframes_t ost_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                               snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  Ost* o = of(io);
  if (size == 0) return 0;
  if (capturing(io)) {
    fill_capture(o, areas, offset, size);
    return static_cast<snd_pcm_sframes_t>(size);
  }
  std::vector<int16_t> samples(size);
  for (snd_pcm_uframes_t i = 0; i < size; ++i) samples[i] = *frame_at(&areas[0], offset + i);
  const uint64_t pos = io->appl_ptr;
  if (o->running)
    o->speaker->append(pos, board_time_of(o, pos, monotonic_now_ns()), samples.data(), samples.size());
  else
    o->pending.emplace_back(pos, std::move(samples));
  return static_cast<snd_pcm_sframes_t>(size);
}

int ost_sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
  Ost* o = of(io);
  snd_pcm_sw_params_get_avail_min(params, &o->avail_min);
  snd_pcm_sw_params_get_stop_threshold(params, &o->stop_threshold);
  snd_pcm_sw_params_get_boundary(params, &o->boundary);
  if (o->avail_min == 0) o->avail_min = 1;
  return 0;
}

int ost_prepare(snd_pcm_ioplug_t* io) {
  Ost* o = of(io);
  halt(o);
  o->hw = 0;
  if (!capturing(io)) arm_now(o);
  return 0;
}

int ost_poll_revents(snd_pcm_ioplug_t* io, struct pollfd*, unsigned int, unsigned short* revents) {
  Ost* o = of(io);
  const int64_t now = monotonic_now_ns();
  const uint64_t due = due_position(o, now);
  const uint64_t appl = io->appl_ptr;
  bool ready;
  if (io->state == SND_PCM_STATE_XRUN) {
    ready = true;  // the application learns of it from its next call
  } else if (capturing(io)) {
    ready = o->running && due - appl >= o->avail_min;
  } else if (io->state == SND_PCM_STATE_DRAINING) {
    ready = due >= appl;
  } else {
    const uint64_t queued = due < appl ? appl - due : 0;
    ready = io->buffer_size - queued >= o->avail_min;
  }
  if (!ready) {
    drain_timer(o);
    if (o->running) arm_at(o, next_period_ns(o, now));
  }
  *revents = ready ? (capturing(io) ? POLLIN : POLLOUT) : 0;
  return 0;
}

int ost_close(snd_pcm_ioplug_t* io) {
  Ost* o = of(io);
  halt(o);
  if (o->timer >= 0) ::close(o->timer);
  delete o;
  return 0;
}

const snd_pcm_ioplug_callback_t* callbacks() {
  static const snd_pcm_ioplug_callback_t table = [] {
    snd_pcm_ioplug_callback_t t{};
    t.start = ost_start;
    t.stop = ost_stop;
    t.pointer = ost_pointer;
    t.transfer = ost_transfer;
    t.close = ost_close;
    t.sw_params = ost_sw_params;
    t.prepare = ost_prepare;
    t.poll_revents = ost_poll_revents;
    return t;
  }();
  return &table;
}

int set_constraints(snd_pcm_ioplug_t* io) {
  // The ADC runs the rate asked for: libasound's rate converter must not sit
  // in front of a capture stream (1.2.8 crashes when it waits for one).
  static const unsigned int kCaptureRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
  static const unsigned int access[] = {SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int format[] = {SND_PCM_FORMAT_S16_LE};
  constexpr unsigned kFrameBytes = 2 * kCardChannels;
  int err;
  if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, access)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, format)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, kCardChannels, kCardChannels)) < 0 ||
      (err = capturing(io) ? snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_RATE, std::size(kCaptureRates),
                                                           kCaptureRates)
                           : snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, kCardRate, kCardRate)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 32 * kFrameBytes,
                                             16384 * kFrameBytes)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 64 * kFrameBytes,
                                             65536 * kFrameBytes)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0)
    return err;
  return 0;
}

int open_ost(snd_pcm_t** pcmp, const char* name, snd_config_t* conf, snd_pcm_stream_t stream, int mode) {
  std::string root;
  if (const int err = plugin_root(conf, &root); err < 0) return err;
  auto* o = new Ost(root);
  o->timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (o->timer < 0) {
    const int err = -errno;
    delete o;
    return err;
  }
  if (stream == SND_PCM_STREAM_PLAYBACK) o->speaker = std::make_unique<SpeakerLog>(root);
  o->io.version = SND_PCM_IOPLUG_VERSION;
  o->io.name = "ost";
  o->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC | SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
  o->io.mmap_rw = 0;
  o->io.poll_fd = o->timer;
  o->io.poll_events = POLLIN;  // a timer's; the card's readiness is in ost_poll_revents
  o->io.callback = callbacks();
  o->io.private_data = o;
  int err = snd_pcm_ioplug_create(&o->io, name, stream, mode);
  if (err < 0) {
    ::close(o->timer);
    delete o;
    return err;
  }
  if ((err = set_constraints(&o->io)) < 0) {
    snd_pcm_ioplug_delete(&o->io);  // closes through ost_close
    return err;
  }
  *pcmp = o->io.pcm;
  return 0;
}

}  // namespace
}  // namespace sim::sound

extern "C" {
#pragma GCC visibility push(default)
SND_PCM_PLUGIN_DEFINE_FUNC(ost) {
  (void)root;
  return sim::sound::open_ost(pcmp, name, conf, stream, mode);
}
SND_PCM_PLUGIN_SYMBOL(ost)
#pragma GCC visibility pop
}
