// The recorder's AVI files as tests read them: their RIFF chunks by their
// bytes (the header lists, the movi chunks in file order, the idx1
// entries), and what the outside tools make of them (ffprobe's streams
// and packets, ffmpeg's decoding of the video).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RiffChunk {
  std::string fcc;
  uint64_t offset;   // of its header, from the start of the file
  uint32_t size;     // the size field
  std::string data;  // size bytes (as far as the file holds them)
};

struct RiffIndexEntry {
  std::string fcc;
  uint32_t flags;
  uint32_t offset;
  uint32_t size;
};

class RiffView {
 public:
  explicit RiffView(std::string bytes);
  static RiffView of_file(const std::string& host_path);

  const std::string& bytes() const { return b_; }
  uint32_t u32(size_t at) const;
  uint16_t u16(size_t at) const;
  std::string fcc(size_t at) const;

  // Where the movi list's first chunk starts (0 without a movi list) and
  // where its chunks end by the list's size (the file's end for a size of
  // 0xFFFFFFFF or one past the end).
  size_t movi_begin() const { return movi_begin_; }
  size_t movi_end() const { return movi_end_; }
  // The chunks of the movi list in file order, each at an even offset.
  std::vector<RiffChunk> movi() const;
  // The idx1 entries (the chunk right after the movi list); empty when
  // there is none.
  std::vector<RiffIndexEntry> index() const;

 private:
  std::string b_;
  size_t movi_begin_ = 0;
  size_t movi_end_ = 0;
};

// One line per stream, as ffprobe lists them:
// "codec_type,codec_name,sample_rate,channels" (empty fields for video and
// text streams), in stream order; "" when ffprobe refuses the file.
std::vector<std::string> ffprobe_streams(const std::string& host_path);
// The packets ffprobe reads from each stream, in stream order.
std::vector<long> ffprobe_packets(const std::string& host_path);

struct VideoDecode {
  int status = -1;
  size_t pictures = 0;
  std::string errors;  // what ffmpeg reported; empty when it decoded cleanly
};
// ffmpeg decoding the file's first video stream, every picture.
VideoDecode ffmpeg_decode_video(const std::string& host_path);

// Both tools are there.
bool have_ffmpeg();
