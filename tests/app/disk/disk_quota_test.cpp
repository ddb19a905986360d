// Folder quotas: which file the clean-up deletes (the oldest closed
// recording by its name time, AVI or AV2, never an open file or a foreign
// one), that every folder ends within its share, that unset or zero shares
// delete nothing, that what it cannot count or delete is passed over, and
// that a clean-up that cannot succeed ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "disk/disk_card.h"
#include "disk/disk_quota.h"
#include "disk_fixture.h"
#include "plat/host.h"
#include "record/record_manager.h"

namespace {

namespace fs = std::filesystem;

class Quota : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    // This sets the shares asked for, such as _SizeRatio_Normal. The loop clears the ones in
    // force, such as SizeRatio_Normal, which are globals and may hold values from the test before.
    ASSERT_EQ(_XApp_SetRecordFolderSizeRatioSet(50, 20, 20, 5, 5), 0);
    for (auto* share : {&SizeRatio_Normal, &SizeRatio_Event, &SizeRatio_Motion, &SizeRatio_Manual, &SizeRatio_Etc})
      *share = 0;
  }
  void TearDown() override {
    // A test's hook and its recording may refer to its local variables, which are gone by now,
    // also after a failed ASSERT. Both are let go before the base class tears down the rest.
    plat::host::set_file_fault(nullptr);
    record_manager = nullptr;
    DiskTest::TearDown();
  }
  // A 1 GiB card: shares of some hundred MiB, in sparse files.
  void small_card() {
    card([](sim::card::State& s) {
      s.size_kib = sim::card::kKibPerGib;
      s.cluster_sectors = sim::card::format_cluster_sectors(s.size_kib);
    });
  }
  uint64_t limit_bytes(int share) const {
    // The disk size is in KiB and the division drops the fraction, so a limit is a whole number of
    // KiB: 5 percent of 1000001 KiB is 50000 KiB, or 51200000 bytes. Being a multiple of 1024, it
    // also divides by 4 without a rest.
    return DiskManagerGetDiskSize("/mnt/SD0") * static_cast<uint64_t>(share) / 100 * 1024;
  }
};

TEST_F(Quota, TheOldestClosedRecordingGoesFirstAndNothingElse) {
  const std::string dir = "/mnt/SD0/NORMAL";
  // The two sizes differ because the deletion returns the size of the file it removed, which tells
  // the test which one went.
  put(dir + "/20140305_101500_I2.avi", std::string(100, 'a'));
  put(dir + "/20130101_000000_E2.avi", std::string(200, 'b'));
  // Never deleted: open files, AV2 files, other extensions, hidden and
  // foreign names, a folder with a recording's name.
  const std::vector<std::string> kept = {
      "ch1_0001.avi", "zeb_0002.av2", "zeb_0002_20100101_000000_000_60000_I.av2", "20100101_000000_I2.jpg",
      ".20100101_000000_I2.avi", "2010x101_000000_I2.avi", "20100101_000000_I2.AVI", "20100101-000000_I2.avi",
      std::string(200, '2') + ".avi", "20100101_000000_I2.avi.part"};
  for (const std::string& n : kept) put(dir + "/" + n);
  // By its name this folder is older than both recordings, so it would be chosen first if the name
  // alone decided.
  fs::create_directories(host(dir + "/20090101_000000_I2.avi"));

  // The file from 2013 goes first with its 200 bytes, then the one from 2014 with 100; -1 then
  // means that no candidate is left.
  EXPECT_EQ(DiskManagerDeleteOldFile(dir.c_str(), "avi"), 200);
  EXPECT_EQ(DiskManagerDeleteOldFile(dir.c_str(), "avi"), 100);
  EXPECT_EQ(DiskManagerDeleteOldFile(dir.c_str(), "avi"), -1) << "nothing left that qualifies";
  std::vector<std::string> left = kept;
  left.push_back("20090101_000000_I2.avi");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names(dir), left);
  // 0 sets this apart from the -1 of a readable folder without candidates.
  EXPECT_EQ(DiskManagerDeleteOldFile("/mnt/SD0/NO_SUCH", "avi"), 0) << "a folder that cannot be read";
}

