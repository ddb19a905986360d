// Date and time strings, seconds and calendar records.
#include "qva/qva_time.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "plat/plat.h"

namespace {

// Converts between fixed-width date texts, six-slot part strings, six-integer arrays, struct tm
// and seconds. The format's low byte picks the order of year, month and day, while the time fields
// keep the same place in all three orders. Lenient parsers read what digits they find, and the
// strict one rejects a bad field. Text to seconds goes through mktime as local time; seconds to
// text goes through gmtime_r as UTC. Output is bounded by fixed buffer sizes that the caller must
// provide.
constexpr size_t kDateTimeLen = 19;  // "YYYY/MM/DD hh:mm:ss"
constexpr size_t kHourPos = 11, kMinPos = 14, kSecPos = 17;

// Offsets of the first digit of each field, as filled in by date_positions.
struct DatePositions {
  size_t year, month, day;
};

// Where the date fields sit in a text of the format; false for a format
// without a date.
bool date_positions(int format, DatePositions* pos) {
  // Bits above the low byte are ignored, so a caller's extra flags don't change the layout.
  switch (format & 0xFF) {
    case TIME_FORMAT_MDY:
      *pos = {6, 0, 3};
      return true;
    case TIME_FORMAT_YMD:
      *pos = {0, 5, 8};
      return true;
    case TIME_FORMAT_DMY:
      *pos = {6, 3, 0};
      return true;
    default:
      return false;
  }
}

// A field of a text of len bytes; the part past the end reads as nothing.
int read_field(const char* text, size_t len, size_t pos, int width) {
  if (pos >= len) return 0;
  // Cuts the width to what the text still holds: with 18 characters and the seconds at 17, one
  // digit is read.
  size_t room = len - pos;
  return convert_str2int(text + pos, room < size_t(width) ? int(room) : width);
}

// Calendar fields as printed: the record's offsets applied without
// overflow, then held to int for the "%d" formats (only absurd records are
// affected, and their text is cut to the buffer anyway).
int to_int(long long v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v); }
// struct tm counts years from 1900 and months from 0; the sum is made in long long so that an
// extreme record can't overflow int.
int year_of(const struct tm* t) { return to_int(t->tm_year + 1900LL); }
int month_of(const struct tm* t) { return to_int(t->tm_mon + 1LL); }

void set_date(struct tm* t, int year, int month, int day) {
  t->tm_year = year - 1900;
  t->tm_mon = month - 1;
  t->tm_mday = day;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bounded write of a text; one that does not fit (a year past 9999, say) is
// cut short at the buffer's end, by design.
__attribute__((format(printf, 3, 4))) void put(char* buffer, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buffer, size, format, ap);
  va_end(ap);
}

// Needs exactly width digits and writes out only when all are there. A terminating zero is no
// digit, so it ends the read as a failure.
bool read_digits(const char* p, int width, int* out) {
  int v = 0;
  for (int i = 0; i < width; ++i) {
    if (!is_digit(p[i])) return false;
    v = v * 10 + (p[i] - '0');
  }
  *out = v;
  return true;
}

// The month must already be known to be 1 to 12, as it indexes the table. By the leap rule 2000
// has 29 days in February and 1900 has 28.
int days_in_month(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Prints the fields as they stand, with no zone conversion. Without a label the brackets are
// dropped too.
void print_tm(const struct tm* t, const char* label) {
  if (label) {
    std::printf("[%s] %04d/%02d/%02d %02d/%02d/%02d\n", label, year_of(t), month_of(t), t->tm_mday,
                t->tm_hour, t->tm_min, t->tm_sec);
  } else {
    std::printf("%04d/%02d/%02d %02d/%02d/%02d\n", year_of(t), month_of(t), t->tm_mday, t->tm_hour, t->tm_min,
                t->tm_sec);
  }
}

}  // namespace

// ---- text <-> calendar record / seconds ------------------------------------

void ConvertDateTimeStringToStructTm(const char* text, struct tm* record, int format) {
  if (!text || !record) return;
  // Looks at no more than 19 characters, so text after the date and time is ignored and a long
  // text need not be terminated.
  size_t len = strnlen(text, kDateTimeLen);
  DatePositions pos;
  // An unknown format leaves the record's date as it was, while the time below is still set.
  if (date_positions(format, &pos)) {
    set_date(record, read_field(text, len, pos.year, 4), read_field(text, len, pos.month, 2),
             read_field(text, len, pos.day, 2));
  }
  record->tm_hour = read_field(text, len, kHourPos, 2);
  record->tm_min = read_field(text, len, kMinPos, 2);
  record->tm_sec = read_field(text, len, kSecPos, 2);
}

