// drvcap-sandbox: lays out a sandbox root for the simulated board.
//   drvcap-sandbox --root DIR [--fresh] [--image DIR]
// --fresh removes the card and the persistent state first.
#include <cstdio>
#include <cstring>
#include <string>

#include "sandbox.h"

int main(int argc, char** argv) {
  sim::sandbox::Layout layout;
  bool fresh = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--root") && i + 1 < argc) {
      layout.root = argv[++i];
    } else if (!std::strcmp(argv[i], "--image") && i + 1 < argc) {
      layout.program_image = argv[++i];
    } else if (!std::strcmp(argv[i], "--fresh")) {
      fresh = true;
    } else {
      std::fprintf(stderr, "usage: %s --root DIR [--fresh] [--image DIR]\n", argv[0]);
      return 2;
    }
  }
  if (layout.root.empty()) {
    std::fprintf(stderr, "drvcap-sandbox: --root is required\n");
    return 2;
  }
  std::string error;
  if ((fresh && sim::sandbox::wipe(layout.root, &error) != 0) || sim::sandbox::prepare_boot(layout, &error) != 0) {
    std::fprintf(stderr, "drvcap-sandbox: %s\n", error.c_str());
    return 1;
  }
  std::printf("sandbox ready: %s\n", layout.root.c_str());
  return 0;
}
