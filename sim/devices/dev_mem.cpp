/*
 * Gives programs register access through mapped memory that is really a private copy. mmap() fills
 * a buffer from the registers, the program works on it, and munmap() compares it with the snapshot
 * and writes the differences back. Each file owns its mappings, while a global table lists the
 * live ones of all files for live_mapping(). The two locks are taken one after the other in mmap()
 * and munmap(), not nested.
 */
#include "devices/dev_mem.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "devices/soc_registers.h"
#include "plat/host.h"

namespace sim::devices {
namespace {

constexpr size_t kPage = 4096;

// Live mappings of all "/dev/mem" files: process address -> physical base
// and size; blocks whose mappings are refused.
std::mutex g_live_lock;
std::map<const void*, std::pair<uint32_t, size_t>> g_live;
std::vector<uint32_t> g_refused;

// A mapping is refused when a listed address lies anywhere inside it, not just at its start.
bool refused(uint32_t base, size_t size) {
  std::lock_guard<std::mutex> g(g_live_lock);
  for (uint32_t phys : g_refused)
    if (phys >= base && phys < base + size) return true;
  return false;
}

class DevMemFile final : public plat::host::DeviceFile {
 public:
  explicit DevMemFile(int flags) : writable_((flags & O_ACCMODE) != O_RDONLY) {}

  void* mmap(size_t len, int prot, int flags, off_t offset) override {
    if (len == 0 || offset < 0 || offset % kPage != 0) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    // Rounded up to whole pages: 100 bytes map 4096 and 4097 map 8192. The range is checked with
    // its 64-bit offset before that is narrowed to 32 bits.
    const size_t size = (len + kPage - 1) / kPage * kPage;
    if (!registers_modelled(static_cast<uint64_t>(offset), size)) {
      errno = ENXIO;
      return MAP_FAILED;
    }
    if (refused(static_cast<uint32_t>(offset), size)) {
      errno = ENOMEM;
      return MAP_FAILED;
    }
    // Changes to a private mapping are never written back, so a read-only file may have one that
    // is writable.
    const bool writes_back = (prot & PROT_WRITE) && (flags & MAP_SHARED);
    if (writes_back && !writable_) {
      errno = EACCES;
      return MAP_FAILED;
    }
    Mapping m{static_cast<uint32_t>(offset), writes_back, std::vector<uint32_t>(size / 4), {}};
    for (size_t i = 0; i < m.snapshot.size(); ++i) m.snapshot[i] = read_register(m.base + static_cast<uint32_t>(4 * i));
    m.buffer = m.snapshot;
    void* addr = m.buffer.data();
    {
      std::lock_guard<std::mutex> g(g_live_lock);
      g_live[addr] = {m.base, size};
    }
    std::lock_guard<std::mutex> g(lock_);
    // Moving the Mapping moves its vectors without relocating their elements, so addr still points
    // at the buffer.
    mappings_.emplace(addr, std::move(m));
    return addr;
  }

  // The length is ignored: addr must be the start of a mapping, and the whole of it ends.
  int munmap(void* addr, size_t) override {
    Mapping m;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = mappings_.find(addr);
      if (it == mappings_.end()) {
        errno = EINVAL;
        return -1;
      }
      m = std::move(it->second);
      mappings_.erase(it);
    }
    {
      std::lock_guard<std::mutex> g(g_live_lock);
      g_live.erase(addr);
    }
    if (!m.writes_back) return 0;
    std::vector<RegisterWrite> changed;
    // Only words that differ are written, so registers changed elsewhere since mmap keep their
    // values where the program left its copy alone. Storing the value already there causes no
    // register write. Word 3 belongs to base + 12.
    for (size_t i = 0; i < m.buffer.size(); ++i)
      if (m.buffer[i] != m.snapshot[i]) changed.push_back({m.base + static_cast<uint32_t>(4 * i), m.buffer[i]});
    write_registers(changed);
    return 0;
  }

 private:
  struct Mapping {
    uint32_t base;
    bool writes_back;
    std::vector<uint32_t> snapshot;  // the registers at mmap
    std::vector<uint32_t> buffer;    // what the program sees and changes
  };

  const bool writable_;
  std::mutex lock_;
  std::map<void*, Mapping> mappings_;

 public:
  ~DevMemFile() override {
    // Mappings end with the file, as they do when the process goes away.
    std::lock_guard<std::mutex> g(g_live_lock);
    // Changes not yet unmapped are dropped here, not written to the registers.
    for (const auto& [addr, m] : mappings_) g_live.erase(addr);
  }
};

}  // namespace

void install_dev_mem() {
  {
    std::lock_guard<std::mutex> g(g_live_lock);
    // Mappings of files still open stay in the live table.
    g_refused.clear();
  }
  plat::host::register_device("/dev/mem", [](int flags) { return std::make_shared<DevMemFile>(flags); });
}

}  // namespace sim::devices

namespace sim::devices {

bool live_mapping(const void* addr, uint32_t phys) {
  std::lock_guard<std::mutex> g(g_live_lock);
  auto it = g_live.find(addr);
  return it != g_live.end() && it->second.first == phys;
}

void refuse_mappings(uint32_t phys, bool on) {
  std::lock_guard<std::mutex> g(g_live_lock);
  // Removed first in either case, so refusing twice leaves one entry and a single "off" lifts it.
  std::erase(g_refused, phys);
  if (on) g_refused.push_back(phys);
}

}  // namespace sim::devices