TEST_F(Quota, EveryFolderEndsWithinItsShareOldestFirstAndTheOpenFileStays) {
  small_card();
  struct Folder {
    const char* dir;
    const char* ext;
    // CAPTURE is expected to work with 2 percent although the setting made in SetUp is 5.
    int share;  // working share of the defaults
    int files;  // of a quarter of the share and one byte each
  } folders[] = {
      {"/mnt/SD0/EVENT", "avi", 20, 4},  {"/mnt/SD0/PARK", "avi", 20, 3},   {"/mnt/SD0/MANUAL", "avi", 5, 4},
      {"/mnt/SD0/CAPTURE", "jpg", 2, 4}, {"/mnt/SD0/NORMAL", "avi", 50, 4},
  };
  for (const Folder& f : folders) {
    for (int i = 0; i < f.files; ++i) {
      char name[64];
      // Listed newest first by their names: the name time decides, not the order.
      std::snprintf(name, sizeof name, "/2014030%d_101500_I2.%s", 9 - i, f.ext);
      // Four such files come to the share plus 4 bytes, so one has to go; three leave about a
      // quarter of it free. The names run from 20140309 down to 20140306, which makes the last one
      // written the oldest.
      sparse(f.dir + std::string(name), limit_bytes(f.share) / 4 + 1);
    }
    // The open file's 1024 bytes count towards the folder's size although the file itself may not
    // be deleted.
    put(f.dir + std::string("/ch1_0007.avi"), std::string(1024, 'o'));
  }
  ASSERT_EQ(DiskManagerGarbageCollection(1), 0);
  for (const Folder& f : folders) {
    SCOPED_TRACE(f.dir);
    uint64_t size = 0;
    ASSERT_EQ(DiskManagerGetDirectorySize64bit(f.dir, 10000, &size), 0);
    EXPECT_LE(size, limit_bytes(f.share));
    EXPECT_TRUE(exists(f.dir + std::string("/ch1_0007.avi")));
    const std::vector<std::string> left = names(f.dir);
    // The number left is 4 either way: four recordings less one plus the open file, or three
    // recordings plus the open file. The check on the oldest name tells the first case apart.
    if (f.files == 4) {
      // Just over: only the oldest went.
      EXPECT_EQ(left.size(), 4u);
      EXPECT_FALSE(exists(f.dir + std::string("/20140306_101500_I2.") + f.ext));
    } else {
      EXPECT_EQ(left.size(), 4u) << "just under: nothing went";
    }
  }
}

TEST_F(Quota, SharesNotSetOrZeroDeleteNothing) {
  small_card();
  // 2 GiB is twice the card, so these files are over any share. The u suffix matters, since 2 <<
  // 30 does not fit an int.
  for (const char* dir : {"/mnt/SD0/EVENT", "/mnt/SD0/NORMAL"}) sparse(dir + std::string("/20140305_101500_I2.avi"), 2u << 30);
  sparse("/mnt/SD0/CAPTURE/20140305_101500_I2.jpg", 2u << 30);

  // While recording, before any share was applied.
  record_manager_t recording{};
  // The state of a recording in progress, for which the clean-up is called with 0 and the shares
  // in force are still the zeros from SetUp.
  recording.status = RECORD_STATUS_NORMAL;
  record_manager = &recording;
  // A share of zero has to mean that the folder is left alone; taken as a limit of zero bytes it
  // would empty the folder.
  EXPECT_EQ(DiskManagerGarbageCollection(0), 0);
  for (const char* dir : {"/mnt/SD0/EVENT", "/mnt/SD0/NORMAL", "/mnt/SD0/CAPTURE"}) EXPECT_EQ(names(dir).size(), 1u) << dir;

  // Shares that give EVENT and CAPTURE nothing: they are not cleaned.
  EXPECT_EQ(_XApp_SetRecordFolderSizeRatioSet(100, 0, 0, 0, 0), 0);
  DiskManagerGarbageCollection(1);
  EXPECT_EQ(names("/mnt/SD0/EVENT").size(), 1u);
  EXPECT_EQ(names("/mnt/SD0/CAPTURE").size(), 1u);
  EXPECT_TRUE(names("/mnt/SD0/NORMAL").empty()) << "the folder with a share is cleaned";

  // Shares that do not add up to 100 are refused and change nothing.
  EXPECT_EQ(_XApp_SetRecordFolderSizeRatioSet(50, 20, 20, 5, 6), 1);
  EXPECT_EQ(_SizeRatio_Normal, 100);
}

TEST_F(Quota, ACaptureShareOfThreeOrLessGivesTheSnapshotsOnePercent) {
  small_card();
  ASSERT_EQ(_XApp_SetRecordFolderSizeRatioSet(52, 20, 20, 5, 3), 0);
  for (int i = 0; i < 4; ++i)
    sparse("/mnt/SD0/CAPTURE/2014030" + std::to_string(i + 1) + "_101500_I2.jpg", limit_bytes(1) / 4 + 1);
  // The four files come to one percent of the card plus 4 bytes, so the oldest goes and three
  // stay. With a share of two percent all four would fit.
  ASSERT_EQ(DiskManagerGarbageCollection(1), 0);
  EXPECT_EQ(names("/mnt/SD0/CAPTURE").size(), 3u);
  EXPECT_FALSE(exists("/mnt/SD0/CAPTURE/20140301_101500_I2.jpg"));
}

