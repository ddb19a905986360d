// The commands of "/dev/qv_mux" with their checks and log lines, the mapping
// rules, the UI rotation, load and unload.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bsp/bsp.h"
#include "camera/capture.h"
#include "dispmux_fixture.h"
#include "hostk/hostk.h"
#include "plat/plat.h"

namespace dispmux_test {
namespace {

namespace cam = hostk::bsp::camera;

// Sends commands to the display multiplexer through its device node and checks the return codes,
// the kernel log, the display channels and the pixels in simulated memory. Records are built as
// structs, flattened to bytes for the tables and handed over by pointer through call(). The module
// and the open descriptor come from the fixture, while the load and unload tests replace them on
// their own. After refused commands, a frame captured on channel 2 and read back from the panel
// shows that the earlier layout still holds.
constexpr unsigned kSubW = 640, kSubH = 360;
// These are physical addresses: subtracting hostk::kRamBase and adding hostk::ram() gives the
// pointer through which a test can reach the same memory.
constexpr uint32_t kFbVideo = 0x82D00000u;  // the board's "fb_video"
constexpr uint32_t kFbJpeg = 0x8C600000u;   // and "fb_jpeg"
// Two bytes per pixel, so a 480 x 320 surface takes 307200 bytes.
constexpr uint32_t kSurface = kW * kH * 2;  // bytes of one UI surface

// Copies the record's raw memory, padding included, so that one table can hold arguments of
// different types. T has to be trivially copyable.
template <class T>
std::vector<uint8_t> bytes(const T& rec) {
  std::vector<uint8_t> b(sizeof rec);
  std::memcpy(b.data(), &rec, sizeof rec);
  return b;
}
std::vector<uint8_t> word(int v) { return bytes(v); }


// Sets only the size of the first unit and leaves the rest zero, which is enough for the size
// checks: 640 x 360 is accepted, 641 x 360 refused.
jpeg_queue_unit still(unsigned w, unsigned h) {
  jpeg_queue_unit j{};
  j.unit[0].cap.width = w;
  j.unit[0].cap.height = h;
  return j;
}

struct Call {
  const char* what;
  unsigned long cmd;
  std::vector<uint8_t> arg;  // empty: no argument
};

class DispmuxCommandTest : public DispmuxTest {
 protected:
  // The table entries are const but the command takes a writable pointer, so the argument is
  // copied first. An empty vector is turned into an explicit null, because data() of an empty
  // vector need not be null.
  int call(const Call& c) {
    std::vector<uint8_t> a = c.arg;
    return cmd_ptr(c.cmd, a.empty() ? nullptr : a.data());
  }
  // Channel 2 full screen, upright: the layout the checks below rely on.
  void expect_live_view_of_channel_2() {
    const uint32_t n = capture(2);
    // A failing ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(show());
    // Comparing the frame number as well as the channel keeps an older picture of channel 2 from
    // passing.
    EXPECT_EQ(read_code(panel(), kSubW, kSubH), (blockcode::Reading{2, n}));
  }
  uint16_t* surface(int i) {
    // The surfaces do not lie in index order: surface 2 follows surface 0 at byte 307200, and
    // surface 1 comes last at byte 614400.
    const uint32_t off[3] = {0, 2 * kSurface, kSurface};
    return reinterpret_cast<uint16_t*>(hostk::ram() + (kFbVideo - hostk::kRamBase) + off[i]);
  }
};

// The rows share one device and their order counts: the still zoom that finds no still has to run
// before the row that supplies one.
TEST_F(DispmuxCommandTest, CommandsLogWhatTheyDid) {
  struct Case {
    Call call;
    bool debug;  // with IOCTL_SET_MUX_DEBUG_MSG on
    // Looked up as a part of the log, so other lines may surround it. Odd window sizes are logged
    // rounded up to even ones: 201 x 99 becomes 202 x 100, and 3 x 5 becomes 4 x 6.
    const char* text;
  } cases[] = {
      {{"fps", IOCTL_SET_MUX_FPS, word(15)}, false, "IOCTL_SET_MUX_FPS = 15fps\n"},
      {{"rotate 180", IOCTL_SET_MUX_ROTATE, word(2)}, false, "IOCTL_SET_MUX_ROTATE = 2\nROTATE 180\n"},
      {{"rotate 270", IOCTL_SET_MUX_ROTATE, word(3)}, false, "IOCTL_SET_MUX_ROTATE = 3\nROTATE 270\n"},
      {{"debug on", IOCTL_SET_MUX_DEBUG_MSG, word(1)}, false, "IOCTL_SET_MUX_DEBUG_MSG = ON\n"},
      {{"debug off", IOCTL_SET_MUX_DEBUG_MSG, word(0)}, false, "IOCTL_SET_MUX_DEBUG_MSG = OFF\n"},
      {{"composite size", IOCTL_SET_MUX_CVBS_RES, bytes(mux_rect{0, 0, 720, 576})}, false,
       "IOCTL_SET_MUX_CVBS_RES = 720x576\n"},
      {{"decoder mode", IOCTL_SET_MUX_DEC, {}}, false, "IOCTL_SET_MUX_DEC\n"},
      {{"output off", IOCTL_SET_MUX_DISP_ONOFF, word(0)}, false,
       "IOCTL_SET_MUX_DISP_ONOFF - DISP OFF\n-> VIDEO BUFFER CLEAR.\n"},
      {{"output on", IOCTL_SET_MUX_DISP_ONOFF, word(1)}, false, "IOCTL_SET_MUX_DISP_ONOFF - DISP ON\n"},
      {{"no such command", 0x402, {}}, false, "QV_MUX[Err] : Unsupported ioctl[1026]!!!\n"},
      {{"still zoom without a still", IOCTL_SET_MUX_JPEG_ZOOM, bytes(mux_zoom_rect{})}, false,
       "JPEG_IMAGE_BUFFER is NULL!!!!!\n"},
      {{"still", IOCTL_SET_MUX_JPEG, bytes(still(640, 360))}, false, "IOCTL_SET_MUX_JPEG\n"},
      {{"motion control", IOCTL_SET_MUX_MOTION_CONTROL, bytes(MOTION{})}, false,
       "IOCTL_SET_MUX_MOTION_CONTROL\n[MUX] MOTION PARAM[0] = 0\n[MUX] px_threshold\t= 51\n"
       "[MUX] mb_threshold \t= 5802\n[MUX] tm_threshold  = 1\n[MUX] spatial       = 15\n"},
      {{"live mode", IOCTL_SET_MUX_LIVE, {}}, true, "MUX : IOCTL_SET_MUX_LIVE\n"},
      {{"layout", IOCTL_SET_MUX_DISP, bytes(layout(MUX_DISP_PIP, 2, 3, 10, 20, 201, 99))}, true,
       "MUX : IOCTL_SET_MUX_DISP\nMUX : mux_disp.mode = PIP\nMUX : mux_disp.ch = 2, 3\n"
       "MUX : mux_disp.pip = 10,20 -> 202 x 100\n"},
      {{"full-screen window", IOCTL_SET_MUX_DISP_FULL, bytes(mux_rect{1, 2, 3, 5})}, true,
       "MUX : IOCTL_SET_MUX_DISP_FULL\nMUX : Display FULL = 1,2 -> 4 x 6\n"},
      {{"inset window", IOCTL_SET_MUX_DISP_PIP, bytes(mux_rect{4, 6, 101, 51})}, true,
       "MUX : Display PIP  = 4,6 -> 102 x 52\n"},
      {{"zoom", IOCTL_SET_MUX_ZOOM, bytes(mux_zoom_rect{0, 0, 8, 8, 0, 0, 8, 8})}, true, "MUX : IOCTL_SET_MUX_ZOOM\n"},
      {{"zoom out", IOCTL_SET_MUX_ZOOMOUT, {}}, true, "MUX : IOCTL_SET_MUX_ZOOMOUT\n"},
      {{"lcd off", IOCTL_SET_MUX_LCD_ONOFF, word(0)}, true, "MUX : IOCTL_SET_MUX_LCD_ONOFF - LCD OFF\n"},
      {{"lcd on", IOCTL_SET_MUX_LCD_ONOFF, word(1)}, true, "MUX : IOCTL_SET_MUX_LCD_ONOFF - LCD ON\n"},
      {{"composite on", IOCTL_SET_MUX_CVBS_ONOFF, word(1)}, true, "MUX : IOCTL_SET_MUX_CVBS_ONOFF - CVBS ON\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.what);
    // Set again for each row because some rows switch it themselves. The log is cleared afterwards
    // so that this command's own line cannot satisfy the search.
    ASSERT_EQ(cmd(IOCTL_SET_MUX_DEBUG_MSG, c.debug ? 1 : 0), 0);
    hostk::printk_clear();
    // The unknown command 0x402 returns 0 too, so its log line, with the number in decimal as
    // 1026, is the only sign that it was not carried out.
    EXPECT_EQ(call(c.call), 0);
    EXPECT_NE(hostk::printk_text().find(c.text), std::string::npos) << hostk::printk_text();
  }
}

TEST_F(DispmuxCommandTest, QuietCases) {
  // Rotation values outside 0-3 are stored with the first line only; 0x203
  // does nothing at all; debug lines stay off by default.
  hostk::printk_clear();
  ASSERT_EQ(cmd(IOCTL_SET_MUX_ROTATE, 5), 0);
  EXPECT_EQ(hostk::printk_text(), "IOCTL_SET_MUX_ROTATE = 5\n");
  hostk::printk_clear();
  ASSERT_EQ(cmd(0x203), 0);
  ASSERT_EQ(cmd(IOCTL_SET_MUX_LIVE), 0);
  ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_DISP, layout(MUX_DISP_FULL, 2, 3, 0, 0, 0, 0)), 0);
  EXPECT_EQ(hostk::printk_text(), "");
  // Rotation 5 composes without turning: the 480 x 320 picture goes to the
  // channel as it is.
  ASSERT_EQ(cmd(IOCTL_SET_MUX_LCD_ONOFF, 1), 0);
  // A quarter turn would have made the picture 320 wide instead of 480.
  EXPECT_EQ(disp::read_channel(disp::kLcdVideo).width, kW);
}

TEST_F(DispmuxCommandTest, LoadSetsTheMotionDefaults) {
  // Taken before the printk_clear further down, which would drop the lines printed while the
  // module loaded.
  const std::string log = hostk::printk_text();
  for (const char* line : {"[MUX] MOTION PARAM[3] = 5\n", "[MUX] px_threshold\t= 12\n", "[MUX] mb_threshold \t= 1365\n",
                           "[MUX] spatial       = 3\n", "Channel 3 : First Frame Check\n",
                           " ++++++ fb_scaler : pbuf = 83000000\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  // Starts at -1 so that the 0 expected below has to come from the driver.
  int moved = -1;
  EXPECT_EQ(cmd_ptr(IOCTL_GET_MUX_MOTION, &moved), 0);
  EXPECT_EQ(moved, 0);
  PARAM p{};
  // The grid matches the picture: 800 / 32 = 25 blocks across and 480 / 32 = 15 down, 375 in all
  // and well under the limit of 1500.
  for (auto& c : p.ch) c = {800, 480, 32, 32, 25, 15, 0, 15, 2, 2, {20, 15, 13, 10, 7, 5}, 16000000, 5, 30};
  hostk::printk_clear();
  EXPECT_EQ(cmd_rec(IOCTL_SET_MUX_MOTION, p), 0);
  EXPECT_EQ(hostk::printk_text(), "IOCTL_SET_MUX_MOTION\n");
}

TEST_F(DispmuxCommandTest, BadRecordsAreRefusedAndChangeNothing) {
  ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_DISP, layout(MUX_DISP_FULL, 2, 3, 0, 0, 0, 0)), 0);
  PARAM grid{};
  // Blocks of 8 x 8 give 100 x 60 = 6000 blocks, four times the limit.
  for (auto& c : grid.ch) c = {800, 480, 8, 8, 100, 60, 0, 15, 2, 2, {20, 15, 13, 10, 7, 5}, 16000000, 5, 30};
  MOTION level{};
  // The other channels stay at level 0, so one bad entry must be enough to refuse the whole
  // record.
  level.ch[1].sensitivity = 6;
  const struct {
    Call call;
    // Compared as the whole log, so an empty string demands a silent refusal. The two oversized
    // LCD rows hit different limits: 720 x 480 is no larger than the accepted 720 x 576 composite
    // picture, but needs 691200 bytes where a UI surface has 307200.
    const char* log;
  } cases[] = {
      {{"main channel 4", IOCTL_SET_MUX_DISP, bytes(layout(MUX_DISP_FULL, 4, 1, 0, 0, 0, 0))}, ""},
      {{"inset channel 255", IOCTL_SET_MUX_DISP, bytes(layout(MUX_DISP_PIP, 0, 255, 0, 0, 10, 10))}, ""},
      {{"mode 2", IOCTL_SET_MUX_DISP, bytes(layout(2, 0, 1, 0, 0, 10, 10))}, ""},
      {{"negative window", IOCTL_SET_MUX_DISP, bytes(layout(MUX_DISP_PIP, 0, 1, -4, 0, 10, 10))}, ""},
      {{"fps 0", IOCTL_SET_MUX_FPS, word(0)}, ""},
      {{"snapshot wider than 1920", IOCTL_SET_MUX_JPEG_SNAP, bytes(mux_zoom_rect{0, 0, 640, 360, 0, 0, 1922, 1080})},
       "JPEG_SNAP_OUT Size Error!!! - (1922x1080)\n"},
      {{"snapshot taller than 1080", IOCTL_SET_MUX_JPEG_SNAP, bytes(mux_zoom_rect{0, 0, 640, 360, 0, 0, 1920, 1082})},
       "JPEG_SNAP_OUT Size Error!!! - (1920x1082)\n"},
      {{"snapshot of nothing", IOCTL_SET_MUX_JPEG_SNAP, bytes(mux_zoom_rect{0, 0, 640, 360, 0, 0, 0, 360})},
       "JPEG_SNAP_OUT Size Error!!! - (0x360)\n"},
      {{"still of no size", IOCTL_SET_MUX_JPEG, bytes(still(0, 360))}, "IOCTL_SET_MUX_JPEG\n"},
      {{"still beyond 1920 x 1080", IOCTL_SET_MUX_JPEG, bytes(still(1920, 1088))}, "IOCTL_SET_MUX_JPEG\n"},
      {{"still of odd width", IOCTL_SET_MUX_JPEG, bytes(still(641, 360))}, "IOCTL_SET_MUX_JPEG\n"},
      {{"lcd beyond an output buffer", IOCTL_SET_MUX_LCD_RES, bytes(mux_rect{0, 0, 800, 600})}, ""},
      {{"lcd beyond the UI surfaces", IOCTL_SET_MUX_LCD_RES, bytes(mux_rect{0, 0, 720, 480})}, ""},
      {{"lcd of odd height", IOCTL_SET_MUX_LCD_RES, bytes(mux_rect{0, 0, 480, 319})}, ""},
      {{"composite beyond an output buffer", IOCTL_SET_MUX_CVBS_RES, bytes(mux_rect{0, 0, 722, 576})}, ""},
      {{"composite of no size", IOCTL_SET_MUX_CVBS_RES, bytes(mux_rect{0, 0, 0, 0})}, ""},
      {{"motion grid beyond 1500 blocks", IOCTL_SET_MUX_MOTION, bytes(grid)}, ""},
      {{"sensitivity level 6", IOCTL_SET_MUX_MOTION_CONTROL, bytes(level)}, ""},
  };
  // Gives the snapshots a good size before the refused ones, so that the end of the test can tell
  // whether one of those was stored.
  ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_JPEG_SNAP, mux_zoom_rect{0, 0, 640, 360, 0, 0, 320, 180}), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.what);
    hostk::printk_clear();
    EXPECT_EQ(call(c.call), -EINVAL);
    EXPECT_EQ(hostk::printk_text(), c.log);
  }
  expect_live_view_of_channel_2();
  // Snapshots keep the last good size.
  uint8_t* m = map();
  ASSERT_NE(m, nullptr);
  mux_queue_unit u = draw_frame(kTestFrames, kSubW, kSubH, 0, 77);
  ASSERT_EQ(hostk::bsp::push_jpeg(0, &u), 0);
  int mask = 0;
  // Polls for about ten seconds at most. The mask is zeroed in each round, so the 1 that stands
  // for channel 0 must come from the latest call.
  for (int i = 0; i < 10000 && mask != 1; ++i) {
    mask = 0;
    ASSERT_EQ(cmd_ptr(IOCTL_GET_MUX_JPEG_DONE, &mask), 0);
    if (mask != 1) usleep(1000);
  }
  ASSERT_EQ(mask, 1);
  // The brightness plane is the first 320 * 180 = 57600 bytes of the mapping. With a refused size
  // in force the rows would lie elsewhere and the code would not read as frame 77.
  EXPECT_EQ(read_code(Luma{320, 180, std::vector<uint8_t>(m, m + 320 * 180)}, kSubW, kSubH),
            (blockcode::Reading{0, 77}));
}

