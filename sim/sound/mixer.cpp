/*
 * Keeps the control values as text in one file and rewrites it whole under a file lock. Reading
 * and writing both start from the power-on values and lay the file's lines over them, so a missing
 * or partial file still gives a full set. A write reads, changes and stores within one exclusive
 * lock, so two processes changing different controls both keep their change.
 */
#include "mixer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace sim::sound {
namespace {

std::string read_all(int fd) {
  std::string text;
  char buf[1024];
  ssize_t n;
  off_t at = 0;
  while ((n = ::pread(fd, buf, sizeof buf, at)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

long clamp(long v, const Control& c) { return v < c.min ? c.min : v > c.max ? c.max : v; }

// Lines without "=" or with an unknown name are skipped, and a channel without a number keeps the
// value it had. "ADC PCM Capture Volume=200,50" gives 127 and 50, while "ADC PCM Capture
// Volume=90" sets just the first channel.
void parse(const std::string& text, MixerValues* values) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const int index = find_control(line.substr(0, eq));
    if (index < 0) continue;
    const Control& c = kControls[index];
    const char* p = line.c_str() + eq + 1;
    for (unsigned ch = 0; ch < c.count; ++ch) {
      char* end;
      long v = std::strtol(p, &end, 10);
      if (end == p) break;
      (*values)[index][ch] = clamp(v, c);
      p = *end == ',' ? end + 1 : end;
    }
  }
}

// Writes the known controls in table order, so a line that parse skipped disappears at the next
// write.
std::string format(const MixerValues& values) {
  std::string text;
  for (size_t i = 0; i < kControls.size(); ++i) {
    text += kControls[i].name;
    for (unsigned ch = 0; ch < kControls[i].count; ++ch)
      text += (ch ? "," : "=") + std::to_string(values[i][ch]);
    text += "\n";
  }
  return text;
}

}  // namespace

std::string mixer_path(const std::string& root) { return root + "/state/mixer"; }

int find_control(const std::string& name) {
  for (size_t i = 0; i < kControls.size(); ++i)
    if (name == kControls[i].name) return static_cast<int>(i);
  return -1;
}

MixerValues initial_values() {
  MixerValues v{};
  for (size_t i = 0; i < kControls.size(); ++i) v[i].fill(kControls[i].initial);
  return v;
}

MixerValues read_mixer(const std::string& root) {
  MixerValues values = initial_values();
  int fd = ::open(mixer_path(root).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return values;
  ::flock(fd, LOCK_SH);
  parse(read_all(fd), &values);
  ::close(fd);  // releases the lock
  return values;
}

int write_control(const std::string& root, size_t index, const long* new_values) {
  if (index >= kControls.size()) return -EINVAL;
  const Control& c = kControls[index];
  // Checked before the file is opened, so a refused value neither creates nor alters it.
  for (unsigned ch = 0; ch < c.count; ++ch)
    if (new_values[ch] < c.min || new_values[ch] > c.max) return -EINVAL;
  int fd = ::open(mixer_path(root).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -errno;
  ::flock(fd, LOCK_EX);
  MixerValues values = initial_values();
  parse(read_all(fd), &values);
  bool changed = false;
  for (unsigned ch = 0; ch < c.count; ++ch) {
    changed = changed || values[index][ch] != new_values[ch];
    values[index][ch] = new_values[ch];
  }
  const std::string text = format(values);
  int result = changed ? 1 : 0;
  // A short write sets no errno; clearing it first lets that case come out as -EIO instead of an
  // older error.
  errno = 0;
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    result = errno ? -errno : -EIO;
  ::close(fd);
  return result;
}

// Takes channel 0 of each control. With boost item 3 (9 dB, a factor of about 2.82), one switch on
// and both volumes at 127, the gain is about 1.41.
double capture_gain(const MixerValues& v) {
  const double boost = std::pow(10.0, 3.0 * double(v[kMic1Boost][0]) / 20.0);
  const double mixers = 0.5 * double(v[kRecMixL][0]) + 0.5 * double(v[kRecMixR][0]);
  const double adc = double(v[kAdcPcm][0]) / double(kControls[kAdcPcm].max);
  const double capture = double(v[kCapture][0]) / double(kControls[kCapture].max);
  return boost * mixers * adc * capture;
}

}  // namespace sim::sound
