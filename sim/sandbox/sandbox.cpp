/*
 * Lays out the board's file system in one host folder. prepare_boot deletes the per-boot
 * directories, makes the persistent ones where missing and writes the proc, sys and configuration
 * files; then card::boot adds the card, and the program image is copied over nand1 last. A failed
 * step ends the boot with -1 and leaves the tree as far as it got, since nothing is rolled back.
 * wipe deletes the whole root, so prepare_boot has to run again after it.
 */
#include "sandbox.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "card/card_model.h"

namespace sim::sandbox {
namespace fs = std::filesystem;

const char* const kSoundPluginDir = DRVCAP_SOUND_PLUGIN_DIR;

namespace {

// Parts the board lays anew at every boot.
constexpr const char* kPerBoot[] = {"dev", "proc", "sys", "tmpdir"};
// Parts that survive a reboot: the card, the flash and the devices' own state.
constexpr const char* kPersistent[] = {"mnt/SD0", "nand1", "state", "fwup_tmp"};

// The kernel tunables start-up writes, with the kernel's defaults.
constexpr struct {
  // Has to stay relative: joined to the root, a path with a leading slash would replace it and
  // name the host's own /proc.
  const char* path;
  // Without the line end, which prepare_boot appends.
  const char* value;
} kProcSys[] = {
    {"proc/sys/kernel/hung_task_timeout_secs", "120"},
    {"proc/sys/vm/min_free_kbytes", "1024"},
    {"proc/sys/vm/dirty_expire_centisecs", "3000"},
    {"proc/sys/vm/dirty_writeback_centisecs", "500"},
    {"proc/sys/vm/dirty_background_ratio", "10"},
    {"proc/sys/vm/dirty_ratio", "20"},
    {"proc/sys/vm/dirty_background_bytes", "0"},
    {"proc/sys/vm/dirty_bytes", "0"},
    {"proc/sys/vm/vfs_cache_pressure", "100"},
    {"proc/sys/vm/overcommit_ratio", "50"},
    {"proc/sys/vm/drop_caches", "0"},
};

// Replaces the whole file, making its parent folders first. A failure to make them is not reported
// on its own: the open then fails and sets the message.
bool write_file(const fs::path& p, const std::string& text, std::string* error) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // Tested only after close(), because buffered text may reach the disk there and a full disk
  // shows no earlier.
  if (!out) {
    if (error) *error = "cannot write " + p.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The flash's partitions; the card model adds the card's lines.
std::string partitions_text() {
  // Sizes are in blocks of 1 KiB, so the 126976 of mtdblock2 are 124 MiB. That partition is the
  // one kMounts places at /nand1, and the two texts have to agree.
  std::string t = "major minor  #blocks  name\n\n";
  t += "  31        0       1024 mtdblock0\n";
  t += "  31        1       4096 mtdblock1\n";
  t += "  31        2     126976 mtdblock2\n";
  return t;
}

// Holds no line for the card, whose state is left to card::boot.
constexpr const char* kMounts =
    "rootfs / rootfs rw 0 0\n"
    "/dev/root / cramfs ro,relatime 0 0\n"
    "proc /proc proc rw,relatime 0 0\n"
    "sysfs /sys sysfs rw,relatime 0 0\n"
    "tmpfs /tmpdir tmpfs rw,relatime 0 0\n"
    "/dev/mtdblock2 /nand1 yaffs2 rw,relatime 0 0\n";

// The board's memory, 256 MiB: what its kernel's dirty limits are shares of.
constexpr const char* kMeminfo =
    "MemTotal:         262144 kB\n"
    "MemFree:          131072 kB\n"
    "MemAvailable:     196608 kB\n"
    "Buffers:               0 kB\n"
    "Cached:            65536 kB\n"
    "Dirty:                 0 kB\n"
    "Writeback:             0 kB\n";

// "nodev" marks the types that need no block device; the others keep the leading tab, so that the
// name stays in the second column.
constexpr const char* kFilesystems =
    "nodev\tsysfs\n"
    "nodev\trootfs\n"
    "nodev\tproc\n"
    "nodev\ttmpfs\n"
    "\tcramfs\n"
    "\tyaffs2\n"
    "\tvfat\n"
    "\tmsdos\n";

// A string in ALSA's configuration syntax.
std::string alsa_string(const std::string& text) {
  // Quotes and backslashes get a backslash in front: a"b becomes "a\"b". Without it, a root path
  // holding a quote would end the string early.
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// A leading "!" replaces what the included alsa.conf defined instead of merging with it: the
// emptied hooks keep the host's own sound configuration files out, and the default control device
// becomes this card.
std::string alsa_config_text(const Layout& layout) {
  const std::string plugins = layout.sound_plugins;
  const std::string root = alsa_string(layout.root);
  return "# The simulated board's sound card, written at every boot.\n"
         "<confdir:alsa.conf>\n"
         "# The board has no configuration files of its own.\n"
         "!@hooks []\n"
         "pcm_type.ost { lib " + alsa_string(plugins + "/libasound_module_pcm_ost.so") + " }\n"
         "ctl_type.ost { lib " + alsa_string(plugins + "/libasound_module_ctl_ost.so") + " }\n"
         "pcm.ost { type ost root " + root + " }\n"
         "ctl.!default { type ost root " + root + " }\n";
}

}  // namespace

std::string alsa_config_path(const std::string& root) { return root + "/state/asound.conf"; }

int prepare_boot(const Layout& layout, std::string* error) {
  if (layout.root.empty()) {
    if (error) *error = "no sandbox root given";
    return -1;
  }
  const fs::path root = layout.root;
  std::error_code ec;
  // A part that does not exist counts as removed, so the first boot of a new root passes here too.
  for (const char* part : kPerBoot) {
    fs::remove_all(root / part, ec);
    if (ec) {
      if (error) *error = "cannot clear " + (root / part).string() + ": " + ec.message();
      return -1;
    }
  }
  for (const char* part : kPersistent) {
    fs::create_directories(root / part, ec);
    if (ec) {
      if (error) *error = "cannot create " + (root / part).string() + ": " + ec.message();
      return -1;
    }
  }
  for (const char* part : kPerBoot) fs::create_directories(root / part, ec);

  // The chain stops at the first failure, so *error keeps the message of the file that failed.
  bool ok = write_file(root / "proc/partitions", partitions_text(), error) &&
            write_file(root / "proc/mounts", kMounts, error) &&
            write_file(root / "proc/filesystems", kFilesystems, error) &&
            write_file(root / "proc/meminfo", kMeminfo, error) &&
            write_file(root / "sys/devices/platform/ost6610-backlight.0/leds/lcd-backlight/brightness", "255\n",
                       error);
  for (const auto& entry : kProcSys) ok = ok && write_file(root / entry.path, std::string(entry.value) + "\n", error);
  // An existing board.conf is left alone even when it names another codec or none.
  if (ok && !layout.codec.empty() && !fs::exists(root / "state/board.conf", ec))
    ok = write_file(root / "state/board.conf", "codec=" + layout.codec + "\n", error);
  // Written at each boot although state/ persists, because the text contains the root's path,
  // which differs once a sandbox has been moved.
  ok = ok && write_file(alsa_config_path(layout.root), alsa_config_text(layout), error);
  // The codec's registers come up at their power-on values.
  fs::remove(root / "state/mixer", ec);
  // The card: its lines, its nodes, mounted when it is there.
  if (!ok || card::boot(layout.root, error) != 0) return -1;

  // An image path that is no directory is passed over without an error. Files of nand1 that the
  // image lacks stay; those with the same name are overwritten.
  if (!layout.program_image.empty() && fs::is_directory(layout.program_image)) {
    fs::copy(layout.program_image, root / "nand1",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) {
      if (error) *error = "cannot refresh nand1 from " + layout.program_image + ": " + ec.message();
      return -1;
    }
  }
  return 0;
}

// A root that does not exist is a success. After a failure part of the tree may be gone already.
int wipe(const std::string& root, std::string* error) {
  std::error_code ec;
  fs::remove_all(root, ec);
  if (ec) {
    if (error) *error = "cannot remove " + root + ": " + ec.message();
    return -1;
  }
  return 0;
}

}  // namespace sim::sandbox