TEST_F(DispmuxCommandTest, UnreadableRecordsFailAndChangeNothing) {
  ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_DISP, layout(MUX_DISP_FULL, 2, 3, 0, 0, 0, 0)), 0);
  // Not null, so it cannot pass for a missing argument, yet it lies in the first page, which is
  // normally unmapped, so the copy fails.
  void* bad = reinterpret_cast<void*>(16);
  for (unsigned long c : {IOCTL_SET_MUX_JPEG, IOCTL_GET_MUX_JPEG_DONE, IOCTL_SET_MUX_FPS, IOCTL_GET_MUX_LIVE_COPY_DONE,
                          IOCTL_SET_MUX_JPEG_SNAP, IOCTL_SET_MUX_JPEG_ZOOM, IOCTL_SET_MUX_DISP,
                          IOCTL_SET_MUX_DISP_FULL, IOCTL_SET_MUX_DISP_PIP, IOCTL_SET_MUX_ZOOM, IOCTL_SET_MUX_PREVIEW,
                          IOCTL_SET_MUX_LCD_ONOFF, IOCTL_SET_MUX_CVBS_ONOFF, IOCTL_SET_MUX_DISP_ONOFF,
                          IOCTL_SET_MUX_ROTATE, IOCTL_SET_MUX_CVBS_RES, IOCTL_SET_MUX_LCD_RES,
                          IOCTL_SET_MUX_GUI_ROTATE, IOCTL_SET_MUX_DEBUG_MSG, IOCTL_SET_MUX_MOTION,
                          IOCTL_SET_MUX_MOTION_CONTROL, IOCTL_GET_MUX_MOTION}) {
    // The list holds GET commands too, which covers copying out to the caller as well as copying
    // in.
    EXPECT_EQ(cmd_ptr(c, bad), -EFAULT) << std::hex << c;
  }
  // Read as zeros these would have switched the output off, gone to
  // channel 0 and stopped turning the picture.
  expect_live_view_of_channel_2();
}

