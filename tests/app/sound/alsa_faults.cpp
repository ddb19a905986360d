/*
 * Stands between the recorder and libasound: the five snd_pcm functions at the end find the
 * library's own version with dlsym and call it, unless a test has queued a fault. Faults and
 * records are kept per direction in g_dir, and g_opened holds the streams opened from outside the
 * library; g_lock guards both. A per-thread depth count marks calls that libasound makes from
 * within one of these, which go straight through. A test queues faults before the recorder's call,
 * reads the record afterwards and calls clear() to start afresh.
 */
#include "alsa_faults.h"

#include <dlfcn.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>

namespace alsa_faults {
namespace {

enum class Kind { kShort, kFail };
struct Fault {
  Kind kind;
  long value;  // frames or the error
  int times;   // < 0: for ever
};
struct Direction {
  std::deque<Fault> transfer, prepare;
  std::vector<Transfer> seen;
  int prepares = 0;
};

std::mutex g_lock;
std::set<snd_pcm_t*> g_opened;  // the recorder's own streams
Direction g_dir[2];             // playback, capture
thread_local int t_depth = 0;   // > 0 inside one of these calls

struct Nested {
  Nested() { ++t_depth; }
  ~Nested() { --t_depth; }
};

// RTLD_NEXT searches the libraries that come after this program; a plain lookup could find the
// function defined here, which would then call itself without end.
template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

int64_t now_ns() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The recorder's own call on one of its streams: its direction, else null.
Direction* direction_of(snd_pcm_t* pcm) {
  // The caller must hold g_lock, as g_opened changes when streams open and close.
  if (t_depth != 0 || !g_opened.count(pcm)) return nullptr;
  return &g_dir[snd_pcm_stream(pcm) == SND_PCM_STREAM_CAPTURE ? 1 : 0];
}

// Takes the fault due for one call, if any.
bool take(std::deque<Fault>& q, Fault* out) {
  if (q.empty()) return false;
  *out = q.front();
  // With times = 2 the fault serves two calls and is then dropped. A negative count is never
  // lowered, so it stays in front of later faults until clear().
  if (q.front().times > 0 && --q.front().times == 0) q.pop_front();
  return true;
}

template <typename Real, typename Buf>
snd_pcm_sframes_t transfer(Real real, snd_pcm_t* pcm, Buf buffer, snd_pcm_uframes_t size) {
  Fault f{};
  bool faulty = false;
  Direction* d;
  {
    std::lock_guard<std::mutex> g(g_lock);
    d = direction_of(pcm);
    faulty = d && take(d->transfer, &f);
  }
  // The lock is released by now: a transfer can block, and it would hold up the other direction's
  // calls.
  Nested n;
  snd_pcm_sframes_t r;
  if (faulty && f.kind == Kind::kFail)
    r = f.value;
  else
    r = real(pcm, buffer, faulty ? std::min<snd_pcm_uframes_t>(size, static_cast<snd_pcm_uframes_t>(f.value)) : size);
  if (d) {
    std::lock_guard<std::mutex> g(g_lock);
    // size is what the caller asked for, even where a short fault let fewer frames through.
    d->seen.push_back({reinterpret_cast<uintptr_t>(buffer), size, r, now_ns()});
  }
  return r;
}

void queue(std::deque<Fault> Direction::*q, snd_pcm_stream_t stream, Fault f) {
  std::lock_guard<std::mutex> g(g_lock);
  (g_dir[stream == SND_PCM_STREAM_CAPTURE ? 1 : 0].*q).push_back(f);
}

}  // namespace

void short_transfer(snd_pcm_stream_t stream, snd_pcm_uframes_t frames) {
  queue(&Direction::transfer, stream, {Kind::kShort, static_cast<long>(frames), 1});
}
void fail_transfer(snd_pcm_stream_t stream, int err, int times) {
  queue(&Direction::transfer, stream, {Kind::kFail, err, times});
}
void fail_prepare(snd_pcm_stream_t stream, int err, int times) {
  queue(&Direction::prepare, stream, {Kind::kFail, err, times});
}

void clear() {
  std::lock_guard<std::mutex> g(g_lock);
  // g_opened is kept, so streams already open are still recognised.
  for (Direction& d : g_dir) d = Direction{};
}

std::vector<Transfer> transfers(snd_pcm_stream_t stream) {
  std::lock_guard<std::mutex> g(g_lock);
  return g_dir[stream == SND_PCM_STREAM_CAPTURE ? 1 : 0].seen;
}

int prepares(snd_pcm_stream_t stream) {
  std::lock_guard<std::mutex> g(g_lock);
  return g_dir[stream == SND_PCM_STREAM_CAPTURE ? 1 : 0].prepares;
}

}  // namespace alsa_faults

using namespace alsa_faults;

extern "C" {

int snd_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode) {
  static const auto real = next<int (*)(snd_pcm_t**, const char*, snd_pcm_stream_t, int)>("snd_pcm_open");
  // Read before Nested raises the depth, after which it would be false each time.
  const bool own = t_depth == 0;
  Nested n;
  const int r = real(pcm, name, stream, mode);
  if (own && r == 0) {
    std::lock_guard<std::mutex> g(g_lock);
    g_opened.insert(*pcm);
  }
  return r;
}

int snd_pcm_close(snd_pcm_t* pcm) {
  static const auto real = next<int (*)(snd_pcm_t*)>("snd_pcm_close");
  if (t_depth == 0) {
    std::lock_guard<std::mutex> g(g_lock);
    // Forgotten before the real close: once the handle is freed, another thread's open may get the
    // same address.
    g_opened.erase(pcm);
  }
  Nested n;
  return real(pcm);
}

int snd_pcm_prepare(snd_pcm_t* pcm) {
  static const auto real = next<int (*)(snd_pcm_t*)>("snd_pcm_prepare");
  Fault f{};
  bool faulty = false;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (Direction* d = direction_of(pcm)) {
      ++d->prepares;
      faulty = take(d->prepare, &f);
    }
  }
  if (faulty) return static_cast<int>(f.value);
  Nested n;
  return real(pcm);
}

snd_pcm_sframes_t snd_pcm_mmap_readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size) {
  static const auto real = next<snd_pcm_sframes_t (*)(snd_pcm_t*, void*, snd_pcm_uframes_t)>("snd_pcm_mmap_readi");
  return transfer(real, pcm, buffer, size);
}

snd_pcm_sframes_t snd_pcm_mmap_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size) {
  static const auto real =
      next<snd_pcm_sframes_t (*)(snd_pcm_t*, const void*, snd_pcm_uframes_t)>("snd_pcm_mmap_writei");
  return transfer(real, pcm, buffer, size);
}

}  // extern "C"
