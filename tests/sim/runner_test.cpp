// The command runner: the command forms the system issues act on the board;
// anything else is refused without reaching a shell.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "card/card_model.h"
#include "card_fixture.h"
#include "hostk/hostk.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "runner/runner.h"
#include "sandbox/sandbox.h"

namespace {
namespace fs = std::filesystem;
namespace card = sim::card;

// Tests name files by their board path and turn it into a host path with host(). An expectation
// can thus look at the file on disk directly, without going through the plat calls that the
// runner's lines are meant to exercise.
class Runner : public CardSandboxTest {
 protected:
  // Runs after each test, so both removals are also reached when the test started no runner and
  // installed no page cache. The base class goes last, so that the queue key is still asked for
  // while the sandbox is set up.
  void TearDown() override {
    // The queue the started runner made on the sandbox's key goes with it.
    plat::host::remove_msg_queue(plat::system_msg_queue_key());
    plat::host::remove_page_cache();
    CardSandboxTest::TearDown();
  }
  // Names and sizes of everything on the card.
  std::string card_listing() const {
    // The root is cut from each path, so a five-byte recording is listed as
    // "/mnt/SD0/NORMAL/20240101_000000_I2.avi 5". Contents are not compared: a rewrite of the same
    // length would not show. The iterator promises no sorting, so only two listings of the same
    // untouched tree can be compared.
    std::string l;
    for (const auto& e : fs::recursive_directory_iterator(host("/mnt/SD0")))
      l += e.path().string().substr(root_.size()) + (e.is_regular_file() ? " " + std::to_string(e.file_size()) : "") + "\n";
    return l;
  }
  // Writes the host file directly, making missing parents and replacing earlier text. The stream
  // is a temporary that closes at the end of the statement, so the text is on disk before the next
  // line runs.
  void put(const std::string& board, const std::string& text) {
    fs::create_directories(fs::path(host(board)).parent_path());
    std::ofstream(host(board)) << text;
  }
  // The partition's boot sector as the recorder reads it: cluster bytes and label.
  std::pair<unsigned, std::string> boot_sector() {
    // Zeroed, so that a failed open or read yields a cluster of 0 bytes and a label that matches
    // nothing. The checks here are EXPECT because gtest's ASSERT cannot be used in a function that
    // returns a value.
    unsigned char b[512] = {};
    int fd = plat::open("/dev/mmcblk0p1", O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(plat::read(fd, b, sizeof b), 512);
    plat::close(fd);
    // Bytes 11 and 12 are the sector size, low byte first, and byte 13 the sectors per cluster:
    // 0x00, 0x02 and 32 give 512 * 32 = 16384. Offset 71 is where a FAT32 boot sector keeps its
    // label, 11 characters without a terminator, hence the explicit length.
    return {static_cast<unsigned>(b[11] | b[12] << 8) * b[13], std::string(reinterpret_cast<char*>(b) + 71, 11)};
  }
};

TEST_F(Runner, RunsTheBoardsCommandFormsAndRefusesTheRest) {
  struct Case {
    const char* line;
    // 0 when the line's action succeeded, 1 when the form was recognised but the action failed,
    // 127 when the line matches no form.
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
      {" echo 1 > /proc/sys/vm/drop_caches", 0},
      {"touch /mnt/SD0/system_run", 0},
      {"/nand1/dosfsck -v -a  -w /dev/mmcblk0p1", 0},
      {"/nand1/dosfsck -v -a  -w /dev/mmcblk0p", 1},  // no such device
      {"ls -al /proc/1/fd", 1},                        // not this board's process
      {"cat /proc/partitions", 0},
      {"cat /etc/passwd", 1},  // outside the board
      {"mount -o remount,rw /mnt/SD0", 0},
      {"umount -l /mnt/SD0", 0},
      {"umount -l /mnt/SD0", 1},            // no longer mounted
      {"mount -o remount,rw /mnt/SD0", 1},  // nor remounted
  };
  // The cases share one card and run in table order. The second "umount -l" and the last remount
  // expect 1 only because the first umount has taken effect, so cases cannot be reordered freely.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(sim::runner::run(c.line, nullptr), c.status);
  }
  EXPECT_EQ(slurp(host("/proc/sys/vm/dirty_ratio")), "1\n");
  EXPECT_EQ(slurp(host("/mnt/SD0/fsck_cfg")), "1\n");
  EXPECT_TRUE(std::filesystem::exists(host("/mnt/SD0")));
  // Deliberately not passed through host(): a line that did reach a shell would touch the host's
  // own /tmp, not the sandbox.
  EXPECT_FALSE(std::filesystem::exists("/tmp/drvcap-runner-must-not-exist"));
  EXPECT_FALSE(std::filesystem::exists(host("/proc/sys/kernel/no_such_tunable")));
  EXPECT_EQ(slurp(host("/proc/sys/vm/drop_caches")), "1\n");
  EXPECT_TRUE(std::filesystem::exists(host("/mnt/SD0/system_run")));
  EXPECT_FALSE(card::state().mounted);

