/*
 * Codes one synthetic picture per call with an encoder that stays open for the object's life. The
 * picture counter serves both as the timestamp and as the shift of the pattern. SPS and PPS are
 * taken once at construction and put in front of IDR pictures by hand. If the encoder does not
 * open, the object still exists but hands out empty pictures.
 */
#include "h264_encode.h"

#include <x264.h>

struct H264Frames::Impl {
  x264_t* enc = nullptr;
  int width = 0;
  int height = 0;
  int64_t pts = 0;
  std::vector<uint8_t> headers;  // SPS and PPS
  std::vector<uint8_t> y, cb, cr;
};

H264Frames::H264Frames(int width, int height, int fps) : impl_(new Impl) {
  Impl& m = *impl_;
  m.width = width;
  m.height = height;
  x264_param_t p;
  // The zerolatency tuning turns off lookahead and frame delay, so a picture comes back from the
  // same call that put it in.
  x264_param_default_preset(&p, "ultrafast", "zerolatency");
  p.i_width = width;
  p.i_height = height;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = static_cast<uint32_t>(fps);
  p.i_fps_den = 1;
  p.i_threads = 1;
  p.i_bframe = 0;
  p.i_slice_count = 1;
  // With no keyframe limit and no scene cut detection, the encoder does not insert keyframes of
  // its own in mid-stream.
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p.i_scenecut_threshold = 0;
  p.b_repeat_headers = 0;
  p.b_aud = 0;
  p.b_annexb = 1;
  p.i_log_level = X264_LOG_ERROR;
  x264_param_apply_profile(&p, "baseline");
  m.enc = x264_encoder_open(&p);
  if (!m.enc) return;
  x264_nal_t* nals;
  int count;
  if (x264_encoder_headers(m.enc, &nals, &count) >= 0)
    for (int i = 0; i < count; ++i)
      if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS)
        m.headers.insert(m.headers.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
  m.y.resize(static_cast<size_t>(width * height));
  // 4:2:0 chroma has half the width and half the height: 320 x 180 gives 57600 luma bytes and
  // 14400 in each chroma plane. Both dimensions should be even.
  m.cb.resize(static_cast<size_t>(width * height / 4));
  m.cr.resize(m.cb.size());
}

H264Frames::~H264Frames() {
  if (impl_->enc) x264_encoder_close(impl_->enc);
}

std::vector<uint8_t> H264Frames::next(bool idr) {
  Impl& m = *impl_;
  std::vector<uint8_t> out;
  if (!m.enc) return out;
  // A diagonal ramp that moves a little with every picture.
  const int t = static_cast<int>(m.pts);
  for (int r = 0; r < m.height; ++r)
    for (int c = 0; c < m.width; ++c) m.y[static_cast<size_t>(r * m.width + c)] = static_cast<uint8_t>(r + c + 3 * t);
  for (size_t i = 0; i < m.cb.size(); ++i) {
    m.cb[i] = static_cast<uint8_t>(128 + t);
    m.cr[i] = static_cast<uint8_t>(128 - t);
  }
  x264_picture_t in, done;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  in.img.plane[0] = m.y.data();
  in.img.plane[1] = m.cb.data();
  in.img.plane[2] = m.cr.data();
  in.img.i_stride[0] = m.width;
  in.img.i_stride[1] = in.img.i_stride[2] = m.width / 2;
  in.i_type = idr ? X264_TYPE_IDR : X264_TYPE_P;
  in.i_pts = m.pts++;
  x264_nal_t* nals;
  int count;
  if (x264_encoder_encode(m.enc, &nals, &count, &in, &done) <= 0) return out;
  // Goes by the type the encoder reports, not the one asked for, so the headers match the slice
  // that follows.
  if (done.i_type == X264_TYPE_IDR) out = m.headers;
  for (int i = 0; i < count; ++i)
    if (nals[i].i_type == NAL_SLICE || nals[i].i_type == NAL_SLICE_IDR)
      out.insert(out.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
  return out;
}
