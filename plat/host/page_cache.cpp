// The card's page cache on the host: what the board's kernel keeps of card
// files in memory until it writes them back.
//
// A card file that is opened for writing gets a cache entry: a hidden copy
// of the file (an unnamed file beside it, the "shadow") holding the file as
// the process sees it, and the 4 KiB pages of it that are dirty, with the
// time each became dirty. Descriptors and streams of the process are opened
// on the shadow, so every read, seek, fstat and mapping sees the cache; the
// host file in the card folder gets a page only when it is written back.
// Write-back follows the sandbox's "proc/sys/vm" settings as the kernel's
// flusher does, at the card's speed. What the process holds when it dies
// (SIGKILL, an execve) is gone with it, as at a power cut or a reboot.
//
// Namespace changes (create, rename, unlink, mkdir, rmdir) reach the card's
// folder at once; only file data and sizes wait for write-back.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal.h"
#include "plat/plat.h"

namespace plat::host {

CacheClock::~CacheClock() = default;

namespace {

constexpr uint64_t kPage = 4096;
// Pages written back in one go: the card's transfers are at most this long.
constexpr uint64_t kRunPages = 64;
// The board's memory when the sandbox does not say.
constexpr uint64_t kDefaultMemoryBytes = 256ull << 20;

class MonotonicClock : public CacheClock {
 public:
  int64_t now_us() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleep_until_us(int64_t us) override {
    const int64_t left = us - now_us();
    if (left > 0) std::this_thread::sleep_for(std::chrono::microseconds(left));
  }
};

// The write-back settings of the board's kernel, as the sandbox holds them.
struct Settings {
  int64_t expire_us = 30'000'000;
  int64_t writeback_us = 5'000'000;  // 0: no periodic write-back
  uint64_t background_bytes = 0;     // the flusher writes all past this
  uint64_t limit_bytes = 0;          // writers wait past this
};

struct Entry;

// One mapping of a cached file: its pages are compared with the card at
// each write-back, as the kernel learns of written mapped pages.
struct Mapping {
  std::shared_ptr<Entry> entry;
  uint64_t offset;
  size_t length;
};

struct Entry {
  dev_t dev = 0;
  ino_t ino = 0;
  int shadow = -1;  // the file as the process sees it
  int host = -1;    // the host file, written back to
  int users = 0;    // descriptors of the process on the shadow, and mappings
  std::map<uint64_t, int64_t> dirty;  // page -> when it became dirty
  uint64_t in_flight = 0;             // pages being written back
  int64_t size_changed_us = -1;       // when a size not yet written back was seen
  bool gone = false;                  // unlinked or discarded: nothing more goes to the card

