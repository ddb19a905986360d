// The encoder module's test fixture: the sensor and encoder modules loaded,
// "/dev/vpu_enc" open and its stream queue mapped as the recorder maps it,
// frames stepped through the capture paths, the codec kit's knobs off.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bsp/bsp.h"
#include "camera/capture.h"
#include "hostk/hostk.h"
#include "plat/plat.h"
#include "sandbox_fixture.h"
#include "uapi/qv_stream.h"
#include "uapi/venc.h"

// The codec manager's instance handles (entries 2 and 3: encoder channels).
extern "C" unsigned int hostk_vmgr_handle[6];

namespace cam = hostk::bsp::camera;
namespace kit = hostk::bsp::codec;

inline constexpr size_t kMapLen = 0x2D00000;
inline constexpr uint32_t kSpsLen = 15, kPpsLen = 8;

struct ChanCfg {
  int width, height, fps, gop, kbps;
};

struct Record {
  qv_fsh_t h;
  const uint8_t* payload;
  uint32_t data_size;
  uint32_t offset;
};

class EncunitTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    std::string error;
    ASSERT_EQ(hostk::bsp::init(&error), 0) << error;
    cam::reset();
    kit::reset();
    hostk::printk_clear();
    ASSERT_EQ(hostk::insmod(SENSOR_MODULE, "", &error), 0) << error << hostk::printk_text();
    ASSERT_EQ(hostk::insmod(ENCUNIT_MODULE, "", &error), 0) << error << hostk::printk_text();
    fd_ = plat::open("/dev/vpu_enc", O_RDWR);
    ASSERT_GE(fd_, 0) << std::strerror(errno);
    void* p = plat::mmap(nullptr, kMapLen, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    ASSERT_NE(p, MAP_FAILED) << std::strerror(errno);
    q_ = static_cast<qv_queue*>(p);
  }

  void TearDown() override {
    unmap();
    hostk::release_clock();
    if (hostk::module_loaded("encunit")) {
      EXPECT_EQ(hostk::rmmod("encunit", nullptr), 0) << hostk::printk_text();
    }
    if (hostk::module_loaded("qv_sensor_front_DUMMY27_drv")) {
      EXPECT_EQ(hostk::rmmod("qv_sensor_front_DUMMY27_drv", nullptr), 0);
    }
    cam::reset();
    kit::reset();
    SandboxTest::TearDown();
  }

  // Lets go of the device, so that the module can be unloaded.
  void unmap() {
    if (q_) plat::munmap(q_, kMapLen);
    q_ = nullptr;
    if (fd_ >= 0) plat::close(fd_);
    fd_ = -1;
  }

  static HAL_ENC_CH config(const ChanCfg& c0, const ChanCfg& c1) {
    HAL_ENC_CH cfg{};
    cfg.channel_cnt = 5;
    const ChanCfg* cs[2] = {&c0, &c1};
    for (int ch = 0; ch < 2; ++ch) {
      auto& e = cfg.enc_param[ch];
      e.channel = ch;
      e.enabled = 1;
      e.enc.max_quant = 51;
      e.enc.min_quant = 10;
      e.enc.frameRate = cs[ch]->fps;
      e.enc.bitRate = cs[ch]->kbps;
      e.enc.keyInterval = cs[ch]->gop;
      e.enc.srcWidth = e.enc.desWidth = cs[ch]->width;
      e.enc.srcHeight = e.enc.desHeight = cs[ch]->height;
    }
    return cfg;
  }

  void start(const ChanCfg& c0, const ChanCfg& c1 = {320, 180, 30, 30, 1000}) {
    ASSERT_EQ(cam::configure(0, c0.width, c0.height, 30), 0);
    ASSERT_EQ(cam::configure(1, c1.width, c1.height, 30), 0);
    HAL_ENC_CH cfg = config(c0, c1);
    ASSERT_EQ(plat::ioctl(fd_, V_ENC_INIT, &cfg), 0) << hostk::printk_text();
    ASSERT_EQ(plat::ioctl(fd_, V_ENC_START), 0);
  }

  // Pushes n frames of path ch and waits until the module has taken all
  // but the newest (which it keeps until the next one arrives).
  void step(int ch, unsigned n) {
    while (n) {
      unsigned batch = std::min(n, 10u);
      ASSERT_EQ(cam::step(ch, batch), int(batch));
      ASSERT_TRUE(cam::drain(ch, 1)) << hostk::printk_text();
      n -= batch;
    }
  }

  // The valid records, oldest first.
  std::vector<Record> records() const {
    std::vector<Record> out;
    for (uint32_t i = q_->vaild_end; i != q_->push_id; i = (i + 1) % QV_QUEUE_ENTRIES) {
      const qv_queue_unit& e = q_->queue_table[i];
      Record r{};
      std::memcpy(&r.h, q_->buffer + e.data_offset, sizeof r.h);
      r.payload = q_->buffer + e.data_offset + sizeof(qv_fsh_t);
      r.data_size = e.data_size;
      r.offset = e.data_offset;
      out.push_back(r);
    }
    return out;
  }
  static std::vector<Record> video(const std::vector<Record>& all, int ch) {
    std::vector<Record> v;
    for (const auto& r : all)
      if (r.h.v_length && r.h.v_ch_id_l == unsigned(ch)) v.push_back(r);
    return v;
  }

  // Every valid entry is a whole record, none overlaps another.
  void expect_intact() const {
    auto all = records();
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    for (size_t i = 0; i < all.size(); ++i) {
      const Record& r = all[i];
      ASSERT_EQ(r.h.startcode, QV_FSH_STARTCODE) << "entry " << i;
      const uint32_t len = r.h.v_length ? r.h.v_length : r.h.a_length;
      ASSERT_EQ(r.h.fshlength, 72 + len) << "entry " << i;
      const uint32_t want = r.h.v_length ? 72 + (r.h.v_length & ~7u) + 8 : 72 + r.h.a_length;
      ASSERT_EQ(r.data_size, want) << "entry " << i;
      ASSERT_LE(r.offset + r.data_size, QV_QUEUE_BUFFER_SIZE);
      if (r.h.v_length) {
        // A slice (or the SPS in front of one) starts right behind the header.
        ASSERT_EQ(0, std::memcmp(r.payload, "\0\0\0\1", 4)) << "entry " << i;
      }
      spans.push_back({r.offset, r.offset + r.data_size});
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i) ASSERT_LE(spans[i - 1].second, spans[i].first) << "overlap";
    // Consecutive pictures of a channel are all there.
    for (int ch = 0; ch < 2; ++ch) {
      auto v = video(all, ch);
      for (size_t i = 1; i < v.size(); ++i)
        ASSERT_EQ(uint8_t(v[i].h.ch_seq), uint8_t(v[i - 1].h.ch_seq + 1)) << "ch " << ch << " picture " << i;
    }
  }

  // The codec instance of encoder channel ch, as the module registered it.
  static unsigned handle(int ch) { return hostk_vmgr_handle[2 + ch]; }
  // The encode requests the codec kit received for instance h, oldest first.
  static std::vector<kit::Encode> encodes(unsigned h) {
    std::vector<kit::Encode> out;
    for (const auto& e : kit::encodes())
      if (e.handle == h) out.push_back(e);
    return out;
  }

  int fd_ = -1;
  qv_queue* q_ = nullptr;
};