TEST_F(DispmuxCommandTest, MappingBacksTheSnapshotBuffersOnly) {
  // Shorter than both snapshot halves: refused.
  EXPECT_EQ(plat::mmap(nullptr, 2 * kJpegHalf - 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0), MAP_FAILED);
  EXPECT_EQ(errno, EINVAL);
  // Exactly both halves is accepted while one page less was refused, which pins the smallest
  // permitted length.
  void* exact = plat::mmap(nullptr, 2 * kJpegHalf, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  ASSERT_NE(exact, MAP_FAILED);
  plat::munmap(exact, 2 * kJpegHalf);

  // The line about the mapping is a debug message and would be missing with debugging off.
  ASSERT_EQ(cmd(IOCTL_SET_MUX_DEBUG_MSG, 1), 0);
  uint8_t* m = map();
  ASSERT_NE(m, nullptr);
  EXPECT_NE(hostk::printk_text().find("MUX : [QV_MUX Driver :  MMAP OK]\n"), std::string::npos);
  // The same buffers seen through their physical address, so that writes can be checked from both
  // sides.
  uint8_t* ram = hostk::ram() + (kFbJpeg - hostk::kRamBase);
  m[0] = 0x5A;
  // The last byte of the second half; together with byte 0 it shows that the buffers are mapped
  // from end to end.
  m[2 * kJpegHalf - 1] = 0xA5;
  EXPECT_EQ(ram[0], 0x5A);
  EXPECT_EQ(ram[2 * kJpegHalf - 1], 0xA5);
  // Written from the memory side this time: a private copy would not show it in the mapping.
  ram[kJpegHalf] = 0x33;
  EXPECT_EQ(m[kJpegHalf], 0x33);
  // Past the two halves nothing backs the mapping.
  EXPECT_EXIT(
      {
        ::signal(SIGBUS, SIG_DFL);  // not the sanitizer's report
        m[2 * kJpegHalf + 4096] = 1;
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

TEST_F(DispmuxCommandTest, GuiRotationTurnsTheDrawingSurfaceOntoThePanel) {
  // The UI draws into surface 2; mark one pixel.
  const unsigned sx = 20, sy = 30;
  surface(2)[sy * kW + sx] = 0x07E0;
  // Turns a drawing position into an index on the turned surface, whose rows are 320 pixels long.
  // The mark at (20, 30) lands in row 479 - 20 = 459, column 30, which is index 459 * 320 + 30 =
  // 146910.
  auto at270 = [](unsigned x, unsigned y) { return (kW - 1 - x) * kH + y; };  // code 7 into the 320 x 480 surface
  ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_GUI_ROTATE, mux_rect{0, 0, kW, kH}), 0);
  EXPECT_EQ(surface(1)[at270(sx, sy)], 0x07E0);
  // The right-hand neighbour lands one row higher and still has the background value 0xF81F, so
  // the turn is exact to the pixel.
  EXPECT_EQ(surface(1)[at270(sx + 1, sy)], 0xF81F);
  auto ui = disp::read_channel(disp::kLcdUi);
  EXPECT_TRUE(ui.enabled);
  // Offset 2 * kSurface is surface 1, the one just filled.
  EXPECT_EQ(ui.base[0], kFbVideo + 2 * kSurface);

  // More than a third of the panel, or more than the panel: whole-surface
  // updates, flipping to the other shown surface.
  for (mux_rect r : {mux_rect{0, 0, 400, 200}, mux_rect{0, 0, 800, 480}}) {
    // A third of the panel is 51200 pixels and 400 x 200 is 80000, so the display flips from
    // surface 1 to 0; the oversized rectangle then flips it back to 1, which the next steps rely
    // on.
    ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_GUI_ROTATE, r), 0);
    ui = disp::read_channel(disp::kLcdUi);
    EXPECT_EQ(ui.base[0], r.w == 400 ? kFbVideo : kFbVideo + 2 * kSurface) << r.w;
  }

  // A small rectangle goes into the shown surface (1) in place; one reaching
  // past the surface is cut at its edge.
  surface(2)[100 * kW + 101] = 0x001F;
  surface(2)[315 * kW + 475] = 0xF800;
  // 256 pixels are far below the threshold, so no flip may happen.
  ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_GUI_ROTATE, mux_rect{96, 96, 16, 16}), 0);
  // This one would end at (510, 350); only the 10 x 10 pixels inside the 480 x 320 surface remain.
  ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_GUI_ROTATE, mux_rect{470, 310, 40, 40}), 0);
  EXPECT_EQ(surface(1)[at270(101, 100)], 0x001F);
  EXPECT_EQ(surface(1)[at270(475, 315)], 0xF800);
  // Surface 0 was last filled before this mark was drawn, so the background value shows that the
  // small update did not reach it.
  EXPECT_EQ(surface(0)[at270(101, 100)], 0xF81F);
  EXPECT_EQ(disp::read_channel(disp::kLcdUi).base[0], kFbVideo + 2 * kSurface);
}

