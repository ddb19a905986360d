/*
 * Holds one card's state in a single locked Model and mirrors it into the sandbox: kernel list
 * lines, device nodes, the stored state file and the page cache's write speed. boot() loads and
 * lays out the state; later acts take the lock, let follow_root() switch to the current sandbox,
 * edit the state and end in changed(), which writes the mirror again. CardStorage answers plat's
 * mount, umount, file and statfs calls from the same Model once install() has run. Space in use is
 * not stored but counted from the card's folder when asked for. The lock is not recursive, so code
 * that holds it must not call state() or in_slot().
 */
#include "card_model.h"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "fat.h"
#include "plat/host.h"
#include "plat/plat.h"

namespace sim::card {
namespace {
namespace fs = std::filesystem;

constexpr unsigned kMajor = 179;  // the MMC block driver's
constexpr uint32_t kVfatMagic = 0x4d44;
constexpr uint32_t kCramfsMagic = 0x28cd3d45;
// Follows the "ro," or "rw," that mount_line() puts in front.
constexpr const char* kMountOptions =
    "relatime,fmask=0022,dmask=0022,codepage=437,iocharset=iso8859-1,shortname=mixed,errors=remount-ro";

// The lock guards all the other fields. Helpers that take a Model expect the caller to hold it.
struct Model {
  std::mutex lock;
  std::string root;  // the sandbox whose card this is; empty: none yet
  State s;
  // Kept apart from the write-protect switch so that releasing the switch does not make such a
  // mount writable: set_read_only(false) computes false || true and the mount stays "ro". Not
  // stored in the state file.
  bool asked_read_only = false;  // mounted with MS_RDONLY
};

Model& model() {
  static Model* m = new Model;  // outlives every static user
  return *m;
}

std::string conf_path(const std::string& root) { return root + "/state/card.conf"; }

// The counter keeps two formats within the same second apart. It is a plain static, so callers
// hold the model's lock.
uint32_t new_volume_id() {
  static uint32_t formats = 0;
  return static_cast<uint32_t>(plat::time(nullptr)) * 2654435761u + ++formats;
}

// True only for something inside the mount point: "/mnt/SD0/a" passes, while "/mnt/SD0",
// "/mnt/SD0/" and "/mnt/SD01/a" do not.
bool below_mount_point(const std::string& board) {
  const size_t n = std::strlen(kMountPoint);
  return board.size() > n + 1 && board.compare(0, n, kMountPoint) == 0 && board[n] == '/';
}

// The default 32 GiB gives 128 sectors per cluster. The card starts unmounted; boot() decides
// about mounting.
State fresh_card() {
  State s;
  s.cluster_sectors = format_cluster_sectors(s.size_kib);
  s.volume_id = new_volume_id();
  return s;
}

// A state file's values; what it lacks or garbles keeps a new card's value.
State load(const std::string& root) {
  State s = fresh_card();
  std::ifstream in(conf_path(root));
  if (!in) return s;
  bool cluster_given = false;
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    char* end = nullptr;
    // Base 0 also takes hex ("0x80") and octal ("010" is 8). Trailing text as in "128k" leaves end
    // short of the terminator, so the value does not count as a number.
    const unsigned long long n = std::strtoull(value.c_str(), &end, 0);
    const bool number = !value.empty() && end && *end == '\0';
    // Handled before the number test because a label is free text. It is cut to the 11 characters
    // a FAT label can hold.
    if (key == "label") s.label = value.substr(0, 11);
    if (!number) continue;
    if (key == "present") s.present = n != 0;
    if (key == "read_only") s.read_only = n != 0;
    if (key == "mounted") s.mounted = n != 0;
    if (key == "size_kib" && n >= kMinSizeKib && n <= kMaxSizeKib) s.size_kib = n;
    // 0 is accepted and means unformatted; cluster_given then keeps the default from replacing it.
    if (key == "cluster_sectors" && n <= 128) {
      s.cluster_sectors = static_cast<unsigned>(n);
      cluster_given = true;
    }
    if (key == "volume_id") s.volume_id = static_cast<uint32_t>(n);
    if (key == "write_kib_s" && n <= UINT32_MAX) s.write_kib_s = static_cast<uint32_t>(n);
    if (key == "stall_ms" && n <= UINT32_MAX) s.stall_ms = static_cast<uint32_t>(n);
    if (key == "stall_every_s" && n <= UINT32_MAX) s.stall_every_s = static_cast<uint32_t>(n);
  }
  // Done after the loop because the size may stand on any line. A file giving only
  // size_kib=4194304 (4 GiB) gets 32 here, not the 128 that fresh_card() chose for 32 GiB.
  if (!cluster_given) s.cluster_sectors = format_cluster_sectors(s.size_kib);
  fat::Layout l;
  // Two 512-byte sectors per KiB. The largest size allowed, 0x7FFFFFFF KiB, gives 0xFFFFFFFE
  // sectors and still fits 32 bits.
  if (s.cluster_sectors && !fat::layout(static_cast<uint32_t>(s.size_kib * 2), s.cluster_sectors, &l, nullptr))
    s.cluster_sectors = 0;  // no file system fits: the card reads as unformatted
  return s;
}

// Writes a neighbour file and renames it over the target, so a reader finds the old text or the
// whole new one, never a part. The inner block closes the stream before the rename. A folder that
// could not be created shows up as a failed flush.
bool write_atomically(const fs::path& p, const std::string& text) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  const fs::path tmp = p.string() + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  fs::rename(tmp, p, ec);
  return !ec;
}

