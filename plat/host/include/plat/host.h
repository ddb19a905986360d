// Host side of the seam: what the simulated board and the tests use to stand
// behind plat:: calls. Never included by the recorder's own code.
#pragma once

#include <sys/statfs.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace plat::host {

// ---- sandbox root ------------------------------------------------------------
// The folder that is the board's file system. Taken from DRVCAP_ROOT unless
// set here; empty means no board, and every board path is refused.
void set_root(const std::string& dir);
std::string root();

// ---- simulated devices ---------------------------------------------------------
// One open file of a simulated device node. The defaults answer as a driver
// that does not implement the operation would.
class DeviceFile {
 public:
  virtual ~DeviceFile();  // the driver's release: last close and last unmap

  virtual ssize_t read(void* buf, size_t len);
  virtual ssize_t write(const void* buf, size_t len);
  // arg is the caller's pointer or integer argument, as the kernel sees it.
  virtual int ioctl(unsigned long request, uintptr_t arg);
  // Returns the mapped address or MAP_FAILED with errno.
  virtual void* mmap(size_t len, int prot, int flags, off_t offset);
  virtual int munmap(void* addr, size_t len);
  // Current readiness (POLLIN, POLLOUT, ...); must not block.
  virtual short poll_events();

  // Wakes every plat::poll waiting on this file so it asks poll_events again.
  void notify();

 private:
  friend struct DeviceTable;
  int wake_fd_ = -1;
};

// Opens a new file of the device, or returns null with errno set.
using DeviceOpen = std::function<std::shared_ptr<DeviceFile>(int flags)>;

// Makes a node such as "/dev/vpu_enc" exist until it is unregistered.
void register_device(const std::string& board_path, DeviceOpen open);
void unregister_device(const std::string& board_path);
bool device_registered(const std::string& board_path);

// ---- clock --------------------------------------------------------------------
// Board wall clock = host wall clock + offset.
int64_t clock_offset_us();
void set_clock_offset_us(int64_t offset);

// ---- processes ------------------------------------------------------------------
// The command-runner stand-in behind plat::system and plat::popen. It returns
// the command's exit status (or -1) and, for popen, fills output. Without one,
// both calls log the line and fail.
using CommandRunner = std::function<int(const std::string& line, std::string* output)>;
void set_command_runner(CommandRunner runner);

// ---- card faults -----------------------------------------------------------------
// Makes calls on card files ("/mnt/...") fail, for tests of full or pulled
// cards. The fault is asked with the normalised board path and the call and
// answers an errno value (ENOSPC, EIO, ...) to fail it, or 0. kOpen is asked
// by plat::open and plat::fopen; kWrite by every write on a stream or
// descriptor opened while a fault was set (a stream's buffered bytes reach
// the file at its flush, so that is where the error shows); kRename by
// plat::rename for both paths; kUnlink and kMkdir by plat::unlink and
// plat::mkdir. An empty fault clears it; streams opened under a fault keep
// asking the current one.
enum class FileCall { kOpen, kWrite, kRename, kUnlink, kMkdir };
using FileFault = std::function<int(const std::string& board_path, FileCall call)>;
void set_file_fault(FileFault fault);

// ---- the card's storage ----------------------------------------------------------
// The card model behind plat::mount, plat::umount and plat::statfs, and the
// state that calls on card files obey (a removed, unmounted or read-only
// card). Without one the card folder is a plain folder, statfs answers the
// host's file system, and mount and umount fail with ENODEV.
//
// check is asked with the normalised board path of every call on a path
// below "/mnt": kLook by stat, lstat, access, opendir and read-only opens;
// kOpenWrite by opens that may write (write access, O_CREAT, O_TRUNC,
// O_APPEND, an fopen mode other than "r"); kChange by mkdir, rmdir, unlink,
// remove, rename (both paths) and truncate; kRead and kWrite by every read
// and write on a stream or descriptor opened while the storage was set.
enum class StorageCall { kLook, kOpenWrite, kChange, kRead, kWrite };
class Storage {
 public:
  virtual ~Storage();
  // 0, or the errno value that fails the call.
  virtual int mount(const std::string& source, const std::string& target, const std::string& fstype,
                    unsigned long flags) = 0;
  virtual int umount(const std::string& target, int flags) = 0;
  virtual int check(const std::string& board_path, StorageCall call) = 0;
  // false: the path is not on the storage (statfs asks the host). true: the
  // storage answered, with *st filled or *error set to an errno value.
  virtual bool statfs(const std::string& board_path, struct ::statfs* st, int* error) = 0;
};
void set_storage(std::shared_ptr<Storage> storage);

// The card files open through plat now, as (descriptor, board path): what a
// listing of the process's open files shows. Only files opened while a
// storage or a card fault was set are known.
std::vector<std::pair<int, std::string>> open_card_files();

// ---- IPC ----------------------------------------------------------------------
// Per-run key of the system message queue (DRVCAP_MSGKEY, else the board's).
void set_msg_queue_key(key_t key);

}  // namespace plat::host
