// The seam on the board: every call is the plain system call.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "plat/plat.h"

namespace plat {

// Forwards the plat:: calls to libc, so return values and errno reach the caller as libc leaves
// them, and keeps no state between calls. The leading :: matters: inside this namespace a plain
// open or read would find the wrapper itself and recurse. A few functions do more than forward: a
// null path becomes an empty string, the stream form of fsync checks and flushes first, and the
// message queue key is a constant.
std::string path(const char* board_path) { return board_path ? board_path : ""; }

int open(const char* p, int flags, mode_t mode) { return ::open(p, flags, mode); }
FILE* fopen(const char* p, const char* mode) { return ::fopen(p, mode); }
int stat(const char* p, struct ::stat* st) { return ::stat(p, st); }
int lstat(const char* p, struct ::stat* st) { return ::lstat(p, st); }
int access(const char* p, int how) { return ::access(p, how); }
int mkdir(const char* p, mode_t mode) { return ::mkdir(p, mode); }
int rmdir(const char* p) { return ::rmdir(p); }
int unlink(const char* p) { return ::unlink(p); }
int remove(const char* p) { return ::remove(p); }
int rename(const char* from, const char* to) { return ::rename(from, to); }
int truncate(const char* p, off_t length) { return ::truncate(p, length); }
DIR* opendir(const char* p) { return ::opendir(p); }
int statfs(const char* p, struct ::statfs* st) { return ::statfs(p, st); }
int mount(const char* source, const char* target, const char* fstype, unsigned long flags, const void* data) {
  return ::mount(source, target, fstype, flags, data);
}
// Flags 0 ask for an ordinary unmount, which fails with EBUSY while a file on the mount is still
// open.
int umount(const char* target) { return ::umount2(target, 0); }
int umount2(const char* target, int flags) { return ::umount2(target, flags); }
int fileno(FILE* stream) { return ::fileno(stream); }
int fsync(int fd) { return ::fsync(fd); }
int fdatasync(int fd) { return ::fdatasync(fd); }
int fsync(FILE* stream) {
  if (!stream) {
    errno = EBADF;
    return -1;
  }
  // The flush moves stdio's buffered bytes into the kernel; without it fsync would miss them. If
  // the flush fails, nothing is synced and errno is the flush's.
  return std::fflush(stream) == 0 ? ::fsync(::fileno(stream)) : -1;
}

int close(int fd) { return ::close(fd); }
ssize_t read(int fd, void* buf, size_t len) { return ::read(fd, buf, len); }
ssize_t write(int fd, const void* buf, size_t len) { return ::write(fd, buf, len); }
int ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
// The number itself travels as the third argument, not its address; the header's two-argument form
// comes here with 0.
int ioctl(int fd, unsigned long request, uintptr_t value) { return ::ioctl(fd, request, value); }
void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  return ::mmap(addr, len, prot, flags, fd, offset);
}
int munmap(void* addr, size_t len) { return ::munmap(addr, len); }
int poll(struct pollfd* fds, nfds_t n, int timeout_ms) { return ::poll(fds, n, timeout_ms); }

int system(const char* command) { return ::system(command); }
FILE* popen(const char* command, const char* mode) { return ::popen(command, mode); }
int pclose(FILE* stream) { return ::pclose(stream); }

time_t time(time_t* out) { return ::time(out); }
int gettimeofday(struct timeval* tv) { return ::gettimeofday(tv, nullptr); }
int settimeofday(const struct timeval* tv) { return ::settimeofday(tv, nullptr); }
int clock_gettime_realtime(struct timespec* ts) { return ::clock_gettime(CLOCK_REALTIME, ts); }
int clock_now(clockid_t clock, struct timespec* ts) { return ::clock_gettime(clock, ts); }
// Returns the error number itself rather than -1 with errno. The caller must hold the mutex, and
// the deadline is an absolute time on the given clock: to wait 500 ms, add them to clock_now's
// reading of that same clock.
int cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline) {
  return ::pthread_cond_clockwait(cond, mutex, clock, deadline);
}

key_t system_msg_queue_key() { return 4753; }
int msgget(key_t key, int flags) { return ::msgget(key, flags); }
key_t shm_key(key_t board_key) { return board_key; }

}  // namespace plat
