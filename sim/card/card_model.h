// The SD card of the simulated board. The card's files are the folder
// "mnt/SD0" of the sandbox; this model holds the rest: whether the card is in
// its slot, its write-protect switch, its size, whether it is mounted at
// "/mnt/SD0", and its file system's cluster size and label. The state
// persists in "state/card.conf":
//   present=1          1: in the slot; 0: removed
//   read_only=0        1: write-protected
//   size_kib=33554432  the partition's size in 1 KiB blocks, as "/proc/partitions" lists it
//   mounted=1          set anew at every boot: the boot scripts mount a card that is there
//   cluster_sectors=128  sectors per cluster of its file system; 0: none (not formatted)
//   label=NO NAME
//   volume_id=...
//   write_kib_s=30720  the card's sustained write speed in KiB/s (0: no limit); a new card has the U3 floor
//   stall_ms=0         a write stall of this length (as the card's garbage collection) ...
//   stall_every_s=0    ... at this period; none while either is 0
// What the board shows of it: its two lines in "proc/partitions" (while it
// is in the slot), its line in "proc/mounts" (while mounted), the nodes
// "/dev/mmcblk0" (its partition table) and "/dev/mmcblk0p1" (its partition,
// reading as the file system's boot sector), and, once install() ran, what
// plat's calls on its files answer (ENOENT while not mounted, EIO on open
// files once removed, EROFS while write-protected) and statfs; its speed and
// stalls are how fast the board's page cache (plat::host::install_page_cache)
// writes back.
#pragma once

#include <cstdint>
#include <string>

namespace sim::card {

inline constexpr const char* kDiskName = "mmcblk0";
inline constexpr const char* kPartitionName = "mmcblk0p1";
inline constexpr const char* kDiskNode = "/dev/mmcblk0";
inline constexpr const char* kPartitionNode = "/dev/mmcblk0p1";
inline constexpr const char* kMountPoint = "/mnt/SD0";

inline constexpr uint64_t kKibPerGib = 1048576;
inline constexpr uint64_t kDefaultSizeKib = 32 * kKibPerGib;
// From 64 MiB (a card the recorder reads as 0 GiB) to FAT32's 2 TiB.
inline constexpr uint64_t kMinSizeKib = 65536;
inline constexpr uint64_t kMaxSizeKib = 0x7FFFFFFF;
// The speed classes' floors of sustained writing.
inline constexpr uint32_t kU1FloorKibS = 10240;
inline constexpr uint32_t kU3FloorKibS = 30720;

struct State {
  bool present = true;
  bool read_only = false;
  uint64_t size_kib = kDefaultSizeKib;
  bool mounted = false;
  bool mounted_read_only = false;  // mounted "ro" (write-protected or asked so)
  unsigned cluster_sectors = 0;
  std::string label = "NO NAME";
  uint32_t volume_id = 0;
  uint32_t write_kib_s = kU3FloorKibS;
  uint32_t stall_ms = 0;
  uint32_t stall_every_s = 0;
};

// The cluster size in sectors the recorder's own format gives a card of
// this size: 32 (16 KiB) up to 6 GiB as it reads the size, 128 above.
unsigned format_cluster_sectors(uint64_t size_kib);

// Per boot (sim::sandbox::prepare_boot): the state from root's
// "state/card.conf" (a new card when it is missing), mounted when it is in
// the slot and has a file system, the lines and nodes laid out, the state
// stored. 0, or -1 with a message.
int boot(const std::string& root, std::string* error);

// Puts the model behind plat's calls on card files, mount, umount and
// statfs (plat::host::set_storage); uninstall() takes it away again.
void install();
void uninstall();

// The card's state (of plat::host::root()'s sandbox).
State state();
bool in_slot();

// The control interface's acts: the card pulled out of its slot (it is
// gone from "/proc/partitions", "/proc/mounts" and "/dev"), put back (not
// mounted: the recorder mounts it, or the next boot does), its
// write-protect switch (while mounted the kernel turns the mount "ro").
void remove();
void insert();
void set_read_only(bool on);
// The card's write speed (KiB/s, 0 for no limit) and its stalls (none when
// either is 0), stored and in effect at once.
void set_speed(uint32_t write_kib_s);
void set_stall(uint32_t stall_ms, uint32_t stall_every_s);
// Replaces the whole state (tests: card sizes and file systems); the lines
// and nodes follow it.
void set_state(const State& s);

// The file-system tools of the board on the card's node. They return the
// tool's exit status and add what it prints to *out and *err.
// mkdosfs: a new file system with the cluster size and label on the
// partition (not while mounted); the card's folder is emptied.
int make_fs(const std::string& device, const std::string& label, int cluster_sectors, std::string* out,
            std::string* err);
// dosfsck: checks the file system of the partition.
int check_fs(const std::string& device, std::string* out, std::string* err);

}  // namespace sim::card
