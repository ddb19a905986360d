/*
 * Creates, maps, fills, closes and deletes the two index files that lie beside an AVS recording,
 * one for I-frames and one for time. An open writes an empty header and leaves the descriptor
 * behind it, so the add functions append records from there, while the header can be changed
 * through a shared mapping. The path of each open file is kept by descriptor under a lock until
 * the close or a failed mapping takes it out.
 */
#include "record/write_avx_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "plat/plat.h"
#include "qva/qva_time.h"
#include "record/write_util.h"
#include "system/msg_queue.h"

namespace {

constexpr const char* kIfiPrefix = "iidx_";
constexpr const char* kTiPrefix = "tidx_";
constexpr const char* kIndexExtension = "avx";

// The path each open index file was created under, so that a removal
// deletes that file whatever the descriptor's link would read.
std::mutex g_paths_lock;
std::map<int, std::string> g_paths;

// Folder "/mnt/SD0/NORMAL", prefix "iidx_" and id 7 give "/mnt/SD0/NORMAL/iidx_0007.avx". The four
// digits are a minimum width, so a larger id makes a longer name. A path over 299 characters is
// cut.
std::string index_path(const char* folder, const char* prefix, int file_id) {
  char path[300];
  std::snprintf(path, sizeof path, "%s/%s%04d.%s", folder ? folder : "", prefix, file_id, kIndexExtension);
  return path;
}

// What differs between the two index files; the flag iframe only selects how a failed header write
// is reported.
struct IndexKind {
  const char* prefix;
  uint16_t magic;
  const char* delete_error;
  bool iframe;
};
constexpr IndexKind kIfiKind = {kIfiPrefix, kIfihMagic, "ERROR File delete iframe index : ", true};
constexpr IndexKind kTiKind = {kTiPrefix, kTihMagic, "ERROR File delete time index : ", false};

// Returns the descriptor, or -1. An existing file under the same id is emptied by O_TRUNC, so an
// id still in use must not be passed.
int open_index(const char* folder, int file_id, const IndexKind& kind) {
  const std::string path = index_path(folder, kind.prefix, file_id);
  constexpr int kFlags = O_RDWR | O_CREAT | O_TRUNC | O_DSYNC | O_LARGEFILE;
  int fd = plat::open(path.c_str(), kFlags, 0644);
  if (fd < 0) {
    const int e = errno;
    std::perror("ERROR File open time index : ");
    // Only a read-only file system is worth a second try; other errors are final.
    if (e != EROFS) return -1;
    // The kernel turned the card read-only after an error: make it
    // writable again and try once more.
    SYSTEM_RUN("mount -o remount,rw /mnt/SD0");
    // A failed delete is only reported, since the open below creates or empties the file either
    // way.
    if (plat::unlink(path.c_str()) != 0) {
      std::printf("DELETE ERROR:%s\n", path.c_str());
      std::perror(kind.delete_error);
    }
    std::printf("READ ONLY!! RETRY!!\n");
    fd = plat::open(path.c_str(), kFlags, 0644);
    if (fd < 0) {
      std::printf("READ ONLY!! assert!!\n");
      return -1;
    }
  }
  const IFIH header = {kind.magic, kIndexVersion, 0, 0};  // a TIH has the same layout
  if (plat::write(fd, &header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
    const int e = errno;
    if (kind.iframe)
      std::printf("%s::%d %s(), Errno:%d, %s =====\n", __FILE__, __LINE__, "open_ifi_file", e, std::strerror(e));
    else
      std::perror("ERROR write_avx->fp_ti : ");
    plat::close(fd);
    return -1;
  }
  // The path is stored only once the header is out, so a failed open leaves no entry behind.
  std::lock_guard<std::mutex> g(g_paths_lock);
  g_paths[fd] = path;
  return fd;
}

// PrintTime takes a time_t by address and the records hold 32-bit seconds, so the value is widened
// into a local first.
void print_time(uint32_t seconds) {
  const time_t t = seconds;
  PrintTime(&t, nullptr);
}

}  // namespace

int open_ifi_file(const char* folder, int file_id) { return open_index(folder, file_id, kIfiKind); }
int open_ti_file(const char* folder, int file_id) { return open_index(folder, file_id, kTiKind); }

// MAP_SHARED carries changes to the mapped header into the file. On failure the descriptor is
// closed here as well, so the caller must forget it: closing it again could hit another file.
void* get_index_header_mmap(int fd, size_t length) {
  void* p = plat::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    const int e = errno;
    std::printf("%s::%d >> mmap Error, Errno:%d, %s =====\n", __FILE__, __LINE__, e, std::strerror(e));
    {
      // The entry goes before the close. Once closed, the number may be given to a file opened by
      // another thread, and a late erase would drop that file's path.
      std::lock_guard<std::mutex> g(g_paths_lock);
      g_paths.erase(fd);
    }
    plat::close(fd);
    return nullptr;
  }
  return p;
}

