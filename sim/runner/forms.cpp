#include "forms.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <regex>
#include <vector>

#include "card/card_model.h"
#include "hostk/hostk.h"
#include "plat/host.h"
#include "plat/plat.h"

namespace sim::runner {
namespace {

using Args = std::vector<std::string>;
using Handler = int (*)(const std::string& line, const Args& args, Output* io);

std::string error_text(int e) { return std::strerror(e); }

// ---- the shell's own work -------------------------------------------------------

// Writes text into a board file as "> FILE" (existing files only: the
// kernel's tunables, sysfs) or ">> FILE" (appending, created when missing)
// do. 0, or 1 with the shell's message.
int write_redirect(const std::string& file, const std::string& text, bool append, Output* io) {
  int fd = plat::open(file.c_str(), O_WRONLY | (append ? O_APPEND | O_CREAT : O_TRUNC), 0644);
  if (fd < 0) {
    io->err += "sh: can't create " + file + ": " + error_text(errno) + "\n";
    return 1;
  }
  const bool ok = plat::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int e = errno;
  plat::close(fd);
  if (!ok) io->err += "sh: write error: " + error_text(e) + "\n";
  return ok ? 0 : 1;
}

// touch: creates the file or sets its times to now; messages as the
// board's touch prints them ("touch: FILE: REASON").
int touch(const std::string& file, std::string* err) {
  int fd = plat::open(file.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) {
    *err += "touch: " + file + ": " + error_text(errno) + "\n";
    return 1;
  }
  ::futimens(fd, nullptr);
  plat::close(fd);
  return 0;
}

// ---- the forms ---------------------------------------------------------------

int modules(const std::string& line, const Args&, Output* io) { return hostk::run_command(line, &io->err); }

int echo_over(const std::string&, const Args& a, Output* io) {
  const int status = write_redirect(a[1], a[0] + "\n", false, io);
  // The kernel's write-back takes a new setting at once.
  if (status == 0 && a[1].rfind("/proc/sys/vm/", 0) == 0) plat::host::page_cache_settings_changed();
  return status;
}

int echo_append(const std::string&, const Args& a, Output* io) { return write_redirect(a[1], a[0] + "\n", true, io); }

int drop_caches(const std::string&, const Args&, Output* io) {
  return write_redirect("/proc/sys/vm/drop_caches", "1\n", false, io);
}

// mount -o remount,rw: the card stays mounted and becomes writable, unless
// its write-protect switch holds it read-only.
int remount_rw(const std::string&, const Args&, Output* io) {
  const card::State st = card::state();
  if (!st.mounted) {
    io->err += "mount: /mnt/SD0: not mounted\n";
    return 1;
  }
  if (st.read_only) {
    io->err += "mount: /mnt/SD0: cannot remount /dev/mmcblk0p1 read-write, is write-protected\n";
    return 1;
  }
  card::State next = st;
  next.mounted_read_only = false;
  card::set_state(next);
  return 0;
}

// Everything the board's page cache holds goes to the card before the
// command ends.
int sync_all(const std::string&, const Args&, Output*) { return plat::host::page_cache_sync() == 0 ? 0 : 1; }

int dosfsck(const std::string&, const Args& a, Output* io) { return card::check_fs(a[0], &io->out, &io->err); }

int mkdosfs(const std::string&, const Args& a, Output* io) {
  const long sectors = std::strtol(a[1].c_str(), nullptr, 10);
  return card::make_fs(a[2], a[0], sectors > 1024 ? -1 : static_cast<int>(sectors), &io->out, &io->err);
}

int touch_run_marker(const std::string&, const Args&, Output* io) { return touch("/mnt/SD0/system_run", &io->err); }

// The read-only probe: the shell opens the message file first (empty when
// touch succeeds), then touch writes its complaint into it.
int touch_probe(const std::string&, const Args&, Output* io) {
  const char* msg = "/nand1/disk_msg";
  int fd = plat::open(msg, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    io->err += std::string("sh: can't create ") + msg + ": " + error_text(errno) + "\n";
    return 1;
  }
  std::string complaint;
  const int status = touch("/mnt/SD0/check_readonly", &complaint);
  const bool ok = plat::write(fd, complaint.data(), complaint.size()) == static_cast<ssize_t>(complaint.size());
  plat::close(fd);
  return ok ? status : 1;
}

// cat /proc/partitions | grep "NAME" | awk '{ print $3 }' > /tmpdir/size.txt:
// the block counts of the lines that hold NAME. A pipeline's status is its
// last command's.
int partition_size(const std::string&, const Args& a, Output* io) {
  const std::string& name = a[0];
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) return 127;  // a device name, not a pattern
  std::string sizes;
  if (FILE* f = plat::fopen("/proc/partitions", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (!std::strstr(line, name.c_str())) continue;
      char field[3][64];
      if (std::sscanf(line, "%63s %63s %63s", field[0], field[1], field[2]) == 3) sizes += std::string(field[2]) + "\n";
    }
    std::fclose(f);
  } else {
    io->err += "cat: can't open '/proc/partitions': " + error_text(errno) + "\n";
  }
  int fd = plat::open("/tmpdir/size.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    io->err += "sh: can't create /tmpdir/size.txt: " + error_text(errno) + "\n";
    return 1;
  }
  const bool ok = plat::write(fd, sizes.data(), sizes.size()) == static_cast<ssize_t>(sizes.size());
  plat::close(fd);
  return ok ? 0 : 1;
}

int umount_lazy(const std::string&, const Args& a, Output* io) {
  if (plat::umount2(a[0].c_str(), MNT_DETACH) == 0) return 0;
  io->err += "umount: can't umount " + a[0] + ": " + error_text(errno) + "\n";
  return 1;
}

// ls -al /proc/PID/fd for the board's own process: the console and the
// card files it holds open.
int list_fds(const std::string&, const Args& a, Output* io) {
  const std::string dir = "/proc/" + a[0] + "/fd";
  if (std::strtol(a[0].c_str(), nullptr, 10) != ::getpid()) {
    io->err += "ls: " + dir + ": No such file or directory\n";
    return 1;
  }
  const time_t now = plat::time(nullptr);
  struct tm t;
  gmtime_r(&now, &t);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M", &t);
  auto row = [&](const char* mode, int links, int size, const std::string& name) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s %4d root     root     %9d %s %s\n", mode, links, size, stamp, name.c_str());
    io->out += buf;
  };
  row("dr-x------", 2, 0, ".");
  row("dr-xr-xr-x", 7, 0, "..");
  for (int fd = 0; fd < 3; ++fd) row("lrwx------", 1, 64, std::to_string(fd) + " -> /dev/console");
  for (const auto& [fd, board] : plat::host::open_card_files()) row("lrwx------", 1, 64, std::to_string(fd) + " -> " + board);
  return 0;
}

