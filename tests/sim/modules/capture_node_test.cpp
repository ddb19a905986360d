// The capture modules' nodes "/dev/videoN" as the recorder drives them: the
// V4L2 streaming requests (which restart the path at the format's size),
// the encoder-path gate, the measured rate, the capture window, the side
// data attached to the following frames and the on-video text bitmaps.
// Hooks of the test's own stand in for the encoder and the multiplexer.
#include <fcntl.h>
#include <linux/videodev2.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "boot_modules.h"
#include "bsp/bsp.h"
#include "camera/capture.h"
#include "hostk/hostk.h"
#include "plat/plat.h"
#include "sandbox_fixture.h"
#include "uapi/qv_capture.h"

#include "linux/types.h"
#include <mach/ost_frame.h>

namespace cam = hostk::bsp::camera;
using ::testing::HasSubstr;

namespace {

// Address 16 is not null, so a request gets past a plain null check and has to fail in the copy
// itself, which the tests expect to see as -EFAULT.
void* const kBadPointer = reinterpret_cast<void*>(uintptr_t{16});

// What the test's hooks saw of path 0's frames.
struct Seen {
  // A free-running path calls the hooks from its own thread while the test reads, so both sides
  // take this lock for the counters and for the copied units.
  std::mutex lock;
  // SetUp zeroes the counts but leaves last_enc and last_jpeg alone, so these two mean something
  // only after their count has gone up in the same test.
  unsigned enc = 0, live = 0, jpeg = 0;
  queue_unit last_enc{};
  mux_queue_unit last_jpeg{};
};
Seen g_seen;

int enc_hook(queue_unit* f) {
  std::lock_guard<std::mutex> g(g_seen.lock);
  ++g_seen.enc;
  // The unit is copied by value because the frame goes back to the path on return; the picture
  // memory behind its buf addresses is not copied and may be filled again.
  g_seen.last_enc = *f;
  return -1;  // not kept: the path takes the buffer back
}
int live_hook(mux_queue_unit*) {
  std::lock_guard<std::mutex> g(g_seen.lock);
  ++g_seen.live;
  return 0;
}

int jpeg_hook(mux_queue_unit* u) {
  std::lock_guard<std::mutex> g(g_seen.lock);
  ++g_seen.jpeg;
  g_seen.last_jpeg = *u;
  return 0;
}

class CaptureNodeTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    std::string error;
    ASSERT_EQ(hostk::bsp::init(&error), 0) << error;
    // With the log emptied here, text that a test finds in it comes from that test and not from
    // the set-up.
    hostk::printk_clear();
    std::error_code ec;
    // The boot's load lines name files below /nand1/driver_files; the link makes that sandbox path
    // lead to DRIVER_FILES, so the lines run unchanged.
    std::filesystem::create_directory_symlink(DRIVER_FILES, host("/nand1/driver_files"), ec);
    ASSERT_FALSE(ec) << ec.message();
    std::lock_guard<std::mutex> g(g_seen.lock);
    g_seen.enc = g_seen.live = g_seen.jpeg = 0;
  }

  void TearDown() override {
    // Files go first, since a module with an open node does not unload. The hooks are cleared
    // after the modules are gone, when no loaded path is left to call them.
    close_all();
    for (int ch = 0; ch < cam::kPaths; ++ch) {
      const std::string m = "qv_capture" + std::to_string(ch) + "_drv";
      if (hostk::module_loaded(m)) {
        EXPECT_EQ(hostk::rmmod(m, nullptr), 0) << hostk::printk_text();
      }
    }
    hostk_fcn_ost_enc_push0 = nullptr;
    hostk_fcn_ost_live_push0 = nullptr;
    hostk_fcn_ost_jpeg_push0 = nullptr;
    hostk::bsp::init(nullptr);
    SandboxTest::TearDown();
  }

  // Loads path ch's module with the boot's line; held, the path stands for
  // the test to step it.
  void load(int ch, bool held = false) {
    // This has to come before the insmod, because the module starts its path while it loads. It is
    // called for false as well, so a hold from an earlier load of the same path does not carry
    // over.
    hostk::bsp::hold_capture(ch, held);
    const std::string name = "/back/qv_capture" + std::to_string(ch) + "_drv.ko";
    for (const char* line : kBootModuleLoads) {
      // Matching on the directory, name and suffix finds the boot's whole insmod line, so the
      // module also gets the parameters the boot gives it.
      if (!std::strstr(line, name.c_str())) continue;
      std::string out;
      ASSERT_EQ(hostk::run_command(line, &out), 0) << out << hostk::printk_text();
      return;
    }
    FAIL() << "the boot does not load " << name;
  }

  // Keeps the descriptor in fds_ so that TearDown can close it even when a failed ASSERT ends the
  // test early. A failed open is reported as a test failure and returned as a negative number,
  // which is not kept.
  int open(int ch) {
    const int fd = plat::open(("/dev/video" + std::to_string(ch)).c_str(), O_RDWR);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  void close(int fd) {
    plat::close(fd);
    // The number must leave the list as well, or close_all() would close it a second time, by then
    // perhaps as another file's descriptor.
    std::erase(fds_, fd);
  }
  void close_all() {
    for (int fd : fds_) plat::close(fd);
    fds_.clear();
  }

  // The request's result, or -errno.
  static int request(int fd, unsigned long cmd, void* arg) {
    // Clearing errno keeps an earlier call's error out of the result. A call that returns -1 with
    // errno EBUSY comes out as -EBUSY, so one comparison checks both failure and cause.
    errno = 0;
    const int r = plat::ioctl(fd, cmd, arg);
    return r < 0 ? -errno : r;
  }
  // These requests take a pointer to an int, so the parameter's own address is passed; anything
  // the driver writes back is lost when this returns.
  static int request_int(int fd, unsigned long cmd, int value) { return request(fd, cmd, &value); }

  static v4l2_format format(unsigned w, unsigned h, uint32_t fourcc = V4L2_PIX_FMT_YVU420) {
    // All fields start at zero, so a size read from sizeimage afterwards was filled in by the
    // request. With 0, 0, 0 as arguments the record serves as an empty one for VIDIOC_G_FMT, which
    // needs just the type.
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = w;
    f.fmt.pix.height = h;
    f.fmt.pix.pixelformat = fourcc;
    f.fmt.pix.field = V4L2_FIELD_INTERLACED;
    return f;
  }
  static v4l2_requestbuffers buffers(unsigned count, uint32_t memory = V4L2_MEMORY_MMAP) {
    v4l2_requestbuffers rb{};
    rb.count = count;
    rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    rb.memory = memory;
    return rb;
  }
  static v4l2_buffer buffer(unsigned index) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = index;
    return b;
  }

  // Format, buffers, stream on: the recorder's start of a node.
  static void stream(int fd, unsigned w, unsigned h) {
    // A failing ASSERT leaves this function but not the test, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE. The order matters: the format sets the length of the buffers, and
    // STREAMON answers -EINVAL until buffers have been asked for.
    v4l2_format f = format(w, h);
    ASSERT_EQ(request(fd, VIDIOC_S_FMT, &f), 0);
    v4l2_requestbuffers rb = buffers(14);
    ASSERT_EQ(request(fd, VIDIOC_REQBUFS, &rb), 0);
    ASSERT_EQ(rb.count, 14u);
    for (unsigned i = 0; i < rb.count; ++i) {
      v4l2_buffer b = buffer(i);
      ASSERT_EQ(request(fd, VIDIOC_QUERYBUF, &b), 0) << i;
      ASSERT_EQ(request(fd, VIDIOC_QBUF, &b), 0) << i;
    }
    ASSERT_EQ(request_int(fd, VIDIOC_STREAMON, V4L2_BUF_TYPE_VIDEO_CAPTURE), 0) << hostk::printk_text();
  }

  static unsigned enc_seen() {
    std::lock_guard<std::mutex> g(g_seen.lock);
    return g_seen.enc;
  }
  static unsigned live_seen() {
    std::lock_guard<std::mutex> g(g_seen.lock);
    return g_seen.live;
  }
  static unsigned jpeg_seen() {
    std::lock_guard<std::mutex> g(g_seen.lock);
    return g_seen.jpeg;
  }
  static mux_queue_unit last_jpeg() {
    std::lock_guard<std::mutex> g(g_seen.lock);
    return g_seen.last_jpeg;
  }
  static queue_unit last_enc() {
    std::lock_guard<std::mutex> g(g_seen.lock);
    return g_seen.last_enc;
  }

  // Descriptors the fixture still has to close.
  std::vector<int> fds_;
};

