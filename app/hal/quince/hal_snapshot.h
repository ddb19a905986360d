// Snapshots: the pictures the multiplexer copied into the snapshot buffer
// (channels 0 and 2 at offset 0, 1 and 3 at QV_MUX_JPEG_HALF_SIZE) encoded
// into JPEG files in the card's CAPTURE folder, normally by the SoC's JPEG
// encoder (the vendor's codec library, reading physical memory), in two
// cases by the software encoder. The encoder's register block and clock
// are set up once at start; the library is initialised on the first
// hardware encoding, and a hardware failure shuts the hardware path down
// for the rest of the process (the software cases still work).
#pragma once

#include <cstdint>

#include "hal/quince/hal_snapshot_time.h"

inline constexpr uint32_t kJpegRegisterBlock = 0x75300000u;
inline constexpr uint32_t kJpegRegisterMapSize = 0x2000u;
inline constexpr uint32_t kFbJpegFallbackBase = 0x8c600000u, kFbJpegFallbackSize = 0x800000u;
// The hardware encoder's output area, after each channel's picture: the
// room up to the next channel's picture, whole pages.
inline constexpr uint32_t kJpegOutputOffset = 3124224u;
inline constexpr uint32_t kJpegOutputSize = 1019904u;
inline constexpr unsigned long kClockJpegOn = 113, kClockJpegOff = 112;

// Maps the register block and switches the encoder clock on. 0, or -1 when
// "/dev/mem" cannot be opened or the block cannot be mapped (a clock
// control that cannot be opened is only printed).
int hal_snapshot_ready(void);
// Encodes the channel's picture (width x height) into a file: hardware
// count times, or software once (a rear picture after a 1920 x 1080 front
// one, a 720 x 480 or 704 x 480 rear one). 1 when a JPEG was written, 0
// when none was.
int hal_snapshot_init(int channel, int count, int width, int height);
// The physical base of a reserved region listed in "/proc/pmap" (lines
// "0x%x 0x%x %s"): 1 and *base, *size when listed. "fb_jpeg" not listed:
// the fallback base and size, a log line, 0. 0 otherwise.
int __pmap_get_info(const char* name, uint32_t* base, uint32_t* size);

// For tests: the hardware state back to the start (before hal_snapshot_ready),
// the front picture size forgotten.
void hal_snapshot_forget(void);
