// Whole-board runs: boot to the power loop, and each way the board goes down.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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

// A fatal signal shuts down as a power-off does ("SOF") and, the supply
// being on, the board boots again. Signals outside the handler's table
// (SIGHUP) are named "UNKNOWN-SIG".
struct FatalSignalCase {
  const char* name;
  int signal;  // 0: the control's "signal" command
  const char* line;
};

void PrintTo(const FatalSignalCase& c, std::ostream* out) { *out << c.name; }

class FatalSignal : public Board, public ::testing::WithParamInterface<FatalSignalCase> {};

TEST_P(FatalSignal, ShutsDownAndBootsAgainWithTheSupplyOn) {
  boot();
  int from = board_.line_count();
  if (GetParam().signal == 0) {
    EXPECT_EQ(board_.control("signal"), "ok");
  } else {
    ASSERT_EQ(::kill(board_.pid(), GetParam().signal), 0);
  }
  expect_in_order(board_, {GetParam().line, "Abnormal program termination", "READY FOR POWER OFF", "booting again",
                           kPowerLoop},
                  from, kBootMs);
  EXPECT_TRUE(board_.running());
  EXPECT_EQ(sd_log_codes(board_), (std::vector<std::string>{"SS", "SOF", "SS"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, FatalSignal,
                         ::testing::Values(FatalSignalCase{"control", 0, "ERROR SIG_TYPE:3(SIGQUIT)"},
                                           FatalSignalCase{"sighup", SIGHUP, "ERROR SIG_TYPE:1(UNKNOWN-SIG)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Console lines holding text.
int count_lines(BoardProcess& b, const std::string& text) {
  int n = 0;
  for (const std::string& line : b.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// A second signal and a power-off that the power loop takes while a signal
// shutdown runs start no shutdown of their own; the one running ends with
// the supply off, so the board is off.
TEST_F(Board, OneShutdownOnlyWhateverComesDuringIt) {
  boot();
  int from = board_.line_count();
  EXPECT_EQ(board_.control("signal"), "ok");
  // The second signal comes once the shutdown runs, so that the two
  // handlers' console lines do not interleave.
  ASSERT_GE(board_.wait_for("Record Stop For _XAppIf_StopRecordingRightNow", 30000, from), 0) << board_.console();
  EXPECT_EQ(board_.control("signal"), "ok");
  EXPECT_EQ(board_.control("supply off"), "ok");
  EXPECT_EQ(board_.wait_exit(60000), 0) << board_.console();
  const std::string console = board_.console();
  EXPECT_EQ(count_lines(board_, "ERROR SIG_TYPE:3(SIGQUIT)"), 2) << console;
  // The power loop took the power-off while the board was still on.
  EXPECT_GE(board_.wait_for("MSG_POWER_OFF", 0, from), 0) << console;
  // Each shutdown begins by stopping the recording at once.
  EXPECT_EQ(count_lines(board_, "Record Stop For _XAppIf_StopRecordingRightNow \033[0m) IN"), 1) << console;
  EXPECT_EQ(count_lines(board_, "READY FOR POWER OFF"), 1) << console;
  EXPECT_EQ(sd_log_codes(board_), (std::vector<std::string>{"SS", "SOF"}));
}

// A power-off that comes while start-up runs stays queued through AppStart
// and is taken by the power loop.
TEST_F(Board, PowerOffDuringStartUpIsTakenByThePowerLoop) {
  ASSERT_TRUE(board_.start());
  // The queue is open and the power hold is set from here on.
  ASSERT_GE(board_.wait_for(">>>>>2.[app] First, system call", kBootMs), 0) << board_.console();
  EXPECT_EQ(board_.control("supply off"), "ok");
  expect_in_order(board_,
                  {"board: supply off", "INITIALIZE PROC - WAITING", "INITIALIZE PROC - END", "MSG_POWER_OFF",
                   "READY FOR POWER OFF", "board off"},
                  0, kBootMs);
  EXPECT_EQ(board_.wait_exit(30000), 0) << board_.console();
  EXPECT_EQ(sd_log_codes(board_), (std::vector<std::string>{"SS", "SOF"}));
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

// ---- the control socket against careless clients ----------------------------------

// Bytes the recordings in NORMAL hold on the card.
uintmax_t normal_bytes(const BoardProcess& b) {
  std::error_code ec;
  uintmax_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(b.root() + "/mnt/SD0/NORMAL", ec))
    if (e.is_regular_file(ec)) total += e.file_size(ec);
  return total;
}

// The recordings grow on the card (written back every few seconds).
bool recording_goes_on(const BoardProcess& b) {
  const uintmax_t before = normal_bytes(b);
  for (int i = 0; i < 300; ++i) {
    if (normal_bytes(b) > before) return true;
    ::usleep(100000);
  }
  return false;
}

// The board process's resident memory in KiB, from /proc.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A client of the control socket; reads give up after a while rather than hang.
int control_client(const BoardProcess& b) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = b.root() + "/state/control.sock";
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval patience{30, 0};
  if (s >= 0) ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return s;
  if (s >= 0) ::close(s);
  return -1;
}

bool send_all(int s, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(s, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The next answer line, its first 200 characters only.
std::string answer_line(int s) {
  std::string line;
  char c;
  while (::read(s, &c, 1) == 1 && c != '\n')
    if (line.size() < 200) line += c;
  return line;
}

TEST_F(Board, ClientsThatCloseWithoutReadingLeaveTheBoardRecording) {
  boot();
  ASSERT_TRUE(recording_goes_on(board_)) << board_.console();
  // Fifty clients at once, each sending lines and leaving before the answers.
  std::string pings;
  for (int i = 0; i < 100; ++i) pings += "ping\n";
  std::vector<std::thread> clients;
  for (int i = 0; i < 50; ++i)
    clients.emplace_back([&] {
      const int s = control_client(board_);
      if (s < 0) return;
      send_all(s, pings.data(), pings.size());
      ::close(s);
    });
  for (auto& c : clients) c.join();
  EXPECT_TRUE(board_.running()) << board_.console();
  std::string answer;
  for (int i = 0; i < 100 && (answer = board_.control("ping")) != "ok"; ++i) ::usleep(100000);
  EXPECT_EQ(answer, "ok");
  EXPECT_TRUE(recording_goes_on(board_)) << board_.console();
}

TEST_F(Board, AnEndlessLineLeavesTheBoardsMemoryFlat) {
  boot();
  ASSERT_TRUE(recording_goes_on(board_)) << board_.console();
  const long before = rss_kib(board_.pid());
  ASSERT_GT(before, 0);
  const int s = control_client(board_);
  ASSERT_GE(s, 0);
  const std::vector<char> chunk(1 << 20, 'x');
  for (int mib = 0; mib < 256; ++mib) ASSERT_TRUE(send_all(s, chunk.data(), chunk.size())) << mib << " MiB";
  ASSERT_TRUE(send_all(s, "\nping\n", 6));
  EXPECT_EQ(answer_line(s), "error: line too long (at most 4096 characters)");
  EXPECT_EQ(answer_line(s), "ok");
  ::close(s);
  const long after = rss_kib(board_.pid());
  // What recording may add meanwhile, far below the line's 256 MiB.
  EXPECT_LT(after - before, 64 * 1024) << before << " KiB before, " << after << " KiB after";
  EXPECT_TRUE(board_.running());
}

}  // namespace
