// Card faults on the host: a test-set answer that fails calls on card files.
//
// Streams opened while a fault is set are wrapped in a cookie stream over the
// real one (made unbuffered, so the wrapper's buffer is the only one); the
// wrapper asks the fault before every write that reaches the file.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "internal.h"

namespace plat::host {
namespace {

std::mutex g_lock;
std::shared_ptr<FileFault> g_fault;
std::map<FILE*, FILE*> g_streams;    // wrapper -> real stream
std::map<int, std::string> g_fds;    // descriptor -> board path

std::shared_ptr<FileFault> current() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_fault;
}

bool on_card(const std::string& board) {
  return board.compare(0, 4, "/mnt") == 0 && (board.size() == 4 || board[4] == '/');
}

int ask(const std::string& board, FileCall call) {
  auto fault = current();
  return fault && *fault ? (*fault)(board, call) : 0;
}

struct Cookie {
  FILE* real;
  std::string board;
  FILE* wrapper = nullptr;
};

ssize_t cookie_read(void* c, char* buf, size_t size) {
  auto* k = static_cast<Cookie*>(c);
  size_t n = std::fread(buf, 1, size, k->real);
  return n == 0 && std::ferror(k->real) ? -1 : static_cast<ssize_t>(n);
}

ssize_t cookie_write(void* c, const char* buf, size_t size) {
  auto* k = static_cast<Cookie*>(c);
  // A cookie's write reports an error as 0 bytes (stdio misreads -1).
  if (int e = ask(k->board, FileCall::kWrite)) {
    errno = e;
    return 0;
  }
  return static_cast<ssize_t>(std::fwrite(buf, 1, size, k->real));
}

int cookie_seek(void* c, off64_t* pos, int whence) {
  auto* k = static_cast<Cookie*>(c);
  if (::fseeko(k->real, *pos, whence) != 0) return -1;
  *pos = ::ftello(k->real);
  return *pos < 0 ? -1 : 0;
}

int cookie_close(void* c) {
  auto* k = static_cast<Cookie*>(c);
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_streams.erase(k->wrapper);
  }
  int r = std::fclose(k->real);
  delete k;
  return r;
}

}  // namespace

void set_file_fault(FileFault fault) {
  std::lock_guard<std::mutex> g(g_lock);
  g_fault = fault ? std::make_shared<FileFault>(std::move(fault)) : nullptr;
}

namespace detail {

int file_fault(const Mapped& m, FileCall call) { return on_card(m.board) ? ask(m.board, call) : 0; }

FILE* fault_stream(const Mapped& m, FILE* real) {
  if (!real || !on_card(m.board) || !current()) return real;
  std::setvbuf(real, nullptr, _IONBF, 0);
  auto* k = new Cookie{real, m.board, nullptr};
  // The mode only decides what the wrapper allows; the real stream already
  // did the creating and truncating.
  FILE* wrapped = ::fopencookie(k, "r+", {cookie_read, cookie_write, cookie_seek, cookie_close});
  if (!wrapped) {
    int e = errno;
    std::fclose(real);
    delete k;
    errno = e;
    return nullptr;
  }
  k->wrapper = wrapped;
  std::lock_guard<std::mutex> g(g_lock);
  g_streams[wrapped] = real;
  return wrapped;
}

int fault_stream_fd(FILE* stream) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_streams.find(stream);
  return it == g_streams.end() ? -1 : ::fileno(it->second);
}

void fault_track_fd(const Mapped& m, int fd) {
  if (fd < 0 || !on_card(m.board) || !current()) return;
  std::lock_guard<std::mutex> g(g_lock);
  g_fds[fd] = m.board;
}

void fault_forget_fd(int fd) {
  std::lock_guard<std::mutex> g(g_lock);
  g_fds.erase(fd);
}

int fault_fd_write(int fd) {
  std::string board;
  {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_fds.find(fd);
    if (it == g_fds.end()) return 0;
    board = it->second;
  }
  return ask(board, FileCall::kWrite);
}

}  // namespace detail
}  // namespace plat::host

namespace plat {

int fileno(FILE* stream) {
  if (!stream) {
    errno = EBADF;
    return -1;
  }
  int fd = host::detail::fault_stream_fd(stream);
  return fd >= 0 ? fd : ::fileno(stream);
}

}  // namespace plat