// Leaves out mounted_read_only: boot() and follow_root() derive it from read_only after loading.
// Without a sandbox there is nothing to write, which counts as success.
bool store(const Model& m) {
  if (m.root.empty()) return true;
  const State& s = m.s;
  std::ostringstream o;
  o << "present=" << s.present << "\nread_only=" << s.read_only << "\nsize_kib=" << s.size_kib
    << "\nmounted=" << s.mounted << "\ncluster_sectors=" << s.cluster_sectors << "\nlabel=" << s.label
    << "\nvolume_id=" << s.volume_id << "\nwrite_kib_s=" << s.write_kib_s << "\nstall_ms=" << s.stall_ms
    << "\nstall_every_s=" << s.stall_every_s << "\n";
  return write_atomically(conf_path(m.root), o.str());
}

// Splits at any run of blanks, so column padding does not matter. A blank line gives no fields,
// which is why the callers' tests check the size before indexing.
std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  return f;
}

// A kernel list with the card's lines replaced: lines for which `mine` holds
// go, `add` comes at the end.
bool rewrite_list(const fs::path& p, const std::string& empty, bool (*mine)(const std::vector<std::string>&),
                  const std::string& add) {
  // A list that does not exist yet starts as `empty`, for instance with the header of
  // "proc/partitions". Lines of other devices keep their order.
  std::ifstream in(p);
  std::string text, line;
  if (!in) text = empty;
  while (std::getline(in, line))
    if (!mine(fields(line))) text += line + "\n";
  in.close();
  return write_atomically(p, text + add);
}

// Sizes are in KiB. The whole disk (minor 0) is the partition (minor 1) plus the sectors in front
// of it, halved to KiB.
std::string partition_lines(const State& s) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%4u %8u %10llu %s\n%4u %8u %10llu %s\n", kMajor, 0u,
                static_cast<unsigned long long>(s.size_kib + fat::kPartitionStart / 2), kDiskName, kMajor, 1u,
                static_cast<unsigned long long>(s.size_kib), kPartitionName);
  return buf;
}

std::string mount_line(const State& s) {
  return std::string(kPartitionNode) + " " + kMountPoint + " vfat " + (s.mounted_read_only ? "ro," : "rw,") +
         kMountOptions + " 0 0\n";
}

