/*
 * Feeds packets to a single-threaded libavcodec decoder and collects the pictures and the error
 * text in one result. Library messages arrive through a global pointer that is set on entry and
 * cleared on both ways out, so calls must not overlap. The collected frames belong to Decoded,
 * which frees them.
 */
#include "h264_decode.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/log.h>
}

namespace {

// libavcodec reports through a process-wide callback: one decode at a time.
std::string* g_av_errors;

void av_log_errors(void*, int level, const char* fmt, va_list args) {
  // Smaller levels are more serious, so this keeps errors and anything worse.
  if (level > AV_LOG_ERROR || !g_av_errors) return;
  char text[256];
  std::vsnprintf(text, sizeof text, fmt, args);
  *g_av_errors += text;
}

}  // namespace

Decoded::~Decoded() {
  for (auto* f : frames) av_frame_free(&f);
}

void decode_h264(const std::vector<std::vector<uint8_t>>& packets, Decoded* out) {
  g_av_errors = &out->errors;
  av_log_set_callback(av_log_errors);
  AVCodecContext* ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
  ctx->err_recognition = AV_EF_EXPLODE;
  ctx->thread_count = 1;
  if (avcodec_open2(ctx, ctx->codec, nullptr) != 0) {
    out->errors += "cannot open the H.264 decoder\n";
    avcodec_free_context(&ctx);
    g_av_errors = nullptr;
    return;
  }
  AVPacket* pkt = av_packet_alloc();
  auto drain = [&] {
    for (;;) {
      AVFrame* f = av_frame_alloc();
      // Both "needs more input" and "end of stream" come back as nonzero and end the drain; the
      // unused frame is freed here.
      if (avcodec_receive_frame(ctx, f) != 0) {
        av_frame_free(&f);
        return;
      }
      if (f->decode_error_flags) out->errors += "decode_error_flags set\n";
      out->frames.push_back(f);
    }
  };
  for (const auto& p : packets) {
    if (av_new_packet(pkt, static_cast<int>(p.size())) != 0) {
      out->errors += "out of memory\n";
      break;
    }
    std::memcpy(pkt->data, p.data(), p.size());
    if (avcodec_send_packet(ctx, pkt) != 0) out->errors += "packet refused\n";
    av_packet_unref(pkt);
    drain();
  }
  // A null packet tells the decoder that the input is over, so it releases the pictures it still
  // holds.
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  g_av_errors = nullptr;
}
