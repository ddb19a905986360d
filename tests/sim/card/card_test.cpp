// The SD card model: what the board's kernel lists and nodes show of it, its
// file system's first sectors (checked by fsck.fat and beside mkfs.fat), and
// what calls on its files answer when it is unmounted, pulled or
// write-protected.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "card/card_model.h"
#include "card/fat.h"
#include "card_fixture.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "sandbox/sandbox.h"

namespace {
namespace fs = std::filesystem;
namespace card = sim::card;
namespace fat = sim::card::fat;

// Splits at any run of white space, so the padded columns of the kernel's lists come out as plain
// fields. An empty line gives no words.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

// The lines of a kernel list whose field `field` equals `value`.
std::vector<std::vector<std::string>> lines_with(const std::string& text, size_t field, const std::string& value) {
  std::istringstream in(text);
  std::vector<std::vector<std::string>> found;
  for (std::string line; std::getline(in, line);) {
    // Lines too short to have the field, such as blank ones, are skipped. The whole field must
    // match, so "mmcblk0" does not find "mmcblk0p1".
    auto w = words(line);
    if (w.size() > field && w[field] == value) found.push_back(w);
  }
  return found;
}

// The casts keep bytes from 0x80 up from being sign-extended where char is signed: 0x55 0xAA gives
// 0xAA55. The caller makes sure that at + 1 lies inside the string.
uint32_t le16(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8;
}

// What a command prints, and its exit status.
int run_tool(const std::string& command, std::string* out) {
  // Error output is merged into the same text. The text is appended to *out, so a caller that
  // reuses its string clears it first. pclose returns a wait status in which exit code 1 reads as
  // 256, so callers compare it with 0 only.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) *out += buf;
  return ::pclose(p);
}

// Looks in fixed folders because the sbin ones are often not in a user's PATH. An empty result
// means the tool is not installed.
std::string tool(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"})
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return std::string(dir) + name;
  return "";
}

// Changes the card through the card model and the plat calls, then looks at the result from two
// sides: the board's view through plat, and the sandbox's files through host(), which stay
// readable when the card is unmounted or pulled.
class Card : public CardSandboxTest {
 protected:
  std::string partitions() const { return slurp(host("/proc/partitions")); }
  std::string mounts() const { return slurp(host("/proc/mounts")); }
  // Field 1 of a mounts line is the mount point, so an empty result means that nothing is mounted
  // there.
  std::vector<std::vector<std::string>> card_mount() const { return lines_with(mounts(), 1, "/mnt/SD0"); }
  // The node as the recorder reads it.
  std::string node(const char* path, size_t len = fat::kSectorBytes) {
    std::string b(len, '\0');
    int fd = plat::open(path, O_RDONLY);
    if (fd < 0) return "";
    ssize_t n = plat::read(fd, b.data(), len);
    plat::close(fd);
    // A failed open or read gives an empty string and a short read a shorter one. Tests therefore
    // assert the size before they index into the sector.
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }
  // The cluster size must change together with the card's size, or the boot sector would describe
  // another format than the one the recorder makes. The other fields keep their values.
  void with_size(uint64_t kib) {
    card::State s = card::state();
    s.size_kib = kib;
    s.cluster_sectors = card::format_cluster_sectors(kib);
    card::set_state(s);
  }
  // Checks fclose as well, since buffered data may reach the card only there.
  void write_file(const char* path, size_t bytes) {
    FILE* f = plat::fopen(path, "w");
    ASSERT_NE(f, nullptr) << path << ": " << std::strerror(errno);
    std::string data(bytes, 'x');
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    ASSERT_EQ(std::fclose(f), 0);
  }
};

TEST_F(Card, AFreshSandboxHasAMounted32GibCardThatRecordsAsFormatted) {
  const card::State s = card::state();
  EXPECT_TRUE(s.present);
  EXPECT_FALSE(s.read_only);
  EXPECT_EQ(s.size_kib, 32 * card::kKibPerGib);
  EXPECT_TRUE(s.mounted);
  ASSERT_EQ(card_mount().size(), 1u) << mounts();
  EXPECT_EQ(card_mount()[0][0], "/dev/mmcblk0p1");
  EXPECT_EQ(card_mount()[0][2], "vfat");
  // 64 KiB clusters: the recorder's own format of a card above 6 GiB.
  const std::string boot = node("/dev/mmcblk0p1");
  ASSERT_EQ(boot.size(), 512u);
  // Bytes per sector at offset 11 times sectors per cluster at offset 13: 512 * 128 = 65536.
  EXPECT_EQ(le16(boot, 11) * static_cast<uint8_t>(boot[13]), 65536u);
  EXPECT_EQ(slurp(host("/state/card.conf")).find("present=1\n"), 0u);
}

TEST_F(Card, SizesShowInThePartitionLinesAndTheBootSector) {
  struct Case {
    uint64_t kib;
    unsigned gib_read;  // blocks / 2^20, as the recorder reads the size
    unsigned cluster_bytes;
  } cases[] = {
      {65536, 0, 16384},
      {1 * card::kKibPerGib, 1, 16384},
      {4 * card::kKibPerGib, 4, 16384},
      {6 * card::kKibPerGib + 524288, 6, 16384},
      {7 * card::kKibPerGib, 7, 65536},
      {32 * card::kKibPerGib, 32, 65536},
  };
  // The sizes step across the change of cluster size. 6.5 GiB is 6815744 blocks, which shifted
  // right by 20 read as 6 and still get 16 KiB clusters, while 7 GiB gets 64 KiB.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kib);
    with_size(c.kib);
    auto part = lines_with(partitions(), 3, "mmcblk0p1");
    auto disk = lines_with(partitions(), 3, "mmcblk0");
    ASSERT_EQ(part.size(), 1u) << partitions();
    ASSERT_EQ(disk.size(), 1u);
    // The columns are major number, minor number, blocks of 1 KiB and name. 179 is Linux's major
    // number for MMC block devices.
    EXPECT_EQ(part[0][0], "179");
    EXPECT_EQ(std::stoull(part[0][2]), c.kib);
    EXPECT_EQ(std::stoull(part[0][2]) >> 20, c.gib_read);
    // Strictly larger, because the partition table in the disk's first sector lies outside the
    // partition.
    EXPECT_GT(std::stoull(disk[0][2]), c.kib) << "the disk holds the partition";
    const std::string boot = node("/dev/mmcblk0p1");
    ASSERT_EQ(boot.size(), 512u);
    EXPECT_EQ(le16(boot, 11), 512u);
    EXPECT_EQ(le16(boot, 11) * static_cast<uint8_t>(boot[13]), c.cluster_bytes);
    EXPECT_EQ(le16(boot, 510), 0xAA55u);
    // The whole disk's first sector is its partition table.
    const std::string mbr = node("/dev/mmcblk0");
    ASSERT_EQ(mbr.size(), 512u);
    // The first partition entry starts at byte 446 and its type is the fifth byte. The expected
    // type is the same for every size in the table.
    EXPECT_EQ(static_cast<uint8_t>(mbr[446 + 4]), 0x0C);
    EXPECT_EQ(le16(mbr, 510), 0xAA55u);
  }
}