int cat(const std::string&, const Args& a, Output* io) {
  FILE* f = plat::fopen(a[0].c_str(), "r");
  if (!f) {
    io->err += "cat: can't open '" + a[0] + "': " + error_text(errno) + "\n";
    return 1;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) io->out.append(buf, n);
  const bool failed = std::ferror(f);
  const int e = errno;
  std::fclose(f);
  if (failed) io->err += "cat: read error: " + error_text(e) + "\n";
  return failed ? 1 : 0;
}

struct Form {
  const char* pattern;
  Handler act;
};

// Every line the board runs. The spacing is the system's own: the two
// blanks in the dosfsck line and the blank that ends the probe line belong
// to the forms.
const Form kForms[] = {
    {"insmod %s%p", modules},
    {"rmmod %s", modules},
    {"echo %d > %s", echo_over},
    {"echo %d >> %s", echo_append},
    {" echo 1 > /proc/sys/vm/drop_caches", drop_caches},
    {"sync", sync_all},
    {"mount -o remount,rw /mnt/SD0", remount_rw},
    {"/nand1/dosfsck -v -a  -w %s", dosfsck},
    {"/nand1/mkdosfs -v -I -n %s -s%d %s", mkdosfs},
    {"touch /mnt/SD0/system_run", touch_run_marker},
    {"touch /mnt/SD0/check_readonly 2> /nand1/disk_msg ", touch_probe},
    {"cat /proc/partitions | grep \"%s\" | awk '{ print $3 }' > /tmpdir/size.txt", partition_size},
    {"umount -l %s", umount_lazy},
    {"ls -al /proc/%d/fd", list_fds},
    {"cat %s", cat},
};

// A word: no blank, quote, redirection, pipe, separator, expansion or glob.
constexpr const char* kWord = R"(([^\s"'`$&|;<>()\\*?\[\]{}~#!]+))";
constexpr const char* kNumber = "([0-9]{1,9})";
constexpr const char* kParams = "((?: [A-Za-z_][A-Za-z0-9_]*=[A-Za-z0-9_.,:/+-]*)*)";

std::regex compile(const char* pattern) {
  std::string re;
  for (const char* p = pattern; *p; ++p) {
    if (p[0] == '%' && (p[1] == 's' || p[1] == 'd' || p[1] == 'p')) {
      re += p[1] == 's' ? kWord : p[1] == 'd' ? kNumber : kParams;
      ++p;
    } else if (std::strchr(R"(\^$.|?*+()[]{})", *p)) {
      re += '\\';
      re += *p;
    } else {
      re += *p;
    }
  }
  return std::regex(re, std::regex::ECMAScript);
}

struct Compiled {
  std::regex re;
  Handler act;
};

const std::vector<Compiled>& compiled() {
  static const std::vector<Compiled>* forms = [] {
    auto* v = new std::vector<Compiled>;
    for (const Form& f : kForms) v->push_back({compile(f.pattern), f.act});
    return v;
  }();
  return *forms;
}

}  // namespace

int run_form(const std::string& line, Output* io) {
  for (const Compiled& f : compiled()) {
    std::smatch m;
    if (!std::regex_match(line, m, f.re)) continue;
    Args args;
    for (size_t i = 1; i < m.size(); ++i) args.push_back(m[i].str());
    return f.act(line, args, io);
  }
  return 127;
}

}  // namespace sim::runner
