// The disk manager with its thread on the card model: the status a card
// gets at start-up, the format on request and its check, the restart on
// removal and insertion, and the close at shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "disk/disk_card.h"
#include "disk/disk_manager.h"
#include "disk_fixture.h"
#include "hal/quince/hal_pmic.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "system/msg_queue.h"
#include "system/system_manager.h"
#include "system/thread_registry.h"

namespace {

namespace fs = std::filesystem;
namespace card = sim::card;

// Asks every 20 ms and once more at the end, so a condition met during the last sleep still
// counts. The limit adds up the sleeps only, 750 of them by default, and not the time spent in
// done. The condition has to stay true once it is met, because it is asked again for the result.
bool eventually(const std::function<bool()>& done, int limit_ms = 15000) {
  for (int waited = 0; !done() && waited < limit_ms; waited += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done();
}

// A few turns of the disk thread, for what must not happen.
void some_turns() { std::this_thread::sleep_for(std::chrono::milliseconds(1600)); }

class DiskManager : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    hal_pmic_open();  // once per process; later calls find it open
  }
  int count_lines(const std::string& prefix) const {
    int n = 0;
    // Searching backwards from position 0 can match only at the start, so a line with the prefix
    // further in is not counted.
    for (const std::string& l : runner_lines()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  bool formatted() const { return count_lines("/nand1/mkdosfs") > 0; }
  // The card's cluster bytes as its boot sector says.
  int cluster() const { return DiskManagerGetClusterSize("/dev/mmcblk0p1"); }
  bool power_loop_asked_for_reset() {
    SystemMsg m;
    // One message is taken and judged: if another command is first in the queue the answer is
    // false, even with a reset behind it.
    return SystemMsgQueueRcv(&m, MSGTYPE_MAIN, 1) > 0 && m.cmd == MSG_POWER_RESET;
  }
};

// Does what DiskTest::card does, but as a free function: the makers in the case table run without
// a fixture object to call it on.
void change_card(const std::function<void(card::State&)>& change) {
  card::State s = card::state();
  change(s);
  card::set_state(s);
}

// A 4 GiB card with 4 KiB clusters.
void small_clusters(card::State& s) {
  s.size_kib = 4 * card::kKibPerGib;
  // 8 sectors of 512 bytes make the 4096 bytes.
  s.cluster_sectors = 8;
}

// Junk a user may leave on a card, in its card folder on the host.
std::string card_path(const std::string& board_path) { return plat::host::root() + board_path; }
void junk_over_the_share() {
  // Bigger than NORMAL's half of the 32 GiB card (sparse).
  const std::string f = card_path("/mnt/SD0/NORMAL/holiday.mkv");
  std::ofstream(f).flush();
  // The ull suffix is needed, since 20 << 30 does not fit an int. The 20 GiB are more than the 16
  // GiB that half the card comes to.
  fs::resize_file(f, 20ull << 30);
}
void junk_entries() {
  const std::string dir = card_path("/mnt/SD0/NORMAL/photos");
  fs::create_directories(dir);
  // The bound is inclusive, so 10001 files are made, one more than ten thousand.
  for (int i = 0; i <= 10000; ++i) std::ofstream(dir + "/p" + std::to_string(i)).flush();
}
void junk_deep_tree() {
  std::string dir = card_path("/mnt/SD0/EVENT");
  for (int i = 0; i < 80; ++i) dir += "/d";
  fs::create_directories(dir);
  std::ofstream(dir + "/bottom").flush();
}
void normal_is_a_file() {
  const std::string normal = card_path("/mnt/SD0/NORMAL");
  // The test has already put a recording into this folder, and a file cannot be opened for writing
  // where a folder stands.
  fs::remove_all(normal);
  std::ofstream(normal) << "not a folder";
}

// ---- the card at start-up ----------------------------------------------------------------
struct CardCase {
  const char* name;
  // Runs after the recording is on the card and before init_disk_manager, so it sets what start-up
  // finds.
  std::function<void()> make;
  int status;
  // What _XAppIf_IN_GetStatus_SdCard answers, in a numbering of its own: DISK_READY goes with 0
  // and NO_DISK with 1.
  int ui;
};

// Lets a failure print the case's name; without it the test library would dump the bytes of the
// struct.
void PrintTo(const CardCase& c, std::ostream* os) { *os << c.name; }

class CardAtStart : public DiskManager, public ::testing::WithParamInterface<CardCase> {};

TEST_P(CardAtStart, GetsTheStatusItsStateCallsFor) {
  const CardCase& c = GetParam();
  // The recording keeps the card from counting as empty. Without it the case with small clusters
  // would be formatted at once instead of reporting DISK_NEED_FORMAT.
  put("/mnt/SD0/NORMAL/20140101_000000_I2.avi", "recorded");
  c.make();
  // No manager yet gives the same answer as an empty slot.
  EXPECT_EQ(_XAppIf_IN_GetStatus_SdCard(), 1) << "before the disk manager exists";
  ASSERT_EQ(init_disk_manager(), 1);
  EXPECT_EQ(GetSdcardStatus(), c.status);
  EXPECT_EQ(_XAppIf_IN_GetStatus_SdCard(), c.ui);
  EXPECT_EQ(disk_ready_check(), c.status == DISK_READY ? 1 : 0);
  EXPECT_EQ(neededformat.load(), c.status == DISK_NEED_FORMAT ? 1 : 0);
  // The thread gets time to change its mind: a status that is right only just after init would
  // pass without this wait.
  some_turns();
  EXPECT_EQ(GetSdcardStatus(), c.status) << "the status holds";
  EXPECT_FALSE(formatted()) << "a card is formatted only when asked, or when it is empty";
  if (c.status == DISK_READY) {
    EXPECT_TRUE(exists("/mnt/SD0/system_run"));
    EXPECT_TRUE(fs::is_directory(host("/mnt/SD0/NORMAL")));
    EXPECT_TRUE(DiskManagerGetMountedDiskInfo("/mnt/SD0"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CardAtStart,
    ::testing::Values(
        CardCase{"Ready", [] {}, DISK_READY, 0},
        CardCase{"NotInTheSlot", [] { card::remove(); }, NO_DISK, 1},
        CardCase{"NotMountedAfterTheBootCheck",
                 [] {
                   // The card is good but not mounted, and the flag asks for another check, so
                   // start-up has to bring back the mount that the test looks for at its end.
                   plat::umount("/mnt/SD0");
                   __FSCK_ReCheckNeeded = 1;
                 },
                 DISK_READY, 0},
        CardCase{"TooSmall",
                 [] {
                   change_card([](card::State& s) {
                     s.size_kib = card::kKibPerGib / 2;
                     s.cluster_sectors = 32;
                   });
                 },
                 DISK_TOO_SMALL, 5},
        CardCase{"SmallClustersWithRecordings", [] { change_card(small_clusters); }, DISK_NEED_FORMAT,
                 4},
        CardCase{"NotFormatted",
                 [] {
                   change_card([](card::State& s) {
                     // A cluster size of 0 is the model's card without a file system, which cannot
                     // be mounted either.
                     s.cluster_sectors = 0;
                     s.mounted = false;
                   });
                 }, DISK_NEED_FORMAT,
                 4},
        CardCase{"ReadOnly", [] { card::set_read_only(true); }, DISK_NEED_FORMAT, 4},
        CardCase{"RootCannotBeListed",
                 [] {
                   // Small clusters lead start-up to ask whether the card is empty. A root that
                   // cannot be listed must not pass for an empty one, or the card would be
                   // formatted unasked.
                   change_card(small_clusters);
                   const std::string root = plat::host::root() + "/mnt/SD0";
                   fs::remove_all(root);
                   std::ofstream(root) << "not a folder";
                 },
                 DISK_NEED_FORMAT, 4},
        // Junk the clean-up cannot count or delete is passed over.
        CardCase{"JunkOverTheShare", junk_over_the_share, DISK_READY, 0},
        CardCase{"MoreThanTenThousandEntries", junk_entries, DISK_READY, 0},
        CardCase{"ADeepTree", junk_deep_tree, DISK_READY, 0},
        // Nothing could be recorded there: the card needs a format.
        CardCase{"NormalIsAFile", normal_is_a_file, DISK_NEED_FORMAT, 4}),
    [](const ::testing::TestParamInfo<CardCase>& i) { return std::string(i.param.name); });

TEST_F(DiskManager, ACardWithSmallClustersAndNothingOnItIsFormattedAtOnce) {
  card(small_clusters);
  // This file does not count as content, so the card is still empty and may be formatted without a
  // request.
  put("/mnt/SD0/config.dat");
  ASSERT_EQ(init_disk_manager(), 1);
  // The command in the trace shows only that a format was started; the status shows that the card
  // came back from it.
  ASSERT_TRUE(eventually([&] { return formatted() && GetSdcardStatus() == DISK_READY; }));
  EXPECT_EQ(cluster(), 32 * 512);
  EXPECT_TRUE(fs::is_directory(host("/mnt/SD0/NORMAL")));
}

// ---- format ----------------------------------------------------------------------------------
TEST_F(DiskManager, FormatOnRequestMakesANewFileSystemWithItsFoldersAndTheSavedFiles) {
  struct Case {
    // The two sizes lie on either side of the change in cluster size: 6 GiB gets 32 sectors, 16384
    // bytes, and 7 GiB gets 128 sectors, 65536 bytes.
    uint64_t gib;
    const char* line;
  } cases[] = {
      {6, "/nand1/mkdosfs -v -I -n K820VX -s32 /dev/mmcblk0p1"},
      {7, "/nand1/mkdosfs -v -I -n K820VX -s128 /dev/mmcblk0p1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gib);
    card([&](card::State& s) {
      s.size_kib = c.gib * card::kKibPerGib;
      s.cluster_sectors = card::format_cluster_sectors(s.size_kib);
      // Set on each turn, so the second one starts with a mounted card whatever the first one
      // left.
      s.mounted = true;
    });
    // Of these three files the recording must be gone after the format, while the flag and the log
    // must come back with their bytes.
    put("/mnt/SD0/NORMAL/20140101_000000_I2.avi", "recorded");
    put("/mnt/SD0/__gsensor.txt", "flag");
    put("/mnt/SD0/SYSTEM/syslog.txt", "[2014:01:01_00:00:00 0030]SS\r\n");
    ASSERT_EQ(init_disk_manager(), 1);
    ASSERT_EQ(GetSdcardStatus(), DISK_READY);
    // The trace covers the whole test, so the second turn already finds one format in it. Without
    // this count its wait would end at once, on the old line and the status that is still ready.
    const int before = count_lines("/nand1/mkdosfs");
    send_disk_format_msg();
    ASSERT_TRUE(eventually([&] { return count_lines("/nand1/mkdosfs") > before && GetSdcardStatus() == DISK_READY; }));
    EXPECT_EQ(count_lines(c.line), 1);
    EXPECT_EQ(cluster(), c.gib <= 6 ? 32 * 512 : 128 * 512);
    EXPECT_EQ(card::state().label, "K820VX");
    EXPECT_TRUE(DiskManagerGetMountedDiskInfo("/mnt/SD0"));
    EXPECT_FALSE(exists("/mnt/SD0/NORMAL/20140101_000000_I2.avi"));
    for (const char* dir : {"NORMAL", "EVENT", "PARK", "MANUAL", "CAPTURE", "SYSTEM"})
      EXPECT_TRUE(fs::is_directory(host(std::string("/mnt/SD0/") + dir))) << dir;
    EXPECT_EQ(slurp(host("/mnt/SD0/__gsensor.txt")), "flag");
    EXPECT_EQ(slurp(host("/mnt/SD0/SYSTEM/syslog.txt")), "[2014:01:01_00:00:00 0030]SS\r\n");
    EXPECT_EQ(neededformat.load(), 0);
    // The manager has to end here so that the next turn's init meets the new card afresh.
    deinit_disk_manager();
  }
}

TEST_F(DiskManager, AFormatThatDoesNotTakeIsReported) {
  // The folders are there, and the card mounts: only the file system
  // itself tells that the format did not take.
  for (const char* dir : {"NORMAL", "EVENT", "PARK", "MANUAL", "CAPTURE", "SYSTEM"})
    fs::create_directories(host(std::string("/mnt/SD0/") + dir));
  ASSERT_EQ(init_disk_manager(), 1);
  ASSERT_EQ(GetSdcardStatus(), DISK_READY);
  // Only now, because a card that is read-only at start-up gets DISK_NEED_FORMAT before any
  // request, and the wait below would prove nothing.
  card::set_read_only(true);
  send_disk_format_msg();
  ASSERT_TRUE(eventually([] { return GetSdcardStatus() == DISK_NEED_FORMAT; }));
  EXPECT_EQ(neededformat.load(), 1);
  EXPECT_EQ(_XAppIf_IN_GetStatus_SdCard(), 4);
  // 128 sectors is the cluster size the card had before the request.
  EXPECT_EQ(card::state().cluster_sectors, 128u) << "the old file system is still there";
}

TEST_F(DiskManager, ACardThatReadsAsNoGibIsNotFormatted) {
  card([](card::State& s) {
    s.size_kib = card::kKibPerGib / 2;
    s.cluster_sectors = 32;
  });
  ASSERT_EQ(init_disk_manager(), 1);
  ASSERT_EQ(GetSdcardStatus(), DISK_TOO_SMALL);
  // Start-up has read the partition list once, so a second read shows that the request was taken
  // up. Otherwise a slow thread would look like a refused format.
  send_disk_format_msg();
  // The format reads the size again.
  ASSERT_TRUE(eventually([&] { return count_lines("cat /proc/partitions") == 2; }));
  some_turns();
  EXPECT_FALSE(formatted());
  EXPECT_EQ(GetSdcardStatus(), DISK_TOO_SMALL);
}

// ---- the slot -----------------------------------------------------------------------------------
TEST_F(DiskManager, ACardPulledOutRestartsTheSystem) {
  ASSERT_EQ(init_disk_manager(), 1);
  ASSERT_EQ(GetSdcardStatus(), DISK_READY);
  card::remove();
  ASSERT_TRUE(eventually([] { return DiskEject_Reboot_F == 1; }));
  // Checked without a further wait, so the test relies on the status being set no later than the
  // flag.
  EXPECT_EQ(GetSdcardStatus(), DISK_REBOOTING);
  EXPECT_EQ(_XAppIf_IN_GetStatus_SdCard(), 10);
  EXPECT_EQ(disk_ready_check(), 0);
  EXPECT_TRUE(power_loop_asked_for_reset());
  // The two flags tell removal from insertion, and just one of them may be set.
  EXPECT_EQ(DiskInsert_Reboot_F, 0);
}

TEST_F(DiskManager, ACardPutInAfterStartRestartsTheSystem) {
  card::remove();
  ASSERT_EQ(init_disk_manager(), 1);
  ASSERT_EQ(GetSdcardStatus(), NO_DISK);
  // A slot that was empty from the start is no event: the restart has to come from the change and
  // not from the state.
  some_turns();
  EXPECT_EQ(DiskInsert_Reboot_F, 0);
  card::insert();
  ASSERT_TRUE(eventually([] { return DiskInsert_Reboot_F == 1; }));
  EXPECT_EQ(GetSdcardStatus(), DISK_REBOOTING);
  EXPECT_TRUE(power_loop_asked_for_reset());
  EXPECT_EQ(DiskEject_Reboot_F, 0);
}

TEST_F(DiskManager, CloseEndsTheThreadOnceItAcknowledged) {
  ASSERT_EQ(init_disk_manager(), 1);
  // The close has to meet a running thread, so the test first waits until the thread has reported
  // itself.
  ASSERT_TRUE(eventually([] { return XApp_ThreadStatus_GetSta(THREAD_ID_DISK_MANAGER) == 1; }));
  EXPECT_EQ(send_disk_man_close_msg(), 1);
  // The acknowledgement comes while the thread is still on its way out, so its end needs a wait of
  // its own.
  ASSERT_TRUE(eventually([] { return XApp_ThreadStatus_GetSta(THREAD_ID_DISK_MANAGER) == 0; }));
  EXPECT_EQ(GetSdcardStatus(), NO_DISK);
}

}  // namespace
