// The card's FAT file system as its first sectors show it: the layout a
// format with a given cluster size gives a partition, the boot sector and
// FSInfo sector it writes, the card's partition table, and an image of the
// empty file system for outside checkers (fsck.fat).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace sim::card::fat {

inline constexpr unsigned kSectorBytes = 512;
// The partition starts 4 MiB into the card, as on cards from the shop.
inline constexpr uint32_t kPartitionStart = 8192;

using Sector = std::array<uint8_t, kSectorBytes>;

struct Layout {
  uint32_t sectors = 0;          // the partition's size in sectors
  unsigned cluster_sectors = 0;  // sectors per cluster
  int fat_bits = 0;              // 12, 16 or 32
  uint32_t reserved = 0;         // sectors before the first FAT
  uint32_t fat_sectors = 0;      // sectors of each of the two FATs
  uint32_t root_sectors = 0;     // the fixed root directory of FAT12/16
  uint32_t data_start = 0;       // first sector of cluster 2
  uint32_t clusters = 0;         // data clusters

  uint32_t cluster_bytes() const { return cluster_sectors * kSectorBytes; }
};

// The layout a format of `sectors` with `cluster_sectors` (a power of two
// from 1 to 128) gives: FAT32 when the clusters are enough for it, else
// FAT16, else FAT12. false with *why when none fits.
bool layout(uint32_t sectors, unsigned cluster_sectors, Layout* out, std::string* why);

// The boot sector: bytes per sector at 11, sectors per cluster at 13, the
// volume label (at most 11 characters, padded with blanks).
Sector boot_sector(const Layout& l, const std::string& label, uint32_t volume_id);
// FAT32's FSInfo sector with the free-cluster count.
Sector fsinfo_sector(uint32_t free_clusters);
// The card's master boot record: one FAT32 (LBA) partition of
// partition_sectors sectors at kPartitionStart.
Sector partition_table(uint32_t partition_sectors);

// The first sectors of the partition as its node reads them: the boot
// sector, and for FAT32 the FSInfo sector and their backups (sectors 6, 7).
std::string boot_region(const Layout& l, const std::string& label, uint32_t volume_id, uint32_t free_clusters);

// A (sparse) image of the freshly formatted partition, for outside
// checkers. 0, or -1 with a message.
int write_image(const std::string& host_path, const Layout& l, const std::string& label, uint32_t volume_id,
                std::string* error);

}  // namespace sim::card::fat
