// A two-camera recording written by the AVI library the way the recorder's
// AVI1 writer writes one: per front frame its chunk and its frame header
// chunk, every other tick a rear frame and its header, audio as it comes,
// the header rewritten after every front I-frame. The pictures are real
// H.264 (x264) so that outside players can decode the files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Recording {
  std::string unclosed;  // as a power loss leaves it: the last rewrite's header, no index
  std::string closed;    // the same after AVI_close
  std::vector<std::string> front;  // the coded pictures, in order
  std::vector<std::string> rear;
  std::string pcm;  // all audio, in order
  long audio_chunks = 0;
  uint32_t first_sec = 0;  // capture time of the first frame header
};

// Front 320x176, rear 160x96, mono 16-bit 22050 Hz audio, event type 1.
inline constexpr int kFrontWidth = 320;
inline constexpr int kFrontHeight = 176;
inline constexpr int kRearWidth = 160;
inline constexpr int kRearHeight = 96;

// Writes the recording at the board path (the file must not exist) and
// closes it; empty bytes on failure (with a test failure).
Recording write_recording(const char* path);

// The 72-byte frame header as the recorder stores it: start code 0x1FF,
// capture seconds at byte 12, milliseconds at byte 26.
std::string frame_header(uint32_t sec, uint16_t msec);

// Writes bytes to a host file, replacing it.
void put_file(const std::string& host_path, const std::string& bytes);

// Little-endian stores into a byte string.
void put32(std::string& b, size_t at, uint32_t v);
