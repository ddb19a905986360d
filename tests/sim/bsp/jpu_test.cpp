// The JPEG codec library stand-in, called as the recorder calls the
// vendor's library: the clock and the register mapping it needs, pictures
// read from physical memory and JPEGs written there, and its trace and
// knobs.
#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include <gtest/gtest.h>

#include "devices/board_devices.h"
#include "devices/clock_control.h"
#include "devices/soc_registers.h"
#include "jpu/jpu.h"
#include "plat/ost_jpu.h"
#include "plat/plat.h"
#include "sandbox_fixture.h"

namespace {

// The 4 MiB of board memory hold the picture at the bottom and the JPEG area 2 MiB in, so kOut is
// 0x8C800000. The picture takes 64 * 48 * 3 / 2 = 4608 bytes and stays far below the area.
constexpr uint32_t kBase = 0x8C600000u;
constexpr uint32_t kMemory = 4u << 20;
constexpr uint32_t kOut = kBase + 0x200000u;
constexpr int kW = 64, kH = 48;

class JpuTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    sim::devices::install_board_devices();
    sim::jpu::reset();
    memory_.assign(kMemory, 0);
    // The library works in memory_ itself through this pointer, so the vector must not be resized
    // until TearDown withdraws it.
    sim::jpu::set_physical_memory(memory_.data(), kBase, kMemory);
    // A luminance ramp, flat chroma.
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) memory_[size_t(y) * kW + x] = static_cast<uint8_t>(16 + 3 * x);
    // Luminance ends at 16 + 3 * 63 = 205 and so never wraps. Behind its 3072 bytes lie 1536 bytes
    // of chroma, all at the neutral 128.
    std::memset(memory_.data() + kW * kH, 128, kW * kH / 2);
    mem_ = plat::open("/dev/mem", O_RDWR | O_NONBLOCK);
    ASSERT_GE(mem_, 0);
    regs_ = plat::mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_SHARED, mem_, sim::devices::kJpegEncoderBlock);
    ASSERT_NE(regs_, MAP_FAILED);
  }
  // Runs even when an assertion in SetUp failed, so each resource is compared with its initial
  // value before it is given back.
  void TearDown() override {
    if (regs_ != MAP_FAILED) plat::munmap(regs_, 0x2000);
    if (mem_ >= 0) plat::close(mem_);
    if (clk_ >= 0) plat::close(clk_);
    sim::jpu::set_physical_memory(nullptr, 0, 0);
    sim::jpu::reset();
    SandboxTest::TearDown();
  }
  // The descriptor stays open until TearDown. A failed ASSERT in here returns from this helper
  // only, and the test itself goes on.
  void clock_on() {
    clk_ = plat::open("/dev/clockctrl", O_WRONLY);
    ASSERT_GE(clk_, 0);
    int one = 1;
    ASSERT_EQ(plat::ioctl(clk_, sim::devices::kClockJpegOn, &one), 0);
  }
  ost_jpu_enc_init_param init_param(uint32_t size = 0x40000) {
    ost_jpu_enc_init_param p{};
    p.reg_base_addr = reinterpret_cast<uintptr_t>(regs_);
    p.width = kW;
    p.height = kH;
    p.setting = 10;
    p.bitstream_phys = kOut;
    p.bitstream_virt = reinterpret_cast<uintptr_t>(out());
    p.bitstream_size = size;
    p.copy = std::memcpy;
    p.fill = std::memset;
    return p;
  }
  // Planes lie back to back as 4:2:0: Cb starts at 3072 and Cr at 3072 * 5 / 4 = 3840, since each
  // chroma plane has 32 * 24 = 768 bytes.
  ost_jpu_enc_input input(uint32_t size = 0x40000) {
    return {kBase, kBase + kW * kH, kBase + kW * kH * 5 / 4, kOut, reinterpret_cast<uintptr_t>(out()), size};
  }
  uint8_t* out() { return memory_.data() + (kOut - kBase); }

  std::vector<uint8_t> memory_;
  int mem_ = -1, clk_ = -1;
  void* regs_ = MAP_FAILED;
  void* handle_ = nullptr;
};

TEST_F(JpuTest, InitialisationNeedsTheClockAndALiveRegisterMapping) {
  ost_jpu_enc_init_param p = init_param();
  // The register mapping is already live here, so the missing clock alone causes the refusal.
  EXPECT_EQ(OST_JPU_ENC(OST_JPU_ENC_INIT, &handle_, &p, nullptr), sim::jpu::kErrorClock);
  clock_on();
  // 0x1000 still lies inside the 0x2000 byte mapping, which shows that an address merely mapped is
  // not enough.
  p.reg_base_addr += 0x1000;
  EXPECT_EQ(OST_JPU_ENC(OST_JPU_ENC_INIT, &handle_, &p, nullptr), sim::jpu::kErrorRegisters) << "not a mapping's start";
  p = init_param();
  ASSERT_EQ(plat::munmap(regs_, 0x2000), 0);
  EXPECT_EQ(OST_JPU_ENC(OST_JPU_ENC_INIT, &handle_, &p, nullptr), sim::jpu::kErrorRegisters) << "unmapped";
  // Mapped again both for the successful call and for TearDown, which unmaps regs_. The new
  // address may differ, so the parameters are built anew.
  regs_ = plat::mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_SHARED, mem_, sim::devices::kJpegEncoderBlock);
  p = init_param();
  EXPECT_EQ(OST_JPU_ENC(OST_JPU_ENC_INIT, &handle_, &p, nullptr), 0);
  EXPECT_NE(handle_, nullptr);
  const auto calls = sim::jpu::calls();
  // The three refused calls are in the trace too, which puts the successful one at index 3.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].operation, OST_JPU_ENC_INIT);
  ASSERT_EQ(calls[3].record.size(), sizeof p);
  EXPECT_EQ(std::memcmp(calls[3].record.data(), &p, sizeof p), 0);
}

