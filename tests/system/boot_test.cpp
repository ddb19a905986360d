// Whole-board runs: boot to the power loop, and each way the board goes down.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_process.h"
#include "boot_modules.h"

namespace {

constexpr int kBootMs = 60000;
constexpr const char* kPowerLoop = "_XAppIf_CreateXAppMainThread";

// Asserts that the texts appear on the console in this order, from line `from`.
void expect_in_order(BoardProcess& b, std::initializer_list<const char*> texts, int from, int timeout_ms) {
  int at = from;
  for (const char* t : texts) {
    int found = b.wait_for(t, timeout_ms, at);
    ASSERT_GE(found, 0) << "missing \"" << t << "\" after line " << at << "\n" << b.console();
    at = found + 1;
  }
}

// The SD log's lines on the card, without their line ends; each must have
// the stamp of the log's format. A running board writes its cache back first.
std::vector<std::string> sd_log_codes(BoardProcess& b) {
  if (b.running()) {
    EXPECT_EQ(b.control("card sync"), "ok");
  }
  std::ifstream in(b.root() + "/mnt/SD0/SYSTEM/syslog.txt", std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  static const std::regex line(R"(\[\d{4}:\d{2}:\d{2}_\d{2}:\d{2}:\d{2} -?\d{3,4}\](.*)\r)");
  std::vector<std::string> codes;
  std::string text;
  while (std::getline(all, text, '\n')) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(text, m, line)) << text;
    codes.push_back(m.size() > 1 ? m[1].str() : text);
  }
  return codes;
}

class Board : public ::testing::Test {
 protected:
  void boot() {
    ASSERT_TRUE(board_.start());
    ASSERT_GE(board_.wait_for(kPowerLoop, kBootMs), 0) << board_.console();
  }
  BoardProcess board_;
};

TEST_F(Board, BootsToThePowerLoopThroughTheCommandRunner) {
  boot();
  const std::string trace = board_.runner_trace();
  const char* tunables[] = {
      "echo 0 > /proc/sys/kernel/hung_task_timeout_secs", "echo 4096 > /proc/sys/vm/min_free_kbytes",
      "echo 500 > /proc/sys/vm/dirty_expire_centisecs",   "echo 500 > /proc/sys/vm/dirty_writeback_centisecs",
      "echo 5 > /proc/sys/vm/dirty_background_ratio",     "echo 1 > /proc/sys/vm/dirty_ratio",
      "echo 1 > /proc/sys/vm/vfs_cache_pressure",         "echo 100 > /proc/sys/vm/overcommit_ratio",
  };
  size_t at = 0;
  for (const char* t : tunables) {
    size_t found = trace.find(std::string("0 ") + t, at);
    ASSERT_NE(found, std::string::npos) << t << "\n" << trace;
    at = found;
  }
  // The boot modules, in their load order after the tunables, each loaded
  // (status 0). The record's sensor modules are not loaded on top of the
  // placeholders.
  std::vector<std::string> loads, expected_loads;
  std::istringstream lines(trace.substr(at));
  for (std::string line; std::getline(lines, line);)
    if (line.find(" insmod ") != std::string::npos || line.find(" rmmod ") != std::string::npos) loads.push_back(line);
  for (const char* m : kBootModuleLoads) expected_loads.push_back(std::string("0 ") + m);
  EXPECT_EQ(loads, expected_loads) << trace;
  EXPECT_EQ(trace.substr(0, at).find("insmod"), std::string::npos) << trace;

  std::ifstream ratio(board_.root() + "/proc/sys/vm/dirty_ratio");
  std::string value;
  ratio >> value;
  EXPECT_EQ(value, "1");
  EXPECT_EQ(board_.control("ping"), "ok");
  EXPECT_EQ(board_.control("no such command").rfind("error:", 0), 0u);
}

