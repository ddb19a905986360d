/*
 * Parses nm's output into a table sorted by address, which at() then searches for the last symbol
 * starting at or below an offset.
 */
#include "symbols.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "child.h"

namespace bench {

bool Symbols::load(const std::string& program) {
  const Child nm = run_child({"nm", "-C", "-S", "--defined-only", program}, Output::kCapture);
  if (nm.status != 0) return false;
  std::istringstream in(nm.out);
  for (std::string line; std::getline(in, line);) {
    // "<value> <size> <type> <name>"; symbols without a size have three fields.
    char* end;
    const uint64_t value = std::strtoull(line.c_str(), &end, 16);
    if (*end != ' ') continue;
    const char* p = end + 1;
    const uint64_t size = std::strtoull(p, &end, 16);
    // In "1000 b buf" the type b reads as a hex size; the end[2] test then drops the line.
    if (end == p || *end != ' ' || end[1] == '\0' || end[2] != ' ') continue;
    symbols_.push_back({value, size, end + 3});
  }
  std::sort(symbols_.begin(), symbols_.end(), [](const Symbol& a, const Symbol& b) { return a.value < b.value; });
  return !symbols_.empty();
}

std::string Symbols::at(uint64_t offset) const {
  auto it = std::upper_bound(symbols_.begin(), symbols_.end(), offset,
                             [](uint64_t v, const Symbol& s) { return v < s.value; });
  if (it == symbols_.begin()) return "";
  --it;
  // A symbol of size 0 still matches its own address; value 0x1000 with size 0x20 matches up to
  // 0x101f.
  return offset < it->value + std::max<uint64_t>(it->size, 1) ? it->name : "";
}

}  // namespace bench
