// The vendor's JPEG codec library is not part of this build: every
// operation fails, so the recorder's hardware JPEG path fails cleanly and
// its software encodings still work.
#include "plat/ost_jpu.h"

extern "C" int OST_JPU_ENC(int, void*, void*, void*) { return 0x101; }
