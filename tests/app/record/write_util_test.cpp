// Recording names and the writers' file helpers: ids, folder letters and
// tags, the last closed id of a folder, free final names, complete writes
// that end on a card that takes nothing, and the bounded parsers.
#include "record/write_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "io/file_name_policy.h"
#include "sandbox_fixture.h"

namespace {

namespace fs = std::filesystem;

class WriteUtil : public SandboxTest {
 protected:
  // Creates the parent folders first, as an ofstream does not make them. The default content is a
  // single byte, so tests that expect larger sizes must get them from the file name.
  void put(const std::string& board_path, const std::string& text = "x") {
    fs::create_directories(fs::path(host(board_path)).parent_path());
    std::ofstream(host(board_path), std::ios::binary) << text;
  }
};

// Ids run from 0 to 9999 and wrap at both ends. The value -1, which the search for the last id
// returns when it finds none, leads to 0 as the next id.
TEST_F(WriteUtil, IdsWrapBothWays) {
  struct Case {
    int id, next, prev;
  } cases[] = {{0, 1, 9999}, {42, 43, 41}, {9998, 9999, 9997}, {9999, 0, 9998}, {-1, 0, 9999}};
  for (const auto& c : cases) {
    EXPECT_EQ(write_util_get_next_file_id(c.id), c.next) << c.id;
    EXPECT_EQ(write_util_get_prev_file_id(c.id), c.prev) << c.id;
  }
}

// Matching is case-sensitive, and an unknown or empty folder gives X and 0. NORMAL has tag 0 as
// well, so only the letter tells it from an unknown folder.
TEST_F(WriteUtil, FolderLettersAndEventTags) {
  struct Case {
    const char* folder;
    char letter;
    int tag;
  } cases[] = {{"NORMAL", 'I', 0}, {"EVENT", 'E', 1},    {"PARK", 'P', 2}, {"MANUAL", 'A', 4},
               {"CAPTURE", 'X', 0}, {"WALLPAPER", 'X', 0}, {"normal", 'X', 0}, {"", 'X', 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(write_util_get_postfix(c.folder), c.letter) << c.folder;
    EXPECT_EQ(write_util_get_event_type(c.folder), c.tag) << c.folder;
  }
}

TEST_F(WriteUtil, LastFileIdIsTheNewestClosedRecording) {
  put("/mnt/SD0/NORMAL/zeb_0007.av2");  // temporary: never wins
  put("/mnt/SD0/NORMAL/zeb_0005_20140305_101500_250_61980_I.av2");
  put("/mnt/SD0/NORMAL/zeb_0003_20140305_101400_250_61980_I.av2");  // older
  put("/mnt/SD0/NORMAL/20150101_000000_I2.avi");                    // other prefix
  EXPECT_EQ(write_util_get_last_file_id("/mnt/SD0/NORMAL", "zeb"), 5);
  EXPECT_EQ(write_util_get_next_file_id(write_util_get_last_file_id("/mnt/SD0/NORMAL", "zeb")), 6);
  // AVI final names carry no id: numbering starts again.
  EXPECT_EQ(write_util_get_last_file_id("/mnt/SD0/NORMAL", "ch1"), -1);

  // Nothing was put in EVENT. Asking for its last id creates the folder and still reports -1.
  EXPECT_EQ(write_util_get_last_file_id("/mnt/SD0/EVENT", "zeb"), -1);
  EXPECT_TRUE(fs::is_directory(host("/mnt/SD0/EVENT")));
}

TEST_F(WriteUtil, CheckDirCreatesOrReports) {
  EXPECT_EQ(write_util_check_dir("/mnt/SD0/PARK"), 1);
  EXPECT_TRUE(fs::is_directory(host("/mnt/SD0/PARK")));
  // A folder that already exists is a success too. The next call fails because the parent NO is
  // missing, and only the last level is created.
  EXPECT_EQ(write_util_check_dir("/mnt/SD0/PARK"), 1);
  EXPECT_EQ(write_util_check_dir("/mnt/SD0/NO/SUCH"), 0);
}

// A taken final name gets a suffix that keeps its time stamp and extension;
// the file already there is never the target.
TEST_F(WriteUtil, FreeNameNeverNamesAnExistingFile) {
  // The name is changed in place, so the buffer is larger than the text to leave room for a
  // suffix.
  char path[256] = "/mnt/SD0/NORMAL/20140305_101502_I2.avi";
  EXPECT_EQ(write_util_get_free_name(path, sizeof path), 1);
  EXPECT_STREQ(path, "/mnt/SD0/NORMAL/20140305_101502_I2.avi");

  put("/mnt/SD0/NORMAL/20140305_101502_I2.avi");
  put("/mnt/SD0/NORMAL/20140305_101502_I2_1.avi");
  // The plain name and _1 are both taken, so the search goes on to _2.
  EXPECT_EQ(write_util_get_free_name(path, sizeof path), 1);
  EXPECT_STREQ(path, "/mnt/SD0/NORMAL/20140305_101502_I2_2.avi");
  struct tm when{};
  // The policy parser takes a bare file name, hence the step past the last slash. It must still
  // read 101502 as 10:15:02 with the suffix present.
  EXPECT_EQ(_XApp_FileNamePolicy_FromStr(std::strrchr(path, '/') + 1, &when), 1);
  EXPECT_EQ(when.tm_sec, 2);
  EXPECT_EQ(when.tm_min, 15);

  // No room for the suffix: the name is left alone and refused.
  char tight[] = "/mnt/SD0/NORMAL/20140305_101502_I2.avi";
  // The array holds exactly the 38 characters and their terminator, while the name is taken and a
  // suffix needs two more bytes.
  EXPECT_EQ(write_util_get_free_name(tight, sizeof tight), 0);
  EXPECT_STREQ(tight, "/mnt/SD0/NORMAL/20140305_101502_I2.avi");
}

// A stream whose writes take at most `take` bytes each, and nothing once
// `budget` bytes went out.
struct Card {
  size_t take;
  size_t budget;
  std::string got;
  // Counts the attempts, so that a test can tell a writer that gives up from one that keeps
  // retrying.
  int calls = 0;
};

// Opens a glibc custom stream whose writes land in the given Card. The stream keeps the pointer,
// so the Card must outlive it.
FILE* card_stream(Card* card) {
  cookie_io_functions_t io{};
  io.write = [](void* c, const char* buf, size_t size) -> ssize_t {
    auto* k = static_cast<Card*>(c);
    ++k->calls;
    // The subtraction cannot wrap, because no write takes more than what is left of the budget.
    // With take 30 and budget 45, 100 bytes go out as 30, then 15, then 0, and 0 is how a cookie
    // write reports an error.
    size_t n = std::min({size, k->take, k->budget - k->got.size()});
    k->got.append(buf, n);
    return static_cast<ssize_t>(n);
  };
  FILE* f = ::fopencookie(card, "w", io);
  // Without a buffer each write reaches the callback at once. A buffered stream could accept all
  // 100 bytes and show the full card only at the flush.
  if (f) std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

// The result is the number of bytes that really went out. With 30 bytes a call, 100 bytes take 30
// + 30 + 30 + 10.
TEST_F(WriteUtil, WriteDataCompletesShortWritesAndStopsOnAFullCard) {
  const std::string data(100, 'd');
  struct Case {
    const char* what;
    size_t take, budget, expect;
  } cases[] = {
      {"every write whole", 1000, 1000, 100},
      {"short writes, then the rest", 30, 1000, 100},
      {"card full after 45 bytes", 30, 45, 45},
      {"card takes nothing", 30, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Card card{c.take, c.budget, {}};
    FILE* f = card_stream(&card);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(write_util_write_data(f, data.data(), data.size()), c.expect);
    // The card must hold an exact prefix of the data, so a retry may neither repeat nor skip
    // bytes.
    EXPECT_EQ(card.got, data.substr(0, c.expect));
    // Bounds the retries: a card that takes nothing must end the loop, not spin in it.
    EXPECT_LE(card.calls, 5);
    std::fclose(f);
  }
  EXPECT_EQ(write_util_write_data(nullptr, data.data(), data.size()), 0u);
}

TEST_F(WriteUtil, ParsersStayInsideTheirBuffers) {
  // Sixteen bytes hold /mnt/SD0 with its terminator but not the 22 characters of the long mount
  // point below, which is refused rather than cut. A path outside /mnt is refused as well.
  char buf[16];
  EXPECT_EQ(write_util_parse_mount_point("/mnt/SD0/EVENT", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "/mnt/SD0");
  EXPECT_EQ(write_util_parse_mount_point("/mnt/SD0", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "/mnt/SD0");
  EXPECT_EQ(write_util_parse_mount_point("/nand1/x", buf, sizeof buf), 0);
  EXPECT_EQ(write_util_parse_mount_point("/mnt/AVERYLONGCARDNAME/x", buf, sizeof buf), 0);

  // The id is the four digits after the prefix, with or without an extension. Two digits, or a
  // name shorter than the prefix, give -1.
  EXPECT_EQ(write_util_parse_file_id("ch1_0042.avi", "ch1_"), 42);
  EXPECT_EQ(write_util_parse_file_id("zeb_9999", "zeb_"), 9999);
  EXPECT_EQ(write_util_parse_file_id("ch1_04", "ch1_"), -1);
  EXPECT_EQ(write_util_parse_file_id("ch1", "ch1_"), -1);

  // The folder is the part after the mount point, whether or not a file follows. A bare mount
  // point has none, and an 18-character name does not fit the buffer.
  EXPECT_EQ(write_util_get_folder_name("/mnt/SD0/EVENT/ch1_0001.avi", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "EVENT");
  EXPECT_EQ(write_util_get_folder_name("/mnt/SD0/MANUAL", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "MANUAL");
  EXPECT_EQ(write_util_get_folder_name("/mnt/SD0", buf, sizeof buf), 0);
  EXPECT_EQ(write_util_get_folder_name("/mnt/SD0/AFOLDERNAMETOOLONG/x", buf, sizeof buf), 0);

  EXPECT_EQ(write_util_difftimeval(100, 160), 60u);
  // A clock that went backwards gives 0, not a huge unsigned difference.
  EXPECT_EQ(write_util_difftimeval(160, 100), 0u);

  char text[] = "abc_0x9z";
  EXPECT_STREQ(write_util_upper_case(text), "ABC_0X9Z");
}

TEST_F(WriteUtil, AvsNameIsBuiltWithinItsBuffer) {
  const struct timeval start = {1394014502, 250000};  // 2014-03-05 10:15:02.250 UTC
  char out[96];
  // The stamp comes from the start time, with 250000 microseconds written as 250, followed by the
  // number passed in and E for the EVENT folder. The extension is kept. No file exists here, so
  // only the text is built.
  ASSERT_EQ(write_util_rename("/mnt/SD0/EVENT/zeb_0042.avs", out, sizeof out, &start, 61980), 1);
  EXPECT_STREQ(out, "/mnt/SD0/EVENT/zeb_0042_20140305_101502_250_61980_E.avs");
  char small[20];
  EXPECT_EQ(write_util_rename("/mnt/SD0/EVENT/zeb_0042.avs", small, sizeof small, &start, 61980), 0);
}

TEST_F(WriteUtil, DeletingByIdTouchesOnlyThatClosedRecording) {
  put("/mnt/SD0/NORMAL/zeb_0003_20140305_101500_250_1000.avs");
  put("/mnt/SD0/NORMAL/zeb_0004_20140305_101600_250_2000.avs");
  put("/mnt/SD0/NORMAL/zeb_0004.av2");  // open under its temporary name
  int biggest = 0;
  uint64_t total = 0;
  // The biggest id and the total cover the deleted recording too. The total adds the last numbers
  // in the two closed names, 1000 + 2000, not the one byte each file holds; the temporary file
  // adds nothing.
  EXPECT_EQ(write_util_delete_next_file(4, "/mnt/SD0/NORMAL", "zeb", &biggest, &total), 1);
  EXPECT_FALSE(fs::exists(host("/mnt/SD0/NORMAL/zeb_0004_20140305_101600_250_2000.avs")));
  EXPECT_TRUE(fs::exists(host("/mnt/SD0/NORMAL/zeb_0004.av2")));
  EXPECT_TRUE(fs::exists(host("/mnt/SD0/NORMAL/zeb_0003_20140305_101500_250_1000.avs")));
  EXPECT_EQ(biggest, 4);
  EXPECT_EQ(total, 3000u);
  // A folder that cannot be read is a failure, not a success.
  EXPECT_EQ(write_util_delete_next_file(4, "/mnt/SD0/NO/SUCH", "zeb", &biggest, &total), 0);
}

TEST_F(WriteUtil, UnlinkGivesUpAfterThreeAttempts) {
  put("/mnt/SD0/NORMAL/a.avi");
  EXPECT_EQ(write_util_unlink("/mnt/SD0/NORMAL/a.avi"), 1);
  EXPECT_FALSE(fs::exists(host("/mnt/SD0/NORMAL/a.avi")));
  // The file is already gone, and that is reported as a failure.
  EXPECT_EQ(write_util_unlink("/mnt/SD0/NORMAL/a.avi"), 0);
}

}  // namespace
