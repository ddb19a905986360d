// The board of the encoder suites: a sandbox, the kernel with the sensor
// placeholder and encunit loaded once for the whole program (the codec
// layer keeps its descriptors for the life of the process, as on the
// board), a codec-manager node, and stepped capture paths.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_record.h"
#include "camera/capture.h"
#include "hal/quince/enc_stream_param.h"
#include "uapi/qv_stream.h"
#include "uapi/venc.h"

namespace cam = hostk::bsp::camera;

// One record of the queue as a test sees it.
struct QueueRecord {
  uint32_t index;  // table entry
  uint32_t offset, size;
  qv_fsh_t h;
  bool video() const { return h.v_length != 0; }
  bool audio() const { return h.a_length != 0; }
};

class EncoderBoardTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Both main streams at w x h, fps, one I-picture a second, through the
  // codec layer; the queue emptied. Returns the encoder descriptor.
  int start_encoder(unsigned w0, unsigned h0, unsigned w1 = 320, unsigned h1 = 180, int fps = 30);

  // Empties the queue through the test's own descriptor. 0.
  int reset_queue();

  // Pairs of frames, front then rear, and an audio packet (two blocks
  // through the reader's audio push) after every audio_every pairs (0:
  // none). The newest rear frame stays with the encoder until the next.
  void feed(unsigned pairs, unsigned audio_every = 0);
  // Front frames only, in batches.
  void feed_front(unsigned frames);

  // The valid records, oldest first; the record at an offset.
  std::vector<QueueRecord> records() const;
  std::map<uint32_t, QueueRecord> by_offset() const;
  // The offset of a record the reader handed out (in the reader's mapping).
  static uint32_t offset_of(const uint8_t* rec);

  int fd_ = -1;           // the test's own descriptor and mapping
  qv_queue* q_ = nullptr;
  unsigned audio_packets_ = 0;
  // The audio record, for the suites that start it.
  std::optional<AudioRecord> audio_record_;
};

// Holds the console output of its scope (also when an assertion leaves
// the scope early). Once the test has failed, the output, with the failure
// messages in it, goes to the error stream.
class StdoutCapture {
 public:
  StdoutCapture() { testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (!taken_) text();
  }
  std::string text() {
    taken_ = true;
    std::string s = testing::internal::GetCapturedStdout();
    if (::testing::Test::HasFailure()) std::fputs(s.c_str(), stderr);
    return s;
  }

 private:
  bool taken_ = false;
};

// Capture time of a record in milliseconds.
inline uint64_t stamp(const qv_fsh_t& h) { return uint64_t(h.time) * 1000 + h.msec; }
