// Frame records as the encoder module makes them, built around real H.264
// pictures (x264_pictures.h): both cameras at 30 frames a second, front
// then rear, with sound records between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "uapi/qv_stream.h"

struct FrameRecord {
  qv_fsh_t h{};
  std::vector<uint8_t> bytes;  // header, then fshlength - 72 payload bytes
};

inline constexpr uint32_t kRecordsT0 = 1394014500;  // 2014-03-05 10:15:00 UTC
inline constexpr int kRecordsFps = 30;

// A record of channel ch captured at ms (milliseconds since the epoch):
// video of those bytes, or, without video, audio bytes of sound.
FrameRecord make_frame_record(int ch, uint64_t ms, int fld, bool key, const std::vector<uint8_t>& video,
                              size_t audio = 0);

struct StreamPlan {
  int seconds = 3;
  int cameras = 2;
  uint64_t t0_ms = uint64_t{kRecordsT0} * 1000;
  int rear_phase = 15;   // the rear camera's I-frame at this frame of its second
  int audio_every = 10;  // a sound record after every tenth front frame (0: none)
  int idr_every = kRecordsFps;  // 1: every picture an I-frame
};

// Front 320 x 180 and rear 176 x 144; each camera's pictures form one
// H.264 stream from its first I-frame on.
std::vector<FrameRecord> two_camera_stream(const StreamPlan& plan);
