// Date and time strings, seconds and calendar records.
//
// Texts are parsed as local time (mktime) and seconds are written out as UTC
// (gmtime_r); the board sets no time zone, and the host programs and tests
// run with TZ=UTC, so both are the same there.
//
// The date part of a text follows the format number (only its low 8 bits
// count). The fixed-position readers take each field at its place whatever
// the separators, stop a field at its first non-digit and never read past the
// end of the text; a missing field reads as 0. Use qva_parse_datetime_strict
// for texts from outside (the card).
//
// Writers take buffers of the sizes below and never write past them; a year
// above 9999 is cut short rather than overflowing.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

enum {
  TIME_FORMAT_MDY = 0,  // "MM/DD/YYYY hh:mm:ss"
  TIME_FORMAT_YMD = 1,  // "YYYY/MM/DD hh:mm:ss"
  TIME_FORMAT_DMY = 2,  // "DD/MM/YYYY hh:mm:ss"
};

constexpr size_t QVA_DATETIME_STR_SIZE = 20;  // date-time text
constexpr size_t QVA_DATE_STR_SIZE = 11;      // date text
constexpr size_t QVA_PART_STR_SIZE = 30;      // part string: six 5-byte slots
constexpr size_t QVA_PART_SLOT_SIZE = 5;
constexpr size_t QVA_FILENAME_TIME_STR_SIZE = 15;  // "YYYYMMDDhhmmss"

// ---- text <-> calendar record / seconds ------------------------------------
// Fills the date (formats 0 to 2 only) and the time of day of the record.
void ConvertDateTimeStringToStructTm(const char* text, struct tm* record, int format);
// Parses into a cleared record (daylight saving off) and converts it as local
// time; the result is also stored in out when not null. -1 for a null text.
time_t ConvertDateTimeStringToTime_t(const char* text, time_t* out, int format);

// Validating parse of a date-time text of len bytes (no terminator needed):
// 0 and a filled record (other fields cleared, daylight saving off), or -1 for
// fewer than 19 bytes, a non-digit in a field, an impossible date or time, or
// a format other than 0 to 2 (the record is then left alone).
int qva_parse_datetime_strict(const char* text, size_t len, int format, struct tm* out);

// Date-time text (QVA_DATETIME_STR_SIZE) and date text (QVA_DATE_STR_SIZE);
// formats other than 0 to 2 write nothing. The seconds variants take UTC.
void ConvertStructTmToDateTimeString(const struct tm* record, char* buffer, int format);
void ConvertStructTmToDateString(const struct tm* record, char* buffer, int format);
void ConvertTime_tToDateTimeString(time_t seconds, char* buffer, int format);
void ConvertTime_tToDateString(time_t seconds, char* buffer, int format);

// "YYYYMMDDhhmmss" (QVA_FILENAME_TIME_STR_SIZE).
void UseMakeFileNameTimeString(const struct tm* record, char* buffer);

// ---- part string ------------------------------------------------------------
// Six zero-terminated numbers in 5-byte slots: the date fields in the order
// of the format ("%04d" year, "%02d" the others), then hour, minute, second.
// A format other than 0 to 2 writes only the last three slots.
void ConvertStructTmToPartString(const struct tm* record, char* buffer, int format);
void ConvertTime_tToPartString(const time_t* seconds, char* buffer, int format);
// The reverse; the seconds variant converts as local time.
void ConvertPartStringToStructTm(const char* buffer, struct tm* record, int format);
time_t ConvertPartStringToTime_t(const char* buffer, time_t* out, int format);

// ---- six integers -------------------------------------------------------------
// Format 1: year, month, day, hour, minute, second from a year-first text;
// any other: the two two-digit fields at 0 and 3, the year at 6, then the
// time. Returns the second, or -1 for null arguments.
int ConvertDateTimeStrToPartInteger(const char* text, int part[6], int format);
// Format 1 "YYYY/MM/DD hh:mm:ss", any other "NN/NN/YYYY hh:mm:ss", the six
// values in order (QVA_DATETIME_STR_SIZE).
void ConvertPartIntegerToDateTimeStr(const int part[6], char* buffer, int format);

// ---- small helpers --------------------------------------------------------------
// Decimal value of the first n (at most 4) characters, up to the first non-digit.
int convert_str2int(const char* text, int n);
// 1 to 12 for "Jan" to "Dec" (exact match), else -1.
int qva_get_month_str(const char* name);

// The board's wall clock.
struct timeval* qva_get_current_time(struct timeval* out);
time_t qva_get_current_time_sec(void);

// (s2 - s1) in milliseconds (microsecond part truncated towards zero) and in
// microseconds.
int64_t qva_tv_sub_msec(int64_t s1, int64_t us1, int64_t s2, int64_t us2);
int64_t qva_tv_sub_usec(int64_t s1, int64_t us1, int64_t s2, int64_t us2);
// out = clock[1] - clock[0] in nanoseconds.
void qva_get_myclock(const struct timespec clock[2], int64_t* out);

// ---- console prints (UTC) ---------------------------------------------------------
// "[label] YYYY/MM/DD hh/mm/ss", or without the label part when label is null.
void DebugGMTimeStructure(const struct tm* record, const char* label);
void PrintTime(const time_t* seconds, const char* label);
// One unlabelled line per entry.
void PrintTimes(const time_t* const* times, int n);
// "[label] YYYY/MM/DD hh/mm/ss", a single blank as label when none is given.
void qva_debug_print_time(const time_t* seconds, const char* label);
