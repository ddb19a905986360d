// Device nodes of the simulated board behind plat:: descriptor calls.
//
// A simulated open file is given a real eventfd as its descriptor: the number
// is unique in the process, and the eventfd is how the device wakes a
// plat::poll that waits on it.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "internal.h"
#include "plat/plat.h"

namespace plat::host {

// Routes descriptor calls either to a simulated driver object or to the host kernel. open_device
// runs the opener registered for a path and files the resulting DeviceFile under its eventfd
// number; read, write, ioctl, mmap and poll look that number up, and a miss falls through to the
// real system call, with fault or cache hooks around some of them. The DeviceFile defaults answer
// for operations a driver does not override. The table behind this is shared by the whole process
// and guarded by one mutex.
DeviceFile::~DeviceFile() = default;

ssize_t DeviceFile::read(void*, size_t) {
  errno = EINVAL;
  return -1;
}

ssize_t DeviceFile::write(const void*, size_t) {
  errno = EINVAL;
  return -1;
}

int DeviceFile::ioctl(unsigned long, uintptr_t) {
  errno = ENOTTY;
  return -1;
}

void* DeviceFile::mmap(size_t, int, int, off_t) {
  errno = ENODEV;
  return MAP_FAILED;
}

int DeviceFile::munmap(void*, size_t) { return 0; }

// A driver that keeps this default is ready at once, so a plat::poll asking it for POLLIN or
// POLLOUT does not block.
short DeviceFile::poll_events() { return POLLIN | POLLOUT; }

// This only wakes the poller, which then asks poll_events again, so a driver must update its state
// before calling it.
void DeviceFile::notify() {
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t r = ::write(wake_fd_, &one, sizeof one);
    (void)r;  // a full counter is still a pending wake-up
  }
}

// The lock guards all three maps. It is not recursive, so driver operations are called after it is
// released.
struct DeviceTable {
  std::mutex lock;
  std::map<std::string, DeviceOpen> nodes;
  std::map<int, std::shared_ptr<DeviceFile>> files;  // by descriptor
  struct Mapping {
    size_t len;
    std::shared_ptr<DeviceFile> file;
  };
  std::map<uintptr_t, Mapping> mappings;  // by address

  static DeviceTable& get() {
    static DeviceTable* table = new DeviceTable;  // outlives every static user
    return *table;
  }

  // Returns a counted reference, so a close on another thread cannot destroy the file in the
  // middle of the caller's driver call.
  std::shared_ptr<DeviceFile> file(int fd) {
    std::lock_guard<std::mutex> g(lock);
    auto it = files.find(fd);
    return it == files.end() ? nullptr : it->second;
  }

  static void set_wake_fd(DeviceFile& f, int fd) { f.wake_fd_ = fd; }
};

// Registering a path again replaces its opener; files already open keep their objects.
void register_device(const std::string& board_path, DeviceOpen open) {
  auto& t = DeviceTable::get();
  std::lock_guard<std::mutex> g(t.lock);
  t.nodes[board_path] = std::move(open);
}

void unregister_device(const std::string& board_path) {
  auto& t = DeviceTable::get();
  std::lock_guard<std::mutex> g(t.lock);
  t.nodes.erase(board_path);
}

bool device_registered(const std::string& board_path) {
  auto& t = DeviceTable::get();
  std::lock_guard<std::mutex> g(t.lock);
  return t.nodes.count(board_path) != 0;
}

namespace detail {

std::shared_ptr<DeviceFile> open_device(const std::string& board_path, int flags, int* fd) {
  auto& t = DeviceTable::get();
  DeviceOpen opener;
  {
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.nodes.find(board_path);
    if (it == t.nodes.end()) {
      errno = ENODEV;
      return nullptr;
    }
    opener = it->second;
  }
  // The driver's open runs without the table lock: it may register nodes.
  std::shared_ptr<DeviceFile> file = opener(flags);
  if (!file) {
    // ENODEV is kept for a path with no node, so an opener that fails with it, or without an
    // errno, reports ENXIO.
    if (errno == 0 || errno == ENODEV) errno = ENXIO;
    return nullptr;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return nullptr;
  DeviceTable::set_wake_fd(*file, wake);
  std::lock_guard<std::mutex> g(t.lock);
  t.files[wake] = file;
  *fd = wake;
  return file;
}

}  // namespace detail
}  // namespace plat::host

