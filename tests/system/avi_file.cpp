/*
 * Reads AVI recordings two ways. ffprobe, started through the shell, gives one field map per
 * stream, while a direct walk over the RIFF bytes gives the chunks of the "movi" list. The
 * per-camera reader builds on that walk: it counts pictures by chunk tag and sorts frame headers
 * by the channel each one carries. Nothing is kept between calls, so each call reads its file
 * afresh.
 */
#include "avi_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
}  // namespace

// The status stays -1 when popen fails; otherwise it is the raw wait status, so an exit code of 1
// shows as 256. Only standard output is taken, unless the command itself redirects 2>&1.
Output run(const std::string& command) {
  Output o;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return o;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.text.append(buf, n);
  o.status = ::pclose(p);
  return o;
}

std::string shell_quoted(const std::string& s) { return "'" + s + "'"; }

// One record of key=value fields per stream, in stream order.
std::vector<Fields> probe_streams(const std::string& file) {
  const Output o =
      run("ffprobe -v error -show_entries "
          "stream=index,codec_type,codec_name,width,height,sample_rate,channels,bits_per_sample "
          "-of compact=p=0 " +
          shell_quoted(file));
  std::vector<Fields> out;
  std::istringstream lines(o.text);
  for (std::string line; std::getline(lines, line);) {
    Fields f;
    std::istringstream parts(line);
    for (std::string kv; std::getline(parts, kv, '|');)
      if (const size_t eq = kv.find('='); eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
    out.push_back(f);
  }
  return out;
}

// The chunks of the "movi" list, in file order.
std::vector<Chunk> movi_chunks(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Chunk> out;
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0) return out;
  for (size_t at = 12; at + 12 <= b.size();) {
    const uint32_t size = le32(&b[at + 4]);
    if (std::memcmp(&b[at], "LIST", 4) == 0 && std::memcmp(&b[at + 8], "movi", 4) == 0) {
      // A LIST's size counts from its type word, hence at + 8 + size. The cap at the file's length
      // lets a list whose size runs past the end still yield its whole chunks.
      const size_t end = std::min(b.size(), at + 8 + size);
      for (size_t c = at + 12; c + 8 <= end;) {
        const uint32_t n = le32(&b[c + 4]);
        if (c + 8 + n > end) break;
        out.push_back({std::string(reinterpret_cast<const char*>(&b[c]), 4),
                       std::vector<uint8_t>(b.begin() + long(c) + 8, b.begin() + long(c + 8 + n))});
        // Chunks are padded to even length and the pad byte is not in n: n = 5 moves on by 14.
        c += 8 + n + (n & 1);
      }
      break;
    }
    at += 8 + size + (size & 1);
  }
  return out;
}

// An H.264 access unit with an IDR slice (NAL type 5).
bool has_idr(const std::vector<uint8_t>& es) {
  for (size_t i = 0; i + 3 < es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && (es[i + 3] & 0x1F) == 5) return true;
  return false;
}

std::vector<std::string> files_in(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Widening comes before the product, which would not fit 32 bits: 1700000000 s and 250 ms give
// 1700000000250.
uint64_t stamp(const qv_fsh_t& h) { return uint64_t(h.time) * 1000 + h.msec; }

// The two video streams are 00dc (front) and 01dc (rear); the frame
// headers are the 72-byte chunks that begin with the start code.
void read_chunks(Recording* r) {
  for (const Chunk& c : movi_chunks(r->path)) {
    if (c.tag == "00dc" || c.tag == "01dc") {
      Camera& cam = r->cam[c.tag[1] - '0'];
      if (cam.pictures++ == 0) cam.first_picture_idr = has_idr(c.data);
    } else if (c.data.size() == sizeof(qv_fsh_t) && le32(c.data.data()) == QV_FSH_STARTCODE) {
      qv_fsh_t h;
      std::memcpy(&h, c.data.data(), sizeof h);
      if (h.v_ch_id_l < 2) r->cam[h.v_ch_id_l].headers.push_back(h);
    }
  }
}
