// Date and time strings. The test main runs every suite with TZ=UTC, so
// local-time parsing and UTC writing agree.
#include "qva/qva_time.h"

#include <gtest/gtest.h>

#include "calendar.h"

#include <climits>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

constexpr time_t k20140619 = 1403180950;  // 2014-06-19 12:29:10 UTC
// Month, day, hour, minute and second are all below ten here, so a writer that drops the zero
// padding shows up in the text.
constexpr time_t k20140305 = 1394010422;  // 2014-03-05 09:07:02 UTC

// The text in a heap block of its exact length (plus the terminator when
// asked), so ASan catches any read past it.
std::unique_ptr<char[]> exact(const std::string& s, bool terminated = true) {
  // Without the terminator the block ends right after the last character, so the length passed
  // along is a parser's only bound. An empty text then gives a zero-size block, still with a
  // non-null pointer. Callers use .get() on the temporary inside the call expression, which keeps
  // the block alive until that call returns.
  std::unique_ptr<char[]> p(new char[s.size() + (terminated ? 1 : 0)]);
  std::memcpy(p.get(), s.data(), s.size());
  if (terminated) p[s.size()] = '\0';
  return p;
}

// Takes calendar numbers and undoes the offsets of struct tm, where years count from 1900 and
// months from 0. A year and month of 0 therefore stand for tm_year -1900 and tm_mon -1, which is
// what an empty text gives.
void expect_fields(const struct tm& t, int year, int month, int day, int hour, int minute, int second) {
  EXPECT_EQ(t.tm_year + 1900, year);
  EXPECT_EQ(t.tm_mon + 1, month);
  EXPECT_EQ(t.tm_mday, day);
  EXPECT_EQ(t.tm_hour, hour);
  EXPECT_EQ(t.tm_min, minute);
  EXPECT_EQ(t.tm_sec, second);
}

// ---- texts of the three formats ------------------------------------------

struct FormatCase {
  // Handed to the functions unmasked, so a row with higher bits set tests the masking in each of
  // them.
  int format;
  const char* datetime;  // 2014-06-19 12:29:10
  const char* date;
};
// gtest finds this overload by argument-dependent lookup and uses it to describe the parameter;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << "format " << c.format; }

class qva_time_format : public testing::TestWithParam<FormatCase> {};

TEST_P(qva_time_format, ParsesTheFieldsAtTheirPlaces) {
  const FormatCase& c = GetParam();
  struct tm t = {};
  // The text is copied to a block that ends at its terminator, so a read past the last second
  // digit is caught.
  ConvertDateTimeStringToStructTm(exact(c.datetime).get(), &t, c.format);
  expect_fields(t, 2014, 6, 19, 12, 29, 10);

  time_t out = 0;
  // The seconds come back twice, as the return value and through the pointer, and both have to
  // agree.
  EXPECT_EQ(ConvertDateTimeStringToTime_t(c.datetime, &out, c.format), k20140619);
  EXPECT_EQ(out, k20140619);
}

TEST_P(qva_time_format, WritesTheTexts) {
  const FormatCase& c = GetParam();
  char datetime[QVA_DATETIME_STR_SIZE];
  char date[QVA_DATE_STR_SIZE];
  ConvertTime_tToDateTimeString(k20140619, datetime, c.format);
  ConvertTime_tToDateString(k20140619, date, c.format);
  EXPECT_STREQ(datetime, c.datetime);
  EXPECT_STREQ(date, c.date);
}

TEST_P(qva_time_format, StrictParserAcceptsTheSameText) {
  const FormatCase& c = GetParam();
  // Left uninitialised on purpose of the check below: on success the strict parser has to set all
  // six fields itself.
  struct tm t;
  std::string text = c.datetime;
  // The 19 bytes have no terminator, so the parser must stop by the length. A failure ends the
  // test here, because t would hold nothing worth comparing.
  ASSERT_EQ(qva_parse_datetime_strict(exact(text, false).get(), text.size(), c.format, &t), 0);
  expect_fields(t, 2014, 6, 19, 12, 29, 10);
}

