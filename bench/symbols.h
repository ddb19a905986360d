// The names of a program's functions and objects by address, from its
// symbol table (nm), so the benchmark can name where a thread started.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

class Symbols {
 public:
  // Reads the program's defined symbols (demangled). False when nm fails.
  bool load(const std::string& program);
  // The symbol that holds the address (relative to the program's load
  // address), or "".
  std::string at(uint64_t offset) const;

 private:
  struct Symbol {
    uint64_t value, size;
    std::string name;
  };
  std::vector<Symbol> symbols_;  // by value
};

}  // namespace bench
