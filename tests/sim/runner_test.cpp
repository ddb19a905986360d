// The command runner: the command forms the system issues act on the board;
// anything else is refused without reaching a shell.
#include <filesystem>
#include <fstream>

#include "hostk/hostk.h"
#include "plat/plat.h"
#include "runner/runner.h"
#include "sandbox_fixture.h"

namespace {

class Runner : public SandboxTest {};

TEST_F(Runner, RunsTheBoardsCommandFormsAndRefusesTheRest) {
  struct Case {
    const char* line;
    int status;
  } cases[] = {
      {"echo 1 > /proc/sys/vm/dirty_ratio", 0},
      {"echo 0 > /proc/sys/kernel/no_such_tunable", 1},  // the kernel has no such file
      {"echo 1 >> /mnt/SD0/fsck_cfg", 0},
      {"echo 5 > /etc/motd", 1},  // outside the board
      {"sync", 0},
      {"rm -rf /mnt/SD0", 127},
      {"touch /tmp/drvcap-runner-must-not-exist", 127},
      {"echo 1 > /proc/sys/vm/dirty_ratio; touch /tmp/drvcap-runner-must-not-exist", 127},
      {"insmod /nand1/driver_files/missing.ko", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(sim::runner::run(c.line, nullptr), c.status);
  }
  EXPECT_EQ(slurp(host("/proc/sys/vm/dirty_ratio")), "1\n");
  EXPECT_EQ(slurp(host("/mnt/SD0/fsck_cfg")), "1\n");
  EXPECT_TRUE(std::filesystem::exists(host("/mnt/SD0")));
  EXPECT_FALSE(std::filesystem::exists("/tmp/drvcap-runner-must-not-exist"));
  EXPECT_FALSE(std::filesystem::exists(host("/proc/sys/kernel/no_such_tunable")));

  // Every line is in the trace with its status, in order.
  std::string trace = slurp(sim::runner::trace_path());
  size_t at = 0;
  for (const auto& c : cases) {
    std::string entry = std::to_string(c.status) + " " + c.line + "\n";
    size_t found = trace.find(entry, at);
    ASSERT_NE(found, std::string::npos) << entry << trace;
    at = found + entry.size();
  }
}

TEST_F(Runner, ModuleLinesGoToTheLoader) {
  std::filesystem::create_directories(host("/nand1/driver_files"));
  std::filesystem::copy_file(HKFIX_MODULE, host("/nand1/driver_files/hkfix.ko"));
  std::string out;
  EXPECT_EQ(sim::runner::run("insmod /nand1/driver_files/hkfix.ko depth=2", &out), 0) << out;
  EXPECT_TRUE(hostk::module_loaded("hkfix"));
  EXPECT_EQ(plat::access("/dev/hkfix", 0), 0);
  EXPECT_EQ(sim::runner::run("rmmod hkfix", &out), 0) << out;
  EXPECT_FALSE(hostk::module_loaded("hkfix"));
}

TEST_F(Runner, ShellCommandsReachItWhileItRuns) {
  std::string error;
  ASSERT_EQ(sim::runner::start(&error), 0) << error;
  EXPECT_EQ(plat::system("echo 7 > /proc/sys/vm/overcommit_ratio"), 0);
  EXPECT_EQ(plat::system("reboot"), 127);
  sim::runner::stop();
  EXPECT_EQ(slurp(host("/proc/sys/vm/overcommit_ratio")), "7\n");
  EXPECT_EQ(plat::system("sync"), -1) << "no runner once stopped";
}

}  // namespace
