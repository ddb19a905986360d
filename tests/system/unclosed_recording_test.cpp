// A whole-board run of a recording whose close fails: the card's
// write-protect switch goes on in the middle of a file and off again, the
// writer gives that file up under its temporary name and records on in a
// new one, and the supply goes off in order. The next boot must finish
// the given-up file: nothing stays under a temporary name, and the frames
// written before the fault are in a named, indexed recording that decodes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "avi_file.h"
#include "board_process.h"
#include "uapi/qv_stream.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBootMs = 90000;
constexpr const char* kRecordingStarts = "FIRST NORMAL RECORD";
constexpr const char* kFileOpen = "[FILE  OPEN] /mnt/SD0/NORMAL/";
constexpr const char* kNormal = "/mnt/SD0/NORMAL";

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && at + i < b.size(); ++i) v |= uint32_t(uint8_t(b[at + i])) << (8 * i);
  return v;
}

// A closed AVI1 file: the final header says it has an index, and the idx1
// chunk follows the movi list.
bool indexed(const std::string& path) {
  const std::string b = bytes_of(path);
  if (b.size() < 2048) return false;
  const size_t idx1 = 2044 + le32(b, 2040);
  return (le32(b, 32 + 12) & 0x10) != 0 && b.compare(idx1, 4, "idx1") == 0;
}

class UnclosedRecording : public ::testing::Test {
 protected:
  int expect_line(const std::string& text, int from, int timeout_ms = kBootMs) {
    const int at = board_.wait_for(text, timeout_ms, from);
    EXPECT_GE(at, 0) << "no \"" << text << "\" after line " << from << "\n" << tail();
    return at;
  }
  std::string tail() {
    const std::vector<std::string> l = board_.lines();
    std::string out;
    for (size_t i = l.size() > 150 ? l.size() - 150 : 0; i < l.size(); ++i) out += l[i] + "\n";
    return out;
  }
  // The file named at the end of a console line.
  std::string file_of_line(int at) {
    const std::string line = board_.lines()[size_t(at)];
    const size_t from = line.find("/mnt/SD0/"), to = line.find(".avi", from);
    return from == std::string::npos || to == std::string::npos ? "" : line.substr(from, to + 4 - from);
  }
  std::string card(const std::string& board_path) const { return board_.root() + board_path; }
  BoardProcess board_;
};

TEST_F(UnclosedRecording, FileGivenUpOnAWriteProtectedCardIsFinishedByTheNextBoot) {
  ASSERT_TRUE(board_.start());
  int at = expect_line(kRecordingStarts, 0);
  ASSERT_GE(at, 0);
  at = expect_line(kFileOpen, at);
  ASSERT_GE(at, 0);
  const std::string given_up = file_of_line(at);
  std::this_thread::sleep_for(std::chrono::seconds(8));

  // Write-protect on: the writes fail, the file can be neither finished
  // nor named. Off again: recording goes on in a new file.
  const uint32_t fault = uint32_t(std::time(nullptr));
  ASSERT_EQ(board_.control("card readonly on"), "ok");
  at = expect_line("left open for the repair at the next start", at, 30000);
  ASSERT_GE(at, 0);
  ASSERT_EQ(board_.control("card readonly off"), "ok");
  at = expect_line(kFileOpen, at, 30000);
  ASSERT_GE(at, 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));

  // An orderly power-off: the new file is closed and named, the given-up
  // one stays, and so does the run marker that asks for its repair.
  ASSERT_EQ(board_.control("supply off"), "ok");
  ASSERT_EQ(board_.wait_exit(60000), 0) << tail();
  ASSERT_TRUE(fs::exists(card(given_up))) << given_up;
  EXPECT_TRUE(fs::exists(card("/mnt/SD0/system_run"))) << "the marker stays for the repair";

  // The next boot finishes it; another orderly power-off after it.
  const int second = board_.line_count();
  ASSERT_TRUE(board_.start());
  const int done = expect_line(" AVI RECOVERY DONE : /mnt/SD0/NORMAL/", second);
  ASSERT_GE(done, 0);
  const std::string repaired = card(file_of_line(done));
  ASSERT_GE(expect_line(kRecordingStarts, done), 0);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  ASSERT_EQ(board_.control("supply off"), "ok");
  ASSERT_EQ(board_.wait_exit(60000), 0) << tail();

  for (const char* dir : {"NORMAL", "EVENT", "PARK", "MANUAL"})
    for (const std::string& f : files_in(card(std::string("/mnt/SD0/") + dir)))
      EXPECT_NE(fs::path(f).filename().string().rfind("ch1_", 0), 0u) << f << " kept its temporary name";
  EXPECT_FALSE(fs::exists(card("/mnt/SD0/system_run"))) << "nothing left to repair";

  // The frames from the file's start to about the fault, named, indexed,
  // both cameras decoding.
  ASSERT_TRUE(std::regex_match(fs::path(repaired).filename().string(), std::regex(R"(\d{8}_\d{6}_I2(_\d+)?\.avi)")))
      << repaired;
  EXPECT_TRUE(indexed(repaired)) << repaired;
  Recording r{repaired, {}};
  read_chunks(&r);
  ASSERT_FALSE(r.cam[0].headers.empty());
  ASSERT_FALSE(r.cam[1].headers.empty());
  EXPECT_GE(r.cam[0].headers.back().time + 2, fault) << "frames up to about the fault";
  EXPECT_LE(r.cam[0].headers.back().time, fault + 1);
  EXPECT_GE(fault - r.cam[0].headers.front().time, 6u) << "from the file's start";
  const Output decode = run("ffmpeg -v error -i " + shell_quoted(repaired) + " -map 0:v:0 -map 0:v:1 -f null - 2>&1");
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.text, "") << "decoding errors";
  const std::vector<Fields> streams = probe_streams(repaired);
  ASSERT_GE(streams.size(), 3u);
  EXPECT_EQ(streams[0].at("codec_name"), "h264");
  EXPECT_EQ(streams[1].at("codec_name"), "h264");
  EXPECT_EQ(streams[2].at("codec_name"), "pcm_s16le");
}

}  // namespace
