#include "file_watch.h"

#include <sys/stat.h>
#include <time.h>

namespace sim::sound {
namespace {

// File times come from a coarse clock: two writes within one of its ticks
// may leave the same time. A file changed this recently is read again.
constexpr int64_t kRecentNs = 1000000000;

int64_t ns(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

bool FileWatch::changed() {
  Status now;
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    now.exists = true;
    now.mtime_ns = ns(st.st_mtim);
    now.ctime_ns = ns(st.st_ctim);
    now.size = st.st_size;
    now.inode = st.st_ino;
  }
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  const bool recent = now.exists && ns(wall) - now.ctime_ns < kRecentNs;
  const bool changed = !read_ || !(now == last_) || recent;
  read_ = true;
  last_ = now;
  return changed;
}

}  // namespace sim::sound