// False for an unformatted card as well as for a size no FAT fits; *l is to be used only after
// true.
bool layout_of(const State& s, fat::Layout* l) {
  return s.cluster_sectors && fat::layout(static_cast<uint32_t>(s.size_kib * 2), s.cluster_sectors, l, nullptr);
}

struct Usage {
  uint64_t clusters = 0;  // in use
  uint64_t entries = 0;   // files and folders
};

// Walks the card's folder on every call. An error ends the walk and the counts so far are
// returned; other kinds of entry, such as symbolic links, count as entries without clusters.
Usage usage(const Model& m, const fat::Layout& l) {
  Usage u;
  if (l.fat_bits == 32) u.clusters = 1;  // the root folder
  const uint64_t cb = l.cluster_bytes();
  std::error_code ec;
  fs::recursive_directory_iterator it(m.root + kMountPoint, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    ++u.entries;
    std::error_code e2;
    const fs::file_status st = it->symlink_status(e2);
    if (fs::is_directory(st)) u.clusters += 1;
    else if (fs::is_regular_file(st)) {
      // A file the board's cache holds takes the clusters of its cached size.
      uint64_t size = it->file_size(e2);
      plat::host::page_cache_file_size(it->path().string(), &size);
      // Rounds up to whole clusters: with 64 KiB clusters, 65536 bytes take one, 65537 take two
      // and an empty file none.
      u.clusters += (size + cb - 1) / cb;
    }
  }
  return u;
}

// The card's lines in the kernel lists and its nodes, as its state has them.
bool lay_out(const Model& m) {
  if (m.root.empty()) return true;
  const State& s = m.s;
  const fs::path root = m.root;
  bool ok = rewrite_list(
      root / "proc/partitions", "major minor  #blocks  name\n\n",
      [](const std::vector<std::string>& f) { return f.size() >= 4 && (f[3] == kDiskName || f[3] == kPartitionName); },
      s.present ? partition_lines(s) : "");
  // The call stands left of "&& ok" so that it runs even when the list before it failed; the
  // failure is still returned.
  ok = rewrite_list(
           root / "proc/mounts", "",
           [](const std::vector<std::string>& f) { return f.size() >= 2 && (f[0] == kPartitionNode || f[1] == kMountPoint); },
           s.mounted ? mount_line(s) : "") &&
       ok;
  // The leading "." makes the node's path relative. Joining the absolute "/dev/mmcblk0" directly
  // would discard root and name the host's own device.
  const fs::path disk = root / ("." + std::string(kDiskNode)), part = root / ("." + std::string(kPartitionNode));
  std::error_code ec;
  if (!s.present) {
    fs::remove(disk, ec);
    fs::remove(part, ec);
    return ok;
  }
  const fat::Sector table = fat::partition_table(static_cast<uint32_t>(s.size_kib * 2));
  ok = write_atomically(disk, std::string(table.begin(), table.end())) && ok;
  fat::Layout l;
  std::string region(fat::kSectorBytes, '\0');  // no file system: a blank sector
  // The last argument is the cluster count less the one FAT32's root folder occupies; files in the
  // card's folder are not deducted.
  if (layout_of(s, &l)) region = fat::boot_region(l, s.label, s.volume_id, l.clusters - (l.fat_bits == 32 ? 1 : 0));
  return write_atomically(part, region) && ok;
}

// The page cache writes back at the card's speed.
void push_speed(const State& s) { plat::host::set_card_speed({s.write_kib_s, s.stall_ms, s.stall_every_s}); }

// The model of plat::host::root()'s sandbox, loaded when that changed.
void follow_root(Model& m) {
  // An unset or unchanged root keeps the state in memory. Unlike boot(), a switch takes "mounted"
  // as stored and writes neither lists nor nodes.
  const std::string r = plat::host::root();
  if (r.empty() || r == m.root) return;
  m.root = r;
  m.s = load(r);
  m.s.mounted_read_only = m.s.read_only;
  m.asked_read_only = false;
  push_speed(m.s);
}

