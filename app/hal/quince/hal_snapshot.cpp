/*
 * Turns a picture in the snapshot buffer into a JPEG file on the card. hal_snapshot_ready must run
 * first for the hardware path: it maps the encoder's registers and switches its clock on.
 * hal_snapshot_init then picks the encoder for each request; hardware_encode passes physical
 * addresses to the codec library and hands the result to write_jpeg. The descriptors, the mapping
 * and the library handle are file-wide state without a lock of their own, and the teardown helpers
 * reset them so that later calls see the path as down.
 */
#include "hal/quince/hal_snapshot.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "hal/quince/hal_capture.h"
#include "hal/quince/jpeg_sw/hal_jpeg.h"
#include "io/file_name_policy.h"
#include "plat/board_paths.h"
#include "plat/ost_jpu.h"
#include "plat/plat.h"
#include "record/write_util.h"
#include "uapi/qv_mux.h"

namespace {

// The hardware encoder. Descriptors are -1 once closed, so a later
// encoding never touches a descriptor the process has reused.
int jpu_dev = -1;
// Non-null only while the registers are mapped; hardware_encode takes null as the sign that the
// hardware path is down.
void* reg_base_addr = nullptr;
uint32_t reg_base_size = 0;
int jpu_clk_fd = -1;
void* enc_handle = nullptr;
bool enc_initialised = false;

// Set by a 1920 x 1080 request and kept for later ones, where it sends channel 1 to the software
// encoder.
int front_FHD_Width = 0, front_FHD_Height = 0;
int last_w = 0, last_h = 0;

// Does nothing once the descriptor is -1, so repeated failures send the off request only once.
void clock_off_and_close() {
  if (jpu_clk_fd < 0) return;
  int arg = 0;
  const int ret_val = plat::ioctl(jpu_clk_fd, kClockJpegOff, &arg);
  std::printf("[%s:%d] ret_val=%d\n", __func__, __LINE__, ret_val);
  plat::close(jpu_clk_fd);
  jpu_clk_fd = -1;
}

void unmap_registers() {
  if (reg_base_addr) plat::munmap(reg_base_addr, reg_base_size);
  reg_base_addr = nullptr;
}

void close_mem() {
  if (jpu_dev >= 0) plat::close(jpu_dev);
  jpu_dev = -1;
}

// The JPEG's path from the snapshot time, made free when taken; false when
// no name could be made.
bool snapshot_path(int channel, char* path, size_t size) {
  struct tm when {};
  const time_t t = g_snapshot_time;
  // The time is broken down as UTC, without a time zone shift; the file name's channel number
  // starts at 1.
  gmtime_r(&t, &when);
  char name[64];
  if (_XApp_FileNamePolicy_ToStr(name, sizeof name, &when, 'C', channel + 1, "jpg") != 0) return false;
  std::snprintf(path, size, "%s/%s", board_paths::kSdCaptureDir, name);
  return write_util_get_free_name(path, size) == 1;
}

// Writes the JPEG; one that is not written whole is removed.
int write_jpeg(int channel, const uint8_t* data, uint32_t length) {
  char path[256];
  if (!snapshot_path(channel, path, sizeof path)) {
    std::printf("jpeg open error\n");
    return 0;
  }
  std::printf("[%s:%d] file_path : %s\n", __func__, __LINE__, path);
  FILE* fp = plat::fopen(path, "wb");
  if (!fp) {
    std::printf("jpeg open error\n");
    return 0;
  }
  const size_t written = std::fwrite(data, 1, length, fp);
  // fclose flushes the buffered rest, so a full card may show only here; both results count.
  const bool closed = std::fclose(fp) == 0;
  if (written != length || !closed) {
    std::printf("[%s:%d] Fail. write jpeg size:%u, ret size:%zu\n", __func__, __LINE__, length,
                closed ? written : size_t{0});
    plat::unlink(path);
    return 0;
  }
  std::printf("[%s:%d] Success. write jpeg size:%u, header size:%d\n", __func__, __LINE__, length, 0);
  return 1;
}

// Gives 1 for a written file, 0 when only the file failed, and -1 when the encoder could not
// deliver.
int hardware_encode(int ch, int w, int h) {
  uint32_t base = 0, size = 0;
  __pmap_get_info("fb_jpeg", &base, &size);
  const uint32_t offset = static_cast<uint32_t>(ch) * QV_MUX_JPEG_HALF_SIZE;
  const uint32_t src = base + offset;
  // Planes lie back to back: for 1920 x 1080 luma is 2073600 bytes, U starts there, V at 2592000,
  // and the picture ends at 3110400, below kJpegOutputOffset.
  const uint32_t luma = static_cast<uint32_t>(w) * static_cast<uint32_t>(h);
  const uint32_t out_phys = src + kJpegOutputOffset;
  // The same output area as out_phys, seen through the process's mapping: the encoder needs the
  // physical address, the code here the virtual one.
  uint8_t* out_virt = psnapshot_buf ? psnapshot_buf + offset + kJpegOutputOffset : nullptr;

  if (!reg_base_addr || !out_virt) {
    std::printf("[enc_test] reg_base_addr malloc() failed \r");
    clock_off_and_close();
    return -1;
  }
  std::memset(out_virt, 0, kJpegOutputSize);
  std::printf("Address = %x\n", out_phys);
  std::printf(" encoded_out_buf_size= %x\n", kJpegOutputSize);
  std::printf(" pix size= %dx%d\n", w, h);

  // The flag is set only after INIT succeeded and cleared after CLOSE, so INIT and CLOSE stay
  // paired.
  if (!enc_initialised) {
    std::printf(">>>>>>>>>>>>JPEG INIT\n");
    ost_jpu_enc_init_param init{};
    init.reg_base_addr = reinterpret_cast<uintptr_t>(reg_base_addr);
    init.source_format = 0;
    init.width = w;
    init.height = h;
    init.setting = 10;
    init.bitstream_phys = out_phys;
    init.bitstream_virt = reinterpret_cast<uintptr_t>(out_virt);
    init.bitstream_size = kJpegOutputSize;
    init.copy = std::memcpy;
    init.fill = std::memset;
    int result = 0;
    const int r = OST_JPU_ENC(OST_JPU_ENC_INIT, &enc_handle, &init, &result);
    std::printf("[%s:%d]JPU_ENC_INIT = %d\n", __func__, __LINE__, r);
    if (r != 0) {
      // With the registers unmapped, the next call stops at the check above and does not try INIT
      // again.
      unmap_registers();
      close_mem();
      clock_off_and_close();
      std::printf("%s QV_JPU_ENC failed.. Error code is 0x%x \r\n", __FILE__, static_cast<unsigned>(r));
      return -1;
    }
    enc_initialised = true;
    std::printf(">>>>>>>>>>>>JPEG INIT End Wait 1 Sec\n");
  }

  std::printf(">>>>>>>>>>>>> JPEG Encoding\n");
  ost_jpu_enc_input in{src, src + luma, src + luma + luma / 4, out_phys, reinterpret_cast<uintptr_t>(out_virt),
                       kJpegOutputSize};
  ost_jpu_enc_output res{};
  const int r = OST_JPU_ENC(OST_JPU_ENC_ENCODE, &enc_handle, &in, &res);
  if (r != 0) {
    // The library is closed before the registers it was given are unmapped.
    OST_JPU_ENC(OST_JPU_ENC_CLOSE, &enc_handle, nullptr, nullptr);
    enc_initialised = false;
    unmap_registers();
    close_mem();
    clock_off_and_close();
    std::printf("%s JPU_ENC_ENCODE failed Error code is 0x%x \r\n", __FILE__, static_cast<unsigned>(r));
    return -1;
  }
  // The library gives the data's process address; it must lie in the area.
  const auto* data = reinterpret_cast<const uint8_t*>(res.data);
  // Rejects data that starts before the area or ends behind it, before anything is read from it.
  // The hardware stays up in this case.
  if (data < out_virt || res.length > kJpegOutputSize || data + res.length > out_virt + kJpegOutputSize) return -1;
  const int ok = write_jpeg(ch, data, res.length);
  last_w = w;
  last_h = h;
  return ok ? 1 : 0;
}

}  // namespace

