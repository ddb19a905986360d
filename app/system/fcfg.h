// A reader for text files of "[section]" headers and "key = value" lines.
// "#" and "//" start comments; a line ends at a line feed or a carriage
// return, and may be of any length.
#pragma once

#include <cstddef>

struct fcfg_t;

// null when the file does not open or there is no memory.
fcfg_t* fcfg_open(const char* path, const char* mode);
void fcfg_close(fcfg_t* handle);

// 1 when a line "[section]" follows, from the current position
// (fcfg_find_section) or from the start (fcfg_check_section), and the
// position is then on the line after it; 0 when there is none.
int fcfg_find_section(const char* section, fcfg_t* handle);
int fcfg_check_section(const char* section, fcfg_t* handle);

// From the start of the file: 1 found, 0 no such section, -1 no such key
// in it. Numbers are decimal, "0x" hexadecimal or leading-0 octal.
int fcfg_getint(const char* section, const char* key, int* out, fcfg_t* handle);
// Copies the value, cut to fit and always terminated, into destination of
// size bytes.
int fcfg_getString(const char* section, const char* key, char* destination, size_t size, fcfg_t* handle);
// The number, or 0 after a console line naming what is missing.
int fcfg_get_value(const char* section, const char* key, fcfg_t* handle);