// Checks the two directions against each other only; which slot holds which field is pinned down
// by qva_time_part.
TEST_P(qva_time_format, PartStringRoundTrip) {
  const FormatCase& c = GetParam();
  char part[QVA_PART_STR_SIZE];
  ConvertTime_tToPartString(&k20140619, part, c.format);
  time_t out = 0;
  EXPECT_EQ(ConvertPartStringToTime_t(part, &out, c.format), k20140619);
  EXPECT_EQ(out, k20140619);
}

INSTANTIATE_TEST_SUITE_P(Formats, qva_time_format,
                         testing::Values(FormatCase{TIME_FORMAT_MDY, "06/19/2014 12:29:10", "06/19/2014"},
                                         FormatCase{TIME_FORMAT_YMD, "2014/06/19 12:29:10", "2014/06/19"},
                                         FormatCase{TIME_FORMAT_DMY, "19/06/2014 12:29:10", "19/06/2014"},
                                         // Only the low 8 bits of the format count.
                                         FormatCase{0x100 | TIME_FORMAT_YMD, "2014/06/19 12:29:10",
                                                    "2014/06/19"}));

// ---- fixed-position reader ---------------------------------------------------

TEST(qva_time_parse, SeparatorsDoNotMatter) {
  // Digits are found by offset alone: with the year first they sit at 0, 5, 8, 11, 14 and 17, and
  // the characters between them are skipped unread or ignored.
  struct tm t = {};
  ConvertDateTimeStringToStructTm("2014-06-19T12.29.10", &t, TIME_FORMAT_YMD);
  expect_fields(t, 2014, 6, 19, 12, 29, 10);
}

TEST(qva_time_parse, FormatWithoutDateLeavesTheDateAlone) {
  struct tm t = make_tm(2001, 2, 3, 4, 5, 6);
  // 3 names no date order, yet the time is still read, since it sits at the same offsets in all
  // three formats.
  ConvertDateTimeStringToStructTm("2014/06/19 12:29:10", &t, 3);
  expect_fields(t, 2001, 2, 3, 12, 29, 10);
}

// A short text: the fields past its end read as 0 and nothing past the
// terminator is read (ASan watches the exact-size copy).
TEST(qva_time_parse, ShortTextStopsAtItsEnd) {
  // Every field starts nonzero, so a 0 afterwards shows that the reader stored it and did not just
  // skip the field.
  struct tm t = make_tm(2001, 2, 3, 4, 5, 6);
  // The text ends after one digit of the hour, so the hour is 1 and not 10, while minute and
  // second lie past the end and become 0.
  ConvertDateTimeStringToStructTm(exact("2014/06/19 1").get(), &t, TIME_FORMAT_YMD);
  expect_fields(t, 2014, 6, 19, 1, 0, 0);
  ConvertDateTimeStringToStructTm(exact("").get(), &t, TIME_FORMAT_DMY);
  expect_fields(t, 0, 0, 0, 0, 0, 0);

  // -1 cannot come from the digit reader, so the 0 expected in part[3] must have been written by
  // the call.
  int part[6] = {-1, -1, -1, -1, -1, -1};
  // The year field holds just two digits before the end, and they are taken as the number 20 with
  // no century added. The return value is the seconds field, here 0 because the text ends before
  // it.
  EXPECT_EQ(ConvertDateTimeStrToPartInteger(exact("19/06/20").get(), part, TIME_FORMAT_DMY), 0);
  EXPECT_EQ(part[0], 19);
  EXPECT_EQ(part[1], 6);
  EXPECT_EQ(part[2], 20);
  EXPECT_EQ(part[3], 0);
}

struct Str2IntCase {
  const char* text;
  // An upper limit on the digits, not a promise that the text has that many.
  int n;
  int value;
};
void PrintTo(const Str2IntCase& c, std::ostream* os) { *os << '"' << c.text << "\", " << c.n; }

class qva_time_str2int : public testing::TestWithParam<Str2IntCase> {};

TEST_P(qva_time_str2int, ReadsUpToNDigits) {
  const Str2IntCase& c = GetParam();
  // The copy is exact, so a row such as "1" with n 4 also proves that reading ends at the
  // terminator before n is used up.
  EXPECT_EQ(convert_str2int(exact(c.text).get(), c.n), c.value);
}

