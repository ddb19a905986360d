/*
 * Drives the hardware codec by ioctl, with the encoder state in s_enc and the decoder state in
 * s_dec. On the encoder side encoder_setup opens what is missing, hal_encoder_init fills the
 * channel block, and start, stop and reset send that same block again. On the decoder side a start
 * opens and maps the device if needed, then each hal_decoder_write_data asks for an offset, copies
 * the chunk into the mapping and pushes its length. Each side opens the codec manager for itself
 * to send a clock record, and hal_decoder_deinit releases the decoder device but not the manager.
 */
#include "hal/quince/hal_codec.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "plat/plat.h"
#include "qva/qva_malloc.h"
#include "qva/qva_sleep.h"

namespace {

// The codec manager's clock request and its record {mode, width, height,
// setting, frame rate, 0}.
constexpr unsigned long kVpuMgrSetClock = 10;
// Sent by address as six consecutive 32-bit integers, so the fields must keep this order and
// width.
struct VpuClock {
  int32_t mode, width, height, setting, fps, reserved;
};

// Requests of the board's decoder "/dev/vpu_dec".
constexpr unsigned long kDecSetChannelParam = 11;
// These are plain numbers that carry no argument size, so each caller must pass the right shape
// itself: one int for the query, the push and the debug switch, 17 ints for the start, a zero for
// stop and clear.
constexpr unsigned long kDecBufferQuery = 40;  // V_DECODER_BUFFER_QUARY
constexpr unsigned long kDecStreamPush = 41;   // V_DECODER_STREAM_PUSH
constexpr unsigned long kDecStart = 42;        // VDEC_START
constexpr unsigned long kDecStop = 43;
constexpr unsigned long kDecClearBuffer = 44;
constexpr unsigned long kDecDebugMsg = 45;
constexpr size_t kDecBufferSize = 0x500000;

// ---- encoder side -------------------------------------------------------------------
struct hal_qbr_encoder {
  // Set-up writes both descriptors and the other calls read them without a lock. Once open they
  // never return to -1.
  std::atomic<int> mgr_fd{-1};
  std::atomic<int> enc_fd{-1};
  // Allocated once by the first set-up and never freed; init, start, stop and reset all send this
  // one block.
  HAL_ENC_CH* block = nullptr;
};
hal_qbr_encoder s_enc;
// Only the audio push takes it: a busy lock drops the packet.
std::mutex g_mutex_enc_ioctl;

// The driver works on a local copy, so the caller's record stays unchanged. The result is ignored:
// a refused clock does not stop the set-up.
void send_clock(int fd, const VpuClock& clock) {
  VpuClock c = clock;
  plat::ioctl(fd, kVpuMgrSetClock, &c);
}

// The set-up counts as done only once both devices are open; a failed open
// is tried again by the next call, the one that did open is kept.
bool encoder_setup() {
  if (s_enc.block && s_enc.mgr_fd >= 0 && s_enc.enc_fd >= 0) return true;
  if (!s_enc.block) {
    s_enc.block = static_cast<HAL_ENC_CH*>(qva_malloc_alloc(sizeof(HAL_ENC_CH), __FILE__, __LINE__));
    if (!s_enc.block) {
      std::printf("[%s:%d] MALLOC FAIL\n", __func__, __LINE__);
      return false;
    }
  }
  if (s_enc.mgr_fd < 0) {
    const int fd = plat::open("/dev/vpu_mgr", O_RDWR);
    if (fd < 0) {
      // errno is saved at once because a later library call may overwrite it.
      const int e = errno;
      std::fprintf(stderr, "Open [%s] failed: %s\n", "/dev/vpu_mgr", std::strerror(e));
      return false;
    }
    std::printf("[%s:%d] >>>>> encoder management open success fd=%d\n", __func__, __LINE__, fd);
    s_enc.mgr_fd = fd;
    // Sent only when the manager is first opened. If the encoder open below then fails, the next
    // call skips this block and goes straight to "/dev/vpu_enc".
    send_clock(fd, {2, 1920, 1080, 0x18000, 30, 0});
  }
  if (s_enc.enc_fd < 0) {
    const int fd = plat::open("/dev/vpu_enc", O_RDWR);
    if (fd < 0) {
      const int e = errno;
      std::fprintf(stderr, "Open [%s] failed: %s\n", "/dev/vpu_enc", std::strerror(e));
      return false;
    }
    std::printf("[%s:%d] >>>>> encoder open success fd=%d\n", __func__, __LINE__, fd);
    s_enc.enc_fd = fd;
  }
  return true;
}

// The block is reused from one init to the next, so the constant fields are written again each
// time along with those taken from the stream record.
void fill_channel(zeb_enc_channel_param& c, int index, const enc_stream_param& s, int enabled) {
  c.channel = index;
  c.enabled = enabled;
  c.inputType = 0;
  c.di_mode = 0;
  c.enc.enc_type = 0;
  c.enc.init_quant = s.init_quant;
  c.enc.max_quant = s.max_quant;
  c.enc.min_quant = s.min_quant;
  c.enc.frameRate = s.fps;
  c.enc.bitRate = s.bitrate;
  c.enc.keyInterval = s.fps;  // one key picture per second
  // Source and destination get the same size, so no scaling is asked of the encoder.
  c.enc.srcWidth = c.enc.desWidth = s.width;
  c.enc.srcHeight = c.enc.desHeight = s.height;
  c.vp_param.is_3DI = 0;
  c.vp_param.is_denoise = 0;
  c.vp_param.denoise_mode = 0;
}

// Only checks and never opens, unlike encoder_setup. The caller passes its own name and line so
// that the log points at it.
bool encoder_open(const char* func, int line) {
  if (s_enc.enc_fd >= 0) return true;
  std::printf("[%s:%d] open yet\n", func, line);
  return false;
}

// ---- decoder side -------------------------------------------------------------------
struct hal_qbr_decoder {
  // Survives hal_decoder_deinit, while buffer, size and dec_fd are filled together at the end of a
  // successful open and cleared together by the deinit.
  int mgr_fd = -1;
  uint8_t* buffer = nullptr;
  size_t size = 0;
  int dec_fd = -1;
};
hal_qbr_decoder s_dec;
// Holds the same descriptor as dec_fd, or -1 while closed; hal_decoder_set_start opens the device
// only when this is negative. No lock covers it or s_dec, so decoder calls must not overlap.
int s_dec_flag = -1;

bool decoder_open() {
  // The descriptor stays local until every step has succeeded, and each later failure closes it,
  // so s_dec never holds a decoder without its mapping.
  const int fd = plat::open("/dev/vpu_dec", O_RDWR);
  if (fd < 0) {
    std::printf("[%s:%d] Open [%s] failed\n", __func__, __LINE__, "/dev/vpu_dec");
    return false;
  }
  // The codec manager is opened once and kept, also when a later step of
  // this opening fails.
  if (s_dec.mgr_fd < 0) {
    s_dec.mgr_fd = plat::open("/dev/vpu_mgr", O_RDWR);
    if (s_dec.mgr_fd < 0) std::printf("#################################### %s open error\n", "/dev/vpu_mgr");
  }
  // A missing manager is not fatal: the clock is skipped and the opening goes on.
  if (s_dec.mgr_fd >= 0) {
    send_clock(s_dec.mgr_fd, {0, 1920, 1080, 0, 30, 0});
    std::printf(">>>>> [%s:%d] set clock file\n", __func__, __LINE__);
  }
  int32_t channel[24] = {};
  channel[2] = channel[5] = channel[6] = 5;
  if (plat::ioctl(fd, kDecSetChannelParam, channel) < 0) {
    std::printf("[%s:%d] Decoder DEC_SET_CHANNEL_PARAM failed\n", __func__, __LINE__);
    plat::close(fd);
    std::printf("[%s:%s:%d] error ============>\n", __FILE__, __func__, __LINE__);
    return false;
  }
  // The mapping is shared so that the bytes hal_decoder_write_data copies in reach the driver
  // without a write call.
  void* p = plat::mmap(nullptr, kDecBufferSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    std::printf("[%s:%d] Decoder mmap failed\n", __func__, __LINE__);
    plat::close(fd);
    std::printf("[%s:%s:%d] error ============>\n", __FILE__, __func__, __LINE__);
    return false;
  }
  s_dec.buffer = static_cast<uint8_t*>(p);
  s_dec.size = kDecBufferSize;
  s_dec.dec_fd = fd;
  std::printf("[%s:%d] Open [%s] OK!!!\n", __func__, __LINE__, "/dev/vpu_dec");
  s_dec_flag = fd;
  return true;
}

}  // namespace