TEST_F(JpuTest, APictureFromPhysicalMemoryBecomesADecodableJpegInTheOutputArea) {
  clock_on();
  ost_jpu_enc_init_param p = init_param();
  ASSERT_EQ(OST_JPU_ENC(OST_JPU_ENC_INIT, &handle_, &p, nullptr), 0);
  ost_jpu_enc_input in = input();
  ost_jpu_enc_output res{};
  ASSERT_EQ(OST_JPU_ENC(OST_JPU_ENC_ENCODE, &handle_, &in, &res), 0);
  EXPECT_EQ(res.data, reinterpret_cast<uintptr_t>(out()));
  ASSERT_GT(res.length, 100u);
  ASSERT_LE(res.length, in.bitstream_size);

  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  // The standard error handler ends the process on a fatal error, so a JPEG that libjpeg cannot
  // parse stops the whole test program here and not just this test.
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, out(), res.length);
  ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
  EXPECT_FALSE(d.progressive_mode);
  EXPECT_TRUE(d.saw_JFIF_marker);
  // Must be set between reading the header and starting to decompress. Without the conversion to
  // RGB, byte 3 * x of a row is the luminance and can be compared with the ramp directly.
  d.out_color_space = JCS_YCbCr;
  jpeg_start_decompress(&d);
  EXPECT_EQ(d.output_width, unsigned(kW));
  EXPECT_EQ(d.output_height, unsigned(kH));
  std::vector<uint8_t> row(kW * 3);
  int worst = 0;
  while (d.output_scanline < d.output_height) {
    // Taken before the read, because jpeg_read_scanlines moves output_scanline on.
    const int y = static_cast<int>(d.output_scanline);
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&d, rows, 1);
    for (int x = 0; x < kW; ++x) worst = std::max(worst, std::abs(int(row[3 * x]) - int(memory_[size_t(y) * kW + x])));
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  EXPECT_LE(worst, 12) << "the luminance the picture had";

  EXPECT_EQ(OST_JPU_ENC(OST_JPU_ENC_CLOSE, &handle_, nullptr, nullptr), 0);
  EXPECT_EQ(OST_JPU_ENC(OST_JPU_ENC_CLOSE, &handle_, nullptr, nullptr), sim::jpu::kErrorHandle);
  const auto calls = sim::jpu::calls();
  // The trace holds the initialisation, the picture, the close and the refused second close, in
  // that order.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].operation, OST_JPU_ENC_ENCODE);
  EXPECT_EQ(calls[1].length, res.length);
  EXPECT_EQ(calls[2].operation, OST_JPU_ENC_CLOSE);
}

TEST_F(JpuTest, AJpegLargerThanTheAreaFailsAndNothingIsWrittenPastIt) {
  clock_on();
  // 64 bytes cannot hold any such JPEG: a single quantisation table segment with its marker
  // already takes 69.
  ost_jpu_enc_init_param p = init_param(64);
  ASSERT_EQ(OST_JPU_ENC(OST_JPU_ENC_INIT, &handle_, &p, nullptr), 0);
  std::memset(out(), 0xA5, 4096);
  ost_jpu_enc_input in = input(64);
  ost_jpu_enc_output res{};
  EXPECT_EQ(OST_JPU_ENC(OST_JPU_ENC_ENCODE, &handle_, &in, &res), sim::jpu::kErrorOverflow);
  // The first 64 bytes are checked as well, so a failed picture must not leave even a partial JPEG
  // inside its own area.
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(out()[i], 0xA5) << i;
}

TEST_F(JpuTest, TheNextCallOfAnOperationFailsWithTheCodeItWasGiven) {
  clock_on();
  ost_jpu_enc_init_param p = init_param();
  sim::jpu::fail_next(OST_JPU_ENC_INIT, 0x42);
  EXPECT_EQ(OST_JPU_ENC(OST_JPU_ENC_INIT, &handle_, &p, nullptr), 0x42);
  EXPECT_EQ(handle_, nullptr);
  ASSERT_EQ(OST_JPU_ENC(OST_JPU_ENC_INIT, &handle_, &p, nullptr), 0) << "once";
  // Codes are kept per operation and used up by one call, so the second encode below succeeds with
  // the same request.
  sim::jpu::fail_next(OST_JPU_ENC_ENCODE, 0x43);
  ost_jpu_enc_input in = input();
  ost_jpu_enc_output res{};
  EXPECT_EQ(OST_JPU_ENC(OST_JPU_ENC_ENCODE, &handle_, &in, &res), 0x43);
  EXPECT_EQ(OST_JPU_ENC(OST_JPU_ENC_ENCODE, &handle_, &in, &res), 0);
  const auto calls = sim::jpu::calls();
  // Indexes 0 and 2 are the calls made to fail, 1 and 3 their successful repeats.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].code, 0x42);
  EXPECT_EQ(calls[2].code, 0x43);
  EXPECT_EQ(calls[2].record.size(), sizeof in) << "the record of a failed call is kept";
}

}  // namespace
