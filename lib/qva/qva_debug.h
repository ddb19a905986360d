// Levelled debug print: ten switches (levels 0 to 9), all off at start.
// Messages of levels 1 to 9 print on standard output while their switch is
// on; level 0 only serves to switch every level at once.
#pragma once

// "[file:line] " and the message when level's switch is on. Returns the
// characters printed, or 0.
int qva_debug(const char* file, int line, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The same without the prefix.
int qva_printf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

void qva_debug_mesg_on(void);
void qva_debug_mesg_off(void);

// Both texts are decimal numbers. Level 1 to 9 sets that switch to (on != 0);
// level 0 sets all of them; other levels (or a text without a number) change
// nothing. Returns 1.
int qva_set_debug_mode(const char* on_text, const char* level_text);
// Bit n set for each switch n (0 to 9) that is on.
int qva_get_debug_mode(void);

#define QVA_DEBUG(level, ...) qva_debug(__FILE__, __LINE__, (level), __VA_ARGS__)