  ~Entry() {
    if (shadow >= 0) ::close(shadow);
    if (host >= 0) ::close(host);
  }
};

using Key = std::pair<dev_t, ino_t>;

struct OpenFile {
  std::shared_ptr<Entry> entry;
  bool sync_writes = false;  // opened O_SYNC or O_DSYNC: every write goes to the card
};

struct Cache {
  std::mutex lock;
  std::condition_variable changed;  // pages written back or dropped, a stop
  std::condition_variable kick;     // the flusher is wanted
  std::mutex card;                  // one transfer at a time on the card
  std::shared_ptr<CacheClock> clock;
  bool thread_mode = false;
  bool stopping = false;
  bool kicked = false;
  std::thread flusher;
  std::map<Key, std::shared_ptr<Entry>> entries;
  std::map<int, OpenFile> fds;
  std::map<uintptr_t, Mapping> mappings;
  uint64_t dirty_pages = 0;  // dirty and in flight
  Settings settings;
  CardSpeed speed;
  int64_t epoch_us = 0;  // the stalls' schedule starts here
  int64_t next_periodic_us = 0;
  PageCacheStats stats;
};

std::mutex g_install_lock;
// Never destroyed: a process that exits with the cache installed leaves its
// flusher running rather than joining it from a static destructor.
std::shared_ptr<Cache>& g_cache = *new std::shared_ptr<Cache>;
std::mutex g_speed_lock;
CardSpeed g_speed;  // kept for a cache installed later

std::shared_ptr<Cache> cache() {
  std::lock_guard<std::mutex> g(g_install_lock);
  return g_cache;
}

// ---- settings -----------------------------------------------------------------

int64_t read_number(const std::string& path, int64_t fallback) {
  std::ifstream in(path);
  int64_t v = 0;
  return in >> v ? v : fallback;
}

uint64_t memory_bytes(const std::string& root) {
  std::ifstream in(root + "/proc/meminfo");
  std::string name;
  uint64_t kib = 0;
  while (in >> name >> kib) {
    if (name == "MemTotal:") return kib * 1024;
    in.ignore(1 << 10, '\n');
  }
  return kDefaultMemoryBytes;
}

// As the kernel computes its dirty limits: the byte values when set, else
// the ratios of the memory; the background limit at most half the other.
Settings read_settings() {
  const std::string root = host::root();
  const std::string vm = root + "/proc/sys/vm/";
  Settings s;
  s.expire_us = read_number(vm + "dirty_expire_centisecs", 3000) * 10'000;
  s.writeback_us = read_number(vm + "dirty_writeback_centisecs", 500) * 10'000;
  const uint64_t memory = memory_bytes(root);
  const int64_t bytes = read_number(vm + "dirty_bytes", 0);
  const int64_t background_bytes = read_number(vm + "dirty_background_bytes", 0);
  s.limit_bytes = bytes > 0 ? static_cast<uint64_t>(bytes)
                            : memory * static_cast<uint64_t>(std::max<int64_t>(read_number(vm + "dirty_ratio", 20), 0)) / 100;
  s.background_bytes =
      background_bytes > 0
          ? static_cast<uint64_t>(background_bytes)
          : memory * static_cast<uint64_t>(std::max<int64_t>(read_number(vm + "dirty_background_ratio", 10), 0)) / 100;
  if (s.background_bytes >= s.limit_bytes) s.background_bytes = s.limit_bytes / 2;
  return s;
}

// Under c.lock.
void apply_settings(Cache& c, const Settings& fresh) {
  const Settings before = c.settings;
  c.settings = fresh;
  // A shorter period takes effect at once, as writing the kernel's value does.
  const int64_t now = c.clock->now_us();
  if (fresh.writeback_us > 0 && (before.writeback_us <= 0 || c.next_periodic_us > now + fresh.writeback_us))
    c.next_periodic_us = now + fresh.writeback_us;
}

// ---- the card ---------------------------------------------------------------------

// The card's time for one transfer of bytes: a stall when one is due, then
// the bytes at the card's speed. Under c.card.
void card_transfer(Cache& c, uint64_t bytes) {
  CardSpeed speed;
  {
    std::lock_guard<std::mutex> g(c.lock);
    speed = c.speed;
  }
  int64_t now = c.clock->now_us();
  if (speed.stall_ms > 0 && speed.stall_every_s > 0) {
    const int64_t period = int64_t{speed.stall_every_s} * 1'000'000, stall = int64_t{speed.stall_ms} * 1000;
    const int64_t t = now - c.epoch_us;
    if (t >= period && t % period < stall) {
      const int64_t until = now + stall - t % period;
      c.clock->sleep_until_us(until);
      now = until;
      std::lock_guard<std::mutex> g(c.lock);
      ++c.stats.stalls;
    }
  }
  if (speed.write_kib_s > 0) {
    const int64_t us = static_cast<int64_t>(bytes * 1'000'000 / (uint64_t{speed.write_kib_s} * 1024));
    c.clock->sleep_until_us(now + us);
  }
}

bool copy_all(int from, int to) {
  off_t in = 0, out = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(from, &in, to, &out, 1 << 24, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
    // No in-kernel copy here: the plain way.
    char buf[1 << 16];
    for (;;) {
      const ssize_t r = ::pread(from, buf, sizeof buf, in);
      if (r == 0) return true;
      if (r < 0 || ::pwrite(to, buf, static_cast<size_t>(r), out) != r) return false;
      in += r;
      out += r;
    }
  }
}

uint64_t size_of(int fd) {
  struct ::stat st;
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The pages of one entry to write back, taken from its dirty set (all, or
// those dirty since cutoff or before). Under c.lock.
std::vector<uint64_t> take_pages(Entry& e, int64_t cutoff, bool all) {
  std::vector<uint64_t> pages;
  for (auto it = e.dirty.begin(); it != e.dirty.end();) {
    if (all || it->second <= cutoff) {
      pages.push_back(it->first);
      it = e.dirty.erase(it);
    } else {
      ++it;
    }
  }
  e.in_flight += pages.size();
  return pages;
}

// Writes the taken pages to the card in runs of neighbours; then, when the
// file has nothing dirty left, its size. Without c.lock.
void write_pages(Cache& c, const std::shared_ptr<Entry>& e, const std::vector<uint64_t>& pages, bool size_too) {
  std::vector<char> buf;
  for (size_t i = 0; i < pages.size();) {
    size_t j = i + 1;
    while (j < pages.size() && pages[j] == pages[j - 1] + 1 && j - i < kRunPages) ++j;
    const uint64_t first = pages[i], count = j - i;
    {
      std::lock_guard<std::mutex> card(c.card);
      const uint64_t size = size_of(e->shadow), offset = first * kPage;
      const uint64_t length = offset >= size ? 0 : std::min(count * kPage, size - offset);
      card_transfer(c, length);
      bool gone;
      {
        std::lock_guard<std::mutex> g(c.lock);
        gone = e->gone;
      }
      if (length > 0 && !gone) {
        buf.resize(length);
        const ssize_t n = ::pread(e->shadow, buf.data(), length, static_cast<off_t>(offset));
        if (n > 0 && ::pwrite(e->host, buf.data(), static_cast<size_t>(n), static_cast<off_t>(offset)) != n)
          std::fprintf(stderr, "page cache: write-back failed: %s\n", std::strerror(errno));
      }
      std::lock_guard<std::mutex> g(c.lock);
      c.stats.written_back_bytes += length;
    }
    std::lock_guard<std::mutex> g(c.lock);
    e->in_flight -= count;
    c.dirty_pages -= count;
    c.changed.notify_all();
    i = j;
  }
  if (!size_too) return;
  std::lock_guard<std::mutex> card(c.card);
  {
    std::lock_guard<std::mutex> g(c.lock);
    if (e->gone || !e->dirty.empty() || e->in_flight) return;
    e->size_changed_us = -1;
  }
  const uint64_t size = size_of(e->shadow);
  if (size_of(e->host) != size && ::ftruncate(e->host, static_cast<off_t>(size)) != 0)
    std::fprintf(stderr, "page cache: size write-back failed: %s\n", std::strerror(errno));
}

// An entry nobody uses and nothing dirty is dropped: the card holds it all.
// Under c.lock.
void maybe_drop(Cache& c, const std::shared_ptr<Entry>& e) {
  if (e->users > 0 || !e->dirty.empty() || e->in_flight) return;
  // A size changed through a descriptor (ftruncate) is still to go.
  if (!e->gone && e->size_changed_us < 0 && size_of(e->shadow) != size_of(e->host))
    e->size_changed_us = c.clock->now_us();
  if (e->size_changed_us >= 0 && !e->gone) return;
  auto it = c.entries.find({e->dev, e->ino});
  if (it != c.entries.end() && it->second == e) c.entries.erase(it);
}

// Marks the written pages of a shared writable mapping dirty: those that
// differ from the card. Under c.lock.
void scan_mapping(Cache& c, uintptr_t addr, const Mapping& m, int64_t now) {
  if (m.entry->gone) return;
  std::vector<char> card;
  const auto* mem = reinterpret_cast<const char*>(addr);
  for (uint64_t at = 0; at < m.length; at += kPage) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPage, m.length - at));
    card.assign(n, 0);
    const ssize_t r = ::pread(m.entry->host, card.data(), n, static_cast<off_t>(m.offset + at));
    if (r == static_cast<ssize_t>(n) && std::memcmp(card.data(), mem + at, n) == 0) continue;
    if (m.entry->dirty.emplace((m.offset + at) / kPage, now).second) ++c.dirty_pages;
  }
}

void scan_mappings(Cache& c, int64_t now) {
  for (auto& [addr, m] : c.mappings) scan_mapping(c, addr, m, now);
}

// Sizes not yet on the card (a truncation through the descriptor) age like
// data. Under c.lock.
void scan_sizes(Cache& c, int64_t now) {
  for (auto& [key, e] : c.entries) {
    if (e->gone || !e->dirty.empty() || e->in_flight) continue;
    if (size_of(e->shadow) == size_of(e->host)) {
      e->size_changed_us = -1;
    } else if (e->size_changed_us < 0) {
      e->size_changed_us = now;
    }
  }
}

// Writes back what the rule picks from every entry: all of it, or what has
// been dirty since cutoff or before.
void write_back(Cache& c, bool all, int64_t cutoff) {
  std::vector<std::pair<std::shared_ptr<Entry>, std::vector<uint64_t>>> work;
  {
    std::lock_guard<std::mutex> g(c.lock);
    const int64_t now = c.clock->now_us();
    scan_mappings(c, now);
    scan_sizes(c, now);
    for (auto& [key, e] : c.entries) {
      auto pages = take_pages(*e, cutoff, all);
      const bool size_due = e->size_changed_us >= 0 && (all || e->size_changed_us <= cutoff);
      if (!pages.empty() || size_due) work.emplace_back(e, std::move(pages));
    }
  }
  for (auto& [e, pages] : work) write_pages(c, e, pages, true);
  std::lock_guard<std::mutex> g(c.lock);
  for (auto& [e, pages] : work) maybe_drop(c, e);
}

// Waits until nothing of e (or of any entry) is in flight any more.
void wait_in_flight(Cache& c, const std::shared_ptr<Entry>& e) {
  std::unique_lock<std::mutex> g(c.lock);
  c.changed.wait(g, [&] {
    if (e) return e->in_flight == 0;
    for (auto& [key, x] : c.entries)
      if (x->in_flight) return false;
    return true;
  });
}

// One wake of the flusher, with the settings the sandbox holds now: all
// of it past the background limit, then, when the period is due, what has
// expired.
void flusher_wake(Cache& c) {
  const Settings fresh = read_settings();
  bool all = false, periodic = false;
  int64_t cutoff = 0;
  {
    std::lock_guard<std::mutex> g(c.lock);
    c.kicked = false;
    apply_settings(c, fresh);
    const int64_t now = c.clock->now_us();
    all = c.dirty_pages * kPage > c.settings.background_bytes;
    if (c.settings.writeback_us > 0 && now >= c.next_periodic_us) {
      periodic = true;
      cutoff = now - c.settings.expire_us;
      c.next_periodic_us = now + c.settings.writeback_us;
    }
  }
  if (all) write_back(c, true, 0);
  if (periodic) write_back(c, false, cutoff);
}

void flusher_loop(std::shared_ptr<Cache> c) {
  for (;;) {
    flusher_wake(*c);
    std::unique_lock<std::mutex> g(c->lock);
    if (c->stopping) return;
    if (c->kicked) continue;
    const int64_t now = c->clock->now_us();
    const int64_t wait = c->settings.writeback_us > 0 ? std::max<int64_t>(c->next_periodic_us - now, 0) : 60'000'000;
    const auto host_wait = std::chrono::microseconds(static_cast<int64_t>(double(wait) / c->clock->rate()));
    c->kick.wait_for(g, host_wait, [&] { return c->kicked || c->stopping; });
    if (c->stopping) return;
  }
}

// After a write: past the background limit the flusher is woken; past the
// limit the writer waits until the flusher has brought the dirty data under
// it, as the kernel's writers do.
void balance(Cache& c) {
  std::unique_lock<std::mutex> g(c.lock);
  const uint64_t dirty = c.dirty_pages * kPage;
  c.stats.max_dirty_bytes = std::max(c.stats.max_dirty_bytes, dirty);
  if (dirty > c.settings.background_bytes && !c.kicked) {
    c.kicked = true;
    c.kick.notify_all();
  }
  if (dirty <= c.settings.limit_bytes) return;
  const int64_t from = c.clock->now_us();
  ++c.stats.blocked_writers;
  c.changed.wait(g, [&] { return c.stopping || c.dirty_pages * kPage <= c.settings.limit_bytes; });
  --c.stats.blocked_writers;
  ++c.stats.blocked_writes;
  c.stats.longest_block_us = std::max(c.stats.longest_block_us, c.clock->now_us() - from);
}

int open_shadow(const std::string& host_path) {
  const size_t slash = host_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : host_path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // No unnamed files on this file system: a named one, gone at once.
  std::string tmp = dir + "/.pagecache-XXXXXX";
  fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(tmp.c_str());
  return fd;
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::shared_ptr<Entry> entry_of(Cache& c, int fd) {
  auto it = c.fds.find(fd);
  return it == c.fds.end() ? nullptr : it->second.entry;
}

}  // namespace

void install_page_cache(PageCacheOptions options) {
  remove_page_cache();
  auto c = std::make_shared<Cache>();
  c->clock = options.clock ? options.clock : std::make_shared<MonotonicClock>();
  c->thread_mode = options.flusher_thread;
  {
    std::lock_guard<std::mutex> g(g_speed_lock);
    c->speed = g_speed;
  }
  c->epoch_us = c->clock->now_us();
  c->settings = read_settings();
  c->next_periodic_us = c->epoch_us + c->settings.writeback_us;
  if (c->thread_mode) c->flusher = std::thread(flusher_loop, c);
  std::lock_guard<std::mutex> g(g_install_lock);
  g_cache = c;
}

void remove_page_cache() {
  std::shared_ptr<Cache> c;
  {
    std::lock_guard<std::mutex> g(g_install_lock);
    c = std::move(g_cache);
  }
  if (!c) return;
  {
    std::lock_guard<std::mutex> g(c->lock);
    c->stopping = true;
    for (auto& [key, e] : c->entries) e->gone = true;
    c->kick.notify_all();
    c->changed.notify_all();
  }
  if (c->flusher.joinable()) c->flusher.join();
  std::lock_guard<std::mutex> g(c->lock);
  c->fds.clear();
  c->mappings.clear();
  c->entries.clear();
}

bool page_cache_installed() { return cache() != nullptr; }

int page_cache_sync() {
  auto c = cache();
  if (!c) return 0;
  write_back(*c, true, 0);
  // What the flusher had taken before is on the card only when it is done;
  // then the sizes of what it wrote.
  wait_in_flight(*c, nullptr);
  write_back(*c, true, 0);
  return 0;
}

void page_cache_discard() {
  auto c = cache();
  if (!c) return;
  std::lock_guard<std::mutex> g(c->lock);
  // The files still open read what the process had; nothing of them
  // reaches the card any more.
  for (auto& [key, e] : c->entries) {
    c->dirty_pages -= e->dirty.size();
    e->dirty.clear();
    e->gone = true;
  }
  c->entries.clear();
  c->mappings.clear();
  c->changed.notify_all();
}

void page_cache_flusher_wake() {
  auto c = cache();
  if (!c) return;
  if (c->thread_mode) {
    std::lock_guard<std::mutex> g(c->lock);
    c->kicked = true;
    c->kick.notify_all();
    return;
  }
  flusher_wake(*c);
}

void page_cache_settings_changed() {
  auto c = cache();
  if (!c) return;
  const Settings fresh = read_settings();
  std::lock_guard<std::mutex> g(c->lock);
  apply_settings(*c, fresh);
  c->kicked = true;
  c->kick.notify_all();
}

void set_card_speed(const CardSpeed& speed) {
  {
    std::lock_guard<std::mutex> g(g_speed_lock);
    g_speed = speed;
  }
  if (auto c = cache()) {
    std::lock_guard<std::mutex> g(c->lock);
    c->speed = speed;
  }
}

CardSpeed card_speed() {
  std::lock_guard<std::mutex> g(g_speed_lock);
  return g_speed;
}

PageCacheStats page_cache_stats() {
  auto c = cache();
  if (!c) return {};
  std::lock_guard<std::mutex> g(c->lock);
  PageCacheStats s = c->stats;
  s.dirty_bytes = c->dirty_pages * kPage;
  return s;
}

bool page_cache_file_size(const std::string& host_path, uint64_t* size) {
  auto c = cache();
  struct ::stat st;
  if (!c || ::stat(host_path.c_str(), &st) != 0) return false;
  std::lock_guard<std::mutex> g(c->lock);
  auto it = c->entries.find({st.st_dev, st.st_ino});
  if (it == c->entries.end()) return false;
  *size = size_of(it->second->shadow);
  return true;
}

namespace detail {

bool cache_on() { return cache() != nullptr; }

int cache_open(const Mapped& m, int flags, mode_t mode, bool may_write) {
  auto c = cache();
  if (!c) return ::open(m.host.c_str(), flags, mode);
  const int user_flags = flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_NOCTTY);
  if (!may_write) {
    // Reading: the cached file when there is one, else the card's.
    struct ::stat st;
    if (::stat(m.host.c_str(), &st) == 0) {
      std::unique_lock<std::mutex> g(c->lock);
      auto it = c->entries.find({st.st_dev, st.st_ino});
      if (it != c->entries.end()) {
        auto e = it->second;
        const int fd = ::open(fd_path(e->shadow).c_str(), user_flags);
        if (fd >= 0) {
          ++e->users;
          c->fds[fd] = {e, false};
        }
        return fd;
      }
    }
    return ::open(m.host.c_str(), flags, mode);
  }
  // The name is made (or found) on the card at once; the data waits.
  const int host = ::open(m.host.c_str(), (flags & (O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY)) | O_RDWR | O_CLOEXEC,
                          mode);
  if (host < 0) return -1;
  struct ::stat st;
  if (::fstat(host, &st) != 0) {
    const int e = errno;
    ::close(host);
    errno = e;
    return -1;
  }
  std::shared_ptr<Entry> e;
  {
    std::lock_guard<std::mutex> g(c->lock);
    auto it = c->entries.find({st.st_dev, st.st_ino});
    if (it != c->entries.end()) e = it->second;
  }
  if (e) {
    ::close(host);
  } else {
    auto fresh = std::make_shared<Entry>();
    fresh->dev = st.st_dev;
    fresh->ino = st.st_ino;
    fresh->host = host;
    fresh->shadow = open_shadow(m.host);
    if (fresh->shadow < 0 || (!(flags & O_TRUNC) && !copy_all(host, fresh->shadow))) {
      const int err = errno;
      errno = err ? err : EIO;
      return -1;  // fresh closes both
    }
    std::lock_guard<std::mutex> g(c->lock);
    auto [it, made] = c->entries.emplace(Key{st.st_dev, st.st_ino}, fresh);
    e = it->second;  // another thread may have made it first
  }
  if (flags & O_TRUNC) {
    std::lock_guard<std::mutex> g(c->lock);
    c->dirty_pages -= e->dirty.size();
    e->dirty.clear();
    if (::ftruncate(e->shadow, 0) != 0) return -1;
    if (e->size_changed_us < 0) e->size_changed_us = c->clock->now_us();
  }
  const int fd = ::open(fd_path(e->shadow).c_str(), user_flags);
  if (fd < 0) return -1;
  std::lock_guard<std::mutex> g(c->lock);
  ++e->users;
  c->fds[fd] = {e, (flags & (O_SYNC | O_DSYNC)) != 0};
  return fd;
}

void cache_wrote(int fd, size_t n) {
  auto c = cache();
  if (!c || n == 0) return;
  bool sync_now = false;
  {
    std::lock_guard<std::mutex> g(c->lock);
    auto it = c->fds.find(fd);
    if (it == c->fds.end() || it->second.entry->gone) return;
    Entry& e = *it->second.entry;
    sync_now = it->second.sync_writes;
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end < 0) return;
    const uint64_t last = (static_cast<uint64_t>(end) - 1) / kPage;
    const uint64_t first = static_cast<uint64_t>(end) >= n ? (static_cast<uint64_t>(end) - n) / kPage : 0;
    const int64_t now = c->clock->now_us();
    for (uint64_t p = first; p <= last; ++p)
      if (e.dirty.emplace(p, now).second) ++c->dirty_pages;
  }
  if (sync_now) {
    cache_fsync(fd);
    return;
  }
  balance(*c);
}

