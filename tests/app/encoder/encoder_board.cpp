#include "encoder_board.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "bsp/bsp.h"
#include "devices/board_devices.h"
#include "encoder/encoder_data_queue.h"
#include "encoder/encoder_video.h"
#include "hal/quince/hal_codec.h"
#include "hostk/hostk.h"
#include "not_yet_built.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "sandbox_fixture.h"
#include "system/config.h"
#include "system/device_table.h"

namespace {

constexpr size_t kMapLen = 0x2D00000;

// The codec manager takes its clock records; nothing here depends on them.
class VpuMgrFile : public plat::host::DeviceFile {
 public:
  int ioctl(unsigned long, uintptr_t) override { return 0; }
};

// The capture set-up opens and maps the multiplexer; these suites show
// nothing, so a node that takes every request will do.
class MuxFile final : public plat::host::DeviceFile {
 public:
  int ioctl(unsigned long, uintptr_t) override { return 0; }
  void* mmap(size_t len, int prot, int, off_t) override {
    return ::mmap(nullptr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  int munmap(void* addr, size_t len) override { return ::munmap(addr, len); }
};

class Board : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    root_ = open_sandbox(&error);
    ASSERT_FALSE(root_.empty()) << error;
    ASSERT_EQ(hostk::bsp::init(&error), 0) << error;
    cam::reset();
    ASSERT_EQ(hostk::insmod(SENSOR_MODULE, "", &error), 0) << error << hostk::printk_text();
    ASSERT_EQ(hostk::insmod(ENCUNIT_MODULE, "", &error), 0) << error << hostk::printk_text();
    plat::host::register_device("/dev/vpu_mgr", [](int) { return std::make_shared<VpuMgrFile>(); });
    // The encoder control brings the capture nodes and the display outputs
    // up; the paths stay with the tests, which step them.
    sim::devices::install_board_devices();
    plat::host::register_device("/dev/qv_mux", [](int) { return std::make_shared<MuxFile>(); });
    for (int ch = 0; ch < cam::kPaths; ++ch) {
      hostk::bsp::hold_capture(ch, true);
      const std::string ko = std::string(CAPTURE_MODULE_DIR) + "/qv_capture" + std::to_string(ch) + "_drv.ko";
      ASSERT_EQ(hostk::insmod(ko, "", &error), 0) << error << hostk::printk_text();
    }
  }
  // The modules stay: the codec layer holds its descriptors to the end.
  void TearDown() override { remove_sandbox(root_); }

 private:
  std::string root_;
};

const auto* const g_board = ::testing::AddGlobalTestEnvironment(new Board);

}  // namespace

void EncoderBoardTest::SetUp() {
  fd_ = plat::open("/dev/vpu_enc", O_RDWR);
  ASSERT_GE(fd_, 0) << std::strerror(errno);
  void* p = plat::mmap(nullptr, kMapLen, PROT_READ, MAP_SHARED, fd_, 0);
  ASSERT_NE(p, MAP_FAILED);
  q_ = static_cast<qv_queue*>(p);
  OpenDeviceConfig();
  MakeDefaultConfig(GetConfigRunTime(), 0, 2);
  MAX_CAMERA_CHANNEL = 2;
  XAppIf_SupportRearCam = 1;
  for (auto& row : sX_VideoFPS) row[0] = row[1] = 30;
  for (auto& row : sX_VideoBitrateMbps) row[0] = row[1] = 0;
  sX_VideoMaxFPS[0] = sX_VideoMaxFPS[1] = 30;
  _XApp_SetRecordVideoQuality(1);
  // The encoder control switches the encoder paths off at its start; the
  // camera set-up switches them on again.
  for (int ch = 0; ch < cam::kPaths; ++ch) cam::set_encoder_path(ch, true);
  hostk::printk_clear();
}

