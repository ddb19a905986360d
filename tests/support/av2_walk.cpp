/*
 * Reads an AV2 file front to back and stops at the first thing that does not fit, so the records
 * gathered before an error stay in the result beside the message. The parser works over a byte
 * source that is either a string or an open file, and the public entry points only choose which.
 * The index check, the expected name and the camera stream then work on the parsed records and
 * rely on their file order. The last function goes the other way and lays out bytes in the form
 * the parser reads.
 */
#include "av2_walk.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// Sizes on disk, in bytes. An index entry is 4 + 4 + 8 + 4 = 20 bytes without padding, so its
// fields are read one by one instead of copying a whole Av2Entry, which the compiler may pad.
constexpr uint64_t kSfh = 16, kFsh = 72, kIfih = 12, kIfi = 20;

// The file's bytes, read where the walk asks.
class Bytes {
 public:
  // Keeps only a pointer, so the string or stream must outlive this object.
  explicit Bytes(const std::string& b) : mem_(&b), size_(b.size()) {}
  explicit Bytes(std::ifstream& f) : file_(&f) {
    f.seekg(0, std::ios::end);
    size_ = static_cast<uint64_t>(f.tellg());
  }
  uint64_t size() const { return size_; }
  // The range must be checked against size() first: near the end, the memory source gives a
  // shorter string while the file source leaves zero bytes in the tail.
  std::string get(uint64_t at, uint64_t n) const {
    if (mem_) return mem_->substr(at, n);
    std::string out(n, '\0');
    // A read that came up short leaves the stream failed, and a seek does nothing on a failed
    // stream, so the state is reset first.
    file_->clear();
    file_->seekg(static_cast<std::streamoff>(at));
    file_->read(out.data(), static_cast<std::streamsize>(n));
    return out;
  }
  template <typename T>
  T le(uint64_t at) const {
    // The bytes are taken in the host's order, so the values are right on a little-endian host.
    T v{};
    const std::string b = get(at, sizeof v);
    std::memcpy(&v, b.data(), sizeof v);
    return v;
  }

 private:
  const std::string* mem_ = nullptr;
  std::ifstream* file_ = nullptr;
  uint64_t size_ = 0;
};

std::string at(uint64_t offset) { return " at " + std::to_string(offset); }

std::string quoted(const std::string& s) { return "'" + s + "'"; }

Av2Walk walk(const Bytes& b, bool payloads) {
  Av2Walk w;
  w.size = b.size();
  if (w.size < kSfh) {
    w.error = "no stream-file header";
    return w;
  }
  w.magic = b.le<uint16_t>(0);
  w.version = b.le<uint16_t>(2);
  w.flags = b.le<uint32_t>(4);
  w.index_offset = b.le<uint64_t>(8);
  if (w.magic != 0x3200 || w.version != 0x0503) {
    w.error = "not an AV2 stream-file header";
    return w;
  }
  // Index offset 0 marks a file without an index, whose records run to its last byte. Otherwise
  // the records must end exactly at the offset, since the loop below is left without an error only
  // when pos equals end.
  const uint64_t end = w.index_offset ? w.index_offset : w.size;
  if (end > w.size || end < kSfh) {
    w.error = "index offset outside the file";
    return w;
  }
  uint64_t pos = kSfh;
  while (pos < end) {
    if (pos + kFsh > end) {
      w.error = "frame header cut short" + at(pos);
      return w;
    }
    Av2Record r{pos, {}, {}};
    const std::string h = b.get(pos, kFsh);
    std::memcpy(&r.h, h.data(), kFsh);
    if (r.h.startcode != QV_FSH_STARTCODE) {
      w.error = "no start code" + at(pos);
      return w;
    }
    // fshlength counts the header too: 1000 bytes of video and no sound need 1072. This also
    // guarantees that the subtraction below cannot go under zero.
    if (r.h.fshlength != kFsh + r.h.v_length + r.h.a_length) {
      w.error = "record lengths disagree" + at(pos);
      return w;
    }
    const uint64_t payload = r.h.fshlength - kFsh;
    if (pos + kFsh + payload > end) {
      w.error = "payload cut short" + at(pos);
      return w;
    }
    if (payloads) {
      const std::string p = b.get(pos + kFsh, payload);
      r.payload.assign(p.begin(), p.end());
    }
    pos += kFsh + payload;
    w.records.push_back(std::move(r));
  }
  if (!w.index_offset) return w;
  if (pos + kIfih > w.size) {
    w.error = "index header cut short";
    return w;
  }
  if (b.le<uint16_t>(pos) != 0x3230 || b.le<uint16_t>(pos + 2) != 0x0503 || b.le<uint32_t>(pos + 4) != 0) {
    w.error = "not an index header" + at(pos);
    return w;
  }
  const uint32_t n = b.le<uint32_t>(pos + 8);
  // The entries must fill the rest of the file exactly: 3 entries need 12 + 60 = 72 bytes from
  // pos. The count is widened before multiplying, so a huge one cannot wrap round to a fitting
  // size and reach the loop.
  if (pos + kIfih + uint64_t{n} * kIfi != w.size) {
    w.error = "the index does not end the file: " + std::to_string(n) + " entries, " +
              std::to_string(w.size - pos - kIfih) + " bytes";
    return w;
  }
  w.indexed = true;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t e = pos + kIfih + uint64_t{i} * kIfi;
    w.index.push_back({b.le<uint32_t>(e), b.le<uint32_t>(e + 4), b.le<uint64_t>(e + 8), b.le<uint32_t>(e + 16)});
  }
  return w;
}

}  // namespace

