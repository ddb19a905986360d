// Real H.264 pictures for tests that build frame records themselves: a run
// of pictures coded by the codec kit's x264 encoder from a moving test
// pattern, SPS and PPS in front of every IDR picture (as the encoder
// module hands them out). The run can be repeated back to back: every
// IDR picture starts afresh. Suites that use it link the kernel
// (hostk_link_kernel), which carries the codec kit.
#pragma once

#include <cstdint>
#include <vector>

using Picture264 = std::vector<uint8_t>;

// count pictures of width x height, an IDR picture at every idr_every-th
// one (from the first); made once per size and pattern, then shared.
const std::vector<Picture264>& x264_pictures(int width, int height, int count, int idr_every);
