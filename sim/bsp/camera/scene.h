// The synthetic picture of a capture path (internal to the camera library).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostk::bsp::camera::detail {

// Draws YUV 4:2:0 pictures of one camera at one size: a still gradient in
// the camera's tint, a box that moves with the frame number, the camera's
// name and frame number as text at the top and the block code at the
// bottom. The still part is drawn once per size and copied per frame.
class Scene {
 public:
  void set(unsigned camera, std::string name, unsigned width, unsigned height);
  // y, cb and cr planes of width x height and (width/2) x (height/2), tightly packed.
  void render(uint8_t* y, uint8_t* cb, uint8_t* cr, uint32_t frame) const;

 private:
  unsigned camera_ = 0, width_ = 0, height_ = 0;
  std::string name_;
  std::vector<uint8_t> still_;  // Y, Cb, Cr
};

}  // namespace hostk::bsp::camera::detail
