/*
 * Wraps coded pictures in 72-byte frame headers and sets both cameras on one timeline. Short runs
 * of pictures are repeated by index for as long as the plan asks, with front, sound and rear in
 * that order within a frame.
 */
#include "x264_records.h"

#include <algorithm>
#include <cstring>

#include "x264_pictures.h"

FrameRecord make_frame_record(int ch, uint64_t ms, int fld, bool key, const std::vector<uint8_t>& video,
                              size_t audio) {
  FrameRecord r;
  r.h.startcode = QV_FSH_STARTCODE;
  r.h.version = QV_FSH_VERSION;
  r.h.v_ch_id_l = ch;
  r.h.time = static_cast<uint32_t>(ms / 1000);
  r.h.msec = ms % 1000;
  r.h.codec_type = 1;
  r.h.v_length = static_cast<uint32_t>(video.size());
  r.h.a_length = static_cast<uint32_t>(audio);
  r.h.vop_type = key ? 1 : 0;
  r.h.fps = kRecordsFps;
  r.h.fld_cnt = fld;
  r.h.fshlength = static_cast<uint32_t>(72 + video.size() + audio);
  // The fill covers the whole record, then header and video are copied over it, so only the sound
  // keeps it: fld 18 gives 0xA2.
  r.bytes.resize(72 + video.size() + audio, static_cast<uint8_t>(0xA0 + (fld & 0xF)));
  std::memcpy(r.bytes.data(), &r.h, 72);
  std::copy(video.begin(), video.end(), r.bytes.begin() + 72);
  return r;
}

std::vector<FrameRecord> two_camera_stream(const StreamPlan& p) {
  const int count = p.idr_every == 1 ? 2 : kRecordsFps;  // two IDR pictures alternate their ids
  const auto& front = x264_pictures(320, 180, count, p.idr_every);
  const auto& rear = x264_pictures(176, 144, count, p.idr_every);
  std::vector<FrameRecord> out;
  if (front.empty() || rear.empty()) return out;
  for (int n = 0; n < p.seconds * kRecordsFps; ++n) {
    const int f = n % kRecordsFps;
    // Frame 45 is second 1, frame 15, so 1000 + 500 = 1500 ms after the start; fractions are cut
    // off, as in 33 ms for frame 1.
    const uint64_t ms = p.t0_ms + uint64_t(n / kRecordsFps) * 1000 + f * 1000 / kRecordsFps;
    const int i = n % count;
    out.push_back(make_frame_record(0, ms, f, i % p.idr_every == 0, front[i]));
    if (p.audio_every && f % p.audio_every == 0) out.push_back(make_frame_record(0, ms, f, false, {}, 2048));
    if (p.cameras > 1) {
      // Adding count keeps the index from going negative: with phase 15 and count 30, frame 0
      // takes picture 15 and frame 15 takes picture 0, an IDR.
      const int j = ((n - p.rear_phase) % count + count) % count;
      out.push_back(make_frame_record(1, ms, f, j % p.idr_every == 0, rear[j]));
    }
  }
  return out;
}
