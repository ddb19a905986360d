// Snapshot encoding against the board's JPEG codec library stand-in: the
// snapshot buffer is memory of the test's own that the library sees as the
// "fb_jpeg" region, the register block and clock are the board's nodes.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include <jpeglib.h>

#include "camera/blockcode.h"
#include "devices/board_devices.h"
#include "devices/clock_control.h"
#include "devices/dev_mem.h"
#include "devices/soc_registers.h"
#include "hal/quince/hal_capture.h"
#include "hal/quince/hal_snapshot.h"
#include "jpu/jpu.h"
#include "plat/host.h"
#include "plat/ost_jpu.h"
#include "plat/plat.h"
#include "sandbox_fixture.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// kHalf is the distance between the two channels' areas: 1920 * 1080 * 2 = 4147200 bytes, so a
// 4:2:0 picture of 1920x1080, 3110400 bytes, fits in one. Two of them take 8294400 of the region's
// 8388608 bytes.
constexpr uint32_t kFbJpeg = 0x8c600000u, kFbJpegSize = 0x800000u, kHalf = 4147200u;
constexpr time_t kShotTime = 1394014502;  // 2014-03-05 10:15:02 UTC

// Fills a 4:2:0 picture with a luma gradient that stays between 50 and 198 and so never wraps the
// byte; at 1280x720 the pixel (640, 360) gets 50 + 50 + 25 = 125. The block code goes in last, as
// the gradient would overwrite it.
void draw(uint8_t* p, int w, int h, unsigned cam) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p[size_t(y) * w + x] = static_cast<uint8_t>(50 + x * 100 / w + y * 50 / h);
  std::memset(p + size_t(w) * h, 128, size_t(w) * h / 2);
  blockcode::draw(p, unsigned(w), unsigned(h), unsigned(w), cam, 5);
}

// The camera the decoded file's block code names, or -1.
int camera_in(const std::string& path) {
  FILE* fp = std::fopen(path.c_str(), "rb");
  if (!fp) return -1;
  jpeg_decompress_struct c{};
  jpeg_error_mgr err{};
  // The standard handler ends the process on a fatal libjpeg error, so -1 stands for a file that
  // will not open or a picture without a readable code, not for a broken JPEG.
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_stdio_src(&c, fp);
  jpeg_read_header(&c, TRUE);
  // Has to come after jpeg_read_header, which sets the default, and before jpeg_start_decompress,
  // which fixes it. Grey output is the luma alone at one byte per pixel, the layout
  // blockcode::read is given.
  c.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&c);
  std::vector<uint8_t> luma(size_t(c.output_width) * c.output_height);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = luma.data() + size_t(c.output_scanline) * c.output_width;
    jpeg_read_scanlines(&c, &row, 1);
  }
  const unsigned w = c.output_width, h = c.output_height;
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  std::fclose(fp);
  auto code = blockcode::read(luma.data(), w, h, w);
  return code ? int(code->camera) : -1;
}

class HalSnapshotTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    sim::devices::install_board_devices();
    sim::jpu::reset();
    memory_.assign(kFbJpegSize, 0);
    sim::jpu::set_physical_memory(memory_.data(), kFbJpeg, kFbJpegSize);
    psnapshot_buf = memory_.data();
    hal_snapshot_forget();
    g_snapshot_time = kShotTime;
    fs::create_directories(host("/mnt/SD0/CAPTURE"));
    write_pmap("0x80000000 0x2d00000 enc_stream\n0x8c600000 0x800000 fb_jpeg\n");
  }
  void TearDown() override {
    // A fault hook may hold references to a test's locals, and a failed ASSERT can leave the test
    // before the hook is removed, so it goes first here. The pointers into memory_ are dropped
    // before the vector dies with the fixture.
    plat::host::set_file_fault({});
    hal_snapshot_forget();
    psnapshot_buf = nullptr;
    sim::jpu::set_physical_memory(nullptr, 0, 0);
    sim::jpu::reset();
    SandboxTest::TearDown();
  }
  void write_pmap(const std::string& text) {
    fs::create_directories(host("/proc"));
    FILE* f = std::fopen(host("/proc/pmap").c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  // Draws into the channel's own area and uses the channel as camera number, so a decoded file
  // tells which area it was read from.
  void picture(int ch, int w, int h) { draw(memory_.data() + size_t(ch) * kHalf, w, h, unsigned(ch)); }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(host("/mnt/SD0/CAPTURE"))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  void clear_files() {
    fs::remove_all(host("/mnt/SD0/CAPTURE"));
    fs::create_directories(host("/mnt/SD0/CAPTURE"));
  }
  static unsigned encodes() {
    unsigned n = 0;
    for (const auto& c : sim::jpu::calls()) n += c.operation == OST_JPU_ENC_ENCODE;
    return n;
  }
  // Runs f with the console captured; returns the console.
  template <typename F>
  static std::string console(F f) {
    // GoogleTest allows one stdout capture at a time, so calls of console must not be nested. An
    // ASSERT inside f leaves f alone, and the test goes on after it.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }

  std::vector<uint8_t> memory_;
};

TEST_F(HalSnapshotTest, EachPictureGoesToTheEncoderItsCameraAndSizeChoose) {
  struct Case {
    int channel, w, h;
    bool after_full_hd_front;
    bool hardware;
  } cases[] = {
      {0, 1280, 720, false, true},  {1, 1280, 720, false, true}, {1, 1280, 720, true, false},
      {1, 704, 480, false, false},  {1, 720, 480, false, false}, {1, 704, 480, true, false},
      {0, 1920, 1080, false, true}, {0, 720, 480, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channel) + ": " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                 (c.after_full_hd_front ? " after a Full-HD front" : ""));
    // Each row sets the module up again, because the choice can depend on an earlier front
    // picture, as the second and third rows show.
    hal_snapshot_forget();
    console([] { ASSERT_EQ(hal_snapshot_ready(), 0); });
    if (c.after_full_hd_front) {
      picture(0, 1920, 1080);
      console([] { ASSERT_EQ(hal_snapshot_init(0, 1, 1920, 1080), 1); });
    }
    // Counted after the Full-HD front picture, which uses the encoder too; clearing the folder
    // then drops that picture's USR1 file, so both checks see this row's picture alone.
    const unsigned before = encodes();
    clear_files();
    picture(c.channel, c.w, c.h);
    std::string out = console([&] { EXPECT_EQ(hal_snapshot_init(c.channel, 1, c.w, c.h), 1); });
    EXPECT_EQ(encodes() - before, c.hardware ? 1u : 0u);
    const std::string name = "20140305_101502_USR" + std::to_string(c.channel + 1) + ".jpg";
    ASSERT_EQ(files(), std::vector<std::string>{name}) << out;
    EXPECT_EQ(camera_in(host("/mnt/SD0/CAPTURE/") + name), c.channel) << "the channel's own picture";
  }
}

TEST_F(HalSnapshotTest, TheLibraryGetsTheChannelsPictureAndOutputArea) {
  console([] { ASSERT_EQ(hal_snapshot_ready(), 0); });
  picture(0, 1280, 720);
  picture(1, 1280, 720);
  const std::vector<uint8_t> rear(memory_.begin() + kHalf, memory_.begin() + kHalf + 1280 * 720 * 3 / 2);
  std::memset(memory_.data() + kJpegOutputOffset, 0x5A, kJpegOutputSize);
  console([] { ASSERT_EQ(hal_snapshot_init(0, 1, 1280, 720), 1); });
  EXPECT_TRUE(std::equal(rear.begin(), rear.end(), memory_.begin() + kHalf)) << "clearing the front area";
  console([] { ASSERT_EQ(hal_snapshot_init(1, 1, 1280, 720), 1); });
  const auto calls = sim::jpu::calls();
  // One initialisation and one encode per picture: the second snapshot goes on with the encoder
  // already opened for the first.
  ASSERT_EQ(calls.size(), 3u);
  ost_jpu_enc_init_param init{};
  ASSERT_EQ(calls[0].record.size(), sizeof init);
  std::memcpy(&init, calls[0].record.data(), sizeof init);
  EXPECT_EQ(init.width, 1280);
  EXPECT_EQ(init.height, 720);
  EXPECT_EQ(init.setting, 10);
  EXPECT_EQ(init.bitstream_size, kJpegOutputSize);
  EXPECT_EQ(init.bitstream_phys, kFbJpeg + kJpegOutputOffset);
  for (int ch : {0, 1}) {
    SCOPED_TRACE(ch);
    ost_jpu_enc_input in{};
    ASSERT_EQ(calls[1 + ch].record.size(), sizeof in);
    std::memcpy(&in, calls[1 + ch].record.data(), sizeof in);
    // For the rear this is 0x8c600000 + 0x3f4800 = 0x8c9f4800; U follows 921600 bytes later and V
    // another 230400 after that.
    const uint32_t src = kFbJpeg + uint32_t(ch) * kHalf;
    EXPECT_EQ(in.y_phys, src);
    EXPECT_EQ(in.u_phys, src + 1280 * 720);
    EXPECT_EQ(in.v_phys, src + 1280 * 720 + 1280 * 720 / 4);
    EXPECT_EQ(in.bitstream_phys, src + kJpegOutputOffset);
    // The same byte as bitstream_phys, seen from the process: one offset, counted from
    // psnapshot_buf here and from kFbJpeg there.
    EXPECT_EQ(in.bitstream_virt, reinterpret_cast<uintptr_t>(psnapshot_buf + uint32_t(ch) * kHalf + kJpegOutputOffset));
    EXPECT_EQ(in.bitstream_size, kJpegOutputSize);
  }
  EXPECT_EQ(camera_in(host("/mnt/SD0/CAPTURE/20140305_101502_USR2.jpg")), 1) << "read from the rear's own area";
}

// The fallback values equal the listed ones, so base and size alone can't show which was used; the
// return value (1 found, 0 fallback) and the console line do. In the last row the long name ends
// in fb_jpeg at another address, so a match on it would show up in base.
TEST_F(HalSnapshotTest, WithoutFbJpegInTheTableTheFallbackBaseIsUsed) {
  struct Case {
    const char* what;
    bool file;
    std::string text;
    bool fallback;
  } cases[] = {
      {"listed", true, "0x8c600000 0x800000 fb_jpeg\n", false},
      {"not listed", true, "0x80000000 0x2d00000 enc_stream\n", true},
      {"no table", false, "", true},
      {"an over-long name", true, "0x90000000 0x1000 " + std::string(300, 'x') + "fb_jpeg\n0x8c600000 0x800000 fb_jpeg\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.file)
      write_pmap(c.text);
    else
      fs::remove(host("/proc/pmap"));
    uint32_t base = 0, size = 0;
    const std::string out = console([&] { EXPECT_EQ(__pmap_get_info("fb_jpeg", &base, &size), c.fallback ? 0 : 1); });
    EXPECT_EQ(base, kFbJpeg);
    EXPECT_EQ(size, kFbJpegSize);
    const char* line = "can't get physical memory 'fb_jpeg', so force allocating address and size.";
    if (c.fallback)
      EXPECT_THAT(out, HasSubstr(line));
    else
      EXPECT_THAT(out, Not(HasSubstr(line)));
  }
  fs::remove(host("/proc/pmap"));
  hal_snapshot_forget();
  console([] { ASSERT_EQ(hal_snapshot_ready(), 0); });
  picture(0, 1280, 720);
  console([] { EXPECT_EQ(hal_snapshot_init(0, 1, 1280, 720), 1); });
  EXPECT_EQ(files().size(), 1u);
}

TEST_F(HalSnapshotTest, AHardwareFailureShutsTheHardwarePathDownAndLeavesOtherDescriptorsAlone) {
  enum Failure { kInit, kEncode, kClockNode };
  struct Case {
    const char* what;
    Failure failure;
    const char* line;
  } cases[] = {
      {"initialisation", kInit, "QV_JPU_ENC failed.. Error code is 0x77"},
      {"encoding", kEncode, "JPU_ENC_ENCODE failed Error code is 0x78"},
      {"no clock control", kClockNode, "/dev/clockctrl open error!!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hal_snapshot_forget();
    sim::devices::install_board_devices();
    sim::jpu::reset();
    clear_files();
    if (c.failure == kClockNode) sim::devices::refuse_clock_control_open(true);
    if (c.failure == kInit) sim::jpu::fail_next(OST_JPU_ENC_INIT, 0x77);
    if (c.failure == kEncode) sim::jpu::fail_next(OST_JPU_ENC_ENCODE, 0x78);
    picture(0, 1280, 720);
    std::string out = console([] {
      ASSERT_EQ(hal_snapshot_ready(), 0);
      EXPECT_EQ(hal_snapshot_init(0, 1, 1280, 720), 0);
    });
    EXPECT_THAT(out, HasSubstr(c.line));
    EXPECT_TRUE(files().empty());
    if (c.failure == kEncode) {
      const auto calls = sim::jpu::calls();
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back().operation, OST_JPU_ENC_CLOSE);
    }
    if (c.failure == kClockNode) {
      EXPECT_EQ(sim::jpu::calls().at(0).code, sim::jpu::kErrorClock) << "the clock stayed off";
    }
    // Files the process opens now get the descriptors the encoder had.
    int fds[4];
    for (int& fd : fds) {
      fd = plat::open("/mnt/SD0/keep.bin", O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
    }
    // The hardware path stays down until the next set-up, so this picture fails too. Had the code
    // kept its old descriptor numbers and closed them again, it would close the files just opened,
    // and the writes below would fail.
    out = console([] { EXPECT_EQ(hal_snapshot_init(0, 1, 1280, 720), 0); });
    EXPECT_THAT(out, HasSubstr("[enc_test] reg_base_addr malloc() failed"));
    for (int fd : fds) {
      EXPECT_EQ(plat::write(fd, "x", 1), 1) << "the files are still open";
      plat::close(fd);
    }
    // The software cases still work.
    picture(1, 704, 480);
    console([] { EXPECT_EQ(hal_snapshot_init(1, 1, 704, 480), 1); });
    EXPECT_EQ(files(), std::vector<std::string>{"20140305_101502_USR2.jpg"});
  }
}

TEST_F(HalSnapshotTest, ARefusedRegisterMappingFailsTheSetUp) {
  // The register block is mapped in hal_snapshot_ready, so the refusal has to be in place before
  // that call and shows in its result, not at the first picture.
  sim::devices::refuse_mappings(sim::devices::kJpegEncoderBlock, true);
  const std::string out = console([] { EXPECT_EQ(hal_snapshot_ready(), -1); });
  EXPECT_THAT(out, HasSubstr("Fail. mmap for snapsot"));
}

TEST_F(HalSnapshotTest, NamesAreNeverReplacedAndAFullOrReadOnlyCardLeavesNoFile) {
  console([] { ASSERT_EQ(hal_snapshot_ready(), 0); });
  picture(0, 1280, 720);
  picture(1, 704, 480);
  // Hardware (front) and software (rear) paths, twice in one second.
  for (int i = 0; i < 2; ++i)
    console([] {
      // g_snapshot_time stands still, so both rounds ask for the same names and the second gets
      // _1.
      EXPECT_EQ(hal_snapshot_init(0, 1, 1280, 720), 1);
      EXPECT_EQ(hal_snapshot_init(1, 1, 704, 480), 1);
    });
  EXPECT_EQ(files(), (std::vector<std::string>{"20140305_101502_USR1.jpg", "20140305_101502_USR1_1.jpg",
                                               "20140305_101502_USR2.jpg", "20140305_101502_USR2_1.jpg"}));
  struct Case {
    const char* what;
    plat::host::FileCall call;
    int error;
    const char* hardware_line;
    const char* software_line;
  } cases[] = {
      {"full", plat::host::FileCall::kWrite, ENOSPC, "Fail. write jpeg size", "FALSE. write jpeg"},
      {"read-only", plat::host::FileCall::kOpen, EROFS, "jpeg open error", "FALSE. file open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_files();
    // The hook is asked on file calls and gives the errno to fail with, or 0 to let the call
    // through. It refers to c, so it is removed before the row ends.
    plat::host::set_file_fault([&](const std::string&, plat::host::FileCall call) { return call == c.call ? c.error : 0; });
    std::string hw = console([] { EXPECT_EQ(hal_snapshot_init(0, 1, 1280, 720), 0); });
    std::string sw = console([] { EXPECT_EQ(hal_snapshot_init(1, 1, 704, 480), 0); });
    plat::host::set_file_fault({});
    EXPECT_THAT(hw, HasSubstr(c.hardware_line));
    EXPECT_THAT(sw, HasSubstr(c.software_line));
    // On a full card the open succeeds and the write fails, so a file already exists by then and
    // has to be deleted again.
    EXPECT_TRUE(files().empty());
    // Unlike an encoder failure, a file error leaves the hardware path up.
    console([] { EXPECT_EQ(hal_snapshot_init(0, 1, 1280, 720), 1) << "the hardware path goes on"; });
  }
}

}  // namespace