TEST_F(DispmuxCommandTest, GuiRotationGivesUpWhenNothingTakesIt) {
  // -ESRCH would mean that no thread of this name was running, and the timeout below would then
  // prove nothing about its absence.
  ASSERT_NE(hostk::stop_kthread("qv_mux_thread2"), -ESRCH);
  hostk::printk_clear();
  // The command returns 0 even when it gives up, so only the log tells a timeout from a finished
  // rotation.
  EXPECT_EQ(cmd_rec(IOCTL_SET_MUX_GUI_ROTATE, mux_rect{0, 0, kW, kH}), 0);
  EXPECT_EQ(hostk::printk_text(), "IOCTL_SET_MUX_GUI_ROTATE Time out!!!!! 300ms over!!!\n");
}

TEST_F(DispmuxCommandTest, UnloadWaitsForTheLastCloseAndLeavesNothingBehind) {
  ASSERT_NE(map(), nullptr);
  std::string message;
  EXPECT_NE(hostk::rmmod("dispmux", &message), 0) << "open";
  // The descriptor goes first and the mapping second, so that each is seen to hold the module by
  // itself. Resetting fd_ and map_ marks both as already released.
  plat::close(fd_);
  fd_ = -1;
  EXPECT_NE(hostk::rmmod("dispmux", &message), 0) << "still mapped";
  EXPECT_TRUE(hostk::module_loaded("dispmux"));
  plat::munmap(map_, kMapLen);
  map_ = nullptr;
  ASSERT_EQ(hostk::rmmod("dispmux", &message), 0) << message;
  EXPECT_EQ(hostk::printk_text().find("BUG"), std::string::npos);
  EXPECT_TRUE(hostk::kthreads().empty());
  mux_queue_unit u = draw_frame(kTestFrames, kSubW, kSubH, 0, 1);
  // With the module gone nothing takes the camera's frames any more, and both paths must report
  // that instead of calling into unloaded code.
  EXPECT_EQ(hostk::bsp::push_live(0, &u), -1);
  EXPECT_EQ(hostk::bsp::push_jpeg(0, &u), -1);
  EXPECT_LT(plat::open("/dev/qv_mux", O_RDWR), 0);
  // A reload starts afresh.
  ASSERT_EQ(load(), 0) << hostk::printk_text();
  ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_DISP, layout(MUX_DISP_FULL, 2, 3, 0, 0, 0, 0)), 0);
  expect_live_view_of_channel_2();
}