// Call with the lock held, after the last edit of the state. The results of the two writes are not
// passed on; boot() makes the same calls itself because it has to report failure.
void changed(Model& m) {
  lay_out(m);
  store(m);
  push_speed(m.s);
}

// Holds no data of its own. mount, umount and check return 0 or a positive errno value.
class CardStorage : public plat::host::Storage {
 public:
  int mount(const std::string& source, const std::string& target, const std::string& fstype,
            unsigned long flags) override {
    Model& m = model();
    std::lock_guard<std::mutex> g(m.lock);
    if (source != kPartitionNode && source != kDiskNode) return ENOENT;
    if (!m.s.present) return ENOENT;  // its nodes went with it
    if (fstype != "vfat" && fstype != "msdos") return ENODEV;
    if (target != kMountPoint) return EINVAL;  // the board mounts its card there only
    if (m.s.mounted) return EBUSY;
    if (source == kDiskNode || m.s.cluster_sectors == 0) return EINVAL;  // no FAT there
    m.s.mounted = true;
    m.asked_read_only = (flags & MS_RDONLY) != 0;
    // Set before changed(), which writes "ro," or "rw," into the mounts line from it.
    m.s.mounted_read_only = m.s.read_only || m.asked_read_only;
    changed(m);
    return 0;
  }

  int umount(const std::string& target, int flags) override {
    // Asked before the model's lock: the list takes plat's own.
    bool busy = false;
    for (const auto& f : plat::host::open_card_files()) busy = busy || below_mount_point(f.second);
    // The kernel writes the file system back before it lets it go (a busy
    // one it keeps, written back all the same).
    plat::host::page_cache_sync();
    Model& m = model();
    std::lock_guard<std::mutex> g(m.lock);
    if ((target != kMountPoint && target != kPartitionNode) || !m.s.mounted) return EINVAL;
    if (busy && !(flags & (MNT_DETACH | MNT_FORCE))) return EBUSY;
    // mounted_read_only may keep its old value: it is read only together with mounted, and the
    // next mount sets it anew.
    m.s.mounted = false;
    changed(m);
    return 0;
  }

  int check(const std::string& board, plat::host::StorageCall call) override {
    using plat::host::StorageCall;
    // Paths outside the card are none of this model's business: 0 raises no objection.
    if (!below_mount_point(board)) return 0;
    Model& m = model();
    std::lock_guard<std::mutex> g(m.lock);
    const State& s = m.s;
    if (call == StorageCall::kRead || call == StorageCall::kWrite) {
      // A file open before: the card behind it is gone, or write-protected.
      if (!s.present) return EIO;
      // After a detached unmount mounted is false, so a file still open can be written even if the
      // mount was "ro".
      return call == StorageCall::kWrite && s.mounted && s.mounted_read_only ? EROFS : 0;
    }
    if (!s.mounted) return ENOENT;  // the empty mount point: no card files
    // On a read-only mount looking is allowed; other calls that are not reads or writes of an open
    // file get EROFS.
    return call != StorageCall::kLook && s.mounted_read_only ? EROFS : 0;
  }

