// An AV2 file left open by a power cut, finished by the next boot: a
// harness writes it on the board's card and is killed; the recorder boots
// on the same sandbox, finds the run marker and repairs the file, which is
// then read back by its bytes and decoded camera by camera.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "av2_walk.h"
#include "board_process.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBootMs = 60000;

std::vector<std::string> av2_files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".av2") out.push_back(e.path().string());
  return out;
}

// Runs the harness on the sandbox until it has written its records, then
// kills it. The harness's output, or "" when it did not get that far.
std::string write_and_cut(const std::string& root) {
  int out[2];
  if (::pipe(out) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(AV2_HARNESS, AV2_HARNESS, root.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; text.find(" records written") == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, size_t(n));
  ::close(out[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text.find(" records written") == std::string::npos ? "" : text;
}

TEST(Av2Repair, TheBootAfterAPowerCutFinishesTheOpenFile) {
  BoardProcess board;
  const std::string normal = board.root() + "/mnt/SD0/NORMAL";
  ASSERT_NE(write_and_cut(board.root()), "");

  const auto left = av2_files(normal);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(fs::path(left[0]).filename().string().rfind("zeb_", 0), 0u);
  // What reached the card: the header, then records, the last one perhaps cut.
  const Av2Walk before = walk_av2(left[0]);
  ASSERT_FALSE(before.indexed);
  ASSERT_GT(before.records.size(), 30u) << before.error;

  ASSERT_TRUE(board.start());
  ASSERT_GE(board.wait_for("Disk Recovery Done", kBootMs), 0) << board.console();
  ASSERT_GE(board.wait_for("Do Normal Record \033[0m) OUT", kBootMs), 0) << board.console();
  board.control("supply off");
  ASSERT_EQ(board.wait_exit(60000), 0) << board.console();

  const auto finished = av2_files(normal);
  ASSERT_EQ(finished.size(), 1u);
  const Av2Walk w = walk_av2(finished[0]);
  ASSERT_EQ(w.error, "") << finished[0];
  EXPECT_TRUE(w.indexed);
  // Every complete record is kept and indexed, nothing after them.
  size_t complete = before.records.size();
  if (!before.error.empty() && complete) --complete;
  EXPECT_GE(w.records.size() + 1, complete);
  EXPECT_LE(w.records.size(), before.records.size());
  for (size_t i = 0; i < w.records.size() && i < before.records.size(); ++i)
    ASSERT_EQ(w.records[i].offset, before.records[i].offset) << "record " << i;
  int id = -1;
  ASSERT_EQ(std::sscanf(fs::path(finished[0]).filename().c_str(), "zeb_%d_", &id), 1);
  EXPECT_EQ(av2_index_problems(w, uint32_t(id)), "");
  EXPECT_EQ(fs::path(finished[0]).filename().string(), av2_final_name(id, av2_headers(w), 'I'));
  for (unsigned ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE("camera " + std::to_string(ch));
    size_t pictures = 0;
    const auto stream = av2_camera_stream(w, ch, &pictures);
    ASSERT_GT(pictures, 0u);
    const FfmpegDecode d = ffmpeg_decode_h264(stream, board.root() + "/camera.h264");
    EXPECT_EQ(d.status, 0) << d.errors;
    EXPECT_EQ(d.pictures, pictures) << d.errors;
  }
}

}  // namespace
