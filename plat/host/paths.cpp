// Board paths on the host: every board root lives below the sandbox folder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal.h"
#include "plat/board_paths.h"
#include "plat/plat.h"

namespace plat::host {
namespace {

std::mutex g_root_lock;
std::string g_root;
bool g_root_set = false;

// The host programs run in UTC, as the board does (it sets no zone of its
// own). Every host program maps board paths, so this object is always linked.
[[gnu::constructor]] void run_in_utc() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

}  // namespace

void set_root(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_root_lock);
  g_root = dir;
  while (g_root.size() > 1 && g_root.back() == '/') g_root.pop_back();
  g_root_set = true;
}

std::string root() {
  std::lock_guard<std::mutex> lock(g_root_lock);
  if (!g_root_set) {
    const char* env = std::getenv("DRVCAP_ROOT");
    g_root = env ? env : "";
    while (g_root.size() > 1 && g_root.back() == '/') g_root.pop_back();
    g_root_set = true;
  }
  return g_root;
}

namespace detail {

Mapped map(const char* board_path) {
  Mapped out;
  if (board_path == nullptr || board_path[0] != '/') {
    errno = board_path ? EACCES : EFAULT;
    return out;
  }
  // Lexical normalisation, so that ".." can never climb out of a root.
  std::vector<std::string_view> parts;
  std::string_view rest(board_path);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) {
        errno = EACCES;
        return out;
      }
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) {
    errno = EACCES;
    return out;
  }
  std::string first = "/" + std::string(parts.front());
  bool known = false;
  for (const char* r : board_paths::kRoots) known = known || first == r;
  if (!known) {
    errno = EACCES;
    return out;
  }
  std::string sandbox = root();
  if (sandbox.empty()) {
    static std::once_flag warned;
    std::call_once(warned, [] { std::fprintf(stderr, "plat: DRVCAP_ROOT is not set; board paths are refused\n"); });
    errno = ENOENT;
    return out;
  }
  for (auto p : parts) {
    out.board += '/';
    out.board += p;
  }
  out.host = sandbox + out.board;
  out.root = first == "/dev" ? Root::kDev : first == "/proc" ? Root::kProc : first == "/sys" ? Root::kSys : Root::kOther;
  return out;
}

}  // namespace detail
}  // namespace plat::host

namespace plat {

using host::detail::Mapped;
using host::detail::Root;
using host::detail::map;

namespace {

bool fail_closed(Root r) { return r == Root::kDev || r == Root::kProc || r == Root::kSys; }

bool exists(const std::string& host_path) {
  struct ::stat st;
  return ::lstat(host_path.c_str(), &st) == 0;
}

// Nothing below /dev, /proc or /sys comes into being or goes away by a file
// call: those trees are the board's, laid out by the simulated board.
bool refuse_change(const Mapped& m) {
  if (m.host.empty()) return true;
  if (fail_closed(m.root)) {
    errno = exists(m.host) ? EPERM : ENOENT;
    return true;
  }
  return false;
}

// The card model's answer for a call on a card path: true (errno set) when
// it fails the call.
bool card_refuses(const Mapped& m, host::StorageCall call) {
  if (int e = host::detail::storage_check(m, call)) {
    errno = e;
    return true;
  }
  return false;
}

bool open_may_write(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC | O_APPEND)) != 0;
}

bool fopen_may_write(const char* mode) { return mode && (mode[0] != 'r' || std::strchr(mode, '+')); }

// The open flags of an fopen mode, and the mode for fdopen of that open.
bool stream_flags(const char* mode, int* flags, const char** base) {
  if (!mode) return false;
  const bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      *flags = plus ? O_RDWR : O_RDONLY;
      *base = plus ? "r+" : "r";
      break;
    case 'w':
      *flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      *base = plus ? "w+" : "w";
      break;
    case 'a':
      *flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      *base = plus ? "a+" : "a";
      break;
    default:
      return false;
  }
  if (std::strchr(mode, 'x')) *flags |= O_EXCL;
  if (std::strchr(mode, 'e')) *flags |= O_CLOEXEC;
  return true;
}

