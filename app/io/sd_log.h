// The SD log: time-stamped lines with short event codes appended to
// "SYSTEM/syslog.txt" on the card, one line per call:
// "[YYYY:MM:DD_hh:mm:ss TTTT]text\r\n" (UTC wall clock, last temperature of
// the sub-microcontroller). Off from process start until the flag-file scan
// enables it. Lines from every thread are serialised whole.
#pragma once

// Formats the text (at most 283 characters) and appends one line. 0 when
// written or when the file does not open (the line is dropped), 1 when the
// log is not enabled.
int XApp_LogWrite(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for a ready text.
int _XApp_LogWrite(const char* text);

// 1 once the flag-file scan has enabled the log.
int XApp_IsLogMode(void);
// Called by the flag-file scan: the log's board path, and the log on.
void _XApp_Log_Enable(const char* board_path);