TEST_F(CaptureNodeTest, StreamingRestartsThePathAtTheFormatsSizeAndStopsIt) {
  load(0);
  // Path 2 gets no request in this test; it runs alongside so that the last check can show that
  // stopping path 0 leaves it alone.
  load(2);
  const int fd = open(0);
  // Before a format is set the node reports what the path delivers.
  v4l2_format f = format(0, 0, 0);
  ASSERT_EQ(request(fd, VIDIOC_G_FMT, &f), 0);
  EXPECT_EQ(f.fmt.pix.width, 1920u);
  EXPECT_EQ(f.fmt.pix.height, 1080u);
  // Starting from -1 shows that the request wrote the rate, as neither 30 nor 0 could be left over
  // from here.
  int fps = -1;
  ASSERT_EQ(request(fd, VIDIOC_USER_GET_FPS, &fps), 0);
  EXPECT_EQ(fps, 30) << "free-running since the load";

  f = format(640, 360);
  ASSERT_EQ(request(fd, VIDIOC_S_FMT, &f), 0);
  // A 4:2:0 picture has a full luma plane and two chroma planes of a quarter each: 640 * 360 =
  // 230400 bytes, times 3 / 2 gives 345600.
  EXPECT_EQ(f.fmt.pix.sizeimage, 640u * 360 * 3 / 2);
  // A fresh record is used for reading back, so the size comes from what the node stored and not
  // from the struct that S_FMT was given.
  v4l2_format g = format(0, 0, 0);
  ASSERT_EQ(request(fd, VIDIOC_G_FMT, &g), 0);
  EXPECT_EQ(g.fmt.pix.width, 640u);
  EXPECT_EQ(g.fmt.pix.height, 360u);
  EXPECT_EQ(g.fmt.pix.pixelformat, V4L2_PIX_FMT_YVU420);
  EXPECT_EQ(cam::config(0).width, 1920u) << "the format alone does not touch the path";

  // More buffers than the path has are cut to its 14.
  v4l2_requestbuffers rb = buffers(20);
  ASSERT_EQ(request(fd, VIDIOC_REQBUFS, &rb), 0);
  EXPECT_EQ(rb.count, 14u);
  // Index 13 is the last of the 14, so this also shows that the cut count can be used up to its
  // end.
  v4l2_buffer b = buffer(13);
  ASSERT_EQ(request(fd, VIDIOC_QUERYBUF, &b), 0);
  EXPECT_EQ(b.length, 640u * 360 * 3 / 2);
  EXPECT_EQ(b.flags & V4L2_BUF_FLAG_QUEUED, 0u);
  ASSERT_EQ(request(fd, VIDIOC_QBUF, &b), 0);
  EXPECT_NE(b.flags & V4L2_BUF_FLAG_QUEUED, 0u);

  ASSERT_EQ(request_int(fd, VIDIOC_STREAMON, V4L2_BUF_TYPE_VIDEO_CAPTURE), 0);
  EXPECT_EQ(cam::config(0).width, 640u);
  EXPECT_EQ(cam::config(0).height, 360u);
  // step() moves a standing path by hand and answers -EBUSY while the path runs by itself, so the
  // tests use it to tell whether a path is running.
  EXPECT_EQ(cam::step(0, 1), -EBUSY) << "the path runs";
  // While it streams, neither the format nor the buffers change.
  f = format(1280, 720);
  EXPECT_EQ(request(fd, VIDIOC_S_FMT, &f), -EBUSY);
  rb = buffers(4);
  EXPECT_EQ(request(fd, VIDIOC_REQBUFS, &rb), -EBUSY);
  EXPECT_EQ(request_int(fd, VIDIOC_STREAMON, V4L2_BUF_TYPE_VIDEO_CAPTURE), 0) << "streaming already";

  ASSERT_EQ(request_int(fd, VIDIOC_STREAMOFF, V4L2_BUF_TYPE_VIDEO_CAPTURE), 0);
  // The return value is the number of frames delivered, so 2 out of 2 means that the path stands
  // and can be stepped again.
  EXPECT_EQ(cam::step(0, 2), 2) << "the path stands";
  ASSERT_EQ(request(fd, VIDIOC_USER_GET_FPS, &fps), 0);
  EXPECT_EQ(fps, 0);
  EXPECT_EQ(cam::step(2, 1), -EBUSY) << "the other path kept running";
}