  // False means the path is not the card's. True means it was answered here, with *error set only
  // on failure.
  bool statfs(const std::string& board, struct ::statfs* st, int* error) override {
    if (board != kMountPoint && !below_mount_point(board)) return false;
    Model& m = model();
    std::lock_guard<std::mutex> g(m.lock);
    std::memset(st, 0, sizeof *st);
    fat::Layout l;
    if (!m.s.mounted || !layout_of(m.s, &l)) {
      // With nothing mounted, only the mount point itself exists.
      if (board != kMountPoint) {
        *error = ENOENT;
        return true;
      }
      // The bare mount point lies on the board's read-only root file system.
      st->f_type = kCramfsMagic;
      st->f_bsize = st->f_frsize = 4096;
      st->f_blocks = 1024;
      st->f_namelen = 255;
      st->f_flags = ST_RDONLY;
      return true;
    }
    const Usage u = usage(m, l);
    st->f_type = kVfatMagic;
    // Blocks are clusters here, so the counts below need no conversion.
    st->f_bsize = st->f_frsize = l.cluster_bytes();
    st->f_blocks = l.clusters;
    // The folder can hold more than the simulated card would; the test keeps the unsigned
    // subtraction from wrapping to a huge free count.
    st->f_bfree = st->f_bavail = u.clusters >= l.clusters ? 0 : l.clusters - u.clusters;
    st->f_fsid.__val[0] = static_cast<int>(m.s.volume_id);
    st->f_namelen = 1530;  // what vfat reports: 255 characters of up to six bytes
    st->f_flags = m.s.mounted_read_only ? ST_RDONLY : 0;
    return true;
  }
};

}  // namespace

// The division drops the fraction, so the switch comes at 7 GiB: 7340031 KiB reads as 6 and gives
// 32, 7340032 reads as 7 and gives 128.
unsigned format_cluster_sectors(uint64_t size_kib) { return size_kib / kKibPerGib <= 6 ? 32 : 128; }

// Reloads even when root is the one already held. The mount flags are settled before lay_out(),
// which writes the mounts line from them; if that fails, the state file is not written.
int boot(const std::string& root, std::string* error) {
  Model& m = model();
  std::lock_guard<std::mutex> g(m.lock);
  m.root = root;
  m.s = load(root);
  m.s.mounted = m.s.present && m.s.cluster_sectors != 0;
  m.s.mounted_read_only = m.s.read_only;
  m.asked_read_only = false;
  if (!lay_out(m) || !store(m)) {
    if (error) *error = "cannot lay out the card in " + root + ": " + std::strerror(errno);
    return -1;
  }
  push_speed(m.s);
  return 0;
}

// The card's state lives in the Model, so installing again or uninstalling loses nothing.
void install() { plat::host::set_storage(std::make_shared<CardStorage>()); }
void uninstall() { plat::host::set_storage(nullptr); }

// Returns a copy taken under the lock, so later changes do not reach it.
State state() {
  Model& m = model();
  std::lock_guard<std::mutex> g(m.lock);
  follow_root(m);
  return m.s;
}

bool in_slot() { return state().present; }

void remove() {
  // What the kernel had not written back goes with the card.
  plat::host::page_cache_discard();
  Model& m = model();
  std::lock_guard<std::mutex> g(m.lock);
  follow_root(m);
  // No unmount takes place: files still open get EIO from check(). The card's folder is left
  // alone, so insert() brings back what had been written.
  m.s.present = false;
  m.s.mounted = false;
  changed(m);
}

void insert() {
  Model& m = model();
  std::lock_guard<std::mutex> g(m.lock);
  follow_root(m);
  // Inserting a card that is already there must not disturb its mount.
  if (m.s.present) return;
  m.s.present = true;
  changed(m);
}

void set_read_only(bool on) {
  Model& m = model();
  std::lock_guard<std::mutex> g(m.lock);
  follow_root(m);
  m.s.read_only = on;
  // A mount asked for as read-only stays so whatever the switch says.
  m.s.mounted_read_only = on || m.asked_read_only;
  changed(m);
}

void set_speed(uint32_t write_kib_s) {
  Model& m = model();
  std::lock_guard<std::mutex> g(m.lock);
  follow_root(m);
  m.s.write_kib_s = write_kib_s;
  changed(m);
}

// Both values are set before the one changed(), so the page cache does not get a new length with
// an old period.
void set_stall(uint32_t stall_ms, uint32_t stall_every_s) {
  Model& m = model();
  std::lock_guard<std::mutex> g(m.lock);
  follow_root(m);
  m.s.stall_ms = stall_ms;
  m.s.stall_every_s = stall_every_s;
  changed(m);
}