bool on_card(const Mapped& m) {
  return m.board.compare(0, 4, "/mnt") == 0 && (m.board.size() == 4 || m.board[4] == '/');
}

// Before a call that may take the last name of a card file: the file as it
// was, so that its cached data can go with it.
bool card_file_before(const Mapped& m, struct ::stat* st) {
  return on_card(m) && host::detail::cache_on() && ::lstat(m.host.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

}  // namespace

std::string path(const char* board_path) { return map(board_path).host; }

int open(const char* p, int flags, mode_t mode) {
  Mapped m = map(p);
  if (m.host.empty()) return -1;
  if (m.root == Root::kDev) {
    int fd = -1;
    auto file = host::detail::open_device(m.board, flags, &fd);
    if (file) return fd;
    if (errno != ENODEV) return -1;
  }
  if (fail_closed(m.root) && !exists(m.host)) {
    errno = ENOENT;
    return -1;
  }
  if (card_refuses(m, open_may_write(flags) ? host::StorageCall::kOpenWrite : host::StorageCall::kLook)) return -1;
  if (int e = host::detail::file_fault(m, host::FileCall::kOpen)) {
    errno = e;
    return -1;
  }
  const int fd = on_card(m) ? host::detail::cache_open(m, flags, mode, open_may_write(flags))
                            : ::open(m.host.c_str(), flags, mode);
  host::detail::fault_track_fd(m, fd);
  return fd;
}

FILE* fopen(const char* p, const char* mode) {
  Mapped m = map(p);
  if (m.host.empty()) return nullptr;
  if (fail_closed(m.root) && !exists(m.host)) {
    // Device nodes of the simulated board are not plain files: open them
    // with plat::open. What is not in the sandbox does not exist.
    errno = ENOENT;
    return nullptr;
  }
  if (card_refuses(m, fopen_may_write(mode) ? host::StorageCall::kOpenWrite : host::StorageCall::kLook)) return nullptr;
  if (int e = host::detail::file_fault(m, host::FileCall::kOpen)) {
    errno = e;
    return nullptr;
  }
  if (!on_card(m) || !host::detail::cache_on()) return host::detail::fault_stream(m, ::fopen(m.host.c_str(), mode));
  // A card file through the cache: the stream sits on the cached file.
  int flags = 0;
  const char* base = nullptr;
  if (!stream_flags(mode, &flags, &base)) {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = host::detail::cache_open(m, flags, 0666, fopen_may_write(mode));
  if (fd < 0) return nullptr;
  FILE* real = ::fdopen(fd, base);
  if (!real) {
    const int e = errno;
    host::detail::cache_closed(fd);
    ::close(fd);
    errno = e;
    return nullptr;
  }
  return host::detail::fault_stream(m, real);
}

int stat(const char* p, struct ::stat* st) {
  Mapped m = map(p);
  if (m.host.empty()) return -1;
  if (m.root == Root::kDev && host::device_registered(m.board)) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFCHR | 0666;
    st->st_nlink = 1;
    return 0;
  }
  if (card_refuses(m, host::StorageCall::kLook)) return -1;
  if (::stat(m.host.c_str(), st) != 0) return -1;
  if (on_card(m)) host::detail::cache_stat(st);
  return 0;
}

int lstat(const char* p, struct ::stat* st) {
  Mapped m = map(p);
  if (m.host.empty()) return -1;
  if (m.root == Root::kDev && host::device_registered(m.board)) return plat::stat(p, st);
  if (card_refuses(m, host::StorageCall::kLook)) return -1;
  if (::lstat(m.host.c_str(), st) != 0) return -1;
  if (on_card(m)) host::detail::cache_stat(st);
  return 0;
}

int access(const char* p, int how) {
  Mapped m = map(p);
  if (m.host.empty()) return -1;
  if (m.root == Root::kDev && host::device_registered(m.board)) return 0;
  if (card_refuses(m, host::StorageCall::kLook)) return -1;
  return ::access(m.host.c_str(), how);
}

int mkdir(const char* p, mode_t mode) {
  Mapped m = map(p);
  if (refuse_change(m) || card_refuses(m, host::StorageCall::kChange)) return -1;
  if (int e = host::detail::file_fault(m, host::FileCall::kMkdir)) {
    errno = e;
    return -1;
  }
  return ::mkdir(m.host.c_str(), mode);
}

int rmdir(const char* p) {
  Mapped m = map(p);
  if (refuse_change(m) || card_refuses(m, host::StorageCall::kChange)) return -1;
  return ::rmdir(m.host.c_str());
}

int unlink(const char* p) {
  Mapped m = map(p);
  if (refuse_change(m) || card_refuses(m, host::StorageCall::kChange)) return -1;
  if (int e = host::detail::file_fault(m, host::FileCall::kUnlink)) {
    errno = e;
    return -1;
  }
  struct ::stat before;
  const bool cached = card_file_before(m, &before);
  if (::unlink(m.host.c_str()) != 0) return -1;
  if (cached) host::detail::cache_unlinked(before);
  return 0;
}

int remove(const char* p) {
  Mapped m = map(p);
  if (refuse_change(m) || card_refuses(m, host::StorageCall::kChange)) return -1;
  struct ::stat before;
  const bool cached = card_file_before(m, &before);
  if (::remove(m.host.c_str()) != 0) return -1;
  if (cached) host::detail::cache_unlinked(before);
  return 0;
}

int rename(const char* from, const char* to) {
  Mapped a = map(from);
  if (refuse_change(a)) return -1;
  Mapped b = map(to);
  if (refuse_change(b)) return -1;
  if (card_refuses(a, host::StorageCall::kChange) || card_refuses(b, host::StorageCall::kChange)) return -1;
  int e = host::detail::file_fault(a, host::FileCall::kRename);
  if (!e) e = host::detail::file_fault(b, host::FileCall::kRename);
  if (e) {
    errno = e;
    return -1;
  }
  // A file the rename replaces loses its name.
  struct ::stat replaced, moved;
  const bool cached = card_file_before(b, &replaced) && ::lstat(a.host.c_str(), &moved) == 0 &&
                      (moved.st_dev != replaced.st_dev || moved.st_ino != replaced.st_ino);
  if (::rename(a.host.c_str(), b.host.c_str()) != 0) return -1;
  if (cached) host::detail::cache_unlinked(replaced);
  return 0;
}

int truncate(const char* p, off_t length) {
  Mapped m = map(p);
  if (m.host.empty()) return -1;
  if (fail_closed(m.root) && !exists(m.host)) {
    errno = ENOENT;
    return -1;
  }
  if (card_refuses(m, host::StorageCall::kChange)) return -1;
  if (!on_card(m) || !host::detail::cache_on()) return ::truncate(m.host.c_str(), length);
  // A size is file data: it waits in the cache like the rest.
  const int fd = host::detail::cache_open(m, O_WRONLY, 0, true);
  if (fd < 0) return -1;
  const int r = ::ftruncate(fd, length);
  const int e = errno;
  host::detail::cache_closed(fd);
  ::close(fd);
  errno = e;
  return r;
}

DIR* opendir(const char* p) {
  Mapped m = map(p);
  if (m.host.empty() || card_refuses(m, host::StorageCall::kLook)) return nullptr;
  return ::opendir(m.host.c_str());
}

int statfs(const char* p, struct ::statfs* st) {
  Mapped m = map(p);
  if (m.host.empty()) return -1;
  if (auto card = host::detail::storage()) {
    int e = 0;
    if (card->statfs(m.board, st, &e)) {
      if (e == 0) return 0;
      errno = e;
      return -1;
    }
  }
  return ::statfs(m.host.c_str(), st);
}

}  // namespace plat