Av2Walk walk_av2_bytes(const std::string& bytes) { return walk(Bytes(bytes), true); }

Av2Walk walk_av2(const std::string& host_path, bool payloads) {
  std::ifstream in(host_path, std::ios::binary);
  if (!in) {
    Av2Walk w;
    w.error = "cannot read " + host_path;
    return w;
  }
  return walk(Bytes(in), payloads);
}

std::string av2_index_problems(const Av2Walk& w, uint32_t file_id) {
  std::ostringstream out;
  if (!w.indexed) return "no index";
  std::vector<const Av2Record*> iframes;
  for (const auto& r : w.records)
    if (r.iframe()) iframes.push_back(&r);
  // I-frames past the 600th are expected to have no entry: 700 of them still need exactly 600.
  if (iframes.size() > 600) iframes.resize(600);
  if (w.index.size() != iframes.size())
    out << w.index.size() << " entries for " << iframes.size() << " I-frames; ";
  for (size_t i = 0; i < w.index.size() && i < iframes.size(); ++i) {
    const Av2Entry& e = w.index[i];
    const Av2Record& r = *iframes[i];
    // Entry offsets start after the file header, so the first record, at 16 in the file, is 0 in
    // the index.
    if (e.offset + kSfh != r.offset || e.time != r.h.time || e.channel != r.h.v_ch_id_l || e.file_id != file_id)
      out << "entry " << i << " {" << e.time << ", " << e.file_id << ", " << e.offset << ", " << e.channel
          << "} for the I-frame at " << r.offset << "; ";
  }
  return out.str();
}

std::string av2_final_name(int id, const std::vector<qv_fsh_t>& headers, char letter) {
  const qv_fsh_t* first = nullptr;
  const qv_fsh_t* last = nullptr;
  for (const auto& h : headers) {
    // The first I-frame is fixed once found, while last moves on with later video. A lone I-frame
    // is both, which gives a duration of 0.
    if (!first && h.v_length && h.vop_type == 1) first = &h;
    if (first && h.v_length) last = &h;
  }
  if (!first) return "";
  // In milliseconds, widened before multiplying: from 100 s 900 ms to 102 s 100 ms is 102100 -
  // 100900 = 1200.
  const int64_t d = (int64_t{last->time} * 1000 + last->msec) - (int64_t{first->time} * 1000 + first->msec);
  const time_t start = first->time;
  struct tm t{};
  gmtime_r(&start, &t);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &t);
  char name[128];
  std::snprintf(name, sizeof name, "zeb_%04d_%s_%03d_%lld_%c.av2", id, stamp, static_cast<int>(first->msec),
                static_cast<long long>(d > 0 ? d : 0), letter);
  return name;
}

std::vector<qv_fsh_t> av2_headers(const Av2Walk& w) {
  std::vector<qv_fsh_t> out;
  for (const auto& r : w.records) out.push_back(r.h);
  return out;
}

std::vector<uint8_t> av2_camera_stream(const Av2Walk& w, unsigned channel, size_t* pictures) {
  std::vector<uint8_t> out;
  size_t n = 0;
  bool started = false;
  for (const auto& r : w.records) {
    if (!r.video() || r.h.v_ch_id_l != channel) continue;
    // Pictures before the camera's first I-frame are skipped, as they refer to ones the stream
    // does not hold.
    started = started || r.iframe();
    if (!started) continue;
    // Video comes first in a payload, so v_length cuts off any sound behind it. The walk must have
    // been made with payloads.
    out.insert(out.end(), r.payload.begin(), r.payload.begin() + r.h.v_length);
    ++n;
  }
  if (pictures) *pictures = n;
  return out;
}

FfmpegDecode ffmpeg_decode_h264(const std::vector<uint8_t>& stream, const std::string& scratch_path) {
  FfmpegDecode d;
  {
    // The inner scope closes the file, so its bytes are flushed before ffmpeg opens it.
    std::ofstream f(scratch_path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  const std::string errors = scratch_path + ".err";
  // One line per decoded picture; errors go to their own file.
  const std::string cmd = "ffmpeg -nostdin -v error -f h264 -i " + quoted(scratch_path) +
                          " -map 0:v:0 -fps_mode passthrough -f framemd5 - 2>" + quoted(errors);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return d;
  char line[512];
  while (std::fgets(line, sizeof line, p))
    if (line[0] != '#') ++d.pictures;
  // Waits for the command to end, so the error file is complete when it is read below.
  d.status = ::pclose(p);
  std::ifstream e(errors);
  d.errors.assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
  std::remove(errors.c_str());
  std::remove(scratch_path.c_str());
  return d;
}

std::string av2_open_file_bytes(const std::vector<Av2Record>& records) {
  // Bytes 8 to 15 are never overwritten, which leaves the index offset at 0.
  std::string b(kSfh, '\0');
  const uint16_t magic = 0x3200, version = 0x0503;
  const uint32_t flags = 0x00009025;
  std::memcpy(&b[0], &magic, 2);
  std::memcpy(&b[2], &version, 2);
  std::memcpy(&b[4], &flags, 4);
  for (const auto& r : records) {
    b.append(reinterpret_cast<const char*>(&r.h), kFsh);
    b.append(reinterpret_cast<const char*>(r.payload.data()), r.payload.size());
  }
  return b;
}