TEST_F(CaptureNodeTest, RequestsTheNodeCannotTakeAreRefused) {
  // The sub stream has the lower size limit, so 1920x1080 can serve as a refused size here, while
  // on path 0 it is what the path delivers after loading.
  load(2);
  const int fd = open(2);
  struct Case {
    const char* what;
    std::function<int()> send;
    int result;
  };
  const Case cases[] = {
      {"an RGB format", [&] { auto f = format(640, 360, v4l2_fourcc('R', 'G', 'B', 'P')); return request(fd, VIDIOC_S_FMT, &f); }, -EINVAL},
      {"an odd width", [&] { auto f = format(641, 360); return request(fd, VIDIOC_S_FMT, &f); }, -EINVAL},
      {"wider than the sub stream", [&] { auto f = format(1920, 1080); return request(fd, VIDIOC_S_FMT, &f); }, -EINVAL},
      {"an output format", [&] { auto f = format(640, 360); f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT; return request(fd, VIDIOC_S_FMT, &f); }, -EINVAL},
      {"user-pointer buffers", [&] { auto rb = buffers(4, V4L2_MEMORY_USERPTR); return request(fd, VIDIOC_REQBUFS, &rb); }, -EINVAL},
      {"a buffer before any were asked", [&] { auto b = buffer(0); return request(fd, VIDIOC_QBUF, &b); }, -EINVAL},
      {"streaming without buffers", [&] { return request_int(fd, VIDIOC_STREAMON, V4L2_BUF_TYPE_VIDEO_CAPTURE); }, -EINVAL},
      {"an unreadable format", [&] { return request(fd, VIDIOC_S_FMT, kBadPointer); }, -EFAULT},
      {"an unreadable stream type", [&] { return request(fd, VIDIOC_STREAMON, kBadPointer); }, -EFAULT},
      {"an unwritable rate", [&] { return request(fd, VIDIOC_USER_GET_FPS, kBadPointer); }, -EFAULT},
      {"the encoder path 2", [&] { return request_int(fd, VIDIOC_USER_ENCODER_PATH, 2); }, -EINVAL},
      {"an unknown private request", [&] { return request_int(fd, _IOWR('V', 194, int), 0); }, -ENOTTY},
  };
  // The cases run in table order on one open file. Queuing and streaming without buffers are
  // refused only because no earlier case was granted any, so a case with a successful REQBUFS must
  // not be put before them.
  for (const Case& c : cases) EXPECT_EQ(c.send(), c.result) << c.what;
  // Four buffers, then one past them.
  auto rb = buffers(4);
  ASSERT_EQ(request(fd, VIDIOC_REQBUFS, &rb), 0);
  // Valid indexes run from 0 to count - 1: with four buffers 3 is the last one and 4 the first to
  // be refused.
  auto b = buffer(4);
  EXPECT_EQ(request(fd, VIDIOC_QUERYBUF, &b), -EINVAL);
  EXPECT_EQ(cam::config(2).width, 640u) << "nothing reached the path";
}

