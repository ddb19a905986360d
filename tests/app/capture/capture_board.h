// The board the recorder's capture layer runs on in these suites: one
// sandbox for the whole program (the capture layer opens its nodes once
// per process), the four capture modules with their paths held for
// stepping, the front sensor and encunit loaded, the framebuffer, overlay
// and composite nodes, and a multiplexer node of the test's own that keeps
// every request. hal_capture_init runs once, at the start, with the stream
// table below; what it sent is kept.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/display_outputs.h"
#include "hal/quince/enc_stream_param.h"

namespace capture_test {

// Stream records: both main streams 640x360, both sub streams 320x180.
inline constexpr unsigned kMainW = 640, kMainH = 360, kSubW = 320, kSubH = 180;
const enc_stream_param* stream_table();

// One request the multiplexer node took: its number and argument bytes (an
// int, a record, or none), or a mapping (request 0, the length in len).
struct MuxRequest {
  unsigned long request;
  std::vector<uint8_t> arg;
  size_t len = 0;
  bool operator==(const MuxRequest&) const = default;
};
std::vector<MuxRequest> mux_requests();
void clear_mux_requests();
// A request record's bytes, as the node keeps them.
template <typename T>
std::vector<uint8_t> bytes(const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  return {p, p + sizeof v};
}
inline std::vector<uint8_t> int_arg(int v) { return bytes(v); }

// What hal_capture_init sent to the output nodes and the multiplexer, and
// printed.
const std::vector<sim::devices::OutputRequest>& init_output_requests();
const std::vector<MuxRequest>& init_mux_requests();
const std::string& init_console();

// The console output of its scope; shown on the error stream once the test
// has failed.
class Console {
 public:
  Console() { testing::internal::CaptureStdout(); }
  ~Console() {
    if (!taken_) text();
  }
  std::string text() {
    taken_ = true;
    std::fflush(stdout);
    std::string s = testing::internal::GetCapturedStdout();
    if (::testing::Test::HasFailure()) std::fputs(s.c_str(), stderr);
    return s;
  }

 private:
  bool taken_ = false;
};

}  // namespace capture_test
