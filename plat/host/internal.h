// Shared between the host implementation files of the seam.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "plat/host.h"

namespace plat::host::detail {

// Which board root a mapped path lies under.
enum class Root { kNone, kDev, kProc, kSys, kOther };

struct Mapped {
  std::string host;       // path below the sandbox root; empty when refused
  std::string board;      // the normalised board path ("/dev/fb0")
  Root root = Root::kNone;
};

// Normalises and maps a board path; sets errno when it is refused.
Mapped map(const char* board_path);

// Card faults (plat::host::set_file_fault): the errno a fault gives for a
// call on a mapped path, 0 when none.
int file_fault(const Mapped& m, FileCall call);
// A stream opened under a fault: real wrapped so that its writes ask the
// fault. Returns real itself when no fault is set or the path is not on the
// card; null (real closed) when the wrapper cannot be made.
FILE* fault_stream(const Mapped& m, FILE* real);
// The descriptor under a wrapped stream, -1 when stream is not one.
int fault_stream_fd(FILE* stream);
// Descriptors opened under a fault: their writes ask it until they close.
void fault_track_fd(const Mapped& m, int fd);
void fault_forget_fd(int fd);
int fault_fd_write(int fd);

// The card model (plat::host::set_storage), or null.
std::shared_ptr<Storage> storage();
// The errno the card model gives for a call on a mapped path, 0 when none.
int storage_check(const Mapped& m, StorageCall call);
// Reads on tracked descriptors ask the card model.
int fault_fd_read(int fd);

// The page cache (plat::host::install_page_cache).
bool cache_on();
// Opens a card file: through the cache when it is installed (may_write: the
// open can change the file), else the host file. A descriptor, or -1 with errno.
int cache_open(const Mapped& m, int flags, mode_t mode, bool may_write);
// After a write of n bytes on fd that left its offset at the write's end.
// May wait while the dirty data is past its limit.
void cache_wrote(int fd, size_t n);
bool cache_fd(int fd);
void cache_closed(int fd);
// Writes fd's cached file back; false when fd is not one.
bool cache_fsync(int fd);
// A stat of a host file: the cached size when the cache holds it.
void cache_stat(struct ::stat* st);
// A host file lost a name (st from before): its last one gone, its dirty
// data goes too.
void cache_unlinked(const struct ::stat& st);
void cache_mapped(int fd, void* addr, size_t length, off_t offset, int prot, int flags);
void cache_unmapping(void* addr);

// The open file of a registered device node, or null.
std::shared_ptr<DeviceFile> open_device(const std::string& board_path, int flags, int* fd);

}  // namespace plat::host::detail