// ---- encoder side -------------------------------------------------------------------

int hal_encoder_init(int camera_count, const enc_stream_param* table) {
  // The table is tested first, so a null one opens nothing.
  if (!table || !encoder_setup()) return 0;
  uint32_t mode = table[0].video_std == 1 ? 1 : 0;
  plat::ioctl(s_enc.enc_fd, V_ENC_VIDEO_MODE, &mode);
  HAL_ENC_CH& b = *s_enc.block;
  // Stays 5 whatever the camera count; the loop below fills two records per camera, four at most.
  b.channel_cnt = 5;
  // Five channel records and eight stream records bound the cameras.
  const int n = camera_count < 0 ? 0 : camera_count > 2 ? 2 : camera_count;
  // The table and the channels both hold the mains first, then the subs. With two cameras,
  // channels 0 and 1 are the mains and 2 and 3 their subs; with one camera the sub is channel 1.
  for (int i = 0; i < n; ++i) {
    const enc_stream_param& main = table[i];
    const enc_stream_param& sub = table[n + i];
    fill_channel(b.enc_param[i], i, main, 1);
    // The main record's sub_stream decides whether the sub channel is on. The sub channel is
    // filled in either case.
    fill_channel(b.enc_param[n + i], n + i, sub, main.sub_stream == 1 ? 1 : 0);
    std::printf(">>>>> app[%s:%d] enc[%d]: res:%dx%d, fps:%d, bitrate:%d, gop:%d, substream:%d, init_quant:%d, "
                "min_quant:%d, max_quant:%d <<<<<\n",
                __func__, __LINE__, i, main.width, main.height, main.fps, main.bitrate, main.fps, main.sub_stream,
                main.init_quant, main.min_quant, main.max_quant);
  }
  // A refusal is only logged. The descriptor is returned all the same, so a non-zero result means
  // that the devices are open, not that the channels were accepted.
  if (plat::ioctl(s_enc.enc_fd, V_ENC_INIT, &b) < 0) {
    const int e = errno;
    std::printf("HAL:: %s => FAIL (%s)\n", __func__, std::strerror(e));
  } else {
    std::printf("HAL:: %s => OK\n", __func__);
  }
  return s_enc.enc_fd;
}