// Parses text into a cleared record (daylight saving off) and converts it
// as local time.
static time_t parse_to_time_t(void (*parse)(const char*, struct tm*, int), const char* text, time_t* out,
                              int format) {
  // A null text returns -1 and leaves out untouched.
  if (!text) return -1;
  struct tm t;
  // Clearing matters because the parser may skip the date fields, and mktime would otherwise read
  // leftover stack contents.
  std::memset(&t, 0, sizeof t);
  t.tm_isdst = 0;
  parse(text, &t, format);
  // mktime carries out-of-range fields over, so a month of 13 becomes January of the next year
  // instead of failing.
  time_t seconds = mktime(&t);
  if (out) *out = seconds;
  return seconds;
}

time_t ConvertDateTimeStringToTime_t(const char* text, time_t* out, int format) {
  return parse_to_time_t(ConvertDateTimeStringToStructTm, text, out, format);
}

// Requires the full 19 characters but no terminator. The digits of the six fields are tested; the
// characters between them are not looked at.
int qva_parse_datetime_strict(const char* text, size_t len, int format, struct tm* out) {
  DatePositions pos;
  if (!text || !out || len < kDateTimeLen || !date_positions(format, &pos)) return -1;
  int year, month, day, hour, minute, second;
  if (!read_digits(text + pos.year, 4, &year) || !read_digits(text + pos.month, 2, &month) ||
      !read_digits(text + pos.day, 2, &day) || !read_digits(text + kHourPos, 2, &hour) ||
      !read_digits(text + kMinPos, 2, &minute) || !read_digits(text + kSecPos, 2, &second)) {
    return -1;
  }
  // The order matters: days_in_month is reached only after the month is known to be valid. The
  // values come from plain digits, so hour, minute and second need no test below 0.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return -1;
  }
  // Written only after every check has passed, so a rejected text leaves the caller's record
  // unchanged.
  std::memset(out, 0, sizeof *out);
  out->tm_isdst = 0;
  set_date(out, year, month, day);
  out->tm_hour = hour;
  out->tm_min = minute;
  out->tm_sec = second;
  return 0;
}

// The buffer must hold QVA_DATETIME_STR_SIZE bytes. An unknown format writes nothing, not even a
// terminator, so the old contents stay.
void ConvertStructTmToDateTimeString(const struct tm* t, char* buffer, int format) {
  if (!t || !buffer) return;
  switch (format & 0xFF) {
    case TIME_FORMAT_MDY:
      put(buffer, QVA_DATETIME_STR_SIZE, "%02d/%02d/%04d %02d:%02d:%02d", month_of(t), t->tm_mday, year_of(t),
          t->tm_hour, t->tm_min, t->tm_sec);
      break;
    case TIME_FORMAT_YMD:
      put(buffer, QVA_DATETIME_STR_SIZE, "%04d/%02d/%02d %02d:%02d:%02d", year_of(t), month_of(t), t->tm_mday,
          t->tm_hour, t->tm_min, t->tm_sec);
      break;
    case TIME_FORMAT_DMY:
      put(buffer, QVA_DATETIME_STR_SIZE, "%02d/%02d/%04d %02d:%02d:%02d", t->tm_mday, month_of(t), year_of(t),
          t->tm_hour, t->tm_min, t->tm_sec);
      break;
    default:
      break;
  }
}

// Same rules as the date and time version, with the smaller QVA_DATE_STR_SIZE as the bound.
void ConvertStructTmToDateString(const struct tm* t, char* buffer, int format) {
  if (!t || !buffer) return;
  switch (format & 0xFF) {
    case TIME_FORMAT_MDY:
      put(buffer, QVA_DATE_STR_SIZE, "%02d/%02d/%04d", month_of(t), t->tm_mday, year_of(t));
      break;
    case TIME_FORMAT_YMD:
      put(buffer, QVA_DATE_STR_SIZE, "%04d/%02d/%02d", year_of(t), month_of(t), t->tm_mday);
      break;
    case TIME_FORMAT_DMY:
      put(buffer, QVA_DATE_STR_SIZE, "%02d/%02d/%04d", t->tm_mday, month_of(t), year_of(t));
      break;
    default:
      break;
  }
}

void ConvertTime_tToDateTimeString(time_t seconds, char* buffer, int format) {
  struct tm t;
  // gmtime_r gives null when the year does not fit its field; the buffer is then left alone.
  if (!buffer || !gmtime_r(&seconds, &t)) return;
  ConvertStructTmToDateTimeString(&t, buffer, format);
}