// Reading ends at n digits, at the first non-digit or after four digits, whichever comes first:
// "99999" with n 9 gives 9999 and "12a4" gives 12. A sign or a leading space is a non-digit too,
// so those rows give 0.
INSTANTIATE_TEST_SUITE_P(Cases, qva_time_str2int,
                         testing::Values(Str2IntCase{"2014", 4, 2014}, Str2IntCase{"2014", 2, 20},
                                         Str2IntCase{"0609", 4, 609}, Str2IntCase{"99999", 9, 9999},
                                         Str2IntCase{"12a4", 4, 12}, Str2IntCase{"1", 4, 1},
                                         Str2IntCase{"-12", 3, 0}, Str2IntCase{" 12", 3, 0},
                                         Str2IntCase{"12", 0, 0}));

TEST(qva_time_str2int_null, NullIsZero) { EXPECT_EQ(convert_str2int(nullptr, 4), 0); }

// ---- strict parser ------------------------------------------------------------

struct StrictCase {
  const char* text;
  int format;
  bool ok;
};
void PrintTo(const StrictCase& c, std::ostream* os) { *os << '"' << c.text << "\" format " << c.format; }

class qva_time_strict : public testing::TestWithParam<StrictCase> {};

TEST_P(qva_time_strict, AcceptsOnlyRealDatesAndTimes) {
  const StrictCase& c = GetParam();
  std::string text = c.text;
  // A valid date that no row uses, so a rejected text that still changed a field would be noticed.
  struct tm t = make_tm(1999, 1, 1, 0, 0, 0);
  int rc = qva_parse_datetime_strict(exact(text, false).get(), text.size(), c.format, &t);
  // Accepted rows are checked by return code only; the field values of a good text are compared in
  // qva_time_format.
  EXPECT_EQ(rc, c.ok ? 0 : -1);
  if (!c.ok) expect_fields(t, 1999, 1, 1, 0, 0, 0);  // untouched
}

// The bad rows are mostly one step from a good one: month 0 or 13, day 0 or 31 in June, hour 24,
// minute or second 60. The format decides too: "13/06/2014" fails as month first because 13 is no
// month. With 28 bytes, the last row shows that only the first 19 are judged.
INSTANTIATE_TEST_SUITE_P(
    Cases, qva_time_strict,
    testing::Values(StrictCase{"2012/02/29 00:00:00", 1, true},   // leap year
                    StrictCase{"2000/02/29 23:59:59", 1, true},   // leap century
                    StrictCase{"2013/02/29 00:00:00", 1, false},  // not a leap year
                    StrictCase{"1900/02/29 00:00:00", 1, false},  // century, not leap
                    StrictCase{"2014/06/31 00:00:00", 1, false}, StrictCase{"2014/12/31 00:00:00", 1, true},
                    StrictCase{"2014/13/01 00:00:00", 1, false}, StrictCase{"2014/00/10 00:00:00", 1, false},
                    StrictCase{"2014/06/00 00:00:00", 1, false}, StrictCase{"2014/06/19 24:00:00", 1, false},
                    StrictCase{"2014/06/19 12:60:00", 1, false}, StrictCase{"2014/06/19 12:29:60", 1, false},
                    StrictCase{"2014/0a/19 12:29:10", 1, false}, StrictCase{"2014/06/19 12:29:+1", 1, false},
                    StrictCase{"2014/06/19  2:29:10", 1, false},
                    StrictCase{"2014/06/19 12:29:1", 1, false},                             // 18 bytes
                    StrictCase{"", 1, false}, StrictCase{"13/06/2014 12:29:10", 0, false},  // month first
                    StrictCase{"12/31/2014 12:29:10", 0, true}, StrictCase{"31/12/2014 12:29:10", 2, true},
                    StrictCase{"2014/06/19 12:29:10", 3, false},  // no such format
                    StrictCase{"2014/06/19 12:29:10 trailing", 1, true}));

TEST(qva_time_strict_len, ReadsNoFurtherThanLen) {
  const std::string text = "2014/06/19 12:29:10";
  struct tm t;
  // The 19th byte is there in memory, but a length of 18 must be enough to refuse the text.
  EXPECT_EQ(qva_parse_datetime_strict(text.c_str(), text.size() - 1, TIME_FORMAT_YMD, &t), -1);
  EXPECT_EQ(qva_parse_datetime_strict(nullptr, 19, TIME_FORMAT_YMD, &t), -1);
  EXPECT_EQ(qva_parse_datetime_strict(text.c_str(), text.size(), TIME_FORMAT_YMD, nullptr), -1);
}