int hal_encoder_set_start(void) {
  // Set-up can open the devices here but does not fill the channels, so hal_encoder_init has to
  // come first.
  if (!encoder_setup() || plat::ioctl(s_enc.enc_fd, V_ENC_START, s_enc.block) < 0) {
    std::printf("[%s:%d] >>>>> start encoder failed\n", __func__, __LINE__);
    return 0;
  }
  std::printf("[%s:%d] >>>>> Start Encoder\n", __func__, __LINE__);
  return 1;
}

int hal_encoder_set_stop(void) {
  // The wait comes before the device check, so even a stop that fails takes this long.
  msleep(500);
  if (!encoder_setup() || plat::ioctl(s_enc.enc_fd, V_ENC_STOP, s_enc.block) < 0) {
    std::printf("[%s:%d] >>>>> stop encoder failed\n", __func__, __LINE__);
    return 0;
  }
  std::printf("[%s:%d] >>>>> stop Encoder\n", __func__, __LINE__);
  return 1;
}

int hal_data_queue_reset(void) {
  msleep(200);
  // Does not open the devices: before set-up the descriptor is -1, the request fails and the
  // result is 0.
  if (plat::ioctl(s_enc.enc_fd, V_ENC_QUEUE_RESET, s_enc.block) < 0) {
    std::printf("[%s:%d] >>>>> reset encoder failed\n", __func__, __LINE__);
    return 0;
  }
  std::printf("[%s:%d] >>>>> reset Encoder\n", __func__, __LINE__);
  return 1;
}

