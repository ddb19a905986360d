/*
 * Looks up values in a sectioned text file by reading it again for each request, with no cache in
 * memory. The value getters go through lookup, which rewinds, finds the section with
 * find_section_here and then reads on with find_key until the next header. Both steps take their
 * lines from read_line, which has already removed comments. The file position is the shared state:
 * fcfg_find_section continues from wherever the previous call left it.
 */
#include "system/fcfg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "plat/plat.h"

struct fcfg_t {
  FILE* file;
};

namespace {

// The next line from the current position without its end, or none at the
// end of the file. A last line without a line end counts too.
std::optional<std::string> read_line(fcfg_t* h) {
  std::string line;
  int ch = std::fgetc(h->file);
  // Only an end of file before any character means no line; an empty line gives an empty string. A
  // CR LF pair therefore yields an extra empty line, which matches no section or key.
  if (ch == EOF) return std::nullopt;
  while (ch != EOF && ch != '\n' && ch != '\r') {
    line.push_back(static_cast<char>(ch));
    ch = std::fgetc(h->file);
  }
  const size_t hash = line.find('#');
  // The cut applies inside values too: "path = a//b" leaves "path = a".
  if (hash != std::string::npos) line.resize(hash);
  const size_t slashes = line.find("//");
  if (slashes != std::string::npos) line.resize(slashes);
  return line;
}

int find_section_here(const char* section, fcfg_t* h) {
  while (auto line = read_line(h)) {
    const size_t open = line->find('[');
    if (open == std::string::npos) continue;
    std::string name = line->substr(open + 1);
    const size_t close = name.find(']');
    if (close != std::string::npos) name.resize(close);
    if (name == section) return 1;
  }
  return 0;
}

bool is_delimiter(char c) { return std::strchr("\t\n\r #/=", c) != nullptr; }  // also the terminator

// The text after the "=" of the key's line within the current section.
std::optional<std::string> find_key(const char* key, fcfg_t* h) {
  const size_t key_len = std::strlen(key);
  if (key_len == 0) return std::nullopt;
  while (auto line = read_line(h)) {
    // A line with both brackets counts as the next header and ends the section.
    if (line->find('[') != std::string::npos && line->find(']') != std::string::npos) return std::nullopt;
    const size_t at = line->find(key);
    // The character after the key must be a delimiter: key "width" accepts "width = 5" and gives "
    // 5", but passes over "widths = 5". At the end of the line the index reads the string's
    // terminator, which also counts.
    if (at == std::string::npos || !is_delimiter((*line)[at + key_len])) continue;
    const size_t eq = line->find('=', at + key_len);
    if (eq == std::string::npos) return std::nullopt;
    return line->substr(eq + 1);
  }
  return std::nullopt;
}

// 1 with the value, 0 no section, -1 no key; searched from the start.
int lookup(const char* section, const char* key, fcfg_t* h, std::string* value) {
  if (!h || !section || !key) return 0;
  // Rewinding lets keys be asked for in any order. Only the first section of a given name is
  // searched.
  std::rewind(h->file);
  if (!find_section_here(section, h)) return 0;
  auto v = find_key(key, h);
  if (!v) return -1;
  *value = std::move(*v);
  return 1;
}

}  // namespace

fcfg_t* fcfg_open(const char* path, const char* mode) {
  auto* h = new (std::nothrow) fcfg_t{nullptr};
  if (!h) {
    std::printf("%s:%d <alloc memory fail!>\n", "fcfg_open", 37);
    return nullptr;
  }
  // A null path or mode takes the same way out as a failed open, so a returned handle always has
  // an open file.
  h->file = path && mode ? plat::fopen(path, mode) : nullptr;
  if (!h->file) {
    delete h;
    return nullptr;
  }
  return h;
}

void fcfg_close(fcfg_t* handle) {
  if (!handle) return;
  std::fclose(handle->file);
  delete handle;
}

int fcfg_find_section(const char* section, fcfg_t* handle) {
  if (!handle || !section) return 0;
  return find_section_here(section, handle);
}

int fcfg_check_section(const char* section, fcfg_t* handle) {
  if (!handle || !section) return 0;
  std::rewind(handle->file);
  return find_section_here(section, handle);
}

int fcfg_getint(const char* section, const char* key, int* out, fcfg_t* handle) {
  std::string value;
  const int found = lookup(section, key, handle, &value);
  if (found != 1) return found;
  const size_t digit = value.find_first_of("0123456789");
  // Base 0 lets the prefix choose the notation: "0x10" gives 16, "010" gives 8 and "10" gives 10.
  // A value without digits counts as found and gives 0.
  const long n = digit == std::string::npos ? 0 : std::strtol(value.c_str() + digit, nullptr, 0);
  if (out) *out = static_cast<int>(n);
  return 1;
}

int fcfg_getString(const char* section, const char* key, char* destination, size_t size, fcfg_t* handle) {
  std::string value;
  const int found = lookup(section, key, handle, &value);
  if (found != 1) return found;
  // Only leading blanks are dropped; blanks before a trailing comment stay in the value.
  const size_t start = value.find_first_not_of(" \t");
  if (start == std::string::npos) value.clear();
  else value.erase(0, start);
  if (destination && size > 0) {
    const size_t n = value.size() < size - 1 ? value.size() : size - 1;
    std::memcpy(destination, value.data(), n);
    destination[n] = '\0';
  }
  return 1;
}

int fcfg_get_value(const char* section, const char* key, fcfg_t* handle) {
  int value = 0;
  const int found = fcfg_getint(section, key, &value, handle);
  // A stored 0 and a missing key both return 0; fcfg_getint tells them apart.
  if (found == 1) return value;
  std::printf("<\"%s:%s:%d\" is not exist!>\n", section ? section : "", key ? key : "", found);
  return 0;
}