// ---- writers --------------------------------------------------------------------

TEST(qva_time_write, FormatWithoutDateWritesNothing) {
  struct tm t = make_tm(2014, 6, 19, 12, 29, 10);
  // Known content makes any write visible, even a lone terminator, which would turn the string
  // empty.
  char buf[QVA_DATETIME_STR_SIZE] = "untouched";
  ConvertStructTmToDateTimeString(&t, buf, 3);
  EXPECT_STREQ(buf, "untouched");
  ConvertStructTmToDateString(&t, buf, 3);
  EXPECT_STREQ(buf, "untouched");
}

TEST(qva_time_write, FileNameTimeString) {
  struct tm t = make_tm(2014, 3, 5, 9, 7, 2);
  char buf[QVA_FILENAME_TIME_STR_SIZE];
  UseMakeFileNameTimeString(&t, buf);
  // Fourteen digits without separators; each two-digit field is padded, so 3, 5, 9, 7, 2 become
  // 03, 05, 09, 07, 02.
  EXPECT_STREQ(buf, "20140305090702");
}

// Years past 9999 (and absurd record fields) are cut at the buffer's size.
class qva_time_big_year : public testing::TestWithParam<int> {};

TEST_P(qva_time_big_year, WritersStayInsideTheirBuffers) {
  struct tm t = make_tm(2014, 6, 19, 12, 29, 10);
  t.tm_year = GetParam();
  // With INT_MAX in both, neither tm_year + 1900 nor tm_mon + 1 fits in an int, so this round also
  // covers the arithmetic before the formatting.
  if (GetParam() == INT_MAX) t.tm_mon = INT_MAX;
  constexpr char kGuard = 0x5C;
  // Stands in for six fields read from a record. INT_MIN is the longest int in decimal, a minus
  // sign and ten digits, in a place meant for two.
  const int part[6] = {INT_MAX, INT_MIN, 20000, 12, 29, 10};

  // Brings the writers to one signature so a single loop can check them. The lambdas capture
  // nothing, which lets them convert to plain function pointers, and each ignores the source it
  // does not need.
  struct Writer {
    // How many bytes the writer may touch, terminator included.
    size_t size;
    void (*write)(const struct tm*, const int*, char*);
  } writers[] = {
      {QVA_DATETIME_STR_SIZE,
       [](const struct tm* r, const int*, char* b) { ConvertStructTmToDateTimeString(r, b, 1); }},
      {QVA_DATETIME_STR_SIZE,
       [](const struct tm* r, const int*, char* b) { ConvertStructTmToDateTimeString(r, b, 0); }},
      {QVA_DATE_STR_SIZE,
       [](const struct tm* r, const int*, char* b) { ConvertStructTmToDateString(r, b, 2); }},
      {QVA_FILENAME_TIME_STR_SIZE,
       [](const struct tm* r, const int*, char* b) { UseMakeFileNameTimeString(r, b); }},
      {QVA_PART_STR_SIZE,
       [](const struct tm* r, const int*, char* b) { ConvertStructTmToPartString(r, b, 1); }},
      {QVA_DATETIME_STR_SIZE,
       [](const struct tm*, const int* p, char* b) { ConvertPartIntegerToDateTimeStr(p, b, 0); }},
  };
  for (size_t i = 0; i < std::size(writers); ++i) {
    // Has to be larger than the sizes in the table; the bytes beyond a writer's size are the guard
    // zone, and without them the loop below would check nothing.
    char buf[64];
    // Refilled for each writer, so the bytes left by the one before cannot hide or fake an
    // overrun.
    std::memset(buf, kGuard, sizeof buf);
    writers[i].write(&t, part, buf);
    for (size_t j = writers[i].size; j < sizeof buf; ++j)
      ASSERT_EQ(buf[j], kGuard) << "writer " << i << " byte " << j;
    // A cut text must still end inside the buffer: with no '\0' in the first size bytes, the guard
    // bytes would be read as part of the string.
    EXPECT_NE(std::memchr(buf, '\0', writers[i].size), nullptr) << "writer " << i;
  }
}

