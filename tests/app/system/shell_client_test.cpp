// The shell-command client against a stand-in command runner that takes
// requests (type 4000) from the queue and answers each with one untagged
// reply (type 5000).
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_runner.h"
#include "msg_queue_fixture.h"
#include "qva/qva_sleep.h"
#include "system/msg_queue.h"

namespace {

class ShellClient : public QueueFixture {
 protected:
  void SetUp() override {
    QueueFixture::SetUp();
    runner_ = std::make_unique<FakeRunner>(RawQueue());
  }
  void TearDown() override {
    runner_.reset();
    QueueFixture::TearDown();
  }
  bool ReplyLeftOnQueue() {
    SystemCommandMsg m{};
    return SystemMsgQueueRecvSystemCommand(&m, MSGTYPE_SYSTEM_COMMAND_REPLY, 1) >= 0;
  }
  std::unique_ptr<FakeRunner> runner_;
};

struct LengthCase {
  size_t length;
  int result;
  bool delivered;
};

class ShellClientLength : public ShellClient, public ::testing::WithParamInterface<LengthCase> {};

// The request holds 131 characters and the terminating zero; a longer line
// is refused whole rather than cut into a different command.
TEST_P(ShellClientLength, LongCommandsTravelWholeOrNotAtAll) {
  std::string line = "echo ";
  while (line.size() < GetParam().length) line += static_cast<char>('a' + line.size() % 26);
  EXPECT_EQ(SYSTEM_RUN(line.c_str()), GetParam().result);
  if (GetParam().delivered) {
    EXPECT_EQ(runner_->Lines(), std::vector<std::string>{line});
  } else {
    EXPECT_TRUE(runner_->Lines().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, ShellClientLength,
                         ::testing::Values(LengthCase{1, 0, true}, LengthCase{130, 0, true},
                                           LengthCase{131, 0, true}, LengthCase{132, -1, false},
                                           LengthCase{400, -1, false}));

TEST_F(ShellClient, ConcurrentCommandsRunOneAfterTheOtherEachOnItsOwnReply) {
  std::vector<std::thread> clients;
  std::atomic<bool> early{false};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        const std::string line = "sync " + std::to_string(t) + "." + std::to_string(i);
        EXPECT_EQ(SYSTEM_RUN(line.c_str()), 0);
        if (!runner_->Answered(line)) early = true;  // completed by someone else's reply
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_FALSE(early);
  EXPECT_FALSE(runner_->SawOverlap());
  EXPECT_FALSE(ReplyLeftOnQueue());
  auto lines = runner_->Lines();
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected;
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 3; ++i) expected.push_back("sync " + std::to_string(t) + "." + std::to_string(i));
  EXPECT_EQ(lines, expected);
}

TEST_F(ShellClient, AStaleReplyDoesNotCompleteTheNextCommand) {
  SystemCommandMsg stale{};
  stale.type = MSGTYPE_SYSTEM_COMMAND_REPLY;
  ASSERT_EQ(SystemMsgQueueSendSystemCommand(&stale), 0);

  ASSERT_EQ(SYSTEM_RUN("mkdosfs /dev/mmcblk0p1"), 0);
  EXPECT_TRUE(runner_->Answered("mkdosfs /dev/mmcblk0p1"));
  // Had the command taken the stale reply, its own would be left for the next.
  runner_->WaitAnswered("mkdosfs /dev/mmcblk0p1");
  EXPECT_FALSE(ReplyLeftOnQueue());
}

TEST_F(ShellClient, SignalsDoNotEndTheWait) {
  struct sigaction quiet {}, old {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &old), 0);

  runner_->Hold();
  std::atomic<int> result{1};
  std::atomic<bool> done{false};
  std::thread client([&] {
    result = SYSTEM_RUN("dosfsck -a /dev/mmcblk0p1");
    done = true;
  });
  runner_->WaitForRequests(1);
  for (int i = 0; i < 20; ++i) {
    pthread_kill(client.native_handle(), SIGUSR1);
    msleep(5);
  }
  EXPECT_FALSE(done);
  runner_->Release();
  client.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(runner_->Answered("dosfsck -a /dev/mmcblk0p1"));
  sigaction(SIGUSR1, &old, nullptr);
}

// A refused command must not keep the client locked.
TEST_F(ShellClient, RefusedCommandsSendNothingAndLeaveTheClientUsable) {
  EXPECT_EQ(SYSTEM_RUN(nullptr), -1);
  EXPECT_EQ(SYSTEM_RUN(std::string(SYSTEM_COMMAND_SIZE, 'x').c_str()), -1);
  EXPECT_EQ(SYSTEM_RUN("sync"), 0);
  EXPECT_EQ(runner_->Lines(), std::vector<std::string>{"sync"});
}

}  // namespace
