// The time-stamped names of snapshots and AVI recordings:
// "YYYYMMDD_hhmmss_<type><number>.<extension>", the type text being the
// caller's letter, or "USR" for the letter 'C'.
#pragma once

#include <cstddef>
#include <ctime>

// Writes the name for the calendar record's date and time into buffer
// (size bytes) and prints it. 0 when the whole name fitted; -1 for a null
// argument or a name longer than the buffer (then nothing but an empty
// text is left in the buffer).
int _XApp_FileNamePolicy_ToStr(char* buffer, size_t size, const struct tm* when, char type, int number,
                               const char* extension);

// 1 when the name starts with a time stamp of the form above: eight date
// digits, '_', six time digits, '_' and a rest; else 0. Names from the card
// are taken as they come: only plain digits count, and a name longer than a
// file name may be (255 characters) is refused. When when is not null, its
// year (- 1900), month (- 1), day, hour, minute and second are filled on
// success; its other fields are left alone.
int _XApp_FileNamePolicy_FromStr(const char* name, struct tm* when);
