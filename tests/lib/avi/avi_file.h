// Reading an AVI1 file's bytes back in tests: little-endian fields, the
// movi chunks in file order and the idx1 entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AviChunk {
  std::string tag;
  uint32_t offset;  // of the tag, from the start of the file
  uint32_t length;
  std::string data;
};

struct AviIndexEntry {
  std::string tag;
  uint32_t flags;
  uint32_t offset;
  uint32_t length;
};

class AviBytes {
 public:
  explicit AviBytes(std::string bytes) : b_(std::move(bytes)) {}

  size_t size() const { return b_.size(); }
  const std::string& bytes() const { return b_; }
  uint32_t u32(size_t at) const {
    if (at + 4 > b_.size()) return 0xDEADBEEF;
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b_[at + i]);
    return v;
  }
  uint16_t u16(size_t at) const {
    if (at + 2 > b_.size()) return 0xDEAD;
    return static_cast<uint16_t>(static_cast<uint8_t>(b_[at]) | static_cast<uint8_t>(b_[at + 1]) << 8);
  }
  std::string tag(size_t at) const { return at + 4 <= b_.size() ? b_.substr(at, 4) : std::string(); }

  // The chunks from offset 2048 up to end (the movi list's end by default:
  // 2044 + its length), each at an even offset.
  std::vector<AviChunk> movi(size_t end = 0) const {
    if (end == 0) end = 2044 + u32(2040);
    std::vector<AviChunk> out;
    for (size_t at = 2048; at + 8 <= end && at + 8 <= b_.size();) {
      AviChunk c{tag(at), static_cast<uint32_t>(at), u32(at + 4), {}};
      c.data = b_.substr(at + 8, c.length);
      out.push_back(c);
      at += 8 + c.length + (c.length & 1);
    }
    return out;
  }

  // The entries of the idx1 chunk right after the movi list; empty when
  // there is none.
  std::vector<AviIndexEntry> index() const {
    const size_t at = 2044 + u32(2040);
    std::vector<AviIndexEntry> out;
    if (tag(at) != "idx1") return out;
    const uint32_t n = u32(at + 4) / 16;
    for (uint32_t i = 0; i < n; ++i) {
      const size_t e = at + 8 + 16 * i;
      out.push_back({tag(e), u32(e + 4), u32(e + 8), u32(e + 12)});
    }
    return out;
  }

  // The offset of stream list n (0 first) in the header list.
  size_t stream_list(int n) const {
    size_t at = 88;
    for (int i = 0; i < n; ++i) at += 8 + u32(at + 4);
    return at;
  }

 private:
  std::string b_;
};