namespace plat {

using host::DeviceTable;

int close(int fd) {
  auto& t = DeviceTable::get();
  std::shared_ptr<host::DeviceFile> file;
  {
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.files.find(fd);
    if (it != t.files.end()) {
      // The entry goes before the descriptor is closed: the kernel may reuse the number at once,
      // and its new owner must not reach this device.
      file = std::move(it->second);
      t.files.erase(it);
    }
  }
  if (!file) {
    host::detail::fault_forget_fd(fd);
    host::detail::cache_closed(fd);
    return ::close(fd);
  }
  // The release runs when the last mapping is gone too, as in the kernel.
  file.reset();
  return ::close(fd);
}

ssize_t read(int fd, void* buf, size_t len) {
  if (auto f = DeviceTable::get().file(fd)) return f->read(buf, len);
  if (int e = host::detail::fault_fd_read(fd)) {
    errno = e;
    return -1;
  }
  return ::read(fd, buf, len);
}

ssize_t write(int fd, const void* buf, size_t len) {
  if (auto f = DeviceTable::get().file(fd)) return f->write(buf, len);
  if (int e = host::detail::fault_fd_write(fd)) {
    errno = e;
    return -1;
  }
  const ssize_t n = ::write(fd, buf, len);
  // Only the bytes the kernel took are reported: 100 for a write of 4096 cut short at 100, nothing
  // for a failed one.
  if (n > 0) host::detail::cache_wrote(fd, static_cast<size_t>(n));
  return n;
}

int ioctl(int fd, unsigned long request, void* arg) { return ioctl(fd, request, reinterpret_cast<uintptr_t>(arg)); }

int ioctl(int fd, unsigned long request, uintptr_t value) {
  if (auto f = DeviceTable::get().file(fd)) return f->ioctl(request, value);
  return ::ioctl(fd, request, value);
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  auto& t = DeviceTable::get();
  auto f = t.file(fd);
  if (!f) {
    void* p = ::mmap(addr, len, prot, flags, fd, offset);
    if (p != MAP_FAILED) host::detail::cache_mapped(fd, p, len, offset, prot, flags);
    return p;
  }
  void* p = f->mmap(len, prot, flags, offset);
  if (p == MAP_FAILED) return p;
  std::lock_guard<std::mutex> g(t.lock);
  // This reference keeps the file alive after close, until munmap is called with this same start
  // address.
  t.mappings[reinterpret_cast<uintptr_t>(p)] = {len, f};
  return p;
}

int munmap(void* addr, size_t len) {
  auto& t = DeviceTable::get();
  DeviceTable::Mapping m{};
  {
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.mappings.find(reinterpret_cast<uintptr_t>(addr));
    if (it != t.mappings.end()) {
      // The entry is removed before the driver releases the range, so a new mapping at the same
      // address cannot lose its own entry. The local copy holds the file through the driver's
      // munmap.
      m = std::move(it->second);
      t.mappings.erase(it);
    }
  }
  if (!m.file) {
    host::detail::cache_unmapping(addr);
    return ::munmap(addr, len);
  }
  return m.file->munmap(addr, len);
}

int poll(struct pollfd* fds, nfds_t n, int timeout_ms) {
  auto& t = DeviceTable::get();
  std::vector<std::shared_ptr<host::DeviceFile>> sim(n);
  bool any_sim = false;
  for (nfds_t i = 0; i < n; ++i) {
    sim[i] = fds[i].fd >= 0 ? t.file(fds[i].fd) : nullptr;
    any_sim = any_sim || sim[i] != nullptr;
  }
  if (!any_sim) return ::poll(fds, n, timeout_ms);

  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  std::vector<struct pollfd> wait(n);
  for (;;) {
    // Drain pending wake-ups first, so a notify after this pass is not lost.
    for (nfds_t i = 0; i < n; ++i) {
      if (sim[i]) {
        uint64_t count;
        // Each successful read resets the eventfd's counter to zero; the next one fails because
        // the descriptor is non-blocking, which ends the loop.
        while (::read(fds[i].fd, &count, sizeof count) > 0) {
        }
      }
    }
    int ready = 0;
    for (nfds_t i = 0; i < n; ++i) {
      wait[i] = fds[i];
      fds[i].revents = 0;
      if (sim[i]) {
        // POLLERR and POLLHUP are reported even when not asked for, as the kernel's poll does.
        fds[i].revents = static_cast<short>(sim[i]->poll_events() & (fds[i].events | POLLERR | POLLHUP));
        wait[i].events = POLLIN;
      }
    }
    int real = ::poll(wait.data(), n, 0);
    if (real < 0) return -1;
    for (nfds_t i = 0; i < n; ++i) {
      if (!sim[i]) fds[i].revents = wait[i].revents;
      if (fds[i].revents) ++ready;
    }
    if (ready > 0 || timeout_ms == 0) return ready;

    int left = -1;
    if (timeout_ms > 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (ms <= 0) return 0;
      // With a timeout of 100 ms and a wake-up after 30.4 ms that made nothing ready, 69 ms are
      // left.
      left = static_cast<int>(ms);
    }
    // The result is used only for errors; the next pass works out readiness again, since a
    // readable eventfd says nothing about which events the device has.
    if (::poll(wait.data(), n, left) < 0) return -1;
  }
}

}  // namespace plat
