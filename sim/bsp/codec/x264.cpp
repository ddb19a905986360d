// The x264 encoder: real H.264 for system runs. Baseline, one slice, the
// quantiser of each picture as the caller asks, an IDR picture exactly when
// asked (no scene cut, no key interval of its own), no picture delay, and
// only SPS, PPS and slices in what it hands out (no SEI, no AUD).
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "backend.h"

#include <x264.h>

extern "C" int hostk_printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

namespace hostk::codec {
namespace {

void log_to_printk(void*, int level, const char* fmt, va_list args) {
  if (level > X264_LOG_WARNING) return;
  char text[256];
  std::vsnprintf(text, sizeof text, fmt, args);
  hostk_printk("<3>vpu: x264: %s", text);
}

class X264 final : public Encoder {
 public:
  ~X264() override {
    if (enc_) x264_encoder_close(enc_);
  }

  bool open(const Settings& s, std::string* error) {
    s_ = s;
    x264_param_t p;
    if (x264_param_default_preset(&p, "ultrafast", nullptr) < 0) {
      *error = "no ultrafast preset";
      return false;
    }
    p.i_width = s.width;
    p.i_height = s.height;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = static_cast<uint32_t>(s.fps);
    p.i_fps_den = 1;
    p.b_vfr_input = 0;
    // One picture in, the same picture out, in one slice.
    p.i_threads = 1;
    p.b_sliced_threads = 0;
    p.i_lookahead_threads = 1;
    p.i_sync_lookahead = 0;
    p.rc.i_lookahead = 0;
    p.i_bframe = 0;
    p.i_slice_count = 1;
    // I-pictures only when asked.
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    p.i_scenecut_threshold = 0;
    p.b_intra_refresh = 0;
    // Every picture carries the caller's quantiser (i_qpplus1), whatever its
    // type, for all its macroblocks. Constant-quantiser mode would clamp a
    // forced quantiser to a few steps around its own, so the rate mode is
    // constant quality with the full range open; it never chooses a value.
    p.rc.i_rc_method = X264_RC_CRF;
    p.rc.f_rf_constant = 24;
    p.rc.i_qp_min = 1;
    p.rc.i_qp_max = 51;
    p.rc.i_aq_mode = X264_AQ_NONE;
    p.rc.b_mb_tree = 0;
    // Headers once, through the header operation.
    p.b_repeat_headers = 0;
    p.b_aud = 0;
    p.b_annexb = 1;
    p.i_log_level = X264_LOG_WARNING;
    p.pf_log = log_to_printk;
    if (x264_param_apply_profile(&p, "baseline") < 0) {
      *error = "x264 refuses the Baseline profile";
      return false;
    }
    enc_ = x264_encoder_open(&p);
    if (!enc_) {
      *error = "x264_encoder_open failed";
      return false;
    }
    return true;
  }

  int header(int nal_type, std::vector<uint8_t>* out) override {
    x264_nal_t* nals;
    int count;
    if (x264_encoder_headers(enc_, &nals, &count) < 0) return -1;
    for (int i = 0; i < count; ++i)
      if (nals[i].i_type == nal_type) {
        out->assign(nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
        return 0;
      }
    return -1;
  }

  int encode(const Picture& pic, bool idr, int qp, std::vector<uint8_t>* out, bool* intra) override {
    x264_picture_t in, done;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = const_cast<uint8_t*>(pic.y);
    in.img.plane[1] = const_cast<uint8_t*>(pic.cb);
    in.img.plane[2] = const_cast<uint8_t*>(pic.cr);
    in.img.i_stride[0] = s_.width;
    in.img.i_stride[1] = in.img.i_stride[2] = s_.width / 2;
    in.i_type = idr ? X264_TYPE_IDR : X264_TYPE_P;
    in.i_qpplus1 = qp + 1;
    in.i_pts = pts_++;
    x264_nal_t* nals;
    int count;
    if (x264_encoder_encode(enc_, &nals, &count, &in, &done) <= 0) return -1;  // 0: held back
    out->clear();
    for (int i = 0; i < count; ++i)
      if (nals[i].i_type == NAL_SLICE || nals[i].i_type == NAL_SLICE_IDR)
        out->insert(out->end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    *intra = done.i_type == X264_TYPE_IDR;
    return out->empty() ? -1 : 0;
  }

 private:
  Settings s_{};
  x264_t* enc_ = nullptr;
  int64_t pts_ = 0;
};

}  // namespace

std::unique_ptr<Encoder> make_x264(const Settings& s, std::string* error) {
  auto e = std::make_unique<X264>();
  if (!e->open(s, error)) return nullptr;
  return e;
}

}  // namespace hostk::codec