// Needs no sandbox, so it is a plain TEST: the images are written to a temporary folder on the
// host and given to the host's own tools.
TEST(CardFileSystem, FsckAcceptsTheFormatsImageAndMkfsAgreesOnTheFieldsTheRecorderReads) {
  const std::string fsck = tool("fsck.fat"), mkfs = tool("mkfs.fat");
  ASSERT_FALSE(fsck.empty() || mkfs.empty()) << "dosfstools is missing: run scripts/setup.sh";
  char dir[] = "/tmp/drvcap-fat-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string ours = std::string(dir) + "/ours.img", theirs = std::string(dir) + "/theirs.img";
  struct Case {
    uint64_t kib;
    unsigned cluster_sectors;
    int fat_bits;
    bool mkfs_too;  // mkfs.fat makes FAT32 only where its minimum cluster count allows
  } cases[] = {
      {65536, 128, 12, false},
      {1 * card::kKibPerGib, 32, 16, false},
      {4 * card::kKibPerGib, 32, 32, true},
      {8 * card::kKibPerGib, 128, 32, true},
      {32 * card::kKibPerGib, 128, 32, true},
  };
  // The cluster count decides the FAT's width. 64 MiB is 131072 sectors, at most 1024 clusters of
  // 128 sectors, few enough for 12 bits. 4 GiB in clusters of 32 sectors has nearly 262144 and
  // needs 32 bits.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kib) + " KiB, " + std::to_string(c.cluster_sectors) + " sectors per cluster");
    fat::Layout l;
    std::string why, error;
    // One KiB is two sectors of 512 bytes. The largest case has 67108864 sectors, which fits in 32
    // bits.
    ASSERT_TRUE(fat::layout(static_cast<uint32_t>(c.kib * 2), c.cluster_sectors, &l, &why)) << why;
    EXPECT_EQ(l.fat_bits, c.fat_bits);
    ASSERT_EQ(fat::write_image(ours, l, "K820VX", 0x2024CAFE, &error), 0) << error;
    std::string out;
    // With -n fsck only reports and repairs nothing, so status 0 means that the image was
    // consistent as written. Its cluster count must also agree with the layout's.
    EXPECT_EQ(run_tool(fsck + " -n -v " + ours, &out), 0) << out;
    EXPECT_NE(out.find(std::to_string(l.clusters) + " clusters"), std::string::npos) << out;
    if (!c.mkfs_too) continue;
    fs::remove(theirs);
    std::ofstream(theirs).close();
    // mkfs.fat takes the size from the file it is given. Growing an empty file leaves a hole on
    // file systems that support it, so 32 GiB need not take that much disk.
    fs::resize_file(theirs, c.kib * 1024);
    out.clear();
    ASSERT_EQ(run_tool(mkfs + " -I -n K820VX -s" + std::to_string(c.cluster_sectors) + " " + theirs, &out), 0) << out;
    std::ifstream a(ours, std::ios::binary), b(theirs, std::ios::binary);
    std::string sa(512, '\0'), sb(512, '\0');
    a.read(sa.data(), 512);
    b.read(sb.data(), 512);
    // Offsets 11, 13, 16 and 21 hold the low byte of the sector size, the sectors per cluster, the
    // number of FATs and the media byte.
    for (size_t at : {11u, 13u, 16u, 21u}) EXPECT_EQ(sa[at], sb[at]) << "byte " << at;
    // Offsets 82 and 71 are where a FAT32 boot sector has these texts. FAT12 and FAT16 keep them
    // elsewhere, and every case that gets here is FAT32.
    EXPECT_EQ(sa.substr(82, 8), sb.substr(82, 8)) << "the FAT type";
    EXPECT_EQ(sa.substr(71, 11), sb.substr(71, 11)) << "the label";
  }
  fs::remove_all(dir);
}

