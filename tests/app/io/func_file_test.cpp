// Flag files on the card: the modes they switch on at the boot scan, the
// save and restore around a card format, and the function-key scan.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "io/func_file.h"
#include "io/hw_access.h"
#include "io/sd_log.h"

namespace {

namespace fs = std::filesystem;

class FuncFileTest : public BoardTest {
 protected:
  std::string card(const std::string& name) const { return host("/mnt/SD0/" + name); }
  // Creates the parent folders and replaces an existing file. Binary mode keeps the "\r\n" of log
  // lines as given.
  void put(const std::string& host_path, const std::string& text) {
    fs::create_directories(fs::path(host_path).parent_path());
    std::ofstream(host_path, std::ios::binary) << text;
  }

  // Runs check in a child that starts the test binary anew, so the scan
  // finds the flags as a booting process does. The check's message, if
  // any, is the failure.
  void in_fresh_process(const std::function<std::string()>& check) {
    // The child runs the test body again from its start and executes only the death-test statement
    // it was started for. Code before and around a call, loops included, must therefore take the
    // same path each time. The check returns its failure as text, since an expectation failing in
    // the child would be lost to the parent, and an empty text becomes exit code 0.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
          const std::string failure = check();
          if (!failure.empty()) std::fprintf(stderr, "FAILED: %s\n", failure.c_str());
          end_child(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
};

// Ties a flag file on the card to the query that must answer 1 when the scan has found it.
struct Mode {
  const char* file;
  int (*mode)(void);
};
const Mode kModes[] = {
    {"__fwchk.txt", XApp_IsFwChkMode},
    {"__factory.txt", XApp_IsFactoryMode},
    {"__dumpfrontreg.txt", XApp_IsDumpFrontRegMode},
    {"__gsensor.txt", XApp_IsGsensorMode},
    {"__touch.txt", XApp_IsTouchMode},
    {"__temp_volt.txt", XApp_IsTempAndVoltCheckMode},
    {"__tilt.txt", XApp_IsTiltMode},
    {"__motion_chk.txt", XApp_IsMotionChkMode},
};

// Each flag file switches its own mode on and no other; with none on the
// card every mode is off, and the SD log is on either way.
TEST_F(FuncFileTest, EachFlagFileSwitchesOnItsModeOnly) {
  // The null entry stands for the run with no flag file, so the eight modes give nine runs, each
  // in its own process. A mode switched on in one run cannot leak into the next.
  std::vector<const char*> files = {nullptr};
  for (const Mode& m : kModes) files.push_back(m.file);
  for (const char* file : files) {
    SCOPED_TRACE(file ? file : "no flag file");
    in_fresh_process([&]() -> std::string {
      if (file) put(card(file), "");
      if (XApp_FuncFile_ScanDetect() != 0) return "scan result";
      for (const Mode& m : kModes) {
        // Evaluates to 1 for the mode whose file was put on the card and 0 for the other seven, so
        // a query must answer exactly 1 and not just some non-zero value.
        const int want = file && std::string(file) == m.file;
        if (m.mode() != want) return std::string("mode of ") + m.file + " is " + std::to_string(m.mode());
      }
      if (XApp_IsLogMode() != 1) return "SD log off";
      if (!fs::is_directory(host("/mnt/SD0/SYSTEM"))) return "no SYSTEM folder";
      if (file && !fs::exists(card(file))) return "the flag file was removed";
      return "";
    });
  }
}

TEST_F(FuncFileTest, PendingUpdateFileIsGoneAfterTheScan) {
  put(card("__pend_update.txt"), "1");
  ASSERT_EQ(XApp_FuncFile_ScanDetect(), 0);
  EXPECT_FALSE(fs::exists(card("__pend_update.txt")));
}

TEST_F(FuncFileTest, SdLogWritesNothingBeforeTheScan) {
  in_fresh_process([&]() -> std::string {
    // The folder is made beforehand so that its absence cannot be the reason why no log file
    // appears.
    fs::create_directories(host("/mnt/SD0/SYSTEM"));
    if (XApp_IsLogMode() != 0) return "log on before the scan";
    if (XApp_LogWrite("SS") != 1) return "write before the scan did not answer 1";
    if (fs::exists(card("SYSTEM/syslog.txt"))) return "a line was written";
    return "";
  });
}

// No scan runs in this test, so each answer has to come from the card as it is at that moment: 0,
// then 1 once the file is put there, then 0 after its removal. Table index 2 is the same file. A
// folder counts as existing, and a null path does not.
TEST_F(FuncFileTest, UpdateRequestAndFileExistenceAreTestedAtEachCall) {
  EXPECT_EQ(XApp_IsUpdateRequestMode(), 0);
  EXPECT_EQ(XApp_IsFuncFileExist(2), 0);
  put(card("__update.txt"), "");
  EXPECT_EQ(XApp_IsUpdateRequestMode(), 1);
  EXPECT_EQ(XApp_IsFuncFileExist(2), 1);
  EXPECT_EQ(XApp_IsFileExist("/mnt/SD0/__update.txt"), 1);
  fs::remove(card("__update.txt"));
  EXPECT_EQ(XApp_IsUpdateRequestMode(), 0);
  EXPECT_EQ(XApp_IsFileExist("/mnt/SD0/__update.txt"), 0);
  EXPECT_EQ(XApp_IsFileExist("/mnt/SD0"), 1);
  EXPECT_EQ(XApp_IsFileExist(nullptr), 0);
}

TEST_F(FuncFileTest, TableIndexesOutsideTheTableGiveNothing) {
  EXPECT_EQ(XApp_GetFuncFileTotal(), 12);
  EXPECT_STREQ(XApp_GetFuncFileName(0), "__fwchk.txt");
  EXPECT_STREQ(XApp_GetFuncFileName(5), "SYSTEM/syslog.txt");
  EXPECT_STREQ(XApp_GetFuncFileName(11), "__motion_chk.txt");
  // With entry 0 present on the card, a bad index that was clamped or wrapped to 0 would answer 1
  // and be noticed.
  put(card("__fwchk.txt"), "");
  // The indexes just outside 0 to 11, and the smallest int. That one is written as a subtraction
  // because 2147483648 does not fit an int before the minus sign is applied.
  for (int index : {-1, 12, -2147483647 - 1}) {
    EXPECT_EQ(XApp_GetFuncFileName(index), nullptr) << index;
    EXPECT_EQ(XApp_IsFuncFileExist(index), 0) << index;
  }
}

TEST_F(FuncFileTest, FormatKeepsTheFlagFilesAndTheSdLog) {
  ASSERT_EQ(XApp_FuncFile_ScanDetect(), 0);
  put(card("__factory.txt"), "factory");
  put(card("__motion_chk.txt"), "motion");
  put(card("SYSTEM/syslog.txt"), "[2014:06:19_12:29:10 0000]SS\r\n");
  // The backup is flat: "SYSTEM/syslog.txt" goes to "/tmpdir/syslog.txt" without its folder. Most
  // of the table's files are absent here, and that must still count as success.
  ASSERT_EQ(XApp_FuncFile_BackupToTmp(), 0) << "missing flag files are no failure";
  EXPECT_EQ(slurp(host("/tmpdir/syslog.txt")), "[2014:06:19_12:29:10 0000]SS\r\n");
  EXPECT_EQ(slurp(host("/tmpdir/__factory.txt")), "factory");

  // The format leaves an empty card.
  fs::remove_all(host("/mnt/SD0"));
  fs::create_directories(host("/mnt/SD0"));
  // The emptied card has no SYSTEM folder any more, so the restore has to make it before the log
  // can go back in its place.
  ASSERT_EQ(XApp_FuncFile_TmpToRestore(), 0);
  EXPECT_EQ(slurp(card("SYSTEM/syslog.txt")), "[2014:06:19_12:29:10 0000]SS\r\n");
  EXPECT_EQ(slurp(card("__factory.txt")), "factory");
  EXPECT_EQ(slurp(card("__motion_chk.txt")), "motion");
  EXPECT_FALSE(fs::exists(card("__fwchk.txt"))) << "a file that was not there came back";
}

// A copy that fails is reported even when later copies work.
TEST_F(FuncFileTest, AnyFailedCopyIsReported) {
  // A folder standing where a file should be written makes that one copy fail. The blocked name is
  // entry 0 and "__motion_chk.txt" is entry 11, so a result taken from the last copy alone would
  // hide the error.
  ASSERT_EQ(XApp_FuncFile_ScanDetect(), 0);
  put(card("__fwchk.txt"), "fw");
  put(card("__motion_chk.txt"), "motion");
  fs::create_directories(host("/tmpdir/__fwchk.txt"));  // the first target cannot be written
  EXPECT_NE(XApp_FuncFile_BackupToTmp(), 0);
  EXPECT_EQ(slurp(host("/tmpdir/__motion_chk.txt")), "motion") << "later copies still run";

  fs::remove_all(host("/tmpdir/__fwchk.txt"));
  std::ofstream(host("/tmpdir/__fwchk.txt")) << "fw";
  // The same trick in the other direction: the saved copy is now a proper file, and the card's
  // target has become a folder.
  fs::remove(card("__fwchk.txt"));
  fs::create_directories(card("__fwchk.txt"));
  EXPECT_NE(XApp_FuncFile_TmpToRestore(), 0);
}

TEST_F(FuncFileTest, KeyScanMakesTheKeysInputsAndPrintsTheMiddleKey) {
  // The three keys start as outputs, so finding them as inputs afterwards can only be the work of
  // the scan.
  for (int pin : {14, 15, 16}) ASSERT_EQ(_XAppIf_GPIO_SetDirection(4, pin, 1), 0);
  for (int level : {0, 1}) {
    sim::devices::set_gpio_input(4, 15, level);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(XApp_FuncKey_ScanDetect(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "XApp_FuncKey_ScanDetect KEY:" + std::to_string(level) + "\n");
    // Bit n of word 1 is the output enable of pin n, and a clear bit means that the line is no
    // longer driven. The printed value is the raw level of pin 15, not a pressed state.
    for (int pin : {14, 15, 16}) EXPECT_EQ(gpio_word(4, 1) & (1u << pin), 0u) << "4/" << pin << " still an output";
  }
}

}  // namespace