void EncoderBoardTest::TearDown() {
  data_queue_destroy();
  // The frames the encoder still holds go back, so the next test starts
  // with idle paths.
  if (fd_ >= 0) {
    plat::ioctl(fd_, V_ENC_STOP);
    EXPECT_TRUE(cam::drain(0, 0));
    EXPECT_TRUE(cam::drain(1, 0));
  }
  if (q_) plat::munmap(q_, kMapLen);
  if (fd_ >= 0) plat::close(fd_);
  XAppIf_SupportRearCam = 0;
  audio_record_.reset();
}

int EncoderBoardTest::start_encoder(unsigned w0, unsigned h0, unsigned w1, unsigned h1, int fps) {
  EXPECT_EQ(cam::configure(0, w0, h0, 30), 0);
  EXPECT_EQ(cam::configure(1, w1, h1, 30), 0);
  enc_stream_param t[ENC_STREAM_RECORDS] = {};
  const unsigned sizes[2][2] = {{w0, h0}, {w1, h1}};
  for (int c = 0; c < 2; ++c) {
    enc_stream_param& m = t[c];
    m.width = m.width2 = uint16_t(sizes[c][0]);
    m.height = m.height2 = uint16_t(sizes[c][1]);
    m.fps = m.fps2 = fps;
    m.bitrate = w0 >= 1920 && c == 0 ? 20000 : 1000;
    m.init_quant = m.min_quant = 20;
    m.max_quant = 50;
  }
  StdoutCapture quiet;
  const int fd = hal_encoder_init(2, t);
  hal_encoder_set_start();
  hal_encoder_audio_adjust_onepacketsize_Ofdriverbuffer(4096);
  quiet.text();
  EXPECT_GT(fd, 0);
  EXPECT_EQ(reset_queue(), 0);
  audio_packets_ = 0;
  return fd;
}

int EncoderBoardTest::reset_queue() { return plat::ioctl(fd_, V_ENC_QUEUE_RESET); }

void EncoderBoardTest::feed(unsigned pairs, unsigned audio_every) {
  static uint8_t block[2048];
  for (unsigned i = 0; i < pairs; ++i) {
    ASSERT_EQ(cam::step(0, 1), 1);
    ASSERT_EQ(cam::step(1, 1), 1);
    // The front frame is encoded once the rear one arrives: the packet
    // handed over now follows the next record, the held rear frame.
    ASSERT_TRUE(cam::drain(0, 0)) << hostk::printk_text();
    // (Not after the last pair: nothing would take the packet.)
    if (audio_every && i % audio_every == 0 && i + 1 < pairs) {
      std::memset(block, int(audio_packets_ & 0xFF), sizeof block);
      ASSERT_EQ(data_queue_push_audio_to_devicedriver(block, sizeof block), 1);
      ASSERT_EQ(data_queue_push_audio_to_devicedriver(block, sizeof block), 1);
      ++audio_packets_;
    }
  }
  ASSERT_TRUE(cam::drain(1, 1));
}

void EncoderBoardTest::feed_front(unsigned frames) {
  while (frames) {
    const unsigned n = std::min(frames, 10u);
    ASSERT_EQ(cam::step(0, n), int(n));
    ASSERT_TRUE(cam::drain(0, 1)) << hostk::printk_text();
    frames -= n;
  }
}

std::vector<QueueRecord> EncoderBoardTest::records() const {
  std::vector<QueueRecord> out;
  for (uint32_t i = q_->vaild_end; i != q_->push_id; i = (i + 1) % QV_QUEUE_ENTRIES) {
    const qv_queue_unit& e = q_->queue_table[i];
    QueueRecord r{i, e.data_offset, e.data_size, {}};
    std::memcpy(&r.h, q_->buffer + e.data_offset, sizeof r.h);
    out.push_back(r);
  }
  return out;
}

uint32_t EncoderBoardTest::offset_of(const uint8_t* rec) { return uint32_t(rec - data_queue_status->queue->buffer); }

std::map<uint32_t, QueueRecord> EncoderBoardTest::by_offset() const {
  std::map<uint32_t, QueueRecord> m;
  for (const auto& r : records()) m[r.offset] = r;
  return m;
}
