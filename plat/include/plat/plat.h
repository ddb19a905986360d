// The seam between the recorder and the board.
//
// Every device access, every absolute path of the board's file system and
// every system-wide effect goes through these calls. On the target they are
// the plain libc calls; on the host they map board paths into the sandbox
// root (DRVCAP_ROOT), route device nodes to the simulated board and keep the
// board's wall clock as an offset from the host clock.
//
// All calls keep the libc conventions: -1 (or null) with errno on failure.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include <dirent.h>
#include <pthread.h>
#include <poll.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/types.h>

namespace plat {

// ---- paths -------------------------------------------------------------
// The board path as the host sees it. On the host an absolute path under one
// of the board's roots ("/dev", "/nand1", "/mnt", "/tmpdir", "/proc", "/sys",
// "/fwup_tmp") becomes the same path below DRVCAP_ROOT; any other path is
// refused and gives an empty string. Identity on the target.
std::string path(const char* board_path);
inline std::string path(const std::string& board_path) { return path(board_path.c_str()); }

// ---- files -------------------------------------------------------------
int open(const char* path, int flags, mode_t mode = 0);
FILE* fopen(const char* path, const char* mode);
int stat(const char* path, struct ::stat* st);
int lstat(const char* path, struct ::stat* st);
int access(const char* path, int how);
int mkdir(const char* path, mode_t mode);
int rmdir(const char* path);
int unlink(const char* path);
int remove(const char* path);
int rename(const char* from, const char* to);
int truncate(const char* path, off_t length);
DIR* opendir(const char* path);
int statfs(const char* path, struct ::statfs* st);
// Mounting and unmounting the card. On the host they act on the simulated
// card (its "/proc/mounts" line, what its files answer) and never on the
// host's own mounts.
int mount(const char* source, const char* target, const char* fstype, unsigned long flags,
          const void* data = nullptr);
int umount(const char* target);
int umount2(const char* target, int flags);
// The descriptor under a stream from plat::fopen (for fcntl, fsync,
// ftruncate); use it rather than ::fileno, which the host's wrapped streams
// do not answer.
int fileno(FILE* stream);
// Makes a file's data (fdatasync) or data and metadata (fsync) durable on
// its storage before returning; the stream form flushes the stream first.
// On the host a card file's cached data is written back to the card.
int fsync(int fd);
int fdatasync(int fd);
int fsync(FILE* stream);

// ---- devices and descriptors -------------------------------------------
// Descriptors from plat::open may be simulated devices on the host; use
// these calls (not the libc ones) on every descriptor the recorder opens.
int close(int fd);
ssize_t read(int fd, void* buf, size_t len);
ssize_t write(int fd, const void* buf, size_t len);
int ioctl(int fd, unsigned long request, void* arg);
int ioctl(int fd, unsigned long request, uintptr_t value);
inline int ioctl(int fd, unsigned long request) { return ioctl(fd, request, uintptr_t{0}); }
void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
int munmap(void* addr, size_t len);
int poll(struct pollfd* fds, nfds_t n, int timeout_ms);

// ---- processes -----------------------------------------------------------
// The few shell commands the recorder runs directly. On the host they go to
// the command-runner stand-in, never to the host shell.
int system(const char* command);
FILE* popen(const char* command, const char* mode);
int pclose(FILE* stream);

// ---- wall clock ------------------------------------------------------------
// The board's wall clock. Setting it on the host moves a board-wide offset
// and leaves the host clock alone.
time_t time(time_t* out);
int gettimeofday(struct timeval* tv);
int settimeofday(const struct timeval* tv);
int clock_gettime_realtime(struct timespec* ts);

// ---- waiting against a clock -------------------------------------------------
// clock_gettime and pthread_cond_clockwait for CLOCK_MONOTONIC or
// CLOCK_REALTIME. CLOCK_REALTIME is the board's wall clock: on the host a
// wait for a deadline on it follows the moves of that clock (seen within a
// few milliseconds), as a wait on the board's own clock does, so a waiter on
// the wall clock stalls or wakes early when the time is set. The wait gives
// 0 when woken (callers loop on their condition), ETIMEDOUT once the
// deadline has passed, or another error number.
int clock_now(clockid_t clock, struct timespec* ts);
int cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline);

// ---- system V IPC ------------------------------------------------------------
// The key of the system message queue (4753 on the board; the host may run
// each board on its own key).
key_t system_msg_queue_key();
int msgget(key_t key, int flags);
int msgsnd(int queue, const void* msg, size_t size, int flags);
ssize_t msgrcv(int queue, void* msg, size_t size, long type, int flags);
int msgctl(int queue, int cmd, struct msqid_ds* buf);
// The key of one of the board's shared-memory segments (1234 and 2345, the
// live stream's rings). The board's own key on the target; on the host a key
// of this run's, derived with the message queue's, so that two boards on one
// machine never share a segment.
key_t shm_key(key_t board_key);
int shmget(key_t key, size_t size, int flags);
void* shmat(int id, const void* addr, int flags);
int shmdt(const void* addr);
int shmctl(int id, int cmd, struct shmid_ds* buf);

}  // namespace plat