TEST_F(CaptureNodeTest, TheEncoderPathGatesOnlyTheEncoderHook) {
  hostk_fcn_ost_enc_push0 = enc_hook;
  hostk_fcn_ost_live_push0 = live_hook;
  // Held, the path stays standing even after STREAMON, so frames come from step() alone and the
  // counts below are exact.
  load(0, true);
  const int fd = open(0);
  ASSERT_NO_FATAL_FAILURE(stream(fd, 640, 360));
  struct Step {
    int path;  // -1: left as it is
    unsigned enc, live;  // counts after three more frames
  };
  // The counts add up over the steps. With the gate as loaded both hooks get three frames; with
  // path 0 the encoder stays at 3 while live reaches 6; with path 1 they go on to 6 and 9.
  for (const Step& s : {Step{-1, 3, 3}, Step{0, 3, 6}, Step{1, 6, 9}}) {
    if (s.path >= 0) {
      ASSERT_EQ(request_int(fd, VIDIOC_USER_ENCODER_PATH, s.path), 0);
    }
    ASSERT_EQ(cam::step(0, 3), 3);
    EXPECT_EQ(enc_seen(), s.enc) << "path " << s.path;
    EXPECT_EQ(live_seen(), s.live) << "path " << s.path;
  }
  EXPECT_EQ(last_enc().width, 640u);
  // The gate is left off here, so finding it on after the unload means that it was reset.
  ASSERT_EQ(request_int(fd, VIDIOC_USER_ENCODER_PATH, 0), 0);
  EXPECT_THAT(hostk::printk_text(), HasSubstr("qv_capture0: encoder path off"));
  // Unloaded, the path feeds the encoder again.
  close_all();
  ASSERT_EQ(hostk::rmmod("qv_capture0_drv", nullptr), 0);
  EXPECT_TRUE(cam::encoder_path(0));
}