TEST_F(Board, SupplyOffShutsDownInOrderAndEndsWithStatusZero) {
  // The marker a running recorder keeps on the card: a clean shutdown removes it.
  const std::string marker = board_.root() + "/mnt/SD0/system_run";
  std::filesystem::create_directories(board_.root() + "/mnt/SD0");
  std::ofstream(marker).put('1');
  boot();
  EXPECT_EQ(sd_log_codes(board_), std::vector<std::string>{"SS"});
  int from = board_.line_count();
  EXPECT_EQ(board_.control("supply off"), "ok");
  expect_in_order(board_,
                  {"MSG_POWER_OFF", "READY FOR POWER OFF", "## Audio Codec OFF In", "## Audio Codec OFF Out",
                   "board off"},
                  from, 30000);
  EXPECT_EQ(board_.wait_exit(30000), 0) << board_.console();
  EXPECT_EQ(board_.console().find("I2C_SendWord_Retry Error"), std::string::npos) << "the codec took every write";
  EXPECT_EQ(sd_log_codes(board_), (std::vector<std::string>{"SS", "SOF"}));
  EXPECT_NE(board_.runner_trace().find("0 sync"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(Board, ResetShutsDownAndBootsAgainInTheSameProcess) {
  boot();
  const pid_t pid = board_.pid();
  int from = board_.line_count();
  EXPECT_EQ(board_.control("reset"), "ok");
  expect_in_order(board_, {"MSG_POWER_RESET", "READY FOR POWER OFF", "booting again", kPowerLoop}, from, kBootMs);
  EXPECT_TRUE(board_.running());
  EXPECT_EQ(sd_log_codes(board_), (std::vector<std::string>{"SS", "SR", "SS"})) << "the card keeps the log";
  EXPECT_EQ(board_.pid(), pid);
}

TEST_F(Board, SigtermCutsTheSupplyAndShutsDownInOrder) {
  boot();
  int from = board_.line_count();
  ASSERT_EQ(::kill(board_.pid(), SIGTERM), 0);
  expect_in_order(board_, {"supply off", "MSG_POWER_OFF", "READY FOR POWER OFF"}, from, 30000);
  EXPECT_EQ(board_.wait_exit(30000), 0) << board_.console();
}

TEST_F(Board, FatalSignalShutsDownAndBootsAgainWithTheSupplyOn) {
  boot();
  int from = board_.line_count();
  EXPECT_EQ(board_.control("signal"), "ok");
  expect_in_order(board_, {"ERROR SIG_TYPE:3(SIGQUIT)", "Abnormal program termination", "READY FOR POWER OFF",
                           "booting again", kPowerLoop},
                  from, kBootMs);
  EXPECT_TRUE(board_.running());
}

TEST_F(Board, FirmwareUpdateRunSkipsTheBootAndTheNextBootHasNoArgument) {
  ASSERT_TRUE(board_.start({"fw_up"}));
  // The update run ends in a reset; the boot after it has no argument.
  expect_in_order(board_, {"argc : 2, argv: fw_up", "booting again", kPowerLoop}, 0, kBootMs);
  const int first_boot_end = board_.wait_for("booting again", 0);
  EXPECT_EQ(board_.wait_for("First, system call", 0), board_.wait_for("First, system call", 0, first_boot_end))
      << "the update run went through the boot sequence";
}

// The card commands of the control interface act on the card the recorder
// sees: its kernel lines, its mount and its state on the sandbox.
TEST_F(Board, CardCanBePulledPutBackAndWriteProtected) {
  boot();
  auto text = [this](const char* rel) {
    std::ifstream in(board_.root() + rel);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const std::string mounted = "/dev/mmcblk0p1 /mnt/SD0 vfat ";
  ASSERT_NE(text("/proc/mounts").find(mounted + "rw,"), std::string::npos) << text("/proc/mounts");
  EXPECT_EQ(board_.control("card readonly on"), "ok");
  EXPECT_NE(text("/proc/mounts").find(mounted + "ro,"), std::string::npos);
  EXPECT_EQ(board_.control("card readonly off"), "ok");
  EXPECT_EQ(board_.control("card out"), "ok");
  EXPECT_EQ(text("/proc/partitions").find("mmcblk0"), std::string::npos) << text("/proc/partitions");
  EXPECT_EQ(text("/proc/mounts").find("/mnt/SD0"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(board_.root() + "/dev/mmcblk0p1"));
  EXPECT_NE(text("/state/card.conf").find("present=0\n"), std::string::npos);
  EXPECT_EQ(board_.control("card in"), "ok");
  EXPECT_NE(text("/proc/partitions").find(" mmcblk0p1\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(board_.root() + "/dev/mmcblk0p1"));
  EXPECT_EQ(board_.control("card sideways").rfind("error:", 0), 0u);
}

}  // namespace
