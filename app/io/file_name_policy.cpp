/*
 * Converts between calendar times and time-stamped file names. Writing formats the whole name in
 * one go and leaves an empty text if it does not fit. Reading checks the length first, then the
 * separators, then the digits, and touches the caller's record only after all of them passed.
 */
#include "io/file_name_policy.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kNameMax = 255;  // longest file name on the card

// Layout of the stamp: YYYYMMDD_hhmmss_
constexpr size_t kDateSep = 8;
constexpr size_t kTimeSep = 15;
constexpr size_t kStampLen = 16;

// The decimal value of n characters that must all be digits; -1 otherwise.
int digits(const char* p, int n) {
  int value = 0;
  for (int i = 0; i < n; ++i) {
    // Rejects signs and spaces too, which a library conversion such as atoi would accept.
    if (p[i] < '0' || p[i] > '9') return -1;
    value = value * 10 + (p[i] - '0');
  }
  return value;
}

}  // namespace

int _XApp_FileNamePolicy_ToStr(char* buffer, size_t size, const struct tm* when, char type, int number,
                               const char* extension) {
  if (!buffer || size == 0) return -1;
  buffer[0] = '\0';
  if (!when || !extension) return -1;
  const char letter[2] = {type, '\0'};
  const char* type_text = type == 'C' ? "USR" : letter;
  const int n = std::snprintf(buffer, size, "%04d%02d%02d_%02d%02d%02d_%s%d.%s", when->tm_year + 1900,
                              when->tm_mon + 1, when->tm_mday, when->tm_hour, when->tm_min, when->tm_sec,
                              type_text, number, extension);
  // snprintf returns the full length without the terminator: a 22-character name fails with size
  // 22 and fits with 23.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buffer[0] = '\0';  // a cut name would be a different file
    return -1;
  }
  std::printf("_XApp_FileNamePolicy_ToStr(%s)\n", buffer);
  return 0;
}

int _XApp_FileNamePolicy_FromStr(const char* name, struct tm* when) {
  if (!name) return 0;
  const size_t len = strnlen(name, kNameMax + 1);
  // More than 16 characters means that every fixed position read below lies inside the text.
  if (len > kNameMax || len <= kStampLen) return 0;
  if (name[kDateSep] != '_' || name[kTimeSep] != '_') return 0;
  const int year = digits(name, 4), month = digits(name + 4, 2), day = digits(name + 6, 2);
  const int hour = digits(name + 9, 2), minute = digits(name + 11, 2), second = digits(name + 13, 2);
  // Digits are checked, calendar ranges are not: month "13" passes and is stored as 12.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return 0;
  if (when) {
    when->tm_year = year - 1900;
    when->tm_mon = month - 1;
    when->tm_mday = day;
    when->tm_hour = hour;
    when->tm_min = minute;
    when->tm_sec = second;
  }
  return 1;
}
