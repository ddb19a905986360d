/*
 * Sends a fixed table of register values to the codec over I2C, in table order, and then sleeps so
 * that the caller can go on to cut the power.
 */
#include "io/audio_codec_power.h"

#include <cstdint>
#include <cstdio>

#include "io/hw_i2c.h"
#include "qva/qva_sleep.h"

namespace {

constexpr int kBus = 0;
constexpr int kCodec = 0x38;

struct CodecWrite {
  int reg;
  uint32_t value;
};

// The codec takes them in this order.
constexpr CodecWrite kPowerOff[] = {{0x3C, 0x2000}, {0x3E, 0x8000}, {0x1C, 0x0740}, {0x14, 0x3F3F},
                                    {0x0C, 0x0808}, {0x04, 0x8888}, {0x02, 0x8080}, {0x34, 0x8000},
                                    {0x36, 0x0C6B}, {0x40, 0x5F00}};

}  // namespace

void _XApp_AudioCodec_PowerOffSequence(void) {
  std::printf("## Audio Codec OFF In \n");
  // The result of each write is ignored, so one failure does not stop the later writes.
  for (const CodecWrite& w : kPowerOff) _XAppIf_I2C_SendWord_Retry(kBus, kCodec, w.reg, w.value, 2);
  msleep(20);
  std::printf("## Audio Codec OFF Out \n");
}