// Reads the list line by line until the name matches exactly; without a match only "fb_jpeg" gets
// values, and other names leave *base and *size untouched.
int __pmap_get_info(const char* name, uint32_t* base, uint32_t* size) {
  FILE* fp = plat::fopen("/proc/pmap", "r");
  if (fp) {
    char line[256];
    while (std::fgets(line, sizeof line, fp)) {
      unsigned b = 0, s = 0;
      char region[64] = {};
      // The scan stores at most 63 characters, so a name of that length may have been cut and is
      // not accepted.
      if (std::sscanf(line, "0x%x 0x%x %63s", &b, &s, region) == 3 && std::strcmp(region, name) == 0 &&
          std::strlen(region) < sizeof region - 1) {
        std::fclose(fp);
        *base = b;
        *size = s;
        return 1;
      }
    }
    std::fclose(fp);
  }
  if (std::strcmp(name, "fb_jpeg") == 0) {
    *base = kFbJpegFallbackBase;
    *size = kFbJpegFallbackSize;
    std::printf("can't get physical memory '%s', so force allocating address and size.\n", name);
  }
  return 0;
}

// Each step needs the one before: the open memory device for the mapping, the mapping for a usable
// encoder. A failed mapping closes the device again, so nothing is left half set up.
int hal_snapshot_ready(void) {
  jpu_dev = plat::open("/dev/mem", O_RDWR | O_NONBLOCK);
  if (jpu_dev < 0) {
    std::printf("[%s:%d] Fail. mmap for snapsot : %s\n", __func__, __LINE__, std::strerror(errno));
    return -1;
  }
  reg_base_size = kJpegRegisterMapSize;
  void* p = plat::mmap(nullptr, reg_base_size, PROT_READ | PROT_WRITE, MAP_SHARED, jpu_dev, kJpegRegisterBlock);
  if (p == MAP_FAILED) {
    std::printf("[%s:%d] Fail. mmap for snapsot : %s\n", __func__, __LINE__, std::strerror(errno));
    close_mem();
    return -1;
  }
  reg_base_addr = p;
  jpu_clk_fd = plat::open(board_paths::kClockControlNode, O_WRONLY);
  if (jpu_clk_fd < 0) {
    std::printf("%s open error!!\n", board_paths::kClockControlNode);
  } else {
    int arg = 0;
    // The descriptor stays open because the later off request goes through it.
    plat::ioctl(jpu_clk_fd, kClockJpegOn, &arg);
  }
  std::printf(">>>>>>>>>>>>>>>>>>>>>> Success. MMAP Open\n");
  std::printf("\tjpu_dev = %x\n", static_cast<unsigned>(jpu_dev));
  std::printf("\treg_base_size = %x\n", reg_base_size);
  std::printf("\treg_base_addr = %lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(reg_base_addr)));
  return 0;
}

int hal_snapshot_init(int channel, int count, int width, int height) {
  std::printf(">>>>> [%s:%d] channel:%d, snapshot size : %dx%d\n", __func__, __LINE__, channel, width, height);
  // Recorded before the choice below, so a 1920 x 1080 request on channel 1 itself also goes to
  // software.
  if (width == 1920 && height == 1080) {
    front_FHD_Width = width;
    front_FHD_Height = height;
  }
  bool software = false;
  if (channel == 1 && front_FHD_Width == 1920 && front_FHD_Height == 1080) {
    std::printf("[%s:%d] FHD + HD ===> Rear HD : channel : %d\n", __func__, __LINE__, channel);
    software = true;
  } else if (channel == 1 && (width == 720 || width == 704) && height == 480) {
    software = true;
  }
  if (software) {
    const uint8_t* picture = psnapshot_buf ? psnapshot_buf + static_cast<size_t>(channel) * QV_MUX_JPEG_HALF_SIZE
                                           : nullptr;
    return convert_yuv420_to_jpeg(picture, channel, width, height);
  }
  // One written file among the count attempts is enough for 1; a count of 0 or less writes nothing
  // and gives 0.
  int written = 0;
  for (int i = 0; i < count; ++i)
    if (hardware_encode(channel, width, height) == 1) written = 1;
  return written;
}

void hal_snapshot_forget(void) {
  // The library goes first, while its registers are still mapped.
  if (enc_initialised) OST_JPU_ENC(OST_JPU_ENC_CLOSE, &enc_handle, nullptr, nullptr);
  enc_initialised = false;
  enc_handle = nullptr;
  unmap_registers();
  close_mem();
  if (jpu_clk_fd >= 0) plat::close(jpu_clk_fd);
  jpu_clk_fd = -1;
  front_FHD_Width = front_FHD_Height = 0;
  last_w = last_h = 0;
}
