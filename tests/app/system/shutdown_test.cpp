// The card's side of the orderly shutdown: the recording is stopped and
// acknowledged (300), the disk manager closed (104), the card synced, and
// only then the run marker removed; then the record manager ends (605), the
// card is synced and unmounted. A stop or a close that is refused or never
// answered keeps the marker, so the next boot repairs what was left open.
//
// The shutdown never returns, so each case runs it in a forked child, on a
// sandbox whose card calls and whose event, disk and record managers and
// command runner are stand-ins that write one ordered log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat/host.h"
#include "plat/plat.h"
#include "sandbox_fixture.h"
#include "system/msg_ack.h"
#include "system/msg_queue.h"
#include "system/system_manager.h"

namespace {

enum class Answer { kDone, kRefused, kSilent };

struct ShutdownCase {
  const char* name;
  Answer stop;   // the event manager's answer to 300
  Answer close;  // the disk manager's answer to 104
};

void PrintTo(const ShutdownCase& c, std::ostream* out) { *out << c.name; }

// What the shutdown did, in order.
class Log {
 public:
  void add(const std::string& step) {
    std::lock_guard<std::mutex> g(lock_);
    // Back-to-back syncs are one sync of the card.
    if (step == "sync" && !steps_.empty() && steps_.back() == "sync") return;
    steps_.push_back(step);
  }
  std::vector<std::string> steps() {
    std::lock_guard<std::mutex> g(lock_);
    return steps_;
  }
  bool has(const std::string& step) {
    for (const auto& s : steps())
      if (s == step) return true;
    return false;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> steps_;
};

// The card: changes of its files and its unmount go into the log.
class CardLog : public plat::host::Storage {
 public:
  explicit CardLog(Log* log) : log_(log) {}
  int mount(const std::string&, const std::string&, const std::string&, unsigned long) override { return 0; }
  int umount(const std::string& target, int) override {
    log_->add("umount " + target);
    return 0;
  }
  int check(const std::string& path, plat::host::StorageCall call) override {
    if (call == plat::host::StorageCall::kChange) log_->add("change " + path);
    return 0;
  }
  bool statfs(const std::string&, struct ::statfs*, int*) override { return false; }

 private:
  Log* log_;
};

void answer(int cmd, Answer a) {
  if (a == Answer::kDone) _XApp_MsgAckSet(cmd, MSG_ACK_DONE);
  if (a == Answer::kRefused) _XApp_MsgAckSet(cmd, MSG_ACK_FAILED);
}

// A manager that takes its commands, logs them and answers as told.
void serve(Log* log, long type, int answered_cmd, Answer a) {
  for (;;) {
    SystemMsg m{};
    if (SystemMsgQueueRcv(&m, type, 0) <= 0) continue;
    log->add(std::to_string(m.cmd));
    if (m.cmd == answered_cmd) answer(m.cmd, a);
  }
}

// The command runner: logs each line and answers it. The record manager's
// commands are never acknowledged, so the shutdown does not wait for them:
// the runner logs what was sent to the record manager before each line, as
// a receiving thread of its own might log it only after the line.
void run_commands(Log* log) {
  const int q = plat::msgget(plat::system_msg_queue_key(), IPC_CREAT | 0666);
  for (;;) {
    SystemCommandMsg req{};
    if (plat::msgrcv(q, &req, SYSTEM_COMMAND_PAYLOAD_SIZE, MSGTYPE_SYSTEM_COMMAND, 0) < 0) continue;
    for (SystemMsg m{}; SystemMsgQueueRcv(&m, MSGTYPE_RECORD_MANAGER, 1) > 0;)
      log->add(std::to_string(m.cmd));
    log->add(std::string(req.command, strnlen(req.command, sizeof req.command)));
    SystemCommandMsg reply{};
    reply.type = MSGTYPE_SYSTEM_COMMAND_REPLY;
    plat::msgsnd(q, &reply, SYSTEM_COMMAND_PAYLOAD_SIZE, 0);
  }
}

std::string joined(const std::vector<std::string>& steps) {
  std::string all;
  for (const auto& s : steps) all += "\n  " + s;
  return all;
}

// The shutdown in this (child) process; "" when it did what the case says.
std::string shut_down(const ShutdownCase& c) {
  std::string error;
  const std::string root = open_sandbox(&error);
  if (root.empty()) return error;
  const std::string marker = root + "/mnt/SD0/system_run";
  std::filesystem::create_directories(root + "/mnt/SD0");
  std::ofstream(marker).put('1');
  plat::host::set_msg_queue_key(static_cast<key_t>(0x47000000 + ::getpid()));
  SystemMsgQueueRemove();  // a queue of this key left over from a crashed run

  Log log;
  plat::host::set_storage(std::make_shared<CardLog>(&log));
  std::thread(serve, &log, MSGTYPE_EVENT_MANAGER, 300, c.stop).detach();
  std::thread(serve, &log, MSGTYPE_DISK_MANAGER, 104, c.close).detach();
  std::thread(run_commands, &log).detach();
  std::thread([] { CloseSystem(1); }).detach();

  // The unmount is the last card step; unanswered commands wait 15 s each.
  const std::string unmount = "umount /mnt/SD0";
  for (int i = 0; i < 6000 && !log.has(unmount); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool kept = std::filesystem::exists(marker);
  SystemMsgQueueRemove();
  remove_sandbox(root);

  const bool closed = c.stop == Answer::kDone && c.close == Answer::kDone;
  std::vector<std::string> expected = {"300", "104"};
  if (closed) expected.insert(expected.end(), {"sync", "change /mnt/SD0/system_run"});
  expected.insert(expected.end(), {"605", "sync", unmount});
  const std::vector<std::string> steps = log.steps();
  if (steps != expected) return "steps:" + joined(steps) + "\nexpected:" + joined(expected);
  if (kept == closed) return closed ? "the marker is still on the card" : "the marker is gone";
  return "";
}

class Shutdown : public ::testing::TestWithParam<ShutdownCase> {};

TEST_P(Shutdown, RemovesTheRunMarkerOnlyOnceRecordingAndDiskManagerClosed) {
  const ShutdownCase c = GetParam();
  EXPECT_EXIT(
      {
        const std::string failure = shut_down(c);
        if (!failure.empty()) std::fprintf(stderr, "FAILED: %s\n", failure.c_str());
        std::fflush(stdout);
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Answers, Shutdown,
                         ::testing::Values(ShutdownCase{"acknowledged", Answer::kDone, Answer::kDone},
                                           ShutdownCase{"stop_refused", Answer::kRefused, Answer::kDone},
                                           ShutdownCase{"stop_unanswered", Answer::kSilent, Answer::kDone},
                                           ShutdownCase{"close_refused", Answer::kDone, Answer::kRefused},
                                           ShutdownCase{"close_unanswered", Answer::kDone, Answer::kSilent}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
