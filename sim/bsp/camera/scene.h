// The synthetic picture of a capture path (internal to the camera library).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostk::bsp::camera::detail {

// Draws YUV 4:2:0 pictures of one camera at one size: a still gradient in
// the camera's tint, a box that moves with the frame number, the camera's
// name and frame number as text at the top and the block code at the
// bottom. The still part is drawn once per size and copied per frame, or,
// into a buffer that holds an earlier picture of the same scene, put back
// only where that picture's box and text were.
class Scene {
 public:
  // What a buffer holds of the scene: the set-up it was drawn with (0 for
  // nothing known) and where its moving parts were.
  struct Drawn {
    uint64_t setup = 0;
    unsigned box_x = 0, box_y = 0, box = 0;
    unsigned text_x = 0, text_y = 0, text_w = 0, text_h = 0;
  };

  void set(unsigned camera, std::string name, unsigned width, unsigned height);
  // y, cb and cr planes of width x height and (width/2) x (height/2), tightly
  // packed. drawn describes the buffer and is updated; null: drawn whole.
  void render(uint8_t* y, uint8_t* cb, uint8_t* cr, uint32_t frame, Drawn* drawn = nullptr) const;

 private:
  void restore(uint8_t* y, uint8_t* cb, uint8_t* cr, const Drawn& d) const;

  unsigned camera_ = 0, width_ = 0, height_ = 0;
  std::string name_;
  std::vector<uint8_t> still_;  // Y, Cb, Cr
  uint64_t setup_ = 0;          // changes with every set-up that draws the still part anew
};

}  // namespace hostk::bsp::camera::detail
