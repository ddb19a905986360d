// Text sources of the on-screen debug overlays that the user interface
// draws.
#pragma once

// Formats the text (at most 283 characters) and hands it to the user
// interface as debug-1 text of that line.
void Debug1PrintF(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Asks the user interface to redraw the debug-2 overlay.
void _Ext_Debug2Draw_UpdateReq(void);
