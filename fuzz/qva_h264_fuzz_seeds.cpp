// Writes the muxer fuzzer's seed corpus into the folder given: the frame
// records' pictures (x264, as the encoder hands them out: an I-picture with
// its SPS and PPS, then P-pictures), one picture a file and a run of them
// in one.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "x264_pictures.h"

namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  fs::create_directories(out);
  const auto& pictures = x264_pictures(176, 144, 8, 4);
  if (pictures.empty()) return 1;
  std::vector<uint8_t> run;
  for (size_t i = 0; i < pictures.size(); ++i) {
    put(out / ("picture_" + std::to_string(i) + ".h264"), pictures[i]);
    run.insert(run.end(), pictures[i].begin(), pictures[i].end());
  }
  put(out / "run.h264", run);
  return 0;
}