// The first value is the year 20000, just one digit too many; the second gives a nine-digit year;
// the last is the limit of int.
INSTANTIATE_TEST_SUITE_P(Years, qva_time_big_year, testing::Values(20000 - 1900, 123456789, INT_MAX));

// ---- part string ---------------------------------------------------------------

struct PartCase {
  int format;
  // Expected text per slot, in slot order. "keep" marks a slot that the format must leave as the
  // test filled it.
  const char* slots[6];
};
void PrintTo(const PartCase& c, std::ostream* os) { *os << "format " << c.format; }

class qva_time_part : public testing::TestWithParam<PartCase> {};

TEST_P(qva_time_part, SlotsFollowTheFormat) {
  const PartCase& c = GetParam();
  struct tm t = make_tm(2014, 3, 5, 9, 7, 2);
  char buf[QVA_PART_STR_SIZE];
  // No terminator is left anywhere, so each slot that compares equal got its own '\0' from the
  // writer or from the "keep" copies.
  std::memset(buf, 'z', sizeof buf);
  // Only the three date slots are filled in advance; the time slots are written in every format.
  // "keep" with its terminator takes exactly the five bytes of a slot.
  for (int i = 0; i < 3; ++i) std::strcpy(buf + i * QVA_PART_SLOT_SIZE, "keep");
  ConvertStructTmToPartString(&t, buf, c.format);
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(buf + i * QVA_PART_SLOT_SIZE, c.slots[i]) << "slot " << i;

  // The date differs from the one written, so it shows whether the reader took the date slots or
  // left the fields alone.
  struct tm back = make_tm(2001, 2, 3, 0, 0, 0);
  ConvertPartStringToStructTm(buf, &back, c.format);
  // The row itself tells whether the format has a date. If not, the time still comes back and the
  // date stays 2001-02-03, with the "keep" texts never parsed into it.
  if (std::strcmp(c.slots[0], "keep") == 0) {
    expect_fields(back, 2001, 2, 3, 9, 7, 2);
  } else {
    expect_fields(back, 2014, 3, 5, 9, 7, 2);
  }
}

// The year moves between slot 0 and slot 2 with the format, while hour, minute and second stay in
// slots 3 to 5.
INSTANTIATE_TEST_SUITE_P(Formats, qva_time_part,
                         testing::Values(PartCase{1, {"2014", "03", "05", "09", "07", "02"}},
                                         PartCase{0, {"03", "05", "2014", "09", "07", "02"}},
                                         PartCase{2, {"05", "03", "2014", "09", "07", "02"}},
                                         PartCase{7, {"keep", "keep", "keep", "09", "07", "02"}}));

TEST(qva_time_part_seconds, FromSecondsIsUtc) {
  char buf[QVA_PART_STR_SIZE];
  ConvertTime_tToPartString(&k20140305, buf, TIME_FORMAT_YMD);
  // Slots are five bytes apart, so offset 15 is slot 3, the hour, and offset 10 is slot 2, the day
  // when the year comes first.
  EXPECT_STREQ(buf + 15, "09");
  EXPECT_STREQ(buf + 10, "05");
}

// ---- six integers ----------------------------------------------------------------

TEST(qva_time_part_integer, RoundTripsEachOrder) {
  int part[6];
  // Returns the seconds field, 10 here and 11 for the next text. The parts are stored in the order
  // of the text, not in a fixed year, month, day order.
  EXPECT_EQ(ConvertDateTimeStrToPartInteger("2014/06/19 12:29:10", part, TIME_FORMAT_YMD), 10);
  EXPECT_EQ(part[0], 2014);
  EXPECT_EQ(part[1], 6);
  EXPECT_EQ(part[2], 19);
  char buf[QVA_DATETIME_STR_SIZE];
  ConvertPartIntegerToDateTimeStr(part, buf, TIME_FORMAT_YMD);
  EXPECT_STREQ(buf, "2014/06/19 12:29:10");

  EXPECT_EQ(ConvertDateTimeStrToPartInteger("19/06/2014 12:29:11", part, TIME_FORMAT_DMY), 11);
  EXPECT_EQ(part[0], 19);
  EXPECT_EQ(part[1], 6);
  EXPECT_EQ(part[2], 2014);
  // The writer does not rearrange the parts either: day 19 stays first although the format is
  // month first. Both orders have the four-digit year in third place, so the text comes out as it
  // was read.
  ConvertPartIntegerToDateTimeStr(part, buf, TIME_FORMAT_MDY);
  EXPECT_STREQ(buf, "19/06/2014 12:29:11");
}