TEST_F(Card, MountAndUmountRewriteTheMountsLine) {
  struct Step {
    const char* what;
    int result;
    int error;
    bool mounted_after;
  };
  auto mount = [](const char* src, const char* type) { return plat::mount(src, "/mnt/SD0", type, 0xC0ED0000); };
  // The steps are one sequence: each starts in the state its predecessor left, so their order
  // matters. A refused step must leave the state as it was.
  const auto steps = std::vector<std::pair<std::function<int()>, Step>>{
      {[&] { return mount("/dev/mmcblk0p1", "vfat"); }, {"mounted already", -1, EBUSY, true}},
      {[] { return plat::umount("/mnt/SD0"); }, {"umount", 0, 0, false}},
      {[] { return plat::umount("/mnt/SD0"); }, {"umount again", -1, EINVAL, false}},
      {[&] { return mount("/dev/mmcblk0p1", "ext3"); }, {"another type", -1, ENODEV, false}},
      {[&] { return mount("/dev/mmcblk0", "vfat"); }, {"the whole disk", -1, EINVAL, false}},
      {[&] { return mount("/dev/mmcblk0p", "vfat"); }, {"a name's prefix", -1, ENOENT, false}},
      {[] { return plat::mount("/dev/mmcblk0p1", "/mnt/SD1", "vfat", 0); }, {"elsewhere", -1, EINVAL, false}},
      {[&] { return mount("/dev/mmcblk0p1", "vfat"); }, {"mount", 0, 0, true}},
      {[] { return plat::umount("/dev/mmcblk0p1"); }, {"umount by its device", 0, 0, false}},
      {[&] { return mount("/dev/mmcblk0p1", "vfat"); }, {"mount once more", 0, 0, true}},
  };
  for (const auto& [call, s] : steps) {
    SCOPED_TRACE(s.what);
    // Cleared so that a code left by an earlier step cannot pass for this one's. It is compared
    // only after a failure, because a successful call need not leave it at 0.
    errno = 0;
    EXPECT_EQ(call(), s.result);
    if (s.result != 0) {
      EXPECT_EQ(errno, s.error) << std::strerror(errno);
    }
    // The model's own state and the kernel's list are both checked, as they must not drift apart.
    EXPECT_EQ(card::state().mounted, s.mounted_after);
    EXPECT_EQ(card_mount().size(), s.mounted_after ? 1u : 0u) << mounts();
  }
  // The rest of the list stays as it was.
  EXPECT_EQ(lines_with(mounts(), 1, "/nand1").size(), 1u) << mounts();
}