void ConvertTime_tToDateString(time_t seconds, char* buffer, int format) {
  struct tm t;
  if (!buffer || !gmtime_r(&seconds, &t)) return;
  ConvertStructTmToDateString(&t, buffer, format);
}

void UseMakeFileNameTimeString(const struct tm* t, char* buffer) {
  if (!t || !buffer) return;
  // Year first and zero-padded, so for four-digit years names sort by time: 6 May 2024, 07:08:09
  // gives 20240506070809.
  put(buffer, QVA_FILENAME_TIME_STR_SIZE, "%04d%02d%02d%02d%02d%02d", year_of(t), month_of(t), t->tm_mday,
      t->tm_hour, t->tm_min, t->tm_sec);
}

// ---- part string ------------------------------------------------------------

void ConvertStructTmToPartString(const struct tm* t, char* buffer, int format) {
  if (!t || !buffer) return;
  // The buffer is six slots of QVA_PART_SLOT_SIZE bytes, each holding its own terminated text.
  // Slots 0 to 2 follow the format's date order; 3 to 5 are hour, minute and second.
  auto slot = [buffer](int i) { return buffer + i * QVA_PART_SLOT_SIZE; };
  switch (format & 0xFF) {
    case TIME_FORMAT_MDY:
      put(slot(0), QVA_PART_SLOT_SIZE, "%02d", month_of(t));
      put(slot(1), QVA_PART_SLOT_SIZE, "%02d", t->tm_mday);
      put(slot(2), QVA_PART_SLOT_SIZE, "%04d", year_of(t));
      break;
    case TIME_FORMAT_YMD:
      put(slot(0), QVA_PART_SLOT_SIZE, "%04d", year_of(t));
      put(slot(1), QVA_PART_SLOT_SIZE, "%02d", month_of(t));
      put(slot(2), QVA_PART_SLOT_SIZE, "%02d", t->tm_mday);
      break;
    case TIME_FORMAT_DMY:
      put(slot(0), QVA_PART_SLOT_SIZE, "%02d", t->tm_mday);
      put(slot(1), QVA_PART_SLOT_SIZE, "%02d", month_of(t));
      put(slot(2), QVA_PART_SLOT_SIZE, "%04d", year_of(t));
      break;
    default:
      break;
  }
  // Filled for an unknown format too, in which case slots 0 to 2 keep their old contents.
  put(slot(3), QVA_PART_SLOT_SIZE, "%02d", t->tm_hour);
  put(slot(4), QVA_PART_SLOT_SIZE, "%02d", t->tm_min);
  put(slot(5), QVA_PART_SLOT_SIZE, "%02d", t->tm_sec);
}

void ConvertTime_tToPartString(const time_t* seconds, char* buffer, int format) {
  struct tm t;
  if (!seconds || !buffer || !gmtime_r(seconds, &t)) return;
  ConvertStructTmToPartString(&t, buffer, format);
}

void ConvertPartStringToStructTm(const char* buffer, struct tm* t, int format) {
  if (!buffer || !t) return;
  // Reads up to four digits and stops at the slot's terminator, so one reader serves both years
  // and two-digit fields.
  auto slot = [buffer](int i) { return convert_str2int(buffer + i * QVA_PART_SLOT_SIZE, 4); };
  switch (format & 0xFF) {
    case TIME_FORMAT_MDY:
      set_date(t, slot(2), slot(0), slot(1));
      break;
    case TIME_FORMAT_YMD:
      set_date(t, slot(0), slot(1), slot(2));
      break;
    case TIME_FORMAT_DMY:
      set_date(t, slot(2), slot(1), slot(0));
      break;
    default:
      break;
  }
  t->tm_hour = slot(3);
  t->tm_min = slot(4);
  t->tm_sec = slot(5);
}

time_t ConvertPartStringToTime_t(const char* buffer, time_t* out, int format) {
  // Shares the cleared record and local-time conversion with the text version; only the parser
  // differs.
  return parse_to_time_t(ConvertPartStringToStructTm, buffer, out, format);
}

// ---- six integers -------------------------------------------------------------

int ConvertDateTimeStrToPartInteger(const char* text, int part[6], int format) {
  if (!text || !part) return -1;
  size_t len = strnlen(text, kDateTimeLen);
  // The parts keep the order of the text, so the year is in part[0] here and in part[2] otherwise.
  // Month-first and day-first texts have the same field widths and share the other branch, as does
  // an unknown format.
  if ((format & 0xFF) == TIME_FORMAT_YMD) {
    part[0] = read_field(text, len, 0, 4);
    part[1] = read_field(text, len, 5, 2);
    part[2] = read_field(text, len, 8, 2);
  } else {
    part[0] = read_field(text, len, 0, 2);
    part[1] = read_field(text, len, 3, 2);
    part[2] = read_field(text, len, 6, 4);
  }
  part[3] = read_field(text, len, kHourPos, 2);
  part[4] = read_field(text, len, kMinPos, 2);
  part[5] = read_field(text, len, kSecPos, 2);
  // The result is the seconds field, so 0 is an ordinary return and -1 marks a null argument.
  return part[5];
}

