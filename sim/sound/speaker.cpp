/*
 * Writes each block of sound to one file and its time, offset and length to another, and remembers
 * the block until it has played. When a stream stops early, the remembered blocks tell where to
 * cut both files back. The lock on the sound file covers the pair, so they change together.
 */
#include "speaker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

namespace sim::sound {
namespace {

off_t file_size(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

bool write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// A failed open shows up later, as -ENOENT from append. With O_APPEND a write after a truncation
// lands at the new end.
SpeakerLog::SpeakerLog(const std::string& root) {
  raw_fd_ = ::open((root + "/state/speaker.raw").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  index_fd_ = ::open((root + "/state/speaker.index").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

SpeakerLog::~SpeakerLog() {
  if (raw_fd_ >= 0) ::close(raw_fd_);
  if (index_fd_ >= 0) ::close(index_fd_);
}

std::string SpeakerLog::index_line(int64_t board_us, uint64_t offset, size_t frames) {
  // Division rounds toward zero, so a time before the epoch is moved to a positive fraction: -1 us
  // becomes second -1 and 999999 us.
  int64_t sec = board_us / 1000000, usec = board_us % 1000000;
  if (usec < 0) {
    usec += 1000000;
    --sec;
  }
  char line[96];
  std::snprintf(line, sizeof line, "%" PRId64 ".%06" PRId64 " %" PRIu64 " %zu\n", sec, usec, offset, frames);
  return line;
}

int SpeakerLog::append(uint64_t pos, int64_t board_us, const int16_t* frames, size_t n) {
  if (raw_fd_ < 0 || index_fd_ < 0) return -ENOENT;
  if (n == 0) return 0;
  // Another process with the card open appends under the same lock.
  ::flock(raw_fd_, LOCK_EX);
  // Both sizes are read under the lock, so they are exactly where this write will land; half the
  // byte size is the offset in 16-bit mono frames.
  Write w{pos, n, board_us, file_size(raw_fd_), file_size(index_fd_)};
  const std::string line = index_line(board_us, static_cast<uint64_t>(w.raw_at) / 2, n);
  int result = 0;
  if (w.raw_at < 0 || w.index_at < 0 || !write_all(raw_fd_, frames, n * 2) ||
      !write_all(index_fd_, line.data(), line.size())) {
    result = errno ? -errno : -EIO;
  } else {
    unplayed_.push_back(w);
    raw_end_ = w.raw_at + static_cast<off_t>(n * 2);
    index_end_ = w.index_at + static_cast<off_t>(line.size());
  }
  ::flock(raw_fd_, LOCK_UN);
  return result;
}

// Drops whole writes from the front, which relies on appends coming in stream order. A write
// played in part stays, so that retract can still shorten it.
void SpeakerLog::played(uint64_t pos) {
  size_t done = 0;
  while (done < unplayed_.size() && unplayed_[done].pos + unplayed_[done].frames <= pos) ++done;
  unplayed_.erase(unplayed_.begin(), unplayed_.begin() + static_cast<std::ptrdiff_t>(done));
}

void SpeakerLog::retract(uint64_t pos) {
  played(pos);
  if (unplayed_.empty()) return;
  const Write first = unplayed_.front();
  unplayed_.clear();
  ::flock(raw_fd_, LOCK_EX);
  // Only while nothing was appended after this card's own writes.
  if (file_size(raw_fd_) == raw_end_ && file_size(index_fd_) == index_end_) {
    // With writes of 480 frames at 0 and 480 and a stop at 600, the first is already dropped and
    // 120 frames of the second are kept: 240 bytes stay in the sound file and its index line is
    // written again with length 120.
    const size_t kept = pos > first.pos ? static_cast<size_t>(pos - first.pos) : 0;
    if (::ftruncate(raw_fd_, first.raw_at + static_cast<off_t>(kept * 2)) == 0 &&
        ::ftruncate(index_fd_, first.index_at) == 0 && kept) {
      const std::string line = index_line(first.board_us, static_cast<uint64_t>(first.raw_at) / 2, kept);
      if (!write_all(index_fd_, line.data(), line.size())) std::perror("speaker.index");
    }
  }
  ::flock(raw_fd_, LOCK_UN);
}

}  // namespace sim::sound
