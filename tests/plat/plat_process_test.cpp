// Shell commands never reach the host shell; IPC keys are per run.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "plat/host.h"
#include "plat/plat.h"

namespace {

// Checks that shell commands go to an installed runner or fail, and that the keys for message
// queues and shared memory are kept apart between runs. The runner receives the command line, may
// supply output, and returns the status that the caller sees. Runner and key are process-wide
// settings, so TearDown resets both after each test.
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
  // The command would have created this file, so its absence shows that no shell ran it.
  EXPECT_EQ(std::fopen("/tmp/drvcap-must-not-exist", "r"), nullptr);
}

TEST_F(PlatProcess, CommandsGoToTheRunner) {
  std::string seen;
  plat::host::set_command_runner([&](const std::string& line, std::string* out) {
    seen = line;
    // The runner allows for a null out. Its return value of 3 comes back from system directly, and
    // from popen only at pclose.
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
  // Only reading pipes are offered: mode "w" fails even though a runner is installed.
  EXPECT_EQ(plat::popen("cat x", "w"), nullptr);
}

// Walks up the order of precedence: the board's fixed key without a root, then a key derived from
// the root, then the environment variable, and on top a key set by the host call.
TEST_F(PlatProcess, MessageQueueKeyIsTheRunsTheRootsOrTheBoards) {
  ::unsetenv("DRVCAP_MSGKEY");
  plat::host::set_root("");
  EXPECT_EQ(plat::system_msg_queue_key(), 4753) << "no sandbox: the board's own key";

  char a[] = "/tmp/drvcap-key-a-XXXXXX", b[] = "/tmp/drvcap-key-b-XXXXXX";
  ASSERT_NE(::mkdtemp(a), nullptr);
  ASSERT_NE(::mkdtemp(b), nullptr);
  plat::host::set_root(a);
  const key_t key_a = plat::system_msg_queue_key();
  EXPECT_EQ(key_a, plat::host::msg_queue_key_for_root(std::string(a) + "/"));
  // Goes up from the directory and back into it by its last name, with a doubled slash on the way,
  // so the spelling differs but the directory is the same.
  EXPECT_EQ(key_a, plat::host::msg_queue_key_for_root(std::string(a) + "/../" + std::strrchr(a, '/')))
      << "every spelling of the root";
  EXPECT_NE(key_a, 4753);
  EXPECT_GT(key_a, 0);
  plat::host::set_root(b);
  EXPECT_NE(plat::system_msg_queue_key(), key_a) << "another root, another queue";

  ::setenv("DRVCAP_MSGKEY", "0x5e57", 1);
  EXPECT_EQ(plat::system_msg_queue_key(), 0x5e57);
  plat::host::set_msg_queue_key(0x7e57);
  EXPECT_EQ(plat::system_msg_queue_key(), 0x7e57);
  ::unsetenv("DRVCAP_MSGKEY");
  plat::host::set_root("");
  ::rmdir(a);
  ::rmdir(b);
}

TEST_F(PlatProcess, SharedMemoryKeysAreTheRunsOwn) {
  // Two runs with their own queue keys: the live stream's two segments get
  // four different keys, none of them the board's.
  std::set<key_t> keys;
  // Two runs times two board keys give four combinations, and the set drops duplicates, so a final
  // size of 4 proves that no two collide.
  for (key_t run : {0x7e57, 0x7e58}) {
    plat::host::set_msg_queue_key(run);
    for (key_t board : {1234, 2345}) {
      const key_t k = plat::shm_key(board);
      EXPECT_EQ(k, plat::shm_key(board)) << "the same key for the whole run";
      EXPECT_NE(k, board);
      // IPC_PRIVATE would make a new segment on each shmget call, so two users of one key could
      // never meet.
      EXPECT_NE(k, IPC_PRIVATE);
      keys.insert(k);
    }
  }
  EXPECT_EQ(keys.size(), 4u);
}

}  // namespace
