/*
 * Keeps one process-wide descriptor of the chip's node, opened once and then used by the card-slot
 * query.
 */
#include "hal/quince/hal_pmic.h"

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "plat/plat.h"

namespace {

// The node's requests: read the card-slot report into an int.
constexpr unsigned long kPmicSdInfo = 3;

std::mutex g_open_lock;
std::atomic<int> g_fd{-1};

}  // namespace

int hal_pmic_open(void) {
  std::lock_guard<std::mutex> g(g_open_lock);
  // Check and store happen under the lock, so two callers cannot both open the node.
  if (g_fd >= 0) return -1;
  const int fd = plat::open("/dev/qv_pmic", O_RDONLY);
  if (fd < 0) {
    std::printf("Can't open %s.\n", "/dev/qv_pmic");
    return -1;
  }
  g_fd = fd;
  std::printf(">>>>> app[%s:%d] pmci open oK\n", __func__, __LINE__);
  return 1;
}

int hal_pmic_get_sdcard_info(void) {
  // One atomic read without the lock; -1 means not opened yet.
  const int fd = g_fd;
  if (fd < 0) return -1;
  int value = 0;
  const int ret = plat::ioctl(fd, kPmicSdInfo, &value);
  if (ret < 0) {
    std::printf("[%s:%d] pmic failed : ret = %d, value : %d\n", __func__, __LINE__, ret, value);
    return 0;
  }
  return value;
}
