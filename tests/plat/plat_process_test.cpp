// Shell commands never reach the host shell; IPC keys are per run.
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "plat/host.h"
#include "plat/plat.h"

namespace {

class PlatProcess : public ::testing::Test {
 protected:
  void TearDown() override {
    plat::host::set_command_runner(nullptr);
    plat::host::set_msg_queue_key(-1);
  }
};

TEST_F(PlatProcess, WithoutARunnerCommandsAreRefused) {
  errno = 0;
  EXPECT_EQ(plat::system("touch /tmp/drvcap-must-not-exist"), -1);
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_EQ(plat::popen("ls /", "r"), nullptr);
  EXPECT_EQ(std::fopen("/tmp/drvcap-must-not-exist", "r"), nullptr);
}

TEST_F(PlatProcess, CommandsGoToTheRunner) {
  std::string seen;
  plat::host::set_command_runner([&](const std::string& line, std::string* out) {
    seen = line;
    if (out) *out = "1 2 3\nlast 9\n";
    return 3;
  });
  EXPECT_EQ(plat::system("sync"), 3);
  EXPECT_EQ(seen, "sync");

  FILE* f = plat::popen("cat /mnt/SD0/fsck_cfg", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(seen, "cat /mnt/SD0/fsck_cfg");
  char line[32];
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "1 2 3\n");
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "last 9\n");
  EXPECT_EQ(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_EQ(plat::pclose(f), 3);
  EXPECT_EQ(plat::popen("cat x", "w"), nullptr);
}

TEST_F(PlatProcess, MessageQueueKeyIsTheBoardsUnlessTheRunChoosesOne) {
  EXPECT_EQ(plat::system_msg_queue_key(), 4753);
  plat::host::set_msg_queue_key(0x7e57);
  EXPECT_EQ(plat::system_msg_queue_key(), 0x7e57);
}

TEST_F(PlatProcess, SharedMemoryKeysAreTheRunsOwn) {
  // Two runs with their own queue keys: the live stream's two segments get
  // four different keys, none of them the board's.
  std::set<key_t> keys;
  for (key_t run : {0x7e57, 0x7e58}) {
    plat::host::set_msg_queue_key(run);
    for (key_t board : {1234, 2345}) {
      const key_t k = plat::shm_key(board);
      EXPECT_EQ(k, plat::shm_key(board)) << "the same key for the whole run";
      EXPECT_NE(k, board);
      EXPECT_NE(k, IPC_PRIVATE);
      keys.insert(k);
    }
  }
  EXPECT_EQ(keys.size(), 4u);
}

}  // namespace