// The result tells only whether the close worked: a missing mapping, a failed unmap or a failed
// delete is printed but does not change it.
int close_index_file(void* mapping, size_t length, int fd, const char* label, int remove) {
  // Descriptor 0 stands for no file here, as it does in flush_file_discriptor.
  if (fd == 0) return 0;
  std::string path;
  {
    // The path is copied out and its entry removed while the descriptor still belongs to this
    // file; the copy serves the delete after the close.
    std::lock_guard<std::mutex> g(g_paths_lock);
    auto it = g_paths.find(fd);
    if (it != g_paths.end()) {
      path = it->second;
      g_paths.erase(it);
    }
  }
  const char* what = label ? label : "";
  if (!mapping) {
    std::printf("%s::%d >> %s no index_header Error!\n", __FILE__, __LINE__, what);
  } else if (plat::munmap(mapping, length) != 0) {
    const int e = errno;
    std::printf("%s::%d >>%s munmap Error, Errno:%d, %s =====\n", __FILE__, __LINE__, what, e, std::strerror(e));
  }
  int result = 1;
  if (plat::close(fd) != 0) {
    const int e = errno;
    std::printf("%s::%d >>%s close Error, Errno:%d, %s =====\n", __FILE__, __LINE__, what, e, std::strerror(e));
    result = 0;
  } else {
    std::printf("%s::%d >> close_index_file :%s\n", __FILE__, __LINE__, what);
  }
  if (remove) {
    if (!path.empty() && write_util_unlink(path.c_str()))
      std::printf("%s::%d >> Delete file : %s\n", __FILE__, __LINE__, path.c_str());
    else
      std::printf("%s::%d >>>>>>>>>>>>>>>>> ERROR Delete file : %s <<<<<<<<<<<<<<<<<\n", __FILE__, __LINE__,
                  path.c_str());
  }
  return result;
}

// Works from folder and id alone, for files with no descriptor at hand. The unlink results are not
// looked at, so a missing file is no error and both lines are printed regardless.
void remove_iex_files(const char* folder, int file_id) {
  const std::string ifi = index_path(folder, kIfiPrefix, file_id);
  const std::string ti = index_path(folder, kTiPrefix, file_id);
  plat::unlink(ifi.c_str());
  plat::unlink(ti.c_str());
  std::printf(" remove null s_iidx_name file :%s \n", ifi.c_str());
  std::printf(" remove null s_tidx_name file :%s \n", ti.c_str());
}

// Appends at the descriptor's position and leaves the count in the header alone; whoever holds the
// mapping must raise it.
int WriteAVXAddIframeIndex(int fd, uint32_t time, uint32_t file_id, uint64_t offset, uint32_t channel) {
  const IFI entry = {time, file_id, offset, channel};
  if (plat::write(fd, &entry, sizeof entry) != static_cast<ssize_t>(sizeof entry)) {
    std::printf("%s::%d : ERROR write Iframe index header!\n", __FILE__, __LINE__);
    return 0;
  }
  dump_ifi(&entry, "IFI");
  return 1;
}

int WriteAVXAddTimeIndex(int fd, uint32_t time, uint32_t msec, uint32_t file_id, uint64_t offset,
                         uint32_t channel) {
  // Starting from zeroes matters: the per-channel byte counts are not among the arguments and stay
  // 0 in the file.
  TI record{};
  record.time = time;
  record.msec = msec;
  record.nFileID = file_id;
  record.nOffset = offset;
  // Channel 3 sets bit 3, giving 0x8. From 32 on the shift would be undefined, so no bit is set.
  record.fChannelFlag = channel < 32 ? 1u << channel : 0;
  if (plat::write(fd, &record, sizeof record) != static_cast<ssize_t>(sizeof record)) {
    std::printf("%s::%d : ERROR write time index header!\n", __FILE__, __LINE__);
    return 0;
  }
  dump_ti(&record, "TI");
  return 1;
}

// Record writes are already synchronous through O_DSYNC; the fsync also covers header changes made
// through the mapping.
int flush_file_discriptor(int fd) {
  if (fd == 0) return 0;
  if (plat::fsync(fd) != 0) {
    std::printf("%s::%d >> fsync error!\n", __FILE__, __LINE__);
    return 0;
  }
  return 1;
}

// Compares whole minutes, not elapsed time: 119 to 120 is new (minute 1 to 2) though one second
// apart, while 60 to 119 is not. A previous time of 0 means no entry yet, and a clock set back
// gives 0.
int is_new_time_index(uint32_t previous, uint32_t current) {
  return previous == 0 || current / 60 > previous / 60 ? 1 : 0;
}

// Returns the number of characters printed, or 0 for a null header.
int dump_ifih(const IFIH* h, const char* label) {
  if (!h) return 0;
  return std::printf("[%s]0x%x::0x%x::first=%ld::next=%ld\n", label ? label : "IFIH", static_cast<unsigned>(h->magic),
                     static_cast<unsigned>(h->version), static_cast<long>(h->first),
                     static_cast<long>(h->nNextIndex));
}

int dump_tih(const TIH* h, const char* label) {
  if (!h) return 0;
  return std::printf("[%s]0x%x::0x%x::first=%ld::next=%ld\n", label ? label : "TIH", static_cast<unsigned>(h->magic),
                     static_cast<unsigned>(h->version), static_cast<long>(h->first), static_cast<long>(h->next));
}

void dump_ifi(const IFI* e, const char* label) {
  if (!e) return;
  std::printf("[%s]nFileID=%ld::nOffset=%lld::nChannel=%#lx::", label ? label : "IFI", static_cast<long>(e->nFileID),
              static_cast<long long>(e->nOffset), static_cast<unsigned long>(e->nChannel));
  print_time(e->time);
}

void dump_ti(const TI* r, const char* label) {
  if (!r) return;
  std::printf("[%s]nFileID=%ld::nOffset=%lld::fChannelFlag=%#lx::", label ? label : "TI", static_cast<long>(r->nFileID),
              static_cast<long long>(r->nOffset), static_cast<unsigned long>(r->fChannelFlag));
  print_time(r->time);
}