TEST_F(Card, AnOpenFileKeepsTheCardBusyUnlessTheUnmountIsLazy) {
  ASSERT_EQ(plat::mkdir("/mnt/SD0/NORMAL", 0755), 0);
  FILE* f = plat::fopen("/mnt/SD0/NORMAL/ch1_0001.avi", "w");
  ASSERT_NE(f, nullptr);
  bool listed = false;
  // The list pairs each descriptor with the path as the board sees it, not the host's path.
  for (const auto& [fd, path] : plat::host::open_card_files()) listed = listed || path == "/mnt/SD0/NORMAL/ch1_0001.avi";
  EXPECT_TRUE(listed);
  EXPECT_EQ(plat::umount("/mnt/SD0"), -1);
  EXPECT_EQ(errno, EBUSY);
  // A lazy unmount takes the line off the list at once, although the file is still open.
  EXPECT_EQ(plat::umount2("/mnt/SD0", MNT_DETACH), 0);
  EXPECT_TRUE(card_mount().empty());
  // The detached file system still takes what its open file writes.
  EXPECT_GE(std::fputs("frame", f), 0);
  // fputs only filled the stream's buffer, so it is fclose that writes the five bytes to the
  // detached file system.
  EXPECT_EQ(std::fclose(f), 0);
  EXPECT_EQ(slurp(host("/mnt/SD0/NORMAL/ch1_0001.avi")), "frame");
}

