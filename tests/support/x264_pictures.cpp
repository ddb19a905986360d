/*
 * Codes runs of a moving test picture and keeps them for the life of the process, so requests with
 * the same size, count and IDR spacing share one encode. A failure is reported to the running test
 * and gives an empty run, which is kept like any other.
 */
#include "x264_pictures.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "backend.h"

namespace {

using Key = std::tuple<int, int, int, int>;

std::vector<Picture264> code(int width, int height, int count, int idr_every) {
  std::vector<Picture264> out;
  std::string error;
  auto enc = hostk::codec::make_x264({width, height, 30}, &error);
  if (!enc) {
    ADD_FAILURE() << "no x264 encoder: " << error;
    return out;
  }
  Picture264 sps, pps;
  if (enc->header(7, &sps) != 0 || enc->header(8, &pps) != 0) {
    ADD_FAILURE() << "no SPS or PPS";
    return out;
  }
  // Chroma stays at the neutral 128 and one buffer serves both planes, so only the brightness
  // moves.
  std::vector<uint8_t> y(size_t(width) * height), c(size_t(width) * height / 4, 128);
  for (int n = 0; n < count; ++n) {
    // A diagonal ramp that moves with the picture number.
    for (int row = 0; row < height; ++row)
      for (int col = 0; col < width; ++col) y[size_t(row) * width + col] = uint8_t((row + col + 3 * n) & 0xFF);
    // idr_every must not be 0. With 15, pictures 0, 15 and 30 are IDR; an intra picture that was
    // not asked for counts as a failure below.
    const bool idr = n % idr_every == 0;
    Picture264 pic;
    bool intra = false;
    if (enc->encode({y.data(), c.data(), c.data()}, idr, 26, &pic, &intra) != 0 || intra != idr) {
      ADD_FAILURE() << "x264 did not code picture " << n;
      return {};
    }
    if (idr) {
      Picture264 all = sps;
      all.insert(all.end(), pps.begin(), pps.end());
      all.insert(all.end(), pic.begin(), pic.end());
      pic.swap(all);
    }
    out.push_back(std::move(pic));
  }
  return out;
}

}  // namespace

const std::vector<Picture264>& x264_pictures(int width, int height, int count, int idr_every) {
  static std::mutex lock;
  static std::map<Key, std::vector<Picture264>> made;
  // Held while coding, so a second caller waits for the run instead of making it again. Map
  // elements do not move on later inserts, so the returned reference stays valid after the unlock.
  std::lock_guard<std::mutex> g(lock);
  const Key key{width, height, count, idr_every};
  auto it = made.find(key);
  if (it == made.end()) it = made.emplace(key, code(width, height, count, idr_every)).first;
  return it->second;
}
