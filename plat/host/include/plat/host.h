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

// ---- the card's page cache ---------------------------------------------------------
// Card files ("/mnt/...") opened through plat while the cache is installed
// keep what the process writes in a cache of the process, as the board's
// kernel keeps it in its page cache: reads, fstat, plat::stat and statfs see
// the cached file; the host file in the card folder gets only what was
// written back. Write-back follows the sandbox's "proc/sys/vm" settings at
// the time (dirty_expire_centisecs, dirty_writeback_centisecs,
// dirty_background_ratio, dirty_ratio, and the _bytes forms) over the memory
// "proc/meminfo" gives (MemTotal): a flusher writes, every period, what has
// been dirty longer than the expiry, and all of it once the dirty data
// passes the background limit; a writer past the limit waits until the
// flusher has brought it under. plat::fsync and plat::fdatasync write back
// one file, page_cache_sync everything; closing a file does not. Opens with
// O_SYNC or O_DSYNC write back at every write. Namespace changes reach the
// card folder at once.
//
// The clock the cache ages dirty data by and the card takes its time by.
class CacheClock {
 public:
  virtual ~CacheClock();
  virtual int64_t now_us() = 0;
  // Returns once the clock has reached us (a stepped clock moves there).
  virtual void sleep_until_us(int64_t us) = 0;
  // The clock's seconds per second of the host's: how long the flusher
  // thread idles in host time for a wait on this clock.
  virtual double rate() const { return 1.0; }
};

// How fast the card takes the write-back: its sustained speed (0 for no
// limit) and a stall of stall_ms every stall_every_s seconds of the cache's
// clock (none while either is 0), as a card's garbage collection does.
struct CardSpeed {
  uint32_t write_kib_s = 0;
  uint32_t stall_ms = 0;
  uint32_t stall_every_s = 0;
};

struct PageCacheOptions {
  std::shared_ptr<CacheClock> clock;  // null: the host's monotonic clock
  // false: no flusher of its own; page_cache_flusher_wake() is one wake.
  bool flusher_thread = true;
};

// Replaces any cache before it, which loses what it held.
void install_page_cache(PageCacheOptions options = {});
// Takes the cache away without writing anything back.
void remove_page_cache();
bool page_cache_installed();
// Writes everything back (the runner's "sync", an unmount, "card sync").
int page_cache_sync();
// The card is gone (pulled out, formatted): its dirty data is lost.
void page_cache_discard();
// One wake of the flusher: at once for a cache with a flusher thread, in
// this thread for one without.
void page_cache_flusher_wake();
// The sandbox's vm settings were written: a new period applies at once.
void page_cache_settings_changed();
// The card's speed, for this cache and any installed later.
void set_card_speed(const CardSpeed& speed);
CardSpeed card_speed();

struct PageCacheStats {
  uint64_t dirty_bytes = 0;         // dirty now, in pages
  uint64_t max_dirty_bytes = 0;     // the most seen after a write
  uint64_t written_back_bytes = 0;  // written to the card in all
  uint64_t blocked_writes = 0;      // writes that waited past the limit
  int blocked_writers = 0;          // writers waiting now
  int64_t longest_block_us = 0;     // the longest such wait, by the cache's clock
  uint64_t stalls = 0;              // card stalls that held up a write-back
};
PageCacheStats page_cache_stats();
// The cached size of a host file of the card, when the cache holds it.
bool page_cache_file_size(const std::string& host_path, uint64_t* size);

// ---- IPC ----------------------------------------------------------------------
// The system message queue's key: the one set here, else DRVCAP_MSGKEY,
// else the sandbox root's own (msg_queue_key_for_root), else the board's.
void set_msg_queue_key(key_t key);
// A key of the root's own, the same for every spelling of the folder, so
// that boards on other roots never share its queue.
key_t msg_queue_key_for_root(const std::string& root);
// Removes the queue of the key if there is one: 0, or -1 with errno.
int remove_msg_queue(key_t key);
// The board goes off: its system message queue is removed, and plat::msgget
// makes no new one of that key in this process any more.
int end_msg_queue();

}  // namespace plat::host