TEST_F(CaptureNodeTest, SideDataRidesOnEveryFollowingFrame) {
  hostk_fcn_ost_enc_push0 = enc_hook;
  load(0, true);
  const int fd = open(0);
  ASSERT_NO_FATAL_FAILURE(stream(fd, 640, 360));
  auto send = [&](unsigned long cmd, uint32_t type, const void* data, uint32_t length) {
    // The request carries the record's address as an integer, and the driver follows it in a
    // second copy. Either the request or the record can therefore be unreadable, and both are
    // tried below.
    hal_user_data_req req{type, length, reinterpret_cast<drvcap_uaddr_t>(data)};
    return request(fd, cmd, &req);
  };
  const hal_gps_user_data gps{0x15, 12.5f, 3723.4567f, 12658.1234f, 1400000000u};
  const hal_gsensor_user_data acc{0.25f, -1.0f, 0.5f};
  ASSERT_EQ(send(VIDIOC_USER_GPS_INFO, 1, &gps, sizeof gps), 0);
  ASSERT_EQ(cam::step(0, 1), 1);
  queue_unit f = last_enc();
  EXPECT_EQ(f.gps_length, sizeof gps);
  EXPECT_EQ(0, std::memcmp(f.gps_data, &gps, sizeof gps));
  EXPECT_EQ(f.gsensor_length, 0u);
  // The G-sensor record joins the GPS one; both stay on the frames after.
  ASSERT_EQ(send(VIDIOC_USER_GSENSOR_INFO, 1, &acc, sizeof acc), 0);
  // Two frames are stepped and last_enc() returns the second, so the records are shown to stay
  // attached beyond the first frame after the request.
  ASSERT_EQ(cam::step(0, 2), 2);
  f = last_enc();
  EXPECT_EQ(f.gsensor_length, sizeof acc);
  EXPECT_EQ(0, std::memcmp(f.gsensor_data, &acc, sizeof acc));
  EXPECT_EQ(0, std::memcmp(f.gps_data, &gps, sizeof gps));

  // Refused records leave the attached ones as they were.
  const uint8_t big[24] = {};
  struct Case {
    const char* what;
    unsigned long cmd;
    uint32_t type;
    const void* data;
    uint32_t length;
    int result;
  };
  for (const Case& c : {Case{"type 2", VIDIOC_USER_GPS_INFO, 2, &gps, 20, -EINVAL},
                        Case{"GPS of 21 bytes", VIDIOC_USER_GPS_INFO, 1, big, 21, -EINVAL},
                        Case{"G-sensor of 13 bytes", VIDIOC_USER_GSENSOR_INFO, 1, big, 13, -EINVAL},
                        Case{"no bytes", VIDIOC_USER_GSENSOR_INFO, 1, big, 0, -EINVAL},
                        Case{"an unreadable record", VIDIOC_USER_GPS_INFO, 1, kBadPointer, 20, -EFAULT}})
    EXPECT_EQ(send(c.cmd, c.type, c.data, c.length), c.result) << c.what;
  EXPECT_EQ(request(fd, VIDIOC_USER_GSENSOR_INFO, kBadPointer), -EFAULT);
  // A new frame is needed before looking again, since last_enc() would otherwise return the one
  // from before the refused records.
  ASSERT_EQ(cam::step(0, 1), 1);
  f = last_enc();
  EXPECT_EQ(0, std::memcmp(f.gsensor_data, &acc, sizeof acc));
  EXPECT_EQ(0, std::memcmp(f.gps_data, &gps, sizeof gps));
}

