// The recorder's own entry point. The board's program entry calls it with
// the board's arguments ("fw_up" or nothing); on the host the simulated board
// boots first and then calls it the same way.
#pragma once

int drvcap_main(int argc, char** argv);
