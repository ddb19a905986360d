/*
 * Builds the on-disk structures of an empty FAT volume, with numbers stored low byte first in
 * 512-byte sectors. The cluster arithmetic comes first: layout() tries entry widths of 32, 16 and
 * 12 bits, and the Layout it fills gives every later step its offsets and sizes. The boot and
 * FSInfo sectors are made from that, and boot_region() joins them into the volume's head.
 * write_image() puts this head, the two FATs and the label entry into a sparse file, while
 * partition_table() stands apart and needs only the partition's size.
 */
#include "fat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim::card::fat {
namespace {

// A FAT reader tells the type from the cluster count alone, so the width chosen here must agree
// with these limits. Clusters are numbered from 2, so the largest FAT32 count ends at 0x0FFFFFF6,
// just below the bad-cluster mark 0x0FFFFFF7.
constexpr uint32_t kFat16MinClusters = 4085;
constexpr uint32_t kFat32MinClusters = 65525;
constexpr uint32_t kFat32MaxClusters = 0x0FFFFFF5;
constexpr unsigned kRootEntries = 512;  // FAT12/16's fixed root directory
constexpr uint8_t kMedia = 0xF8;         // fixed disk

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The low half goes first; put16 drops the bits above 16, so v needs no mask.
void put32(uint8_t* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

// Longer labels are cut and shorter ones filled with blanks: "CAR" becomes "CAR" and eight blanks.
// The callers copy exactly 11 bytes, so the result must never be shorter.
std::string padded_label(const std::string& label) {
  std::string l = label.substr(0, 11);
  l.resize(11, ' ');
  return l;
}

// The FAT size for the clusters that fit beside it, found by growing it
// until it covers them.
bool fit(uint32_t sectors, unsigned spc, int bits, Layout* l) {
  l->sectors = sectors;
  l->cluster_sectors = spc;
  l->fat_bits = bits;
  // FAT32 keeps its data cluster-aligned by its reserved sectors.
  l->reserved = bits == 32 ? (spc > 32 ? spc : 32) : 1;
  l->root_sectors = bits == 32 ? 0 : kRootEntries * 32 / kSectorBytes;
  // A larger FAT leaves fewer clusters, which need no larger FAT, so the loop ends. With 204800
  // sectors, 4 per cluster and 16 bits, one FAT sector leaves 51191 clusters needing 200. With 200
  // the overhead is 1 + 400 + 32 = 433, the 51091 clusters left still need 200, and that is the
  // answer.
  uint64_t fat = 1;
  for (;;) {
    const uint64_t overhead = uint64_t{l->reserved} + 2 * fat + l->root_sectors;
    if (overhead >= sectors) return false;
    const uint64_t clusters = (sectors - overhead) / spc;
    const uint64_t need = ((clusters + 2) * static_cast<uint64_t>(bits) / 8 + kSectorBytes - 1) / kSectorBytes;
    if (need <= fat) {
      l->fat_sectors = static_cast<uint32_t>(fat);
      l->data_start = static_cast<uint32_t>(overhead);
      l->clusters = static_cast<uint32_t>(clusters);
      return true;
    }
    fat = need;
  }
}

}  // namespace

bool layout(uint32_t sectors, unsigned spc, Layout* out, std::string* why) {
  // A power of two shares no bit with the number below it: 8 & 7 is 0, but 6 & 5 is 4. Zero is
  // refused first, as fit() divides by spc.
  if (spc == 0 || spc > 128 || (spc & (spc - 1)) != 0) {
    if (why) *why = "Bad number of sectors per cluster";
    return false;
  }
  Layout l;
  if (fit(sectors, spc, 32, &l) && l.clusters >= kFat32MinClusters) {
    // The narrower widths hold still fewer clusters, so there is no point in trying them. *out is
    // written only on success.
    if (l.clusters > kFat32MaxClusters) {
      if (why) *why = "Too many clusters for the file system - try more sectors per cluster";
      return false;
    }
    *out = l;
    return true;
  }
  if (fit(sectors, spc, 16, &l) && l.clusters >= kFat16MinClusters && l.clusters < kFat32MinClusters) {
    *out = l;
    return true;
  }
  if (fit(sectors, spc, 12, &l) && l.clusters >= 1 && l.clusters < kFat16MinClusters) {
    *out = l;
    return true;
  }
  // Sizes near a limit can fall between two types, as each has its own overhead. 66100 sectors at
  // one per cluster give 65034 clusters as FAT32, too few, but 65549 as FAT16, too many.
  if (why) *why = "Not enough or too many clusters for the file system - try less or more sectors per cluster";
  return false;
}

Sector boot_sector(const Layout& l, const std::string& label, uint32_t volume_id) {
  Sector s{};
  uint8_t* b = s.data();
  b[0] = 0xEB;  // a jump over the parameters, as every FAT boot sector starts
  // The jump counts from byte 2, the end of its two-byte instruction: 2 + 0x58 = 90 and 2 + 0x3C =
  // 62. Both are the first byte after the 26-byte extended block that starts at 64 or 36.
  b[1] = l.fat_bits == 32 ? 0x58 : 0x3C;
  b[2] = 0x90;
  std::memcpy(b + 3, "mkdosfs ", 8);
  put16(b + 11, kSectorBytes);
  b[13] = static_cast<uint8_t>(l.cluster_sectors);
  put16(b + 14, l.reserved);
  b[16] = 2;  // FATs
  put16(b + 17, l.fat_bits == 32 ? 0 : kRootEntries);
  // The sector count goes into the 16-bit field here or the 32-bit one at 32, and the other stays
  // 0. FAT32 uses the wide field at any size.
  put16(b + 19, l.fat_bits != 32 && l.sectors < 65536 ? l.sectors : 0);
  b[21] = kMedia;
  put16(b + 22, l.fat_bits == 32 ? 0 : l.fat_sectors);
  put16(b + 24, 63);   // sectors per track
  put16(b + 26, 255);  // heads
  put32(b + 28, kPartitionStart);
  put32(b + 32, l.fat_bits != 32 && l.sectors < 65536 ? 0 : l.sectors);
  uint8_t* ext = b + 36;
  if (l.fat_bits == 32) {
    // FAT32 puts 28 more bytes of parameters here, which moves the common extended block from 36
    // to 64. The backup at sector 6 must match where boot_region() puts the copy.
    put32(b + 36, l.fat_sectors);
    put32(b + 44, 2);  // root directory cluster
    put16(b + 48, 1);  // FSInfo sector
    put16(b + 50, 6);  // backup boot sector
    ext = b + 64;
  }
  ext[0] = 0x80;  // drive number
  ext[2] = 0x29;  // extended boot signature: id, label and type follow
  put32(ext + 3, volume_id);
  std::memcpy(ext + 7, padded_label(label).data(), 11);
  std::memcpy(ext + 18, l.fat_bits == 32 ? "FAT32   " : l.fat_bits == 16 ? "FAT16   " : "FAT12   ", 8);
  b[510] = 0x55;
  b[511] = 0xAA;
  return s;
}

Sector fsinfo_sector(uint32_t free_clusters) {
  Sector s{};
  put32(s.data(), 0x41615252);
  put32(s.data() + 484, 0x61417272);
  put32(s.data() + 488, free_clusters);
  put32(s.data() + 492, 0xFFFFFFFF);  // next free cluster: unknown
  // Low byte first, this leaves 0x55 and 0xAA in bytes 510 and 511, the same ending as a boot
  // sector.
  put32(s.data() + 508, 0xAA550000);
  return s;
}

Sector partition_table(uint32_t partition_sectors) {
  Sector s{};
  // The first of four 16-byte entries. Its byte 0 stays 0, not active, and the other three entries
  // stay empty.
  uint8_t* e = s.data() + 446;
  // CHS fields say "use LBA".
  e[1] = 0xFE;
  e[2] = 0xFF;
  e[3] = 0xFF;
  e[4] = 0x0C;  // FAT32 with LBA
  e[5] = 0xFE;
  e[6] = 0xFF;
  e[7] = 0xFF;
  put32(e + 8, kPartitionStart);
  put32(e + 12, partition_sectors);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

std::string boot_region(const Layout& l, const std::string& label, uint32_t volume_id, uint32_t free_clusters) {
  const Sector boot = boot_sector(l, label, volume_id);
  if (l.fat_bits != 32) return std::string(boot.begin(), boot.end());
  const Sector info = fsinfo_sector(free_clusters);
  // Sectors 2 to 5 stay zero. The eight sectors fit before the first FAT, since fit() reserves at
  // least 32 for FAT32.
  std::string r(8 * kSectorBytes, '\0');
  for (unsigned at : {0u, 6u}) {
    std::memcpy(r.data() + at * kSectorBytes, boot.data(), kSectorBytes);
    std::memcpy(r.data() + (at + 1) * kSectorBytes, info.data(), kSectorBytes);
  }
  return r;
}

int write_image(const std::string& host_path, const Layout& l, const std::string& label, uint32_t volume_id,
                std::string* error) {
  int fd = ::open(host_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + " " + host_path + ": " + std::strerror(errno);
    // The message is built before this close, which could change errno.
    if (fd >= 0) ::close(fd);
    return -1;
  };
  if (fd < 0) return fail("cannot create");
  // The file was truncated on opening, so all of it now reads as zeros. That already means free
  // clusters in the FATs and an empty root directory, and only the bytes that differ are written
  // below.
  if (::ftruncate(fd, static_cast<off_t>(l.sectors) * kSectorBytes) != 0) return fail("cannot size");
  auto put = [&](uint64_t sector, const void* data, size_t len) {
    return ::pwrite(fd, data, len, static_cast<off_t>(sector * kSectorBytes)) == static_cast<ssize_t>(len);
  };
  // The root directory takes one cluster on FAT32.
  const uint32_t free_clusters = l.clusters - (l.fat_bits == 32 ? 1 : 0);
  const std::string head = boot_region(l, label, volume_id, free_clusters);
  if (!put(0, head.data(), head.size())) return fail("cannot write");
  // Each FAT starts with the media entry and an end-of-chain entry; FAT32's
  // root cluster ends its own chain.
  std::array<uint8_t, 12> fat{};
  size_t fat_len = 0;
  if (l.fat_bits == 32) {
    put32(fat.data(), 0x0FFFFF00u | kMedia);
    put32(fat.data() + 4, 0x0FFFFFFF);
    put32(fat.data() + 8, 0x0FFFFFFF);
    fat_len = 12;
  } else if (l.fat_bits == 16) {
    put16(fat.data(), 0xFF00u | kMedia);
    put16(fat.data() + 2, 0xFFFF);
    fat_len = 4;
  } else {
    // Two 12-bit entries, 0xFF8 and 0xFFF, packed into three bytes: F8 FF FF.
    fat[0] = kMedia;
    fat[1] = 0xFF;
    fat[2] = 0xFF;
    fat_len = 3;
  }
  for (uint32_t copy = 0; copy < 2; ++copy)
    if (!put(l.reserved + uint64_t{copy} * l.fat_sectors, fat.data(), fat_len)) return fail("cannot write");
  // The volume label's entry in the root directory ("NO NAME" is no label).
  if (padded_label(label) != "NO NAME    ") {
    uint8_t entry[32] = {};
    std::memcpy(entry, padded_label(label).data(), 11);
    entry[11] = 0x08;  // volume label
    // FAT32's root is cluster 2, the first data cluster. On FAT12/16 it follows the second FAT:
    // with 1 reserved sector and FATs of 200, that is sector 401.
    const uint64_t root = l.fat_bits == 32 ? l.data_start : l.reserved + 2 * uint64_t{l.fat_sectors};
    if (!put(root, entry, sizeof entry)) return fail("cannot write");
  }
  if (::close(fd) != 0) {
    // The descriptor is gone even when close fails, so fail() must not close it again.
    fd = -1;
    return fail("cannot close");
  }
  return 0;
}

}  // namespace sim::card::fat