TEST_F(CaptureNodeTest, ACaptureWindowMustFitTheCamerasSensor) {
  load(0);
  load(2);
  struct Case {
    int node;
    camera_frame_rect r;
    int result;
  };
  // Offset and size count together: 320 + 1280 = 1600 and 180 + 720 = 900 lie inside 1920x1080,
  // while 2 + 1920 = 1922 does not. An empty width is refused too.
  const Case cases[] = {
      {0, {320, 180, 1280, 720}, 0},
      {2, {320, 180, 1280, 720}, 0},  // the sub stream is cut from the same sensor
      {0, {0, 0, 1920, 1080}, 0},
      {0, {0xFFC0, 0xFFDC, 1280, 720}, -EINVAL},  // a smaller sensor's negative offsets
      {0, {0, 0, 0, 720}, -EINVAL},
      {0, {2, 0, 1920, 1080}, -EINVAL},
  };
  for (const Case& c : cases) {
    const int fd = open(c.node);
    camera_frame_rect r = c.r;
    EXPECT_EQ(request(fd, VIDIOC_USER_CAMERA_FRAME, &r), c.result) << c.node << ": " << c.r.x << "," << c.r.y;
    close(fd);
  }
  // The log shows the offsets unsigned: 0xFFC0 is 65472 and 0xFFDC is 65500, which read as signed
  // 16-bit numbers are -64 and -36.
  EXPECT_THAT(hostk::printk_text(), HasSubstr("qv_capture0: capture window (65472,65500,1280,720) refused"));
}

TEST_F(CaptureNodeTest, TextBitmapsAreCopiedDuringTheRequest) {
  load(1);
  const int fd = open(1);
  // 200 * 40 gives 8000 luma bytes, and the two quarter-size chroma planes add 4000, so the bitmap
  // has 12000.
  std::vector<uint8_t> bitmap(200 * 40 * 3 / 2, 0x80);
  auto osd = [&](unsigned long cmd, uint32_t on, uint32_t w, uint32_t h, const void* bits) {
    record_osd_bitmap r{on, 50, 10, w, h, reinterpret_cast<drvcap_uaddr_t>(bits)};
    return request(fd, cmd, &r);
  };
  for (unsigned long cmd :
       {VIDIOC_USER_RECORD_OSD0, VIDIOC_USER_RECORD_OSD1, VIDIOC_USER_RECORD_OSD2, VIDIOC_USER_RECORD_OSD3})
    EXPECT_EQ(osd(cmd, 1, 200, 40, bitmap.data()), 0) << std::hex << cmd;
  // The caller frees the bitmap when the request returns.
  bitmap.assign(bitmap.size(), 0);
  bitmap.clear();
  // clear() keeps the capacity; this call asks the vector to give the memory back, as the caller's
  // free would.
  bitmap.shrink_to_fit();
  // This is enough for 16x16, 384 bytes. The case of 1922 by 16 would need 46128, so its size has
  // to be refused before the bitmap is read.
  std::vector<uint8_t> small(16 * 16 * 3 / 2);
  struct Case {
    const char* what;
    uint32_t on, w, h;
    const void* bits;
    int result;
  };
  // Switching a text off needs no bitmap, so null and a zero size are accepted with on = 0. With
  // on = 1 a null address is an invalid argument, while an address that cannot be read is a failed
  // copy.
  for (const Case& c : {Case{"off without a bitmap", 0, 0, 0, nullptr, 0},
                        Case{"on without a bitmap", 1, 16, 16, nullptr, -EINVAL},
                        Case{"wider than the picture", 1, 1922, 16, small.data(), -EINVAL},
                        Case{"an unreadable bitmap", 1, 16, 16, kBadPointer, -EFAULT}})
    EXPECT_EQ(osd(VIDIOC_USER_RECORD_OSD2, c.on, c.w, c.h, c.bits), c.result) << c.what;
  EXPECT_EQ(request(fd, VIDIOC_USER_RECORD_OSD0, kBadPointer), -EFAULT);
}

