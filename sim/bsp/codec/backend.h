// The codec kit's encoders behind OST_VPU_ENC: one per open instance, fed
// with pictures already checked against physical memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hostk::codec {

struct Picture {
  const uint8_t* y;
  const uint8_t* cb;
  const uint8_t* cr;
};

struct Settings {
  int width;   // even
  int height;  // even
  int fps;     // pictures per second, above 0
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // SPS (nal_unit_type 7) or PPS (8) with its start code.
  virtual int header(int nal_type, std::vector<uint8_t>* out) = 0;
  // One picture, an IDR picture when idr is set, at quantiser qp: its slice
  // NAL units with start codes; *intra tells whether it came out as IDR.
  virtual int encode(const Picture& pic, bool idr, int qp, std::vector<uint8_t>* out, bool* intra) = 0;
};

// Brings a model slice to n bytes (at least its NAL header and one byte),
// still a slice that decodes to nothing.
void model_resize(std::vector<uint8_t>* slice, size_t n);

// Both return null with *error set when the settings cannot be served.
std::unique_ptr<Encoder> make_model(const Settings& s, std::string* error);
std::unique_ptr<Encoder> make_x264(const Settings& s, std::string* error);

}  // namespace hostk::codec