  // Every line is in the trace with its status, in order.
  std::string trace = slurp(sim::runner::trace_path());
  // The search resumes behind the entry just found, so a later case cannot be satisfied by an
  // earlier entry. An entry is the status, a blank and the line, such as "127 rm -rf /mnt/SD0".
  // Other entries in between would be tolerated.
  size_t at = 0;
  for (const auto& c : cases) {
    std::string entry = std::to_string(c.status) + " " + c.line + "\n";
    size_t found = trace.find(entry, at);
    ASSERT_NE(found, std::string::npos) << entry << trace;
    at = found + entry.size();
  }
}

// Lines near a board form, or a form with more behind it, run nothing.
TEST_F(Runner, NearMissesAreRefusedAndChangeNothing) {
  // Gives the cat and rm lines something real to print or delete, so that an accepted line would
  // show in the output or in the listing.
  put("/mnt/SD0/NORMAL/20240101_000000_I2.avi", "frame");
  const std::string before = card_listing();
  const card::State state = card::state();
  // Forms are matched to the blank: two before -w in dosfsck, one after disk_msg in the probe, and
  // one leading blank but not two before the drop_caches echo. A changed column, option, path or
  // quote is refused just as a trailing command is.
  const char* lines[] = {
      "/nand1/dosfsck -v -a -w /dev/mmcblk0p1",  // one blank before -w
      "/nand1/dosfsck -v -a  -w /dev/mmcblk0p1 ; rm -rf /mnt/SD0",
      "/nand1/dosfsck -v -a  -w /dev/mmcblk0p1 /dev/mmcblk0",
      "/nand1/mkdosfs -v -I -n K820VX -s 32 /dev/mmcblk0p1",
      "/nand1/mkdosfs -v -n K820VX -s32 /dev/mmcblk0p1",
      "/nand1/mkdosfs -v -I -n K820VX -s32 /dev/mmcblk0p1 && reboot",
      "/nand1/mkdosfs -v -I -n $(reboot) -s32 /dev/mmcblk0p1",
      "mkdosfs -v -I -n K820VX -s32 /dev/mmcblk0p1",
      "  echo 1 > /proc/sys/vm/drop_caches",
      "echo 1 > /proc/sys/vm/drop_caches ",
      "echo 1 > /proc/sys/vm/drop_caches`reboot`",
      "touch /mnt/SD0/system_run2",
      "touch /mnt/SD0/system_run /mnt/SD0/x",
      "touch /mnt/SD0/check_readonly 2> /nand1/disk_msg",  // the form ends with a blank
      "touch /mnt/SD0/check_readonly 2> /tmpdir/disk_msg ",
      "cat /proc/partitions | grep \"mmc.*\" | awk '{ print $3 }' > /tmpdir/size.txt",
      "cat /proc/partitions | grep \"mmcblk0p1\" | awk '{ print $2 }' > /tmpdir/size.txt",
      "cat /proc/partitions | grep mmcblk0p1 | awk '{ print $3 }' > /tmpdir/size.txt",
      "cat /proc/partitions > /tmpdir/size.txt",
      "cat /proc/partitions /mnt/SD0/NORMAL/20240101_000000_I2.avi",
      "cat /mnt/SD0/*",
      "umount /mnt/SD0",
      "umount -l /mnt/SD0 &",
      "ls -al /proc/self/fd",
      "ls -al /mnt/SD0",
      "sync;reboot",
      "rm -rf /mnt/SD0/NORMAL",
      "reboot",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    // Fresh for each line, so that text left by one case cannot hide or fake output in the next.
    std::string out;
    EXPECT_EQ(sim::runner::run(line, &out), 127);
    EXPECT_EQ(out, "");
  }
  EXPECT_EQ(card_listing(), before);
  EXPECT_EQ(card::state().mounted, state.mounted);
  EXPECT_EQ(card::state().volume_id, state.volume_id);
  // "0\n" is what was there before; had one of the echo lines been carried out, it would read
  // "1\n".
  EXPECT_EQ(slurp(host("/proc/sys/vm/drop_caches")), "0\n");
  // A shell creates the target of a redirection before it runs the command, so a missing file
  // shows that not even that part of a refused line happened.
  for (const char* f : {"/nand1/disk_msg", "/tmpdir/disk_msg", "/tmpdir/size.txt"}) EXPECT_FALSE(fs::exists(host(f))) << f;
}

TEST_F(Runner, MkdosfsFormatsTheUnmountedPartitionWithTheAskedClusterSize) {
  put("/mnt/SD0/NORMAL/20240101_000000_I2.avi", "frame");
  // fs::is_empty counts dot files too, so the format below has to clear this one as well as the
  // recording.
  put("/mnt/SD0/.hidden", "x");
  struct Case {
    const char* what;
    // Runs after the card was put back, made writable and, except in the first case, unmounted. It
    // adds just the one condition under test.
    std::function<void()> before;
    const char* line;
    int status;
  } cases[] = {
      {"while mounted", [] {}, "/nand1/mkdosfs -v -I -n K820VX -s32 /dev/mmcblk0p1", 1},
      {"write-protected", [] { card::set_read_only(true); }, "/nand1/mkdosfs -v -I -n K820VX -s32 /dev/mmcblk0p1", 1},
      {"pulled out", [] { card::remove(); }, "/nand1/mkdosfs -v -I -n K820VX -s32 /dev/mmcblk0p1", 1},
      {"not a power of two", [] {}, "/nand1/mkdosfs -v -I -n K820VX -s48 /dev/mmcblk0p1", 1},
      {"a label too long", [] {}, "/nand1/mkdosfs -v -I -n K820VXK820VX -s32 /dev/mmcblk0p1", 1},
      {"the whole disk", [] {}, "/nand1/mkdosfs -v -I -n K820VX -s32 /dev/mmcblk0", 1},
      {"another device", [] {}, "/nand1/mkdosfs -v -I -n K820VX -s32 /dev/mmcblk1p1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    // Undoes what the case before did to the card, such as pulling it out or protecting it, so
    // that each refusal has a single cause.
    card::insert();
    card::set_read_only(false);
    // The text of the first case is compared here, so renaming it would unmount that card too and
    // its expected failure would lose its cause. The result is not checked, since an earlier case
    // may have left the card unmounted.
    if (std::string(c.what) != "while mounted") plat::umount("/mnt/SD0");
    c.before();
    EXPECT_EQ(sim::runner::run(c.line, nullptr), c.status);
    // Looked up on the host, where the card's files stay in place even while the board has the
    // partition unmounted.
    EXPECT_TRUE(fs::exists(host("/mnt/SD0/NORMAL/20240101_000000_I2.avi"))) << "nothing formatted";
  }
  card::insert();
  card::set_read_only(false);
  // The recorder's format of a small and a large card.
  for (int sectors : {32, 128}) {
    SCOPED_TRACE(sectors);
    // The end of each pass mounts the partition again, and mkdosfs refuses a mounted one, as the
    // first case above shows.
    plat::umount("/mnt/SD0");
    std::string out;
    const std::string line = "/nand1/mkdosfs -v -I -n K820VX -s" + std::to_string(sectors) + " /dev/mmcblk0p1";
    EXPECT_EQ(sim::runner::run(line, &out), 0) << out;
    EXPECT_TRUE(fs::is_empty(host("/mnt/SD0")));
    EXPECT_EQ(card::state().cluster_sectors, static_cast<unsigned>(sectors));
    const auto [cluster, label] = boot_sector();
    EXPECT_EQ(cluster, sectors * 512u);
    // Six letters and five blanks: the boot sector pads a label to 11 characters.
    EXPECT_EQ(label, "K820VX     ");
    ASSERT_EQ(plat::mount("/dev/mmcblk0p1", "/mnt/SD0", "vfat", 0xC0ED0000), 0);
    struct ::statfs st;
    ASSERT_EQ(plat::statfs("/mnt/SD0", &st), 0);
    // The mounted file system must report the cluster as its block size: 16384 for 32 sectors,
    // 65536 for 128.
    EXPECT_EQ(st.f_bsize, sectors * 512);
    // Fills the card again, so that the emptiness check of the second pass has something to prove.
    put("/mnt/SD0/NORMAL/20240101_000000_I2.avi", "frame");
  }
}

TEST_F(Runner, DosfsckChecksThePartitionOfACardThatIsThere) {
  struct Case {
    const char* what;
    std::function<void()> make;
    int status;
  } cases[] = {
      {"a good card", [] {}, 0},
      {"not formatted", [] {
         // A zero cluster size is how the card model expresses a card without a file system.
         card::State s = card::state();
         s.cluster_sectors = 0;
         card::set_state(s);
       }, 1},
      {"write-protected", [] { card::set_read_only(true); }, 1},
      {"pulled out", [] { card::remove(); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    ASSERT_EQ(sim::sandbox::prepare_boot({root_, ""}, &error), 0) << error;
    // A local copy is changed and handed back in one call, so the card does not pass through
    // half-set states. All three fields are reset because a case before may have cleared or set
    // them.
    card::State fresh = card::state();
    fresh.present = true;
    fresh.read_only = false;
    fresh.cluster_sectors = 128;
    card::set_state(fresh);
    c.make();
    std::string out;
    EXPECT_EQ(sim::runner::run("/nand1/dosfsck -v -a  -w /dev/mmcblk0p1", &out), c.status);
    if (c.status == 0) {
      EXPECT_NE(out.find("/dev/mmcblk0p1: "), std::string::npos) << out;
    }
  }
}

TEST_F(Runner, ReadOnlyProbeLeavesTheKernelsComplaintInTheMessageFile) {
  const char* probe = "touch /mnt/SD0/check_readonly 2> /nand1/disk_msg ";
  // The redirection must empty the file even when touch has nothing to complain about; old text
  // left here would be taken for a fresh complaint.
  put("/nand1/disk_msg", "stale");
  EXPECT_EQ(sim::runner::run(probe, nullptr), 0);
  EXPECT_TRUE(fs::exists(host("/mnt/SD0/check_readonly")));
  EXPECT_EQ(slurp(host("/nand1/disk_msg")), "");
  // Removed so that its absence after the second probe shows that touch created nothing.
  fs::remove(host("/mnt/SD0/check_readonly"));

  card::set_read_only(true);
  EXPECT_EQ(sim::runner::run(probe, nullptr), 1);
  EXPECT_FALSE(fs::exists(host("/mnt/SD0/check_readonly")));
  const std::string msg = slurp(host("/nand1/disk_msg"));
  EXPECT_EQ(msg, "touch: /mnt/SD0/check_readonly: Read-only file system\n");
  // The disk check takes the line's third word.
  char a[64], b[64], c[64];
  // The width 63 leaves room for the terminator in 64 bytes. The message splits into "touch:",
  // "/mnt/SD0/check_readonly:" and "Read-only", so its wording and blanks are part of what the
  // board depends on.
  ASSERT_EQ(std::sscanf(msg.c_str(), "%63s %63s %63s", a, b, c), 3);
  EXPECT_STREQ(c, "Read-only");
  EXPECT_EQ(sim::runner::run("touch /mnt/SD0/system_run", nullptr), 1);
  EXPECT_FALSE(fs::exists(host("/mnt/SD0/system_run")));
}

TEST_F(Runner, SizePipelineWritesTheBlockCountsOfTheNamedPartition) {
  const char* form = "cat /proc/partitions | grep \"%s\" | awk '{ print $3 }' > /tmpdir/size.txt";
  auto line = [form](const char* name) {
    char l[160];
    std::snprintf(l, sizeof l, form, name);
    return std::string(l);
  };
  card::State s = card::state();
  // The size is in KiB, the unit of the block column: 4 * 1048576 = 4194304, the figure expected
  // for the partition.
  s.size_kib = 4 * card::kKibPerGib;
  card::set_state(s);
  EXPECT_EQ(sim::runner::run(line("mmcblk0p1"), nullptr), 0);
  EXPECT_EQ(slurp(host("/tmpdir/size.txt")), "4194304\n");
  // grep matches inside a name: the disk's line comes first, then the partition's.
  EXPECT_EQ(sim::runner::run(line("mmcblk0"), nullptr), 0);
  // The disk is listed 4096 blocks larger than its partition: 4194304 + 4096 = 4198400.
  EXPECT_EQ(slurp(host("/tmpdir/size.txt")), "4198400\n4194304\n");
  // With no matching line, awk prints nothing but still succeeds. The status stays 0 and the old
  // figures are gone from the file, so a reader must treat an empty file as no card.
  card::remove();
  EXPECT_EQ(sim::runner::run(line("mmcblk0p1"), nullptr), 0);
  EXPECT_EQ(slurp(host("/tmpdir/size.txt")), "");
}

TEST_F(Runner, PopenReadsWhatCatAndLsPrint) {
  std::string error;
  // popen is served by the started runner, unlike the direct calls to run() in the tests above.
  ASSERT_EQ(sim::runner::start(&error), 0) << error;
  put("/mnt/SD0/fsck_cfg", "1\n2\n");
  struct Case {
    std::string line;
    std::string out;  // what the pipe must hold
    int status;
  } cases[] = {
      {"cat /mnt/SD0/fsck_cfg", "1\n2\n", 0},
      {"cat /mnt/SD0/missing", "", 1},
      {"cat /proc/partitions", slurp(host("/proc/partitions")), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    FILE* p = plat::popen(c.line.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) got += buf;
    EXPECT_EQ(got, c.out);
    // pclose gives the plain exit status, so a failed cat is 1, not the shifted wait status 256 of
    // the C library's pclose.
    EXPECT_EQ(plat::pclose(p), c.status);
  }
  // The board's own open files: the card file it holds open is listed.
  const int fd = plat::open("/mnt/SD0/fsck_cfg", O_RDONLY);
  ASSERT_GE(fd, 0);
  // The process id is the test's own, since the board code runs inside it. The descriptor has to
  // stay open until the listing has been read to its end.
  FILE* p = plat::popen(("ls -al /proc/" + std::to_string(::getpid()) + "/fd").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string listing;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) listing += buf;
  EXPECT_EQ(plat::pclose(p), 0);
  plat::close(fd);
  // The blank in front keeps descriptor 5 from matching "15 ->", and the line end keeps a longer
  // path from matching. The target is the board path, without the sandbox root.
  EXPECT_NE(listing.find(" " + std::to_string(fd) + " -> /mnt/SD0/fsck_cfg\n"), std::string::npos) << listing;
  sim::runner::stop();
}

// The file commands see the board's page cache, and "sync" writes it back.
TEST_F(Runner, SyncWritesTheCacheBackAndCatReadsThroughIt) {
  plat::host::install_page_cache({nullptr, false});
  const int fd = plat::open("/mnt/SD0/cached.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(plat::write(fd, "dirty\n", 6), 6);
  plat::close(fd);
  std::string out;
  EXPECT_EQ(sim::runner::run("cat /mnt/SD0/cached.txt", &out), 0);
  EXPECT_EQ(out, "dirty\n");
  // slurp reads the host file behind the cache: the open has created it, but neither the write nor
  // the close has put the six bytes there.
  EXPECT_EQ(slurp(host("/mnt/SD0/cached.txt")), "") << "not written back yet";
  EXPECT_EQ(sim::runner::run("sync", nullptr), 0);
  EXPECT_EQ(slurp(host("/mnt/SD0/cached.txt")), "dirty\n");
}

TEST_F(Runner, ModuleLinesGoToTheLoader) {
  std::filesystem::create_directories(host("/nand1/driver_files"));
  std::filesystem::copy_file(HKFIX_MODULE, host("/nand1/driver_files/hkfix.ko"));
  std::string out;
  // The line may carry module parameters after the path. Unloading below takes the bare module
  // name, without directory or ".ko".
  EXPECT_EQ(sim::runner::run("insmod /nand1/driver_files/hkfix.ko depth=2", &out), 0) << out;
  EXPECT_TRUE(hostk::module_loaded("hkfix"));
  // Mode 0 asks only whether the device node exists, which shows that the module's loading reached
  // the board's /dev.
  EXPECT_EQ(plat::access("/dev/hkfix", 0), 0);
  EXPECT_EQ(sim::runner::run("rmmod hkfix", &out), 0) << out;
  EXPECT_FALSE(hostk::module_loaded("hkfix"));
}

TEST_F(Runner, ShellCommandsReachItWhileItRuns) {
  std::string error;
  ASSERT_EQ(sim::runner::start(&error), 0) << error;
  EXPECT_EQ(plat::system("echo 7 > /proc/sys/vm/overcommit_ratio"), 0);
  // The refusal comes back as the same plain 127 that run() returns, not as a shifted wait status.
  EXPECT_EQ(plat::system("reboot"), 127);
  sim::runner::stop();
  EXPECT_EQ(slurp(host("/proc/sys/vm/overcommit_ratio")), "7\n");
  EXPECT_EQ(plat::system("sync"), -1) << "no runner once stopped";
}

}  // namespace
