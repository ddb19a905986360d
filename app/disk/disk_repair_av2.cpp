#include "disk/disk_repair_av2.h"

#include <fcntl.h>

#include <cstdio>

#include "plat/plat.h"
#include "qva/qva_sleep.h"
#include "record/av2_file.h"
#include "record/write_avx_index.h"
#include "record/write_util.h"
#include "system/msg_queue.h"
#include "system/watchdog.h"

namespace {

constexpr int kWatchdogSeconds = 25;

// One frame header read: the watchdog is fed. No pause between reads: the
// repair runs before recording starts, and a pause per record made a file
// of many small records hold the boot for minutes.
void each_record(void*) { WdtKeepAlive(kWatchdogSeconds); }

void each_entry(const IFI* entry, void*) { dump_ifi(entry, "IFI RECOVERY"); }

}  // namespace

int DiskRecoveryAVS2RebuildIndex(const char* dir, const char* name) {
  if (!dir || !name) return 0;
  char prefix[6] = {};
  int id = -1;
  if (std::sscanf(name, "%5[^_]_%04d", prefix, &id) != 2 || id < 0 || id > kRecordFileIdMax) {
    std::printf("%s:%d:: %s: no file id in the name\n", __FILE__, __LINE__, name);
    return 0;
  }
  char path[512];
  const int n = std::snprintf(path, sizeof path, "%s/%s", dir, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return 0;

  const int fd = plat::open(path, O_RDWR);
  if (fd < 0 || !av2_read_sfh(fd, nullptr)) {
    std::printf("%s:%d:: %s cannot be read as an AV2 file: left as it is\n", __FILE__, __LINE__, path);
    if (fd >= 0) plat::close(fd);
    return 0;
  }
  std::printf("============= Disk Recovery Start =============\n");
  std::printf("   File :%s\n", path);
  const av2_rebuild_hooks_t hooks = {each_record, each_entry, nullptr};
  av2_finish_from_bytes(fd, path, static_cast<uint32_t>(id), &hooks);

  SYSTEM_RUN(" echo 1 > /proc/sys/vm/drop_caches");
  msleep(1000);
  std::printf("============= Disk Recovery Done =============\n");
  return 0;
}
