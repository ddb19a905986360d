// Card faults on the host: a test-set answer that fails calls on card files,
// and the card model's own answers (removed, unmounted, read-only).
//
// Streams opened while a fault or the card model is set are wrapped in a
// cookie stream over the real one (made unbuffered, so the wrapper's buffer
// is the only one); the wrapper asks both before every read and write that
// reaches the file. Descriptors opened then are tracked the same way.
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "internal.h"

namespace plat::host {
namespace {

std::mutex g_lock;
std::shared_ptr<FileFault> g_fault;
struct Cookie;
std::map<FILE*, Cookie*> g_streams;  // wrapper -> its cookie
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

int ask_storage(const std::string& board, StorageCall call) {
  auto s = detail::storage();
  return s ? s->check(board, call) : 0;
}

// A write that reaches a card file: the test's fault first, then the card.
int ask_write(const std::string& board) {
  int e = ask(board, FileCall::kWrite);
  return e ? e : ask_storage(board, StorageCall::kWrite);
}

bool watched() { return current() || detail::storage() || detail::cache_on(); }

struct Cookie {
  FILE* real;
  std::string board;
  FILE* wrapper = nullptr;
};

ssize_t cookie_read(void* c, char* buf, size_t size) {
  auto* k = static_cast<Cookie*>(c);
  if (int e = ask_storage(k->board, StorageCall::kRead)) {
    errno = e;
    return -1;
  }
  size_t n = std::fread(buf, 1, size, k->real);
  return n == 0 && std::ferror(k->real) ? -1 : static_cast<ssize_t>(n);
}

ssize_t cookie_write(void* c, const char* buf, size_t size) {
  auto* k = static_cast<Cookie*>(c);
  // A cookie's write reports an error as 0 bytes (stdio misreads -1).
  if (int e = ask_write(k->board)) {
    errno = e;
    return 0;
  }
  const size_t n = std::fwrite(buf, 1, size, k->real);
  detail::cache_wrote(::fileno(k->real), n);
  return static_cast<ssize_t>(n);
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
  detail::cache_closed(::fileno(k->real));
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

int storage_check(const Mapped& m, StorageCall call) { return on_card(m.board) ? ask_storage(m.board, call) : 0; }

FILE* fault_stream(const Mapped& m, FILE* real) {
  if (!real || !on_card(m.board) || !watched()) return real;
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
  g_streams[wrapped] = k;
  return wrapped;
}

int fault_stream_fd(FILE* stream) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_streams.find(stream);
  return it == g_streams.end() ? -1 : ::fileno(it->second->real);
}

void fault_track_fd(const Mapped& m, int fd) {
  if (fd < 0 || !on_card(m.board) || !watched()) return;
  std::lock_guard<std::mutex> g(g_lock);
  g_fds[fd] = m.board;
}

void fault_forget_fd(int fd) {
  std::lock_guard<std::mutex> g(g_lock);
  g_fds.erase(fd);
}

namespace {

bool tracked_board_path(int fd, std::string* board) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_fds.find(fd);
  if (it == g_fds.end()) return false;
  *board = it->second;
  return true;
}

}  // namespace

int fault_fd_write(int fd) {
  std::string board;
  return tracked_board_path(fd, &board) ? ask_write(board) : 0;
}

int fault_fd_read(int fd) {
  std::string board;
  return tracked_board_path(fd, &board) ? ask_storage(board, StorageCall::kRead) : 0;
}

}  // namespace detail

std::vector<std::pair<int, std::string>> open_card_files() {
  std::vector<std::pair<int, std::string>> files;
  std::lock_guard<std::mutex> g(g_lock);
  for (const auto& [fd, board] : g_fds) files.emplace_back(fd, board);
  for (const auto& [wrapper, cookie] : g_streams) files.emplace_back(::fileno(cookie->real), cookie->board);
  std::sort(files.begin(), files.end());
  return files;
}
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
