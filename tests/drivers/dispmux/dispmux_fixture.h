// The multiplexer module loaded as the boot loads it, "/dev/qv_mux" opened as
// the recorder opens it, the display's refreshes stepped by the test, and
// the pictures on the panel read back as luminance with the cameras' block
// codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bsp/display.h"
#include "camera/blockcode.h"
#include "sandbox_fixture.h"
#include "uapi/qv_mux.h"

namespace dispmux_test {

namespace disp = hostk::bsp::display;

inline constexpr size_t kMapLen = 0xFD2000;  // what the recorder maps
inline constexpr size_t kJpegHalf = QV_MUX_JPEG_HALF_SIZE;
inline constexpr unsigned kW = 480, kH = 320;  // the LCD output as loaded
inline constexpr const char* kParams = "lcd_width=480 lcd_height=320";

// A luminance picture, rows top to bottom.
struct Luma {
  unsigned width = 0, height = 0;
  std::vector<uint8_t> y;
  uint8_t at(unsigned x, unsigned yy) const { return y[size_t{yy} * width + x]; }
};
Luma luma(const disp::Image& rgb);
Luma crop(const Luma& l, unsigned x, unsigned y, unsigned w, unsigned h);
Luma resample(const Luma& l, unsigned w, unsigned h);  // nearest sample
Luma turn180(const Luma& l);

// A display layout record: mode, main and inset channel, inset window.
inline mux_disp layout(uint8_t mode, uint8_t main_ch, uint8_t inset_ch, int x = 0, int y = 0, int w = 0, int h = 0) {
  mux_disp d{};
  d.mode = mode;
  d.ch = main_ch;
  d.second_ch = inset_ch;
  d.x = x;
  d.y = y;
  d.w = w;
  d.h = h;
  return d;
}
// The block code of a camera picture of cam_w x cam_h shown scaled in the
// region l.
std::optional<blockcode::Reading> read_code(const Luma& l, unsigned cam_w, unsigned cam_h);
double mean(const Luma& l);

// A YUV 4:2:0 picture the test draws into simulated memory: mid grey with
// the block code of (camera, frame). Returns its frame record (ch = camera).
mux_queue_unit draw_frame(uint32_t phys, unsigned w, unsigned h, unsigned camera, uint32_t frame);
// Memory no region of the board uses, for the test's own pictures.
inline constexpr uint32_t kTestFrames = 0x8F000000u;

class DispmuxTest : public SandboxTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  int load(const std::string& params = kParams);  // insmod and open; the result of insmod
  void unload();                                  // close, unmap and rmmod
  int cmd(unsigned long c);                       // ioctl; -errno on failure
  int cmd(unsigned long c, int value);
  int cmd_ptr(unsigned long c, void* arg);
  template <class T>
  int cmd_rec(unsigned long c, const T& rec) {
    T copy = rec;
    return cmd_ptr(c, &copy);
  }
  uint8_t* map();  // the recorder's mapping of the snapshot buffer

  // One frame of capture path ch; its frame number.
  uint32_t capture(int ch);
  // Steps device dev's refreshes until its video channel shows a new
  // picture; false when none came. At 30 pictures a second or fewer no two
  // refreshes in a row show one, so the picture seen is the one found.
  bool show(int dev = 0);
  Luma panel() const { return luma(disp::panel_image()); }
  // Polls until the printk ring holds text; false when it never did.
  static bool logged(const std::string& text);

  int fd_ = -1;
  uint8_t* map_ = nullptr;
};

}  // namespace dispmux_test