TEST_F(CaptureNodeTest, TheBuffersHolderClosingEndsStreaming) {
  load(1);
  // Streaming belongs to the file that asked for the buffers. Closing another file of the same
  // node leaves the path running; closing this one stops it without a STREAMOFF.
  const int holder = open(1);
  ASSERT_NO_FATAL_FAILURE(stream(holder, 640, 360));
  // A second file (the recorder's one-request opens) comes and goes.
  const int other = open(1);
  EXPECT_EQ(request_int(other, VIDIOC_USER_DEBUG_MSG, 1), 0);
  EXPECT_THAT(hostk::printk_text(), HasSubstr("qv_capture1: debug messages on"));
  close(other);
  EXPECT_EQ(cam::step(1, 1), -EBUSY) << "still streaming";
  close(holder);
  EXPECT_EQ(cam::step(1, 1), 1) << "the path stands";
}

}  // namespace

TEST_F(CaptureNodeTest, AJpegCaptureHandsTheNextFrameOverAsACopyThatStays) {
  hostk_fcn_ost_enc_push0 = enc_hook;
  hostk_fcn_ost_jpeg_push0 = jpeg_hook;
  load(0, true);
  const int fd = open(0);
  EXPECT_EQ(request_int(fd, VIDIOC_USER_JPEG_CAPTURE, 0), -EIO) << "not streaming";
  // A request turned down because nothing streams does not enter the count, which matters for the
  // total at the end.
  EXPECT_EQ(cam::jpeg_requests(0), 0u);
  ASSERT_NO_FATAL_FAILURE(stream(fd, 640, 360));
  ASSERT_EQ(cam::step(0, 2), 2);
  EXPECT_EQ(jpeg_seen(), 0u) << "nothing asked";

  // The value passed makes no difference to acceptance: 12345 is taken here just as 0 is later.
  ASSERT_EQ(request_int(fd, VIDIOC_USER_JPEG_CAPTURE, 12345), 0);
  EXPECT_EQ(cam::jpeg_requests(0), 1u);
  ASSERT_EQ(cam::step(0, 1), 1);
  ASSERT_EQ(jpeg_seen(), 1u);
  const mux_queue_unit j = last_jpeg();
  const queue_unit frame = last_enc();
  // The three planes lie back to back: 230400 bytes of luma, then two chroma planes of 57600 each,
  // 345600 in all.
  const uint32_t luma = 640 * 360;
  EXPECT_EQ(j.cap.ch, 0u);
  EXPECT_EQ(j.cap.width, 640u);
  EXPECT_EQ(j.cap.height, 360u);
  EXPECT_EQ(j.cap.buf[0], cam::jpeg_buffer(0));
  EXPECT_EQ(j.cap.buf[1], j.cap.buf[0] + luma);
  EXPECT_EQ(j.cap.buf[2], j.cap.buf[1] + luma / 4);
  // buf holds addresses in the board's RAM; taking off kRamBase gives the offset into the host
  // memory that stands for it.
  const uint8_t* copy = hostk::ram() + (j.cap.buf[0] - hostk::kRamBase);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(copy), uintptr_t{j.y_virt});
  // enc_hook gave this buffer back, but no step has run since, so it still holds the picture to
  // compare with.
  const uint8_t* picture = hostk::ram() + (frame.buf[0] - hostk::kRamBase);
  ASSERT_EQ(std::memcmp(copy, picture, luma * 3 / 2), 0) << "the frame the encoder got";
  // The bytes are saved apart, because copy points at the live memory and a later comparison with
  // itself would prove nothing.
  const std::vector<uint8_t> kept(copy, copy + luma * 3 / 2);

  // One frame a request; the frame buffers go round, the copy stays.
  ASSERT_EQ(cam::step(0, 20), 20);
  EXPECT_EQ(jpeg_seen(), 1u);
  // Twenty frames are more than the path's 14 buffers, so the frame buffers have been used again
  // by now, while the copy must be unchanged.
  EXPECT_EQ(std::memcmp(copy, kept.data(), kept.size()), 0);

  cam::fail_next_jpeg(0, -EIO);
  EXPECT_EQ(request_int(fd, VIDIOC_USER_JPEG_CAPTURE, 0), -EIO);
  ASSERT_EQ(cam::step(0, 1), 1);
  EXPECT_EQ(jpeg_seen(), 1u) << "a failed request delivers nothing";
  EXPECT_EQ(request_int(fd, VIDIOC_USER_JPEG_CAPTURE, 0), 0) << "only the next one fails";
  ASSERT_EQ(cam::step(0, 1), 1);
  EXPECT_EQ(jpeg_seen(), 2u);

  cam::unplug(0);
  EXPECT_EQ(request_int(fd, VIDIOC_USER_JPEG_CAPTURE, 0), 0) << "accepted while unplugged";
  // Unplugged, the path delivers no frame, so the accepted request has nothing to hand over and
  // the hook's count stays at 2.
  EXPECT_EQ(cam::step(0, 1), 0);
  EXPECT_EQ(jpeg_seen(), 2u);
  // The four are the first accepted request, the one made to fail, the one after it and the one
  // sent while unplugged; the one before streaming is left out.
  EXPECT_EQ(cam::jpeg_requests(0), 4u);
}

