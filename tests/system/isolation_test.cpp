// Boards on one machine: each on its own message queue, found from its root
// by the control client, powered off by its own supply only; a queue
// removed under a board does not leave it deaf; suites and boards leave no
// queue behind.
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board_process.h"
#include "plat/host.h"

namespace {

constexpr int kBootMs = 90000;
constexpr const char* kRecording = "FIRST NORMAL RECORD";

bool queue_exists(int key) { return key > 0 && ::msgget(key, 0) >= 0; }

// The control client, as a person runs it: its exit status.
int ctl(const std::string& root, const std::string& command) {
  const std::string line = std::string(DRVCAP_CTL_BINARY) + " --root '" + root + "' " + command + " >/dev/null";
  return std::system(line.c_str());
}

TEST(Isolation, TwoBoardsRecordEachOnItsOwnQueueAndGoOffOnlyWithTheirOwnSupply) {
  BoardProcess a(false), b(false);  // the keys their roots give them
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  ASSERT_GE(a.wait_for(kRecording, kBootMs), 0) << a.console();
  ASSERT_GE(b.wait_for(kRecording, kBootMs), 0) << b.console();
  EXPECT_EQ(a.msg_key(), plat::host::msg_queue_key_for_root(a.root()));
  EXPECT_EQ(b.msg_key(), plat::host::msg_queue_key_for_root(b.root()));
  ASSERT_NE(a.msg_key(), b.msg_key());
  EXPECT_TRUE(queue_exists(a.msg_key()));
  EXPECT_TRUE(queue_exists(b.msg_key()));
  std::this_thread::sleep_for(std::chrono::seconds(5));

  // The client reaches the board of the root it is given, and only that one.
  const int from_b = b.line_count();
  ASSERT_EQ(ctl(a.root(), "supply off"), 0);
  EXPECT_EQ(a.wait_exit(60000), 0) << a.console();
  EXPECT_FALSE(queue_exists(a.msg_key())) << "the board removed its queue when it went off";
  EXPECT_TRUE(b.running());
  EXPECT_EQ(b.wait_for("supply off", 3000, from_b), -1) << "the other board's supply stays on";
  EXPECT_EQ(b.wait_for("MSG_POWER_OFF", 0, from_b), -1);
  EXPECT_EQ(ctl(b.root(), "ping"), 0);
  EXPECT_TRUE(queue_exists(b.msg_key()));

  ASSERT_EQ(ctl(b.root(), "supply off"), 0);
  EXPECT_EQ(b.wait_exit(60000), 0) << b.console();
  EXPECT_FALSE(queue_exists(b.msg_key()));
  for (BoardProcess* board : {&a, &b}) {
    SCOPED_TRACE(board->root());
    EXPECT_GE(board->wait_for("[FILE CLOSE] /mnt/SD0/NORMAL/", 0), 0) << "each recorded and closed its file";
  }
}

struct RemovedCase {
  const char* name;
  bool sigterm;  // else the control's supply off
};

TEST(Isolation, ABoardWhoseQueueWasRemovedStillPowersOffInOrder) {
  const RemovedCase cases[] = {{"supply off", false}, {"SIGTERM", true}};
  for (const RemovedCase& c : cases) {
    SCOPED_TRACE(c.name);
    BoardProcess board;
    ASSERT_TRUE(board.start());
    ASSERT_GE(board.wait_for(kRecording, kBootMs), 0) << board.console();
    // Removed by anything: another run on the same key, a person with ipcrm.
    const int q = ::msgget(board.msg_key(), 0);
    ASSERT_GE(q, 0);
    ASSERT_EQ(::msgctl(q, IPC_RMID, nullptr), 0);
    EXPECT_GE(board.wait_for("was removed under the recorder", 10000), 0) << "it says so";
    const int from = board.line_count();
    if (c.sigterm)
      ASSERT_EQ(::kill(board.pid(), SIGTERM), 0);
    else
      ASSERT_EQ(board.control("supply off"), "ok");
    EXPECT_GE(board.wait_for("READY FOR POWER OFF", 60000, from), 0) << board.console();
    EXPECT_EQ(board.wait_exit(60000), 0) << board.console();
    EXPECT_FALSE(queue_exists(board.msg_key()));
  }
}

// A program run in an IPC namespace of its own: the message queues left in
// that namespace when it has ended (-1 when it could not be run so).
int queues_left_by(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::unshare(CLONE_NEWIPC) != 0) ::_exit(255);
    const pid_t run = ::fork();
    if (run == 0) {
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      if (!std::freopen("/dev/null", "w", stdout)) ::_exit(127);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(run, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ::_exit(254);
    // This namespace's queues, one line each after the header.
    std::ifstream list("/proc/sysvipc/msg");
    int lines = -1;
    for (std::string line; std::getline(list, line);) ++lines;
    ::_exit(lines < 0 ? 253 : lines);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct SuiteCase {
  const char* name;
  std::vector<std::string> argv;
};

TEST(Isolation, SuitesAndBoardsLeaveNoQueueBehind) {
  const SuiteCase cases[] = {
      {"the runner's suite", {DRVCAP_RUNNER_SUITE}},
      {"a board powered off in order", {DRVCAP_BOOT_SUITE, "--gtest_filter=Board.SigtermCutsTheSupplyAndShutsDownInOrder"}},
      {"a board its harness kills", {DRVCAP_BOOT_SUITE, "--gtest_filter=Board.ResetShutsDownAndBootsAgainInTheSameProcess"}},
  };
  for (const SuiteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int left = queues_left_by(c.argv);
    ASSERT_LT(left, 250) << "the suite failed or could not run in a namespace of its own (" << left << ")";
    EXPECT_EQ(left, 0);
  }
}

}  // namespace
