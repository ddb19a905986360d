// What the AVI library's writing and reading sides share; not for callers.
#pragma once

#include <cstdint>
#include <cstring>

#include "avi/avilib.h"

namespace avilib {

inline constexpr long kIndexGrowth = 4096;  // entries, 64 KiB
inline constexpr uint32_t kKeyFrame = 0x10;

inline int fail(long code) {
  AVI_errno = code;
  return -1;
}

inline uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline bool same_tag(const void* a, const char* b) { return std::memcmp(a, b, 4) == 0; }

// Reads n bytes at offset at of a handle's file; false when they are not
// all inside the file (file_size) or cannot be read.
bool read_at(avi_file_t* avi, int64_t at, void* buf, size_t n);
// Moves the file position to at, which must lie inside the file.
bool seek_to(avi_file_t* avi, int64_t at);

// Makes room for one more index entry (false when memory is out).
bool reserve_index(avi_file_t* avi);
void add_index(avi_file_t* avi, const char* tag, uint32_t flags, int64_t at, long bytes);

// The scan of the movi chunks from the movi start: rebuilds the index, the
// counts, the times and the write position. 0, or the error code.
int rebuild_index(avi_file_t* avi);

}  // namespace avilib
