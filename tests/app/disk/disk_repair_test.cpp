// The check at start and the repair of recordings left open: the run
// marker decides whether the repair runs; an open AVI file gets its index,
// header and closed name or is deleted; an AVS file is renamed or deleted;
// every other name, and whatever a file holds, is taken without harm.
#include <gtest/gtest.h>
#include <utime.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "avi/avilib.h"
#include "disk/disk_integrity.h"
#include "disk/disk_manager.h"
#include "disk/disk_repair.h"
#include "disk_fixture.h"
#include "plat/plat.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kStart = 1700000000;  // 2023-11-14 22:13:20 UTC
constexpr const char* kClosedName = "20231114_221320_I2.avi";

class Repair : public DiskTest {
 protected:
  struct Opened {
    long front = -1, rear = -1;
  };
  // The frames a closed file holds, as a player reads its index.
  Opened frames(const std::string& board_path) {
    Opened o;
    avi_file_t* avi = AVI_open_input_file(board_path.c_str(), 1, 0);
    if (!avi) return o;
    o.front = avi->video_frames;
    o.rear = avi->ch2_video_frames;
    AVI_close(avi);
    return o;
  }
  std::string bytes(const std::string& board_path) const { return slurp(host(board_path)); }
};

TEST(OpenRecordingNames, OnlyTheExactTemporaryPatternsCount) {
  struct Case {
    const char* name;
    OpenRecording kind;
  } cases[] = {
      {"ch1_0001.avi", OpenRecording::kAvi},
      {"CH1_9999.AVI", OpenRecording::kAvi},
      {"zeb_0042.av2", OpenRecording::kAv2},
      {"Zeb_0042.AVS", OpenRecording::kAvs},
      {"cam_0001.avi", OpenRecording::kNone},
      {"ch2_0001.avi", OpenRecording::kNone},
      {"ch1_001.avi", OpenRecording::kNone},
      {"ch1_00011.avi", OpenRecording::kNone},
      {"ch1_00a1.avi", OpenRecording::kNone},
      {"ch1_0001_avi", OpenRecording::kNone},
      {"ch1_0001.avi.bak", OpenRecording::kNone},
      {"ch1_0001.av2", OpenRecording::kNone},
      {"zeb_0001.avi", OpenRecording::kNone},
      {"zeb_0001_20140101_000000_000_100_I.av2", OpenRecording::kNone},
      {"20140101_000000_I2.avi", OpenRecording::kNone},
      {"", OpenRecording::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(disk_open_recording_kind(c.name), c.kind) << c.name;
  EXPECT_EQ(disk_open_recording_kind(nullptr), OpenRecording::kNone);
  EXPECT_EQ(disk_open_recording_kind(("ch1_0001.avi" + std::string(300, 'x')).c_str()), OpenRecording::kNone);
}

TEST_F(Repair, TheRunMarkerDecidesWhetherOpenRecordingsAreRepaired) {
  write_open_avi("/mnt/SD0/NORMAL/ch1_0003.avi", 45, 30, kStart);
  const std::string open = bytes("/mnt/SD0/NORMAL/ch1_0003.avi");

  // An orderly last shutdown: the marker is made, nothing is touched.
  ASSERT_FALSE(exists("/mnt/SD0/system_run"));
  EXPECT_EQ(DiskCheckIntegrity(), DISK_CHECK_OK);
  EXPECT_TRUE(exists("/mnt/SD0/system_run"));
  EXPECT_EQ(bytes("/mnt/SD0/NORMAL/ch1_0003.avi"), open);

  // The marker found at start: the last run ended without a shutdown.
  EXPECT_EQ(DiskCheckIntegrity(), DISK_CHECK_OK);
  EXPECT_EQ(names("/mnt/SD0/NORMAL"), std::vector<std::string>{kClosedName});
  EXPECT_EQ(frames(std::string("/mnt/SD0/NORMAL/") + kClosedName).front, 45);
  EXPECT_TRUE(exists("/mnt/SD0/system_run")) << "the marker stays until an orderly shutdown";

  // Two abnormal restarts counted: the card must be formatted; nothing is repaired.
  write_open_avi("/mnt/SD0/NORMAL/ch1_0004.avi", 45, 30, kStart + 60);
  put("/mnt/SD0/fsck_cfg", "1\n2\n");
  EXPECT_EQ(DiskCheckIntegrity(), DISK_NEED_FORMAT);
  EXPECT_TRUE(exists("/mnt/SD0/NORMAL/ch1_0004.avi"));
}

class AviRepair;
struct AviCase {
  const char* name;
  std::function<void(AviRepair*)> make;  // the folder's files before the repair
  std::vector<std::string> after;        // NORMAL's names after it
  long front;                            // frames of the first name after, -1: not checked
};

void PrintTo(const AviCase& c, std::ostream* os) { *os << c.name; }

class AviRepair : public Repair, public ::testing::WithParamInterface<AviCase> {
 public:
  void put_in(const std::string& name, const std::string& b) { put("/mnt/SD0/NORMAL/" + name, b); }
  // The bytes of an open recording.
  std::string unclosed(int front_frames, int cameras = 2) {
    const std::string scratch = "/mnt/SD0/scratch.avi";
    plat::unlink(scratch.c_str());
    write_open_avi(scratch, front_frames, 30, kStart, cameras);
    const std::string b = bytes(scratch);
    plat::unlink(scratch.c_str());
    return b;
  }
};

TEST_P(AviRepair, EndsWithTheFilesItShould) {
  const AviCase& c = GetParam();
  c.make(this);
  std::map<std::string, std::string> before;
  for (const std::string& n : names("/mnt/SD0/NORMAL")) before[n] = bytes("/mnt/SD0/NORMAL/" + n);
  EXPECT_EQ(DiskRecoveryFileInfo("/mnt/SD0/NORMAL"), 0);
  EXPECT_EQ(names("/mnt/SD0/NORMAL"), c.after);
  for (const std::string& n : c.after) {
    if (before.count(n)) {
      EXPECT_EQ(bytes("/mnt/SD0/NORMAL/" + n), before[n]) << n << " changed";
    }
  }
  if (c.front >= 0) {
    EXPECT_EQ(frames("/mnt/SD0/NORMAL/" + c.after.front()).front, c.front);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AviRepair,
    ::testing::Values(
        AviCase{"MoreThanASecond", [](AviRepair* t) { t->put_in("ch1_0001.avi", t->unclosed(31)); }, {kClosedName}, 31},
        AviCase{"ASecondOrLess", [](AviRepair* t) { t->put_in("ch1_0001.avi", t->unclosed(30)); }, {}, -1},
        AviCase{"OneCamera",
                [](AviRepair* t) { t->put_in("ch1_0001.avi", t->unclosed(40, 1)); },
                {"20231114_221320_I1.avi"},
                40},
        AviCase{"ClosedNameTaken",
                [](AviRepair* t) {
                  t->put_in(kClosedName, "a recording of its own");
                  t->put_in("ch1_0001.avi", t->unclosed(31));
                },
                {kClosedName, "20231114_221320_I2_1.avi"},
                -1},
        AviCase{"UpperCaseName", [](AviRepair* t) { t->put_in("CH1_0002.AVI", t->unclosed(31)); }, {kClosedName}, 31},
        AviCase{"CutInAChunkWithAnAbsurdLength",
                [](AviRepair* t) {
                  std::string b = t->unclosed(50);
                  b += std::string("00dc\xff\xff\xff\x7f", 8) + std::string(300, 'g');
                  t->put_in("ch1_0001.avi", b);
                },
                {kClosedName},
                50},
        AviCase{"Garbage", [](AviRepair* t) { t->put_in("ch1_0001.avi", std::string(5000, '\x5a')); }, {"ch1_0001.avi"},
                -1},
        // What a power cut soon after the open leaves on the card: nothing
        // of a recording, deleted as a file of a second or less is.
        AviCase{"HeaderCutShort", [](AviRepair* t) { t->put_in("ch1_0001.avi", t->unclosed(31).substr(0, 100)); },
                {}, -1},
        AviCase{"Empty", [](AviRepair* t) { t->put_in("ch1_0001.avi", ""); }, {}, -1},
        AviCase{"HeaderWithoutAWholeFrame",
                [](AviRepair* t) { t->put_in("ch1_0001.avi", t->unclosed(31).substr(0, 2048 + 20)); }, {}, -1},
        AviCase{"NamesThatAreNotOpenRecordings",
                [](AviRepair* t) {
                  const std::string b = t->unclosed(31);
                  for (const char* n : {"cam_0001.avi", "ch2_0001.avi", "ch1_00011.avi", "ch1_0001.avi.bak",
                                        "zeb_0001.avi", "c.avi"})
                    t->put_in(n, b);
                  t->put_in("ch1_0001.avi" + std::string(200, 'x'), b);
                },
                {"c.avi", "cam_0001.avi", "ch1_0001.avi.bak", "ch1_0001.avi" + std::string(200, 'x'), "ch1_00011.avi",
                 "ch2_0001.avi", "zeb_0001.avi"},
                -1}),
    [](const ::testing::TestParamInfo<AviCase>& i) { return std::string(i.param.name); });

TEST_F(Repair, TheRepairedFileHoldsWhatWasWrittenAndItsFolderLetter) {
  write_open_avi("/mnt/SD0/EVENT/ch1_0007.avi", 61, 30, kStart);
  DiskRecovery();
  ASSERT_EQ(names("/mnt/SD0/EVENT"), std::vector<std::string>{"20231114_221320_E2.avi"});
  const Opened o = frames("/mnt/SD0/EVENT/20231114_221320_E2.avi");
  EXPECT_EQ(o.front, 61);
  EXPECT_EQ(o.rear, 31);
}

TEST_F(Repair, AFileOfMoreChunksThanARecordingHoldsIsFinishedWithABoundedIndex) {
  // A recording, then more empty sound chunks than the rebuilt index may
  // hold: each costs an index entry in memory and only 8 bytes of file.
  const std::string open = "/mnt/SD0/NORMAL/ch1_0008.avi";
  write_open_avi(open, 61, 30, kStart);
  const uint64_t recorded = fs::file_size(host(open));
  {
    std::ofstream f(host(open), std::ios::binary | std::ios::app);
    const std::string junk("01wb\0\0\0\0", 8);
    for (long i = 0; i < AVI_MAX_REBUILD_ENTRIES + 1000; ++i) f << junk;
  }
  DiskRecovery();
  ASSERT_EQ(names("/mnt/SD0/NORMAL"), std::vector<std::string>{kClosedName});
  const std::string closed = std::string("/mnt/SD0/NORMAL/") + kClosedName;
  const Opened o = frames(closed);
  EXPECT_EQ(o.front, 61) << "the recording is kept whole";
  EXPECT_EQ(o.rear, 31);
  // The index ends the file: its length says how many entries it holds.
  const std::string b = bytes(closed);
  const size_t idx1 = b.rfind("idx1");
  ASSERT_NE(idx1, std::string::npos);
  uint32_t index_bytes = 0;
  std::memcpy(&index_bytes, b.data() + idx1 + 4, 4);
  EXPECT_EQ(idx1 + 8 + index_bytes, b.size());
  EXPECT_LE(index_bytes / 16, uint32_t(AVI_MAX_REBUILD_ENTRIES));
  EXPECT_LE(b.size(), recorded + 8 * uint64_t(AVI_MAX_REBUILD_ENTRIES) + 8 + 16 * uint64_t(AVI_MAX_REBUILD_ENTRIES));
}

TEST_F(Repair, AvsFilesAreRenamedByTimeAndSizeOrDeletedWhenEmpty) {
  put("/mnt/SD0/PARK/zeb_0001.avs", std::string(17, 'v'));
  put("/mnt/SD0/PARK/zeb_0002.avs", std::string(16, 'v'));
  const std::string host_path = host("/mnt/SD0/PARK/zeb_0001.avs");
  struct utimbuf t{1394014502, 1394014502};  // 2014-03-05 10:15:02 UTC
  ASSERT_EQ(::utime(host_path.c_str(), &t), 0);
  DiskRecoveryFileInfo("/mnt/SD0/PARK");
  EXPECT_EQ(names("/mnt/SD0/PARK"), std::vector<std::string>{"zeb_0001_20140305_101502_000_17.avs"});
}

TEST_F(Repair, Av2FilesGoToTheAv2RepairWhichLeavesAForeignFileAsItIs) {
  put("/mnt/SD0/MANUAL/zeb_0003.av2", std::string(4096, 'a'));
  testing::internal::CaptureStdout();
  DiskRecovery();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("zeb_0003.av2 cannot be read as an AV2 file"),
            std::string::npos);
  EXPECT_EQ(names("/mnt/SD0/MANUAL"), std::vector<std::string>{"zeb_0003.av2"});
  EXPECT_EQ(bytes("/mnt/SD0/MANUAL/zeb_0003.av2"), std::string(4096, 'a'));
}

TEST_F(Repair, MissingFoldersAreNoError) {
  fs::remove_all(host("/mnt/SD0/NORMAL"));
  EXPECT_EQ(DiskRecovery(), 0);
  EXPECT_EQ(DiskRecoveryFileInfo(nullptr), 0);
}

}  // namespace
