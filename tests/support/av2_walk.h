// A reading of AV2 files by their bytes, for the tests of the AV2 writers
// and of the repair: the stream-file header, every frame record, the
// trailing I-frame index; the index checked against the records; each
// camera's H.264 taken out and decoded by ffmpeg; and the bytes of a file
// that was never closed, for the repair to finish.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uapi/qv_stream.h"

struct Av2Record {
  uint64_t offset;  // of its header in the file
  qv_fsh_t h;
  std::vector<uint8_t> payload;  // fshlength - 72 bytes
  bool video() const { return h.v_length != 0; }
  bool iframe() const { return h.v_length != 0 && h.vop_type == 1; }
};

struct Av2Entry {
  uint32_t time;
  uint32_t file_id;
  uint64_t offset;  // from the end of the 16-byte header
  uint32_t channel;
};

struct Av2Walk {
  std::string error;  // empty when the whole file reads as an AV2 file
  uint64_t size = 0;
  uint16_t magic = 0, version = 0;
  uint32_t flags = 0;
  uint64_t index_offset = 0;
  std::vector<Av2Record> records;
  bool indexed = false;  // an index follows the records
  std::vector<Av2Entry> index;
};

// A closed file: header, records up to the index offset, the index up to
// the end. A file with index offset 0: records up to the end. Without
// payloads the records keep only their headers (for big files).
Av2Walk walk_av2_bytes(const std::string& bytes);
Av2Walk walk_av2(const std::string& host_path, bool payloads = true);

// Where the index and the records disagree ("" when they agree): every
// I-frame record (video, vop_type 1) has its entry, in file order, with
// its time, its channel, its position and the file id; at most 600.
std::string av2_index_problems(const Av2Walk& walk, uint32_t file_id);

// The final name a closed file of that id must have:
// zeb_<id>_<date>_<time>_<ms>_<duration ms>_<letter>.av2 of its first
// I-frame and its last video record from there (duration 0 when the clock
// went back); "" without an I-frame.
std::string av2_final_name(int id, const std::vector<qv_fsh_t>& headers, char letter);
std::vector<qv_fsh_t> av2_headers(const Av2Walk& walk);

// One camera's H.264 from its first I-frame in the file: the payloads of
// its video records, back to back. pictures: how many there are.
std::vector<uint8_t> av2_camera_stream(const Av2Walk& walk, unsigned channel, size_t* pictures);

// ffmpeg -f h264 on the stream (written to scratch_path): the pictures
// it decoded and what it reported; status is ffmpeg's exit status.
struct FfmpegDecode {
  int status = -1;
  size_t pictures = 0;
  std::string errors;
};
FfmpegDecode ffmpeg_decode_h264(const std::vector<uint8_t>& stream, const std::string& scratch_path);

// The bytes of a file left open: its header with index offset 0, then the
// records' headers and payloads.
std::string av2_open_file_bytes(const std::vector<Av2Record>& records);
