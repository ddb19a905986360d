// The SD log: line format, appending, and a card that cannot take the line.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "io/func_file.h"
#include "io/sd_log.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "sandbox_fixture.h"

namespace {

namespace fs = std::filesystem;

// 2014-06-19 12:29:10 UTC
constexpr time_t kJune19 = 1403180950;

// Each test starts with the log switched on and the board clock at a known second, so whole lines
// can be compared, stamp included.
class SdLogTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    ASSERT_EQ(XApp_FuncFile_ScanDetect(), 0);  // the log comes on with the scan
    set_board_clock(kJune19);
  }
  void TearDown() override {
    // The clock offset belongs to the process, so it is cleared before the next test can inherit
    // it.
    plat::host::set_clock_offset_us(0);
    SandboxTest::TearDown();
  }
  static void set_board_clock(time_t at) {
    struct timeval tv {at, 0};
    ASSERT_EQ(plat::settimeofday(&tv), 0);
  }
  // Reads the file anew on each call, so it shows what has reached the card by then.
  std::string log() const { return slurp(host("/mnt/SD0/SYSTEM/syslog.txt")); }
};

TEST_F(SdLogTest, LinesAreStampedWithTheBoardClockInUtcAndAppended) {
  EXPECT_EQ(XApp_LogWrite("SS"), 0);
  // The step crosses a year end, so year, month and day must all be worked out again for the
  // second stamp.
  set_board_clock(kJune19 + 86400 * 200 + 3600 * 11 + 5);  // 2015-01-05 23:29:15
  EXPECT_EQ(XApp_LogWrite("%s", "SOF"), 0);
  EXPECT_EQ(log(), "[2014:06:19_12:29:10 0000]SS\r\n[2015:01:05_23:29:15 0000]SOF\r\n");
}

TEST_F(SdLogTest, LineAppendsToWhatTheCardHolds) {
  std::ofstream(host("/mnt/SD0/SYSTEM/syslog.txt"), std::ios::binary) << "[2014:06:18_08:00:00 0031]SS\r\n";
  EXPECT_EQ(_XApp_LogWrite("DCUP"), 0);
  EXPECT_EQ(log(), "[2014:06:18_08:00:00 0031]SS\r\n[2014:06:19_12:29:10 0000]DCUP\r\n");
}

TEST_F(SdLogTest, LongTextIsCutAndTheLineStillEnds) {
  const std::string text(400, 'x');
  EXPECT_EQ(XApp_LogWrite("%s", text.c_str()), 0);
  // The stamp takes 26 characters, the text is cut from 400 to 283 and the line end adds 2, which
  // makes 311 in all.
  EXPECT_EQ(log(), "[2014:06:19_12:29:10 0000]" + std::string(283, 'x') + "\r\n");
  // Start from no file, so the second function's line is compared alone.
  fs::remove(host("/mnt/SD0/SYSTEM/syslog.txt"));
  EXPECT_EQ(_XApp_LogWrite(text.c_str()), 0);
  EXPECT_EQ(log(), "[2014:06:19_12:29:10 0000]" + std::string(283, 'x') + "\r\n");
}

// A dropped line still returns 0, so callers cannot learn from the result whether it was written.
TEST_F(SdLogTest, LineIsDroppedWithoutTheSystemFolder) {
  fs::remove_all(host("/mnt/SD0/SYSTEM"));
  EXPECT_EQ(XApp_LogWrite("SOF"), 0);
  EXPECT_FALSE(fs::exists(host("/mnt/SD0/SYSTEM"))) << "the log made its folder";
}

TEST_F(SdLogTest, LinesFromManyThreadsStayWhole) {
  std::vector<std::thread> writers;
  for (const char* code : {"PtoN", "NtoP", "RCON", "RCOF"}) {
    writers.emplace_back([code] {
      for (int i = 0; i < 50; ++i) XApp_LogWrite("%s", code);
    });
  }
  // Reading starts only after the last writer has finished, so no line is caught half appended.
  for (auto& t : writers) t.join();
  std::istringstream lines(log());
  std::string line;
  while (std::getline(lines, line, '\n')) {
    ASSERT_EQ(line.rfind("[2014:06:19_12:29:10 0000]", 0), 0u) << line;
    // 26 is the length of the stamp. Splitting at the newline leaves the carriage return on the
    // code, hence the \r in the comparisons.
    const std::string code = line.substr(26);
    EXPECT_TRUE(code == "PtoN\r" || code == "NtoP\r" || code == "RCON\r" || code == "RCOF\r") << line;
  }
}

}  // namespace