TEST_F(DispmuxCommandTest, StatisticsLineOncePerTickWithDebugOn) {
  ASSERT_EQ(cmd(IOCTL_SET_MUX_DEBUG_MSG, 1), 0);
  // The clock first: no tick on the host clock may fall between the
  // captures and the one this test steps.
  hostk::take_clock();
  // This tick uses up whatever was counted before, so the next line covers just the two captures
  // below.
  hostk::advance(1000);
  hostk::printk_clear();
  capture(0);
  capture(0);
  hostk::advance(1000);
  // The mux thread's own start line may land in between.
  EXPECT_NE(hostk::printk_text().find(" : C[ 0.2][ 0.0], P["), std::string::npos) << hostk::printk_text();
  // The counters start over with each tick.
  hostk::printk_clear();
  // With no capture since the last tick the line must show zeros; a counter that was not reset
  // would repeat the 0.2.
  hostk::advance(1000);
  EXPECT_NE(hostk::printk_text().find(" : C[ 0.0][ 0.0], P[ 0.0][ 0.0], V[ 0.0], M[0.0, 0.0]\n"), std::string::npos)
      << hostk::printk_text();
  EXPECT_EQ(hostk::printk_text().find(" : C[ 0.2]"), std::string::npos);
  hostk::release_clock();
}

