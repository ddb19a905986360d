// The slowest card the recorder supports, on the whole board: the U1 floor
// with a write stall of 2 s every 30 s (a card's garbage collection), and
// the model codec writing pictures of the configured bit rates. Three
// minutes of recording lose no frame: the frame headers' counters and
// capture times go on without a gap within and across the files, and no
// reader of the stream queue was overtaken while the writers waited.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "avi_file.h"
#include "board_process.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBootMs = 90000;

TEST(SlowCard, ThreeMinutesAtTheU1FloorWithStallsLoseNoFrame) {
  BoardProcess board;
  fs::create_directories(board.root() + "/state");
  std::ofstream(board.root() + "/state/board.conf") << "codec=model\n";
  std::ofstream(board.root() + "/state/card.conf") << "write_kib_s=10240\nstall_ms=2000\nstall_every_s=30\n";
  ASSERT_TRUE(board.start());
  ASSERT_GE(board.wait_for("[FILE  OPEN] /mnt/SD0/NORMAL/", kBootMs), 0) << board.console();
  std::this_thread::sleep_for(std::chrono::minutes(3));
  board.control("supply off");
  ASSERT_EQ(board.wait_exit(60000), 0) << board.console();
  const int summary = board.wait_for("board: page cache:", 0);
  ASSERT_GE(summary, 0);
  std::printf("%s\n", board.lines()[size_t(summary)].c_str());
  EXPECT_EQ(board.wait_for("check_limit", 0), -1) << "a reader was overtaken";
  EXPECT_EQ(board.wait_for("##Reset", 0), -1) << "a reader was overtaken";

  std::vector<Recording> files;
  for (const std::string& f : files_in(board.root() + "/mnt/SD0/NORMAL")) {
    EXPECT_TRUE(std::regex_match(fs::path(f).filename().string(), std::regex(R"(\d{8}_\d{6}_I2(_\d+)?\.avi)"))) << f;
    files.push_back({f, {}});
    read_chunks(&files.back());
  }
  ASSERT_GE(files.size(), 3u) << "three minutes in files of one";
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE("camera " + std::to_string(c));
    uint64_t span = 0;
    const qv_fsh_t* last = nullptr;  // the previous file's last frame
    for (const Recording& r : files) {
      SCOPED_TRACE(r.path);
      const std::vector<qv_fsh_t>& h = r.cam[c].headers;
      ASSERT_FALSE(h.empty());
      EXPECT_EQ(h.size(), size_t(r.cam[c].pictures)) << "one frame header per picture";
      const uint64_t period = 1000 / (h.front().fps ? h.front().fps : 30);
      // Across the files: the next one begins at or before the end of the
      // one before (a second may repeat), never after a gap.
      if (last) {
        EXPECT_LE(stamp(h.front()), stamp(*last) + period * 3 / 2);
      }
      for (size_t i = 1; i < h.size(); ++i) {
        const qv_fsh_t &a = h[i - 1], &b = h[i];
        ASSERT_GT(stamp(b), stamp(a)) << "frame " << i;
        ASSERT_LE(stamp(b) - stamp(a), period * 3 / 2) << "frames missing after frame " << i - 1;
        if (a.fps) {
          ASSERT_EQ(b.fld_cnt, (a.fld_cnt + 1) % a.fps) << "frame " << i;
        }
      }
      span += stamp(h.back()) - stamp(h.front());
      last = &h.back();
    }
    EXPECT_GE(span, 170000u) << "about three minutes recorded";
  }
}

}  // namespace
