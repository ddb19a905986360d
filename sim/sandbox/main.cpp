// drvcap-sandbox: lays out a sandbox root for the simulated board.
//   drvcap-sandbox --root DIR [--fresh] [--image DIR]
//   drvcap-sandbox --root DIR --queue-key | --remove-queue
// --fresh removes the card and the persistent state first. --queue-key
// prints the key of the system message queue a board on DIR uses
// (DRVCAP_MSGKEY when set, else the root's own); --remove-queue removes that
// queue (what a run leaves when its board was killed) and lays out nothing.
#include <cstdio>
#include <cstring>
#include <string>

#include "plat/host.h"
#include "plat/plat.h"
#include "sandbox.h"

int main(int argc, char** argv) {
  sim::sandbox::Layout layout;
  bool fresh = false, queue_key = false, remove_queue = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--root") && i + 1 < argc) {
      layout.root = argv[++i];
    } else if (!std::strcmp(argv[i], "--image") && i + 1 < argc) {
      layout.program_image = argv[++i];
    } else if (!std::strcmp(argv[i], "--fresh")) {
      fresh = true;
    } else if (!std::strcmp(argv[i], "--queue-key")) {
      queue_key = true;
    } else if (!std::strcmp(argv[i], "--remove-queue")) {
      remove_queue = true;
    } else {
      std::fprintf(stderr, "usage: %s --root DIR [--fresh] [--image DIR] | --root DIR --queue-key | --remove-queue\n",
                   argv[0]);
      return 2;
    }
  }
  if (layout.root.empty()) {
    std::fprintf(stderr, "drvcap-sandbox: --root is required\n");
    return 2;
  }
  if (queue_key || remove_queue) {
    plat::host::set_root(layout.root);
    const key_t key = plat::system_msg_queue_key();
    if (queue_key) std::printf("0x%08x\n", static_cast<unsigned>(key));
    if (remove_queue && plat::host::remove_msg_queue(key) != 0) {
      std::perror("drvcap-sandbox: removing the message queue");
      return 1;
    }
    return 0;
  }
  std::string error;
  if ((fresh && sim::sandbox::wipe(layout.root, &error) != 0) || sim::sandbox::prepare_boot(layout, &error) != 0) {
    std::fprintf(stderr, "drvcap-sandbox: %s\n", error.c_str());
    return 1;
  }
  std::printf("sandbox ready: %s\n", layout.root.c_str());
  return 0;
}