bool cache_fd(int fd) {
  auto c = cache();
  if (!c) return false;
  std::lock_guard<std::mutex> g(c->lock);
  return c->fds.count(fd) != 0;
}

void cache_closed(int fd) {
  auto c = cache();
  if (!c) return;
  std::lock_guard<std::mutex> g(c->lock);
  auto it = c->fds.find(fd);
  if (it == c->fds.end()) return;
  auto e = it->second.entry;
  c->fds.erase(it);
  --e->users;
  maybe_drop(*c, e);
}

bool cache_fsync(int fd) {
  auto c = cache();
  if (!c) return false;
  std::shared_ptr<Entry> e;
  std::vector<uint64_t> pages;
  {
    std::lock_guard<std::mutex> g(c->lock);
    e = entry_of(*c, fd);
    if (!e) return false;
    scan_mappings(*c, c->clock->now_us());
    pages = take_pages(*e, 0, true);
    if (e->size_changed_us < 0 && !e->gone) e->size_changed_us = c->clock->now_us();
  }
  write_pages(*c, e, pages, false);
  // Pages the flusher took before are on the card only when it is done.
  wait_in_flight(*c, e);
  write_pages(*c, e, {}, true);
  std::lock_guard<std::mutex> g(c->lock);
  maybe_drop(*c, e);
  return true;
}

