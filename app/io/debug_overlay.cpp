#include "io/debug_overlay.h"

#include <cstdarg>
#include <cstdio>

#include "not_yet_built.h"

void Debug1PrintF(int line, const char* format, ...) {
  if (!format) return;
  char text[284];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // The interface copies the text into its own line store before it returns.
  XAppIf_INMsgSys_Debug1_Display(line, text);
}

void _Ext_Debug2Draw_UpdateReq(void) { XAppIf_INMsgSys_Debug2_Display(); }