TEST_F(DispmuxCommandTest, LoadThatCannotFitItsBuffersLeavesNothingBehind) {
  // The fixture has already loaded the module, and a load with other parameters needs it out
  // first.
  unload();
  // One size too large for the buffers, one of odd width and one of zero width, each refused at
  // load.
  for (const char* params : {"lcd_width=800 lcd_height=600", "lcd_width=481 lcd_height=320", "lcd_width=0"}) {
    SCOPED_TRACE(params);
    EXPECT_EQ(load(params), -EINVAL);
    EXPECT_FALSE(hostk::module_loaded("dispmux"));
  }
  EXPECT_TRUE(hostk::kthreads().empty());
  mux_queue_unit u = draw_frame(kTestFrames, kSubW, kSubH, 0, 1);
  // A load that stops halfway has to undo what it had set up, so neither the frame path nor the
  // device node may remain.
  EXPECT_EQ(hostk::bsp::push_live(0, &u), -1);
  EXPECT_LT(plat::open("/dev/qv_mux", O_RDWR), 0);
}

// The composite output as the UI's surface over a colour bar, the LCD off.
TEST_F(DispmuxCommandTest, CompositeGuiLoadDrawsTheColourBar) {
  unload();
  ASSERT_EQ(load(std::string(kParams) + " cvbs_gui=1"), 0) << hostk::printk_text();
  EXPECT_NE(hostk::printk_text().find("COLOR MAKE!!!!!!!!\n"), std::string::npos);
  EXPECT_FALSE(disp::device(0).on);
  const auto gui = disp::read_channel(disp::kCvbsGui);
  EXPECT_TRUE(gui.enabled);
  EXPECT_EQ(gui.format, 10u);
  EXPECT_EQ(gui.width, 720u);
  EXPECT_EQ(gui.height, 576u);
  EXPECT_EQ(gui.base[0], kFbVideo);
  const auto layer = disp::mixer_layer(disp::kCvbsMixer, 1);
  EXPECT_TRUE(layer.key_on);
  EXPECT_EQ(layer.key, 0xFF00FFu);
  // The mask keeps the upper 5, 6 and 5 bits of the colours, so a 16-bit 0xF81F pixel matches the
  // key however its missing low bits are filled in.
  EXPECT_EQ(layer.mask, 0xF8FCF8u);
  // Red, green, blue, white, black, yellow, cyan, grey, 90 pixels each.
  const uint32_t bars[8] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x000000, 0xFFFF00, 0x00FFFF, 0x7B7D7B};
  const disp::Image c = disp::composite_image();
  ASSERT_EQ(c.width, 720u);
  for (unsigned i = 0; i < 8; ++i) {
    // Samples row 300 in the middle of each bar, at columns 45, 135 and so on up to 675, away from
    // the edges where neighbouring colours could mix.
    const uint8_t* px = &c.rgb[(size_t{300} * c.width + 45 + 90 * i) * 3];
    EXPECT_EQ(uint32_t{px[0]} << 16 | uint32_t{px[1]} << 8 | px[2], bars[i]) << "bar " << i;
  }
}

}  // namespace
}  // namespace dispmux_test
