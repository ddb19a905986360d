#include "io/sd_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "not_yet_built.h"
#include "plat/plat.h"

namespace {

constexpr size_t kTextMax = 283;

std::atomic<int> g_enabled{0};
// The log lock keeps whole lines apart; it also guards the path and the
// shared line buffer.
std::mutex g_lock;
char g_path[256];
char g_line[512];

}  // namespace

void _XApp_Log_Enable(const char* board_path) {
  std::lock_guard<std::mutex> g(g_lock);
  std::snprintf(g_path, sizeof g_path, "%s", board_path ? board_path : "");
  g_enabled = 1;
}

int XApp_IsLogMode(void) { return g_enabled.load(); }

int _XApp_LogWrite(const char* text) {
  if (!g_enabled) return 1;
  const time_t now = plat::time(nullptr);
  struct tm t {};
  gmtime_r(&now, &t);
  std::lock_guard<std::mutex> g(g_lock);
  // The text is cut to its limit so the line always ends in CR LF.
  std::snprintf(g_line, sizeof g_line, "[%04d:%02d:%02d_%02d:%02d:%02d %04d]%.*s\r\n", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, _XApp_Get_SystemTemp(),
                static_cast<int>(kTextMax), text ? text : "");
  FILE* f = plat::fopen(g_path, "a");
  if (!f) return 0;  // card missing or read-only: the line is dropped
  std::fputs(g_line, f);
  std::fclose(f);
  return 0;
}

int XApp_LogWrite(const char* format, ...) {
  if (!g_enabled) return 1;
  if (!format) return _XApp_LogWrite("");
  char text[kTextMax + 1];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  return _XApp_LogWrite(text);
}
