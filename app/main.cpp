#include <cstdio>

#include "drvcap_main.h"

int drvcap_main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  // Start-up comes with the process skeleton; until then the board boots
  // and stops here.
  std::printf("drvcap: the recorder's start-up is not built yet (process skeleton, configuration, "
              "encoder and multiplexer modules, recording, events, disk manager, sound, UI, playback, "
              "firmware update)\n");
  return 0;
}