TEST_F(Card, StatfsAnswersTheCardsSizeAndTheClustersItsFilesTake) {
  with_size(4 * card::kKibPerGib);
  fat::Layout l;
  // The same 32 sectors per cluster that with_size chooses for 4 GiB, so the expected count comes
  // from the same layout: 32 * 512 = 16384 bytes a cluster.
  ASSERT_TRUE(fat::layout(4 * card::kKibPerGib * 2, 32, &l, nullptr));
  struct ::statfs st;
  ASSERT_EQ(plat::statfs("/mnt/SD0", &st), 0);
  EXPECT_EQ(st.f_type, 0x4d44);
  EXPECT_EQ(st.f_bsize, 16384);
  EXPECT_EQ(st.f_blocks, l.clusters);
  EXPECT_EQ(st.f_bavail, l.clusters - 1) << "the root folder's cluster";
  ASSERT_EQ(plat::mkdir("/mnt/SD0/NORMAL", 0755), 0);
  write_file("/mnt/SD0/NORMAL/a.avi", 16384 * 3 + 1);  // four clusters
  write_file("/mnt/SD0/b.txt", 0);                     // none
  ASSERT_EQ(plat::statfs("/mnt/SD0/NORMAL", &st), 0);
  // One cluster each for the root folder and NORMAL and four for a.avi, whose 49153 bytes are one
  // more than three clusters hold. The empty file takes none.
  EXPECT_EQ(st.f_bavail, l.clusters - 1 - 1 - 4);
  EXPECT_EQ(st.f_bfree, st.f_bavail);

  // Unmounted, the mount point lies on the board's read-only root: no room.
  ASSERT_EQ(plat::umount("/mnt/SD0"), 0);
  ASSERT_EQ(plat::statfs("/mnt/SD0", &st), 0);
  EXPECT_EQ(st.f_bavail, 0u);
  EXPECT_NE(st.f_type, 0x4d44);
  // The mount point outlives the unmount, but the folders below it belong to the card.
  EXPECT_EQ(plat::statfs("/mnt/SD0/NORMAL", &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

// What calls on card files answer in each state of the card.
TEST_F(Card, FileCallsAnswerAsTheCardIs) {
  ASSERT_EQ(plat::mkdir("/mnt/SD0/NORMAL", 0755), 0);
  // Leaves "xxxx" in the file, which is compared after each state to show that no refused call
  // changed it.
  write_file("/mnt/SD0/NORMAL/old.avi", 4);
  struct Call {
    const char* what;
    std::function<int()> call;
  };
  // Each call gives 0 or -1 and closes what it opened, so no descriptor is left to keep the card
  // busy for the next state. rename and unlink use the same file, which works because neither may
  // succeed in any of these states.
  const Call calls[] = {
      {"open for reading", [] {
         int fd = plat::open("/mnt/SD0/NORMAL/old.avi", O_RDONLY);
         return fd < 0 ? -1 : plat::close(fd);
       }},
      {"stat", [] {
         struct ::stat st;
         return plat::stat("/mnt/SD0/NORMAL/old.avi", &st);
       }},
      {"opendir", [] {
         DIR* d = plat::opendir("/mnt/SD0/NORMAL");
         return d ? ::closedir(d) : -1;
       }},
      {"create", [] {
         FILE* f = plat::fopen("/mnt/SD0/NORMAL/new.avi", "w");
         return f ? std::fclose(f) : -1;
       }},
      {"mkdir", [] { return plat::mkdir("/mnt/SD0/EVENT", 0755); }},
      {"rename", [] { return plat::rename("/mnt/SD0/NORMAL/old.avi", "/mnt/SD0/NORMAL/renamed.avi"); }},
      {"unlink", [] { return plat::unlink("/mnt/SD0/NORMAL/old.avi"); }},
  };
  struct State {
    const char* name;
    std::function<void()> make;
    // In the order of calls. The loop below runs over calls, so a new call needs an entry here in
    // every state.
    int errors[7];  // per call, 0 for success
  };
  // Write protection stops only the four calls that would change the card. Without a mounted card
  // the paths do not exist, so reading them fails with ENOENT as well.
  const State states[] = {
      {"write-protected", [] { card::set_read_only(true); }, {0, 0, 0, EROFS, EROFS, EROFS, EROFS}},
      {"unmounted", [] { ASSERT_EQ(plat::umount("/mnt/SD0"), 0); }, {ENOENT, ENOENT, ENOENT, ENOENT, ENOENT, ENOENT, ENOENT}},
      {"pulled out", [] { card::remove(); }, {ENOENT, ENOENT, ENOENT, ENOENT, ENOENT, ENOENT, ENOENT}},
  };
  for (const State& s : states) {
    SCOPED_TRACE(s.name);
    std::string error;
    ASSERT_EQ(sim::sandbox::prepare_boot({root_, ""}, &error), 0) << error;  // a writable card, mounted
    card::set_read_only(false);
    s.make();
    for (size_t i = 0; i < std::size(calls); ++i) {
      SCOPED_TRACE(calls[i].what);
      errno = 0;
      const int r = calls[i].call();
      EXPECT_EQ(r == 0 ? 0 : errno, s.errors[i]) << std::strerror(errno);
    }
    EXPECT_EQ(slurp(host("/mnt/SD0/NORMAL/old.avi")), "xxxx") << "nothing changed on the card";
    // Both settings outlast a boot, so they are undone here. Otherwise the next round's
    // prepare_boot would start with a protected or absent card.
    card::set_read_only(false);
    card::insert();
  }
  // The mount point itself stays there whatever the card does.
  struct ::stat st;
  EXPECT_EQ(plat::stat("/mnt/SD0", &st), 0);
}

TEST_F(Card, PullingTheCardFailsItsOpenFilesWithEioAndTakesItsLinesAndNodes) {
  ASSERT_EQ(plat::mkdir("/mnt/SD0/NORMAL", 0755), 0);
  FILE* stream = plat::fopen("/mnt/SD0/NORMAL/ch1_0001.avi", "w");
  ASSERT_NE(stream, nullptr);
  const int fd = plat::open("/mnt/SD0/NORMAL/ch1_0002.avi", O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // Written through the descriptor without a stream's buffer, so these two bytes are on the card
  // before it is pulled and are found again at the end.
  ASSERT_EQ(plat::write(fd, "ab", 2), 2);

  card::remove();
  errno = 0;
  EXPECT_EQ(plat::write(fd, "cd", 2), -1);
  EXPECT_EQ(errno, EIO);
  char c;
  EXPECT_EQ(plat::read(fd, &c, 1), -1);
  EXPECT_EQ(errno, EIO);
  // This may only fill the stream's buffer, so the error is looked for at fflush, where the data
  // has to reach the card.
  std::fputs("frame", stream);
  EXPECT_NE(std::fflush(stream), 0);
  EXPECT_EQ(errno, EIO);
  std::fclose(stream);
  plat::close(fd);

  EXPECT_TRUE(lines_with(partitions(), 3, "mmcblk0p1").empty()) << partitions();
  EXPECT_TRUE(lines_with(partitions(), 3, "mmcblk0").empty());
  EXPECT_FALSE(lines_with(partitions(), 3, "mtdblock2").empty()) << "the flash stays";
  EXPECT_TRUE(card_mount().empty());
  EXPECT_EQ(plat::access("/dev/mmcblk0p1", F_OK), -1);
  EXPECT_EQ(plat::access("/dev/mmcblk0", F_OK), -1);
  EXPECT_EQ(plat::mount("/dev/mmcblk0p1", "/mnt/SD0", "vfat", 0), -1);
  EXPECT_EQ(errno, ENOENT);

  // Back in its slot: listed and there to be mounted, with its files.
  card::insert();
  // Inserting brings back the partition line and the nodes but does not mount, so a mount call has
  // to follow before the files can be reached.
  EXPECT_EQ(lines_with(partitions(), 3, "mmcblk0p1").size(), 1u);
  EXPECT_TRUE(card_mount().empty()) << "the recorder mounts it";
  EXPECT_EQ(plat::access("/dev/mmcblk0p1", F_OK), 0);
  EXPECT_EQ(plat::mount("/dev/mmcblk0p1", "/mnt/SD0", "vfat", 0), 0);
  EXPECT_EQ(slurp(host("/mnt/SD0/NORMAL/ch1_0002.avi")), "ab");
}

TEST_F(Card, WriteProtectionTurnsTheMountReadOnlyAndBack) {
  ASSERT_EQ(card_mount().size(), 1u);
  // Field 3 holds the mount options. rfind at position 0 tests only whether the text starts with
  // "rw,".
  EXPECT_EQ(card_mount()[0][3].rfind("rw,", 0), 0u);
  const int fd = plat::open("/mnt/SD0/log.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  card::set_read_only(true);
  EXPECT_EQ(card_mount()[0][3].rfind("ro,", 0), 0u);
  // The descriptor was opened while writing was allowed. The switch therefore counts at each write
  // and not only at open, and the same descriptor works again once it is off.
  EXPECT_EQ(plat::write(fd, "x", 1), -1);
  EXPECT_EQ(errno, EROFS);
  card::set_read_only(false);
  EXPECT_EQ(plat::write(fd, "x", 1), 1);
  // Closed before the unmount, which would fail with EBUSY while the file is open.
  plat::close(fd);
  // A card mounted read-only on request stays so with the switch off.
  ASSERT_EQ(plat::umount("/mnt/SD0"), 0);
  ASSERT_EQ(plat::mount("/dev/mmcblk0p1", "/mnt/SD0", "vfat", MS_RDONLY), 0);
  EXPECT_EQ(plat::mkdir("/mnt/SD0/EVENT", 0755), -1);
  EXPECT_EQ(errno, EROFS);
}

TEST_F(Card, TheStateSurvivesAReboot) {
  card::State s = card::state();
  s.size_kib = 4 * card::kKibPerGib;
  // Differs from the 32 sectors the recorder's format takes at 4 GiB, so a boot that worked the
  // value out again from the size would be noticed.
  s.cluster_sectors = 8;  // 4 KiB clusters: formatted elsewhere
  s.label = "TRIP CARD";
  s.read_only = true;
  card::set_state(s);
  std::string error;
  // Preparing the same root again stands for a reboot: the state has to come from what the sandbox
  // stored.
  ASSERT_EQ(sim::sandbox::prepare_boot({root_, ""}, &error), 0) << error;
  card::State after = card::state();
  EXPECT_EQ(after.size_kib, s.size_kib);
  EXPECT_EQ(after.cluster_sectors, 8u);
  EXPECT_EQ(after.label, "TRIP CARD");
  EXPECT_TRUE(after.read_only);
  EXPECT_TRUE(after.mounted);
  EXPECT_EQ(card_mount()[0][3].rfind("ro,", 0), 0u);
  const std::string boot = node("/dev/mmcblk0p1");
  EXPECT_EQ(le16(boot, 11) * static_cast<uint8_t>(boot[13]), 4096u);
  // The label field has 11 bytes, so the nine characters are padded with two spaces.
  EXPECT_EQ(boot.substr(71, 11), "TRIP CARD  ");

  // A pulled card is still out after the next boot.
  card::remove();
  ASSERT_EQ(sim::sandbox::prepare_boot({root_, ""}, &error), 0) << error;
  EXPECT_FALSE(card::state().present);
  EXPECT_FALSE(card::state().mounted);
  EXPECT_TRUE(lines_with(partitions(), 3, "mmcblk0p1").empty());
}

}  // namespace