TEST_F(CaptureNodeTest, EachPathsJpegCopyHoldsItsLargestPictureInsideCapJpeg) {
  const hostk::bsp::Region* region = nullptr;
  for (const auto& r : hostk::bsp::regions())
    if (std::string(r.name) == "cap_jpeg") region = &r;
  ASSERT_NE(region, nullptr);
  // The region runs from 0x8CE00000 up to, but not including, 0x8DE00000; each copy below must lie
  // within that range.
  EXPECT_EQ(region->base, 0x8CE00000u);
  EXPECT_EQ(region->size, 0x1000000u);
  struct Span {
    uint32_t begin, end;
  };
  std::vector<Span> spans;
  for (int ch = 0; ch < cam::kPaths; ++ch) {
    // Paths 0 and 1 are measured by the main stream's largest picture and the others by the sub
    // stream's, at one and a half bytes a pixel.
    const uint32_t room = ch < 2 ? cam::kMainMaxWidth * cam::kMainMaxHeight * 3 / 2
                                 : cam::kSubMaxWidth * cam::kSubMaxHeight * 3 / 2;
    const uint32_t b = cam::jpeg_buffer(ch);
    EXPECT_GE(b, region->base) << ch;
    // The ends are added in 64 bits, so a sum past the 32-bit range cannot wrap round and pass as
    // small.
    EXPECT_LE(uint64_t{b} + room, uint64_t{region->base} + region->size) << ch;
    // A span's end is the first byte after it, so neighbours may touch without overlapping.
    // Comparing with the earlier spans is enough, as each pair is met once when its later member
    // comes up.
    for (const Span& s : spans) EXPECT_TRUE(b + room <= s.begin || s.end <= b) << ch;
    spans.push_back({b, b + room});
  }
}