TEST_F(Quota, WhatTheCleanUpCannotCountOrDeleteIsPassedOver) {
  small_card();
  const std::string dir = "/mnt/SD0/NORMAL";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> left;  // in NORMAL afterwards
  } cases[] = {
      {"the open file alone over the share",
       [&] { sparse(dir + "/ch1_0001.avi", limit_bytes(50) + 1); },
       {"ch1_0001.avi"}},
      {"a file that is no recording over the share",
       [&] { sparse(dir + "/holiday.mkv", limit_bytes(50) + 1); },
       {"holiday.mkv"}},
      {"a recording whose deletion fails: the next oldest goes",
       [&] {
         // Three quarters of the share here, one quarter in the recording of 2 March and the 3
         // bytes of "new" put the folder 3 bytes over. The oldest cannot be deleted, so the one of
         // 2 March goes and the rest fits.
         sparse(dir + "/20140301_000000_I2.avi", limit_bytes(50) / 4 * 3);
         // The hook sees board paths and returns an error number to make the call fail, or 0 to
         // let it through.
         plat::host::set_file_fault([dir](const std::string& path, plat::host::FileCall call) {
           return call == plat::host::FileCall::kUnlink && path == dir + "/20140301_000000_I2.avi" ? EPERM : 0;
         });
       },
       {"20140301_000000_I2.avi", "20140303_101500_I2.avi"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(host(dir));
    // A quarter of the share in real bytes, since put writes them all out. In the first two cases
    // the big file alone is over the share, so both recordings go without helping.
    put(dir + "/20140302_101500_I2.avi", std::string(limit_bytes(50) / 4, 'o'));
    put(dir + "/20140303_101500_I2.avi", "new");
    c.make();
    // 0 also where the folder ends over its share: what may not be deleted is no failure of the
    // clean-up.
    EXPECT_EQ(DiskManagerGarbageCollection(1), 0);
    plat::host::set_file_fault(nullptr);
    std::vector<std::string> left = c.left;
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names(dir), left);
  }
}

TEST_F(Quota, Av2RecordingsAreCleanedOldestFirstBesideTheAviRecordings) {
  small_card();
  const std::string dir = "/mnt/SD0/NORMAL";
  // Closed AV2 files fill the share; an AVI file and open files beside them.
  for (int i = 0; i < 4; ++i)
    sparse(dir + "/zeb_000" + std::to_string(i) + "_2014030" + std::to_string(i + 2) + "_101500_250_61980_I.av2",
           limit_bytes(50) / 4);
  // The four AV2 files fill the share exactly. Without this AVI file the folder is still over by
  // the 4 bytes of "open" and the 5 of "no id", which is why an AV2 file has to go as well.
  sparse(dir + "/20140301_101500_I2.avi", 1024);
  put(dir + "/zeb_0004.av2", "open");
  // The x stands where the other names have a digit. Its time in 2010 would make it the first to
  // go if the name were accepted.
  put(dir + "/zeb_x004_20100101_101500_250_61980_I.av2", "no id");
  ASSERT_EQ(DiskManagerGarbageCollection(1), 0);
  uint64_t size = 0;
  ASSERT_EQ(DiskManagerGetDirectorySize64bit(dir.c_str(), 10000, &size), 0);
  EXPECT_LE(size, limit_bytes(50));
  EXPECT_EQ(names(dir), (std::vector<std::string>{"zeb_0001_20140303_101500_250_61980_I.av2",
                                                  "zeb_0002_20140304_101500_250_61980_I.av2",
                                                  "zeb_0003_20140305_101500_250_61980_I.av2", "zeb_0004.av2",
                                                  "zeb_x004_20100101_101500_250_61980_I.av2"}))
      << "the oldest AVI file, then the oldest AV2 file";
  // The next oldest, of 3 March, goes, and its size comes back.
  EXPECT_EQ(DiskManagerDeleteOldFile(dir.c_str(), "av2"), int64_t(limit_bytes(50) / 4));
}

TEST_F(Quota, AFolderThatIsAPlainFileFails) {
  small_card();
  // The folder has to go first, or the plain file could not be created under its name.
  fs::remove_all(host("/mnt/SD0/NORMAL"));
  put("/mnt/SD0/NORMAL", "not a folder");
  // The reason is printed to standard output, so it has to be caught before the call.
  testing::internal::CaptureStdout();
  EXPECT_EQ(DiskManagerGarbageCollection(1), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("/mnt/SD0/NORMAL is not a folder"), std::string::npos) << out;
}

