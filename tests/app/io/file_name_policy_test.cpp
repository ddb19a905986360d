// Time-stamped file names: writing, reading back, and refusing card names
// that are not of the form.
#include <gtest/gtest.h>

#include "calendar.h"

#include <cstring>
#include <ctime>
#include <string>

#include "io/file_name_policy.h"

namespace {

TEST(FileNamePolicy, NamesReadBackAsTheirTime) {
  struct Case {
    char type;
    int number;
    const char* extension;
    const char* name;
  };
  const struct tm when = make_tm(2014, 6, 19, 12, 29, 10);
  // Type 'C' is written as "USR", while the other letters, lower-case 'c' included, appear as they
  // are. The number has no leading zeros and is present even when it is 0, as in "N0".
  for (Case c : {Case{'C', 1, "jpg", "20140619_122910_USR1.jpg"}, Case{'N', 0, "avi", "20140619_122910_N0.avi"},
                 Case{'E', 12, "avi", "20140619_122910_E12.avi"}, Case{'c', 3, "jpg", "20140619_122910_c3.jpg"}}) {
    char buf[64];
    ASSERT_EQ(_XApp_FileNamePolicy_ToStr(buf, sizeof buf, &when, c.type, c.number, c.extension), 0) << c.name;
    EXPECT_STREQ(buf, c.name);
    struct tm back {};
    // 19 June 2014 was a Thursday, weekday 4. Presetting 5, and a daylight-saving flag of 1, gives
    // values that a parser which cleared or normalised the record would change.
    back.tm_wday = 5;
    back.tm_isdst = 1;
    ASSERT_EQ(_XApp_FileNamePolicy_FromStr(buf, &back), 1) << c.name;
    EXPECT_EQ(back.tm_year, when.tm_year);
    EXPECT_EQ(back.tm_mon, when.tm_mon);
    EXPECT_EQ(back.tm_mday, when.tm_mday);
    EXPECT_EQ(back.tm_hour, when.tm_hour);
    EXPECT_EQ(back.tm_min, when.tm_min);
    EXPECT_EQ(back.tm_sec, when.tm_sec);
    EXPECT_EQ(back.tm_wday, 5) << "other fields are left alone";
    EXPECT_EQ(back.tm_isdst, 1) << "other fields are left alone";
  }
}

TEST(FileNamePolicy, NameThatDoesNotFitLeavesNoCutName) {
  const struct tm when = make_tm(2014, 6, 19, 12, 29, 10);
  // The name has 24 characters, so it needs 25 bytes with its terminator. A size of 24 must
  // therefore fail with -1 and leave an empty string, and 25 must succeed.
  const std::string whole = "20140619_122910_USR1.jpg";
  char buf[64];
  // The fill makes a stray write visible: after the call with size 24, buf[24] must still hold
  // 'x'.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(_XApp_FileNamePolicy_ToStr(buf, whole.size(), &when, 'C', 1, "jpg"), -1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(buf[whole.size()], 'x') << "written past the size given";
  EXPECT_EQ(_XApp_FileNamePolicy_ToStr(buf, whole.size() + 1, &when, 'C', 1, "jpg"), 0);
  EXPECT_EQ(buf, whole);
}

TEST(FileNamePolicy, CardNamesNotOfTheFormAreRefused) {
  // Date, time and their two underscores take 16 characters, and 16 + 239 = 255. One more
  // character makes the name too long.
  const std::string long_rest(239, 'a');
  struct Case {
    std::string name;
    int result;
  };
  const Case cases[] = {
      {"20140619_122910_N1.avi", 1},
      {"20140619_122910_x", 1},
      {"20140619_122910_" + long_rest, 1},          // 255 characters: the longest file name
      {"20140619_122910_" + long_rest + "b", 0},    // longer than any file name
      {"20140619-122910_N1.avi", 0},                // hyphen after the date
      {"20140619_122910-N1.avi", 0},                // no underscore after the time
      {"20140619_122910_", 0},                      // no rest
      {"20140619_122910", 0},
      {"", 0},
      {"+2014619_122910_N1.avi", 0},                // signs and blanks are no digits
      {" 2014619_122910_N1.avi", 0},
      {"20140619_ 12910_N1.avi", 0},
      {"2014061a_122910_N1.avi", 0},
      {"20140619_1229-1_N1.avi", 0},
      {"TEMP_20140619_122910.avi", 0},               // a recording still being written
  };
  for (const Case& c : cases) {
    struct tm t {};
    // 99 is a marker that no name in the table would produce. If it survives a refusal, the parser
    // did not fill the year before it had checked the whole name.
    t.tm_year = 99;
    EXPECT_EQ(_XApp_FileNamePolicy_FromStr(c.name.c_str(), &t), c.result) << c.name;
    // A null record is allowed and asks only whether the name has the form, so the answer must
    // match that of the call with a record.
    EXPECT_EQ(_XApp_FileNamePolicy_FromStr(c.name.c_str(), nullptr), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(t.tm_year, 99) << "a refused name filled the record: " << c.name;
    }
  }
  EXPECT_EQ(_XApp_FileNamePolicy_FromStr(nullptr, nullptr), 0);
}

}  // namespace
