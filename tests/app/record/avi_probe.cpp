/*
 * Examines AVI files in two independent ways: by walking their RIFF chunks in memory and by asking
 * ffprobe and ffmpeg. RiffView finds the movi list once, on construction, and the chunk and index
 * walks then work from those bounds; reads outside the file give fixed values or an empty string.
 * The tool functions put a quoted path into a shell command, run it and split its output into
 * lines. They need both tools on the PATH, which have_ffmpeg checks.
 */
#include "avi_probe.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// Single quotes stop the shell from interpreting the path. A quote inside closes the string, adds
// an escaped quote and reopens it: a'b becomes 'a'\''b'.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Returns the command's stdout. If the pipe cannot be opened the result is empty and status is
// left as it was.
std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // This is the wait status, not the bare exit code; 0 still means a normal exit with success.
  const int s = ::pclose(p);
  if (status) *status = s;
  return out;
}

// Empty lines are dropped, so callers may look at a line's first character.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace

RiffView::RiffView(std::string bytes) : b_(std::move(bytes)) {
  // The top-level chunks after "RIFF" size "AVI ", up to the movi list.
  for (size_t at = 12; at + 12 <= b_.size();) {
    const uint32_t size = u32(at + 4);
    if (fcc(at) == "LIST" && fcc(at + 8) == "movi") {
      movi_begin_ = at + 12;
      // Added in 64 bits, so a huge size field cannot wrap round to a small end.
      const uint64_t end = uint64_t{at} + 8 + size;
      // An unknown or overlong size is cut to the end of the file.
      movi_end_ = size == 0xFFFFFFFF || end > b_.size() ? b_.size() : static_cast<size_t>(end);
      break;
    }
    // Chunks are padded to even length: size 5 advances 8 + 5 + 1 = 14 bytes.
    at += 8 + size + (size & 1);
  }
}

RiffView RiffView::of_file(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  return RiffView(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

uint32_t RiffView::u32(size_t at) const {
  if (at + 4 > b_.size()) return 0xDEADBEEF;
  uint32_t v = 0;
  // Little-endian, built from the top byte down. The cast keeps a char above 0x7F from
  // sign-extending over the other bytes.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b_[at + i]);
  return v;
}

uint16_t RiffView::u16(size_t at) const {
  if (at + 2 > b_.size()) return 0xDEAD;
  return static_cast<uint16_t>(static_cast<uint8_t>(b_[at]) | static_cast<uint8_t>(b_[at + 1]) << 8);
}

std::string RiffView::fcc(size_t at) const { return at + 4 <= b_.size() ? b_.substr(at, 4) : std::string(); }

std::vector<RiffChunk> RiffView::movi() const {
  std::vector<RiffChunk> out;
  // A zero movi_begin_ means no list was found, and the result is empty.
  for (size_t at = movi_begin_; movi_begin_ && at + 8 <= movi_end_;) {
    RiffChunk c{fcc(at), at, u32(at + 4), {}};
    if (c.fcc == "idx1") break;  // a file whose movi list runs to the end
    // substr shortens the data of a chunk cut off by the file's end, while size keeps what the
    // header says.
    c.data = b_.substr(at + 8, c.size);
    out.push_back(c);
    at += 8 + uint64_t{c.size} + (c.size & 1);
  }
  return out;
}

std::vector<RiffIndexEntry> RiffView::index() const {
  std::vector<RiffIndexEntry> out;
  size_t at = movi_end_;
  if (fcc(at) != "idx1") {
    // A movi list of unknown size: the index follows its last chunk.
    const auto chunks = movi();
    if (chunks.empty()) return out;
    at = chunks.back().offset + 8 + chunks.back().size + (chunks.back().size & 1);
    if (fcc(at) != "idx1") return out;
  }
  const uint32_t n = u32(at + 4) / 16;
  // Entries are 16 bytes; a truncated index yields just those that fit completely.
  for (uint32_t i = 0; i < n && at + 8 + 16 * (i + 1) <= b_.size(); ++i) {
    const size_t e = at + 8 + 16 * i;
    out.push_back({fcc(e), u32(e + 4), u32(e + 8), u32(e + 12)});
  }
  return out;
}

std::vector<std::string> ffprobe_streams(const std::string& host_path) {
  return lines(
      run("ffprobe -v error -show_entries stream=codec_type,codec_name,sample_rate,channels "
          "-of csv=p=0 " +
          quoted(host_path) + " 2>/dev/null"));
}

// One count per stream. Text that is not a number becomes 0, and a failed run gives an empty list.
std::vector<long> ffprobe_packets(const std::string& host_path) {
  std::vector<long> out;
  for (const auto& line :
       lines(run("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " +
                 quoted(host_path) + " 2>/dev/null")))
    out.push_back(std::strtol(line.c_str(), nullptr, 10));
  return out;
}

VideoDecode ffmpeg_decode_video(const std::string& host_path) {
  VideoDecode d;
  static int counter = 0;
  const char* tmp = std::getenv("TMPDIR");
  // Process id and counter keep the names apart between parallel processes and repeated calls.
  const std::string errors = std::string(tmp && *tmp ? tmp : "/tmp") + "/avi_probe_" + std::to_string(::getpid()) +
                             "_" + std::to_string(counter++) + ".err";
  // One line per decoded picture; errors go to their own file.
  const std::string out = run("ffmpeg -nostdin -v error -i " + quoted(host_path) +
                                  " -map 0:v:0 -fps_mode passthrough -f framemd5 - 2>" + quoted(errors),
                              &d.status);
  // framemd5 starts its header lines with '#'; each remaining line is one picture.
  for (const auto& line : lines(out))
    if (line[0] != '#') ++d.pictures;
  std::ifstream e(errors);
  d.errors.assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
  std::remove(errors.c_str());
  return d;
}

bool have_ffmpeg() {
  return std::system("command -v ffprobe >/dev/null 2>&1 && command -v ffmpeg >/dev/null 2>&1") == 0;
}
