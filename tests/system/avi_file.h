// Reading the recorder's AVI files in system tests: outside tools (ffprobe,
// ffmpeg) and the file's own chunks (pictures and frame headers).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "uapi/qv_stream.h"

struct Output {
  int status = -1;
  std::string text;
};
// Runs a host command and takes what it prints.
Output run(const std::string& command);
std::string shell_quoted(const std::string& s);

using Fields = std::map<std::string, std::string>;
// One record of key=value fields per stream, in stream order.
std::vector<Fields> probe_streams(const std::string& file);

struct Chunk {
  std::string tag;
  std::vector<uint8_t> data;
};
// The chunks of the "movi" list, in file order.
std::vector<Chunk> movi_chunks(const std::string& file);
// An H.264 access unit with an IDR slice (NAL type 5).
bool has_idr(const std::vector<uint8_t>& es);

// What one file holds per camera.
struct Camera {
  std::vector<qv_fsh_t> headers;  // the frame-header stream, in order
  bool first_picture_idr = false;
  int pictures = 0;
  std::vector<uint32_t> frames;  // block-code frame numbers of the decoded pictures
};

struct Recording {
  std::string path;
  Camera cam[2];
};

// The paths of a folder's files, sorted (none when it is missing).
std::vector<std::string> files_in(const std::string& dir);

// Milliseconds of the board clock.
uint64_t stamp(const qv_fsh_t& h);
// The two video streams are 00dc (front) and 01dc (rear); the frame
// headers are the 72-byte chunks that begin with the start code.
void read_chunks(Recording* r);
