// A boot with live video: the power loop reached, both cameras encoding
// into the stream queue, and the panel showing the front camera full
// screen, scaled and turned for the portrait panel, as the multiplexer
// comes up after its load.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board_process.h"
#include "bsp/display.h"
#include "camera/blockcode.h"
#include "hostk/hostk.h"
#include "uapi/qv_stream.h"

namespace {

namespace disp = hostk::bsp::display;

constexpr int kBootMs = 60000;
constexpr size_t kQueueMap = 0x2D00000;

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return done();
}

// The board's physical memory, read through the board process's own
// descriptor of it: the encoder stream queue at the start of "enc_stream".
class BoardQueue {
 public:
  BoardQueue(pid_t pid, const std::string& root) {
    uint32_t base = 0;
    std::ifstream pmap(root + "/proc/pmap");
    for (std::string line; std::getline(pmap, line);) {
      unsigned b = 0, size = 0;
      char name[64] = "";
      if (std::sscanf(line.c_str(), "%x %x %63s", &b, &size, name) == 3 && std::strcmp(name, "enc_stream") == 0)
        base = b;
    }
    if (!base) return;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& e : std::filesystem::directory_iterator(fds)) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string().find("memfd:hostk-ram") == std::string::npos) continue;
      const int fd = ::open(e.path().c_str(), O_RDONLY);
      if (fd < 0) continue;
      void* p = ::mmap(nullptr, kQueueMap, PROT_READ, MAP_SHARED, fd, base - hostk::kRamBase);
      ::close(fd);
      if (p != MAP_FAILED) q_ = static_cast<const qv_queue*>(p);
      return;
    }
  }
  ~BoardQueue() {
    if (q_) ::munmap(const_cast<qv_queue*>(q_), kQueueMap);
  }
  bool mapped() const { return q_ != nullptr; }
  uint32_t push_id() const { return q_->push_id; }
  // Intact video records of a channel between the valid end and the push
  // position.
  unsigned video(unsigned ch) const {
    unsigned n = 0;
    for (uint32_t i = q_->vaild_end % QV_QUEUE_ENTRIES; i != q_->push_id % QV_QUEUE_ENTRIES;
         i = (i + 1) % QV_QUEUE_ENTRIES) {
      const uint32_t off = q_->queue_table[i].data_offset;
      if (off + sizeof(qv_fsh_t) > QV_QUEUE_BUFFER_SIZE) continue;
      qv_fsh_t h;
      std::memcpy(&h, q_->buffer + off, sizeof h);
      if (h.startcode == QV_FSH_STARTCODE && h.v_length && h.v_ch_id_l == ch) ++n;
    }
    return n;
  }

 private:
  const qv_queue* q_ = nullptr;
};

struct Luma {
  unsigned width = 0, height = 0;
  std::vector<uint8_t> y;
};

Luma luma(const disp::Image& rgb) {
  Luma l{rgb.width, rgb.height, std::vector<uint8_t>(size_t{rgb.width} * rgb.height)};
  for (size_t i = 0; i < l.y.size(); ++i) {
    const uint8_t* p = &rgb.rgb[i * 3];
    l.y[i] = static_cast<uint8_t>((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) / 256 + 16);
  }
  return l;
}

// The picture back at the camera's size (nearest sample), where its block
// code was drawn.
std::optional<blockcode::Reading> read_code(const Luma& l, unsigned w, unsigned h) {
  std::vector<uint8_t> r(size_t{w} * h);
  for (unsigned j = 0; j < h; ++j)
    for (unsigned i = 0; i < w; ++i)
      r[size_t{j} * w + i] = l.y[size_t{(j * 2 + 1) * l.height / (2 * h)} * l.width + (i * 2 + 1) * l.width / (2 * w)];
  return blockcode::read(r.data(), w, h, w);
}

class LiveBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(board_.start());
    ASSERT_GE(board_.wait_for("_XAppIf_CreateXAppMainThread", kBootMs), 0) << board_.console();
  }

  // The panel as a screenshot shows it, with the front camera's block code.
  std::optional<blockcode::Reading> panel_code(unsigned cam_w, unsigned cam_h) {
    const std::string file = "panel-" + std::to_string(shots_++) + ".png";
    if (board_.control("screenshot " + file) != "ok") return std::nullopt;
    const std::optional<disp::Image> img = disp::read_png(board_.root() + "/" + file);
    if (!img || img->width != 480 || img->height != 320) return std::nullopt;
    return read_code(luma(*img), cam_w, cam_h);
  }

  BoardProcess board_;
  int shots_ = 0;
};

TEST_F(LiveBoard, BothCamerasEncodeAndThePanelShowsTheFrontCameraLive) {
  // The set-up threads switched both cameras' encoder paths on.
  EXPECT_GE(board_.wait_for("## Enable Capture Encoder Path : (id:0)(1)", 10000), 0) << board_.console();
  EXPECT_GE(board_.wait_for("## Enable Capture Encoder Path : (id:1)(1)", 10000), 0);

  BoardQueue queue(board_.pid(), board_.root());
  ASSERT_TRUE(queue.mapped());
  EXPECT_TRUE(eventually([&] { return queue.video(0) >= 30 && queue.video(1) >= 30; }))
      << "front " << queue.video(0) << ", rear " << queue.video(1);
  const uint32_t at = queue.push_id();
  EXPECT_TRUE(eventually([&] { return queue.push_id() != at; })) << "the encoder stopped";

  // The front main stream's size, as the encoder was set up with it.
  std::smatch m;
  const std::string console = board_.console();
  ASSERT_TRUE(std::regex_search(console, m, std::regex(R"(enc\[0\]: res:(\d+)x(\d+))"))) << console;
  const unsigned w = unsigned(std::stoul(m[1])), h = unsigned(std::stoul(m[2]));
  // Upright on the panel: the code reads without turning the picture; a
  // later screenshot shows a later frame.
  std::optional<blockcode::Reading> first;
  ASSERT_TRUE(eventually([&] { return (first = panel_code(w, h)).has_value(); })) << "no camera on the panel";
  EXPECT_EQ(first->camera, 0u) << "the front camera";
  std::optional<blockcode::Reading> later;
  EXPECT_TRUE(eventually([&] { return (later = panel_code(w, h)) && later->frame > first->frame; }))
      << "the picture is not live";
  if (later) {
    EXPECT_EQ(later->camera, 0u);
  }
}

}  // namespace