void ConvertPartIntegerToDateTimeStr(const int part[6], char* buffer, int format) {
  if (!part || !buffer) return;
  // Mirrors the reader above: parts are printed in array order, and the format decides only where
  // the four-digit field goes.
  if ((format & 0xFF) == TIME_FORMAT_YMD) {
    put(buffer, QVA_DATETIME_STR_SIZE, "%04d/%02d/%02d %02d:%02d:%02d", part[0], part[1], part[2], part[3],
        part[4], part[5]);
  } else {
    put(buffer, QVA_DATETIME_STR_SIZE, "%02d/%02d/%04d %02d:%02d:%02d", part[0], part[1], part[2], part[3],
        part[4], part[5]);
  }
}

// ---- small helpers --------------------------------------------------------------

int convert_str2int(const char* text, int n) {
  if (!text || n <= 0) return 0;
  // Four digits at most, so the value stays within 9999 and can't overflow.
  if (n > 4) n = 4;
  int value = 0;
  // Stops at the first character that is no digit: "12:3" gives 12, and a text starting with a
  // space gives 0.
  for (int i = 0; i < n && is_digit(text[i]); ++i) value = value * 10 + (text[i] - '0');
  return value;
}

int qva_get_month_str(const char* name) {
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (!name) return -1;
  for (int i = 0; i < 12; ++i) {
    // The match is exact and case-sensitive, so "Jan" gives 1 but "jan" gives -1.
    if (std::strcmp(name, kMonths[i]) == 0) return i + 1;
  }
  return -1;
}

struct timeval* qva_get_current_time(struct timeval* out) {
  if (!out) return nullptr;
  plat::gettimeofday(out);
  return out;
}

time_t qva_get_current_time_sec(void) { return plat::time(nullptr); }

int64_t qva_tv_sub_msec(int64_t s1, int64_t us1, int64_t s2, int64_t us2) {
  // Second time minus first. From 1 s 900000 us to 2 s 100000 us it is 1000 - 800 = 200. The
  // microsecond part is cut towards zero on its own before it is added.
  return (s2 - s1) * 1000 + (us2 - us1) / 1000;
}

int64_t qva_tv_sub_usec(int64_t s1, int64_t us1, int64_t s2, int64_t us2) {
  // Keeps full precision: the same two times give 1000000 - 800000 = 200000.
  return (s2 - s1) * 1000000 + (us2 - us1);
}

void qva_get_myclock(const struct timespec clock[2], int64_t* out) {
  if (!clock || !out) return;
  int64_t sec = int64_t(clock[1].tv_sec) - clock[0].tv_sec;
  int64_t nsec = int64_t(clock[1].tv_nsec) - clock[0].tv_nsec;
  // Borrows a second when the nanoseconds run backwards. From 1 s 900000000 ns to 2 s 100000000
  // ns, sec goes from 1 to 0 and nsec from -800000000 to 200000000.
  if (clock[1].tv_nsec < clock[0].tv_nsec) {
    sec -= 1;
    nsec += 1000000000;
  }
  *out = sec * 1000000000 + nsec;
}

// ---- console prints (UTC) ---------------------------------------------------------

void DebugGMTimeStructure(const struct tm* record, const char* label) {
  if (record) print_tm(record, label);
}

void PrintTime(const time_t* seconds, const char* label) {
  struct tm t;
  if (!seconds || !gmtime_r(seconds, &t)) return;
  print_tm(&t, label);
}

void PrintTimes(const time_t* const* times, int n) {
  if (!times) return;
  // A null entry is skipped by PrintTime, so the array may have gaps.
  for (int i = 0; i < n; ++i) PrintTime(times[i], nullptr);
}

void qva_debug_print_time(const time_t* seconds, const char* label) {
  struct tm t;
  if (!seconds || !gmtime_r(seconds, &t)) return;
  // A null label still prints brackets, as "[ ]", where PrintTime would leave them out.
  std::printf("[%s] %04d/%02d/%02d %02d/%02d/%02d", label ? label : " ", year_of(&t), month_of(&t), t.tm_mday,
              t.tm_hour, t.tm_min, t.tm_sec);
  std::printf("\n");
}