void cache_stat(struct ::stat* st) {
  if (!S_ISREG(st->st_mode)) return;
  auto c = cache();
  if (!c) return;
  std::lock_guard<std::mutex> g(c->lock);
  auto it = c->entries.find({st->st_dev, st->st_ino});
  if (it == c->entries.end()) return;
  struct ::stat shadow;
  if (::fstat(it->second->shadow, &shadow) != 0) return;
  st->st_size = shadow.st_size;
  st->st_blocks = shadow.st_blocks;
  st->st_mtim = shadow.st_mtim;
}

void cache_unlinked(const struct ::stat& st) {
  auto c = cache();
  if (!c || !S_ISREG(st.st_mode) || st.st_nlink > 1) return;
  std::lock_guard<std::mutex> g(c->lock);
  auto it = c->entries.find({st.st_dev, st.st_ino});
  if (it == c->entries.end()) return;
  auto e = it->second;
  c->dirty_pages -= e->dirty.size();
  e->dirty.clear();
  e->gone = true;
  // The number may come back for a new file: the entry goes from the table
  // now, and lives on for the descriptors that still hold it.
  c->entries.erase(it);
  c->changed.notify_all();
}

void cache_mapped(int fd, void* addr, size_t length, off_t offset, int prot, int flags) {
  if (!(prot & PROT_WRITE) || !(flags & MAP_SHARED)) return;
  auto c = cache();
  if (!c) return;
  std::lock_guard<std::mutex> g(c->lock);
  auto e = entry_of(*c, fd);
  if (!e) return;
  ++e->users;
  c->mappings[reinterpret_cast<uintptr_t>(addr)] = {e, static_cast<uint64_t>(offset), length};
}

void cache_unmapping(void* addr) {
  auto c = cache();
  if (!c) return;
  std::lock_guard<std::mutex> g(c->lock);
  auto it = c->mappings.find(reinterpret_cast<uintptr_t>(addr));
  if (it == c->mappings.end()) return;
  // What was written through the mapping is the file's dirty data.
  const Mapping m = it->second;
  scan_mapping(*c, it->first, m, c->clock->now_us());
  c->mappings.erase(it);
  --m.entry->users;
  maybe_drop(*c, m.entry);
}

}  // namespace detail
}  // namespace plat::host

namespace plat {

int fsync(int fd) { return host::detail::cache_fsync(fd) ? 0 : ::fsync(fd); }

// The card's file system writes a file's size with its data, so the two
// are one on the card.
int fdatasync(int fd) { return host::detail::cache_fsync(fd) ? 0 : ::fdatasync(fd); }

int fsync(FILE* stream) {
  if (!stream) {
    errno = EBADF;
    return -1;
  }
  if (std::fflush(stream) != 0) return -1;
  return plat::fsync(plat::fileno(stream));
}

}  // namespace plat