// ---- helpers ----------------------------------------------------------------------

TEST(qva_time_month, NamesMapExactly) {
  const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(qva_get_month_str(names[i]), i + 1) << names[i];
  // The match is exact in case and length, so a longer name, a shortened one or a leading space
  // all fail.
  for (const char* bad : {"jan", "JAN", "January", "Ja", "", " Jan"})
    EXPECT_EQ(qva_get_month_str(bad), -1) << bad;
  EXPECT_EQ(qva_get_month_str(nullptr), -1);
}

struct SubCase {
  // Two moments as seconds and microseconds, then the expected second minus first in each unit.
  int64_t s1, us1, s2, us2, msec, usec;
};
void PrintTo(const SubCase& c, std::ostream* os) {
  *os << c.s1 << "." << c.us1 << " -> " << c.s2 << "." << c.us2;
}

class qva_time_sub : public testing::TestWithParam<SubCase> {};

TEST_P(qva_time_sub, Differences) {
  const SubCase& c = GetParam();
  EXPECT_EQ(qva_tv_sub_msec(c.s1, c.us1, c.s2, c.us2), c.msec);
  EXPECT_EQ(qva_tv_sub_usec(c.s1, c.us1, c.s2, c.us2), c.usec);
}

// In the first row the microseconds alone give -800000, and the one-second step brings that to
// 200000. The last row, 3000000 s, is 3000000000 ms, more than a signed 32-bit integer holds.
INSTANTIATE_TEST_SUITE_P(Cases, qva_time_sub,
                         testing::Values(SubCase{10, 900000, 11, 100000, 200, 200000},
                                         SubCase{11, 100000, 10, 900000, -200, -200000},
                                         SubCase{0, 0, 0, 1500, 1, 1500},    // truncated
                                         SubCase{0, 1500, 0, 0, -1, -1500},  // towards zero
                                         SubCase{0, 0, 3000000, 0, 3000000000LL, 3000000000000LL}));

TEST(qva_time_myclock, BorrowsAndIsWide) {
  int64_t out = 0;
  // From 1.9 s to 3.1 s: 2 s less 800000000 ns is 1200000000 ns. The first element is the start,
  // the second the end.
  const struct timespec borrow[2] = {{1, 900000000}, {3, 100000000}};
  qva_get_myclock(borrow, &out);
  EXPECT_EQ(out, 1200000000);
  // 10 s and 5 ns need more than 32 bits in nanoseconds, and the trailing 5 shows that no
  // precision is lost.
  const struct timespec wide[2] = {{0, 0}, {10, 5}};
  qva_get_myclock(wide, &out);
  EXPECT_EQ(out, 10000000005LL);
}

// ---- console prints -----------------------------------------------------------------

TEST(qva_time_print, LinesInUtc) {
  struct tm t = make_tm(2014, 6, 19, 12, 29, 10);
  // PrintTimes takes an array of pointers to times, with the count passed separately.
  const time_t* times[] = {&k20140619, &k20140305};
  CaptureStdout();
  DebugGMTimeStructure(&t, "RTC");
  // A null label drops the brackets here, whereas qva_debug_print_time below prints "[ ]" for it.
  DebugGMTimeStructure(&t, nullptr);
  PrintTime(&k20140619, "SYS");
  PrintTimes(times, 2);
  qva_debug_print_time(&k20140305, nullptr);
  qva_debug_print_time(&k20140305, "cfg");
  // Fetching the text also ends the capture. The seven lines follow the order of the calls, with
  // two of them from PrintTimes.
  EXPECT_EQ(GetCapturedStdout(),
            "[RTC] 2014/06/19 12/29/10\n"
            "2014/06/19 12/29/10\n"
            "[SYS] 2014/06/19 12/29/10\n"
            "2014/06/19 12/29/10\n"
            "2014/03/05 09/07/02\n"
            "[ ] 2014/03/05 09/07/02\n"
            "[cfg] 2014/03/05 09/07/02\n");
}

}  // namespace