// The corrections build on each other, so their order matters: a size no FAT fits clears
// cluster_sectors, that clears mounted, and that clears mounted_read_only.
void set_state(const State& s) {
  Model& m = model();
  std::lock_guard<std::mutex> g(m.lock);
  follow_root(m);
  m.s = s;
  fat::Layout l;
  if (!layout_of(m.s, &l)) m.s.cluster_sectors = 0;  // no file system fits: unformatted
  if (!m.s.present || m.s.cluster_sectors == 0) m.s.mounted = false;
  m.s.mounted_read_only = m.s.mounted && (m.s.read_only || m.s.mounted_read_only);
  m.asked_read_only = false;
  changed(m);
}

// All refusals come before the first change, so a failed format leaves files and state as they
// were. Returns 0, or 1 with the reason in *err.
int make_fs(const std::string& device, const std::string& label, int cluster_sectors, std::string* out,
            std::string* err) {
  Model& m = model();
  std::lock_guard<std::mutex> g(m.lock);
  follow_root(m);
  auto fail = [err](const std::string& why) {
    *err += "mkdosfs: " + why + "\n";
    return 1;
  };
  if ((device != kPartitionNode && device != kDiskNode) || !m.s.present)
    return fail("unable to open " + device + ": No such file or directory");
  if (device == kDiskNode) return fail(device + " holds the card's partition table: format " + kPartitionNode);
  if (m.s.read_only) return fail("unable to open " + device + ": Read-only file system");
  if (m.s.mounted) return fail(device + " contains a mounted file system.");
  if (label.empty() || label.size() > 11) return fail("Label can be no longer than 11 characters");
  fat::Layout l;
  std::string why;
  if (cluster_sectors < 0 || !fat::layout(static_cast<uint32_t>(m.s.size_kib * 2), static_cast<unsigned>(cluster_sectors), &l, &why))
    return fail(why);
  // A new file system: nothing of the old one's files is left, cached or not.
  plat::host::page_cache_discard();
  std::error_code ec;
  // Empties the folder but keeps the folder itself, the mount point.
  for (const auto& e : fs::directory_iterator(m.root + kMountPoint, ec)) fs::remove_all(e.path(), ec);
  m.s.cluster_sectors = static_cast<unsigned>(cluster_sectors);
  m.s.label = label;
  m.s.volume_id = new_volume_id();
  changed(m);
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "mkdosfs: %s: %u sectors, %d-bit FATs, %u sectors per cluster (%u bytes), %u clusters, volume "
                "label %s\n",
                device.c_str(), l.sectors, l.fat_bits, l.cluster_sectors, l.cluster_bytes(), l.clusters,
                label.c_str());
  *out += buf;
  return 0;
}

// Reports what usage() counts and changes nothing; a mounted card is accepted. The file count
// includes folders, and an empty FAT32 card shows 0 files and 1 cluster, its root folder.
int check_fs(const std::string& device, std::string* out, std::string* err) {
  Model& m = model();
  std::lock_guard<std::mutex> g(m.lock);
  follow_root(m);
  if ((device != kPartitionNode && device != kDiskNode) || !m.s.present) {
    *err += "dosfsck: open " + device + ": No such file or directory\n";
    return 1;
  }
  // -a repairs, so the tool opens the partition for writing.
  if (m.s.read_only) {
    *err += "dosfsck: open " + device + ": Read-only file system\n";
    return 1;
  }
  fat::Layout l;
  // The whole-disk node holds just the partition table, so it fails like an unformatted card.
  if (device == kDiskNode || !layout_of(m.s, &l)) {
    *err += "dosfsck: " + device + ": not a FAT file system\n";
    return 1;
  }
  const Usage u = usage(m, l);
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s: %llu files, %llu/%u clusters\n", device.c_str(),
                static_cast<unsigned long long>(u.entries), static_cast<unsigned long long>(u.clusters), l.clusters);
  *out += buf;
  return 0;
}

}  // namespace sim::card
