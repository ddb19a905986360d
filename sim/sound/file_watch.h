// Whether a file of the sandbox may have changed since it was last read, by
// its status (modification time, size, inode), so that the card reads its
// configuration only when it changes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace sim::sound {

class FileWatch {
 public:
  explicit FileWatch(std::string path) : path_(std::move(path)) {}
  // True when the file is to be read (again): the first time, when its
  // status differs from the last time, and while its modification is too
  // recent for the status to tell a later change within the same tick of
  // the file system's clock apart.
  bool changed();

 private:
  struct Status {
    bool exists = false;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    off_t size = 0;
    ino_t inode = 0;
    bool operator==(const Status&) const = default;
  };

  std::string path_;
  bool read_ = false;
  Status last_;
};

}  // namespace sim::sound
