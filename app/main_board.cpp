// Program entry on the board.
#include "drvcap_main.h"

int main(int argc, char** argv) { return drvcap_main(argc, argv); }