// Takes no lock, so a thread waiting here does not make the audio push drop packets.
int hal_data_queue_wait(void) { return plat::ioctl(s_enc.enc_fd, V_ENC_QUEUE_WAIT, uintptr_t{0}); }

int hal_encoder_change_info(const struct encoder_change_param* record) {
  if (!encoder_open(__func__, __LINE__) || !record) return 0;
  encoder_change_param p = *record;
  // A refusal shows only in the log; the caller still gets 1.
  if (plat::ioctl(s_enc.enc_fd, V_ENC_SET_PARAM, &p) < 0) {
    const int e = errno;
    std::printf("[%s:%d] >>>>> change encoder parameters failed: %s\n", __func__, __LINE__, std::strerror(e));
  }
  return 1;
}

int hal_encoder_onoff_debug_message(int on) {
  if (!encoder_open(__func__, __LINE__)) return 1;
  uint32_t v = on == 1 ? 1 : 0;
  plat::ioctl(s_enc.enc_fd, V_ENC_DEBUG_MGS, &v);
  return 1;
}

int hal_encoder_audio_transmit_to_device_driver(const void* pcm, int) {
  if (!encoder_open(__func__, __LINE__)) return 0;
  std::unique_lock<std::mutex> lock(g_mutex_enc_ioctl, std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  // The driver is not told the length, so pcm must hold at least the packet size announced through
  // hal_encoder_audio_adjust_onepacketsize_Ofdriverbuffer.
  return plat::ioctl(s_enc.enc_fd, V_ENC_AUDIO_WRITE, const_cast<void*>(pcm));
}

int hal_encoder_audio_adjust_onepacketsize_Ofdriverbuffer(int size) {
  if (!encoder_open(__func__, __LINE__)) return 0;
  uint32_t v = static_cast<uint32_t>(size);
  return plat::ioctl(s_enc.enc_fd, V_ENC_AUDIO_INIT, &v);
}

void hal_encoder_set_vpu_clock(int clock_class) {
  // Uses the encoder side's manager and does not open it, so an encoder set-up must have run
  // before.
  if (s_enc.mgr_fd < 0) {
    std::printf("[%s:%d] Not open vpu fd\n", __func__, __LINE__);
    return;
  }
  const int w = clock_class == 0 ? 1920 : clock_class == 1 ? 1280 : 0;
  const int h = clock_class == 0 ? 1080 : clock_class == 1 ? 1024 : 0;
  send_clock(s_enc.mgr_fd, {2, w, h, 0x18000, 30, 0});
  std::printf("[%s:%d] set clock [%dx%d]\n", __func__, __LINE__, w, h);
}

void* hal_data_queue_mmap(size_t length, int fd) {
  return plat::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}

int hal_data_queue_unmmap(void* addr, size_t length) {
  // Only null is filtered out. MAP_FAILED is not null, so the caller must test for it before
  // handing the address back.
  if (s_enc.enc_fd >= 0 && addr) plat::munmap(addr, length);
  return 1;
}

// ---- decoder side -------------------------------------------------------------------

int hal_decoder_set_start(void) {
  if (s_dec_flag < 0) {
    if (!decoder_open()) {
      std::printf("[%s:%d] start decoder error!\n", __func__, __LINE__);
      std::printf("[%s:%d] open [%s] failed\n", __func__, __LINE__, "/dev/vpu_dec");
      return -1;
    }
    std::printf("[%s:%d] start decoder OK!!!\n", __func__, __LINE__);
  }
  // Sent on every call, also when the decoder was already open, so a stop followed by a start
  // needs no new opening. The record is fixed: callers cannot choose its values.
  int32_t start[17] = {640, 360, 0, 0, 640, 360, 30, 0, 0, 0, 0, 720, 480, 1, 30, 0, 0};
  const int ret = plat::ioctl(s_dec.dec_fd, kDecStart, start);
  std::printf("[%s:%d] %d ch : dec_fd = %d, ret : %d, zeb_playback_start. VDEC_START OK!!!\n", __func__, __LINE__, 0,
              s_dec.dec_fd, ret);
  // The decoder stays open after a refused start, and the next attempt only repeats the request.
  if (ret < 0) return -1;
  std::printf("[%s:%d] %d ch : dec_fd = %d, zeb_playback_start. VDEC_START OK!!!\n", __func__, __LINE__, 0,
              s_dec.dec_fd);
  return 0;
}

int hal_decoder_init(void) { return hal_decoder_set_start(); }

int hal_decoder_write_data(const void* chunk, int length, int) {
  if (!chunk) {
    std::printf(">>>>> [%s:%d] pData is NULL\n", __func__, __LINE__);
    return -1;
  }
  int32_t offset = 0;
  // Query, copy and push belong together for one chunk and nothing locks them, so chunks must come
  // from one thread at a time.
  if (plat::ioctl(s_dec.dec_fd, kDecBufferQuery, &offset) < 0) {
    std::printf(">>>>> [%s:%d] vpu ioctl err : cmd(V_DECODER_BUFFER_QUARY) = 0x%x\n", __func__, __LINE__,
                static_cast<unsigned>(kDecBufferQuery));
    return -1;
  }
  // The decoder chooses the offset; a chunk must still lie inside the buffer.
  if (!s_dec.buffer || offset < 0 || length < 0 || int64_t{offset} + length > int64_t(s_dec.size)) {
    // The sum is taken in 64 bits and cannot wrap. With a buffer of 5242880 bytes and offset
    // 5242000, a chunk of 880 bytes just fits and one of 1000 is dropped.
    std::printf(">>>>> [%s:%d] chunk dropped: %d bytes at offset %d do not fit the stream buffer\n", __func__,
                __LINE__, length, offset);
    return -1;
  }
  std::memcpy(s_dec.buffer + offset, chunk, static_cast<size_t>(length));
  int32_t len = length;
  // A failed push is logged only, and the call still returns 1.
  if (plat::ioctl(s_dec.dec_fd, kDecStreamPush, &len) < 0)
    std::printf(">>>>> [%s:%d] vpu ioctl err : cmd(V_DECODER_STREAM_PUSH) = 0x%x\n", __func__, __LINE__,
                static_cast<unsigned>(kDecStreamPush));
  return 1;
}

int hal_decoder_set_stop(void) {
  // Leaves the descriptor and the mapping in place; only hal_decoder_deinit gives them up.
  if (plat::ioctl(s_dec.dec_fd, kDecStop, uintptr_t{0}) < 0) {
    std::printf("[%s:%d] >>>>> stop decoder failed\n", __func__, __LINE__);
    return -1;
  }
  return 0;
}

int hal_decoder_clear_buffer(void) {
  plat::ioctl(s_dec.dec_fd, kDecClearBuffer, uintptr_t{0});
  return 1;
}

int hal_decoder_onoff_debug_message(int on) {
  if (s_dec_flag < 0) return 1;
  int32_t v = on == 1 ? 1 : 0;
  plat::ioctl(s_dec.dec_fd, kDecDebugMsg, &v);
  return 1;
}

int hal_decoder_deinit(void) {
  std::printf(">>>>> before decoder destroy <<<<<\n");
  // Each release is guarded and its field reset, so a second call, or one before any start,
  // releases nothing.
  if (s_dec.buffer) plat::munmap(s_dec.buffer, s_dec.size);
  s_dec.buffer = nullptr;
  s_dec.size = 0;
  if (s_dec.dec_fd >= 0) plat::close(s_dec.dec_fd);
  s_dec.dec_fd = -1;
  // Without this the next start would skip decoder_open and send its request on a closed
  // descriptor.
  s_dec_flag = -1;
  std::printf(">>>>> after decoder destroy <<<<<\n");
  return 0;
}