TEST_F(Quota, TheCountPassesOverWhatItCannotCountAndCountsAFoldersOwnFilesFirst) {
  const std::string dir = "/mnt/SD0/NORMAL";
  put(dir + "/20140301_101500_I2.avi", std::string(1000, 'r'));
  // A subtree deeper than the walk goes, and one with more entries than it counts.
  std::string deep = dir + "/deep";
  for (int i = 0; i < 70; ++i) deep += "/d";
  put(deep + "/bottom", std::string(5000, 'b'));
  fs::create_directories(host(dir + "/many"));
  // Twenty entries are well over the limit of 10 used below and well under 10000.
  for (int i = 0; i < 20; ++i) put(dir + "/many/" + std::to_string(i), "m");
  uint64_t all = 0;
  // The result 1 says that something was left out; the size found up to then is still handed back
  // and serves below as the larger value.
  EXPECT_EQ(DiskManagerGetDirectorySize64bit(dir.c_str(), 10000, &all), 1) << "too deep";
  uint64_t some = 0;
  EXPECT_EQ(DiskManagerGetDirectorySize64bit(dir.c_str(), 10, &some), 1) << "too many";
  EXPECT_GE(some, 1000u) << "the recording at the top is counted before what lies deeper";
  EXPECT_LT(some, all);
  // Without the deep tree the same call succeeds, so the depth alone made it fail before.
  fs::remove_all(host(dir + "/deep"));
  EXPECT_EQ(DiskManagerGetDirectorySize64bit(dir.c_str(), 10000, &all), 0);
}

TEST_F(Quota, ACleanUpThatNeverGetsThereEndsAtTheRoundLimit) {
  small_card();
  // The test calls DiskManagerOverWriteEvent itself and not DiskManagerGarbageCollection, so it
  // puts the shares in force by hand.
  _XApp_SetRecordFolderSizeRatioSet_Apply();
  const std::string dir = "/mnt/SD0/NORMAL";
  // This file alone is one byte over the limit and may not be deleted, so no number of deletions
  // can be enough.
  sparse(dir + "/ch1_0001.avi", limit_bytes(50) + 1);
  put(dir + "/20140301_101500_I2.avi", "a");
  // Every deletion is met by an older recording of another size, as a
  // writer gone wild would leave them.
  int made = 0;
  const std::string folder = host(dir);
  plat::host::set_file_fault([&](const std::string& path, plat::host::FileCall call) {
    // Only the deletion of a recording, whose name starts with 2, brings a new one; other calls
    // pass unchanged.
    if (call != plat::host::FileCall::kUnlink || path.rfind(dir + "/2", 0) != 0) return 0;
    // Each new file is a second older than the one before, so it is the next to be chosen. The
    // count starts in March 2011, before the first recording: the first name is 20110313_070639.
    const time_t t = 1300000000 - ++made;
    struct tm when{};
    gmtime_r(&t, &when);
    char name[64];
    std::strftime(name, sizeof name, "/%Y%m%d_%H%M%S_I2.avi", &when);
    // The sizes alternate between 2 bytes and 1, so the folder's total keeps changing and a test
    // for an unchanged size would not end the loop. The file is written straight to the host
    // folder, past the hook.
    std::ofstream(folder + name) << std::string(1 + made % 2, 'n');
    return 0;
  });
  testing::internal::CaptureStdout();
  // The limit is passed in KiB, hence the division; 1 reports that the folder did not get within
  // it.
  EXPECT_EQ(DiskManagerOverWriteEvent(dir.c_str(), "avi", limit_bytes(50) / 1024), 1);
  testing::internal::GetCapturedStdout();
  plat::host::set_file_fault(nullptr);
  // Shows that the clean-up kept deleting for many rounds and was ended by its limit, not by the
  // first round without success.
  EXPECT_GT(made, 100);
  EXPECT_TRUE(exists(dir + "/ch1_0001.avi"));
}

TEST_F(Quota, TheEmptyCardTestCountsOnlyDotEntriesAndConfig) {
  EXPECT_EQ(DiskManagerIsEmptyDisk("/mnt/SD0/NO_SUCH"), 0) << "a folder that cannot be listed is not empty";
  fs::create_directories(host("/mnt/SD0/EMPTY"));
  EXPECT_EQ(DiskManagerIsEmptyDisk("/mnt/SD0/EMPTY"), 1);
  put("/mnt/SD0/EMPTY/config.dat");
  EXPECT_EQ(DiskManagerIsEmptyDisk("/mnt/SD0/EMPTY"), 1);
  // A hidden file is content like any other: only the folder's own "." and ".." entries and
  // config.dat are left out of account.
  put("/mnt/SD0/EMPTY/.hidden");
  EXPECT_EQ(DiskManagerIsEmptyDisk("/mnt/SD0/EMPTY"), 0);
}

}  // namespace
