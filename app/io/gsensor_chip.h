// The accelerometer (G-sensor) on logical I2C bus 0 at 0x32. Register 0x0F
// tells the two chip variants apart: 0x33 is the LIS3DHTR, 0x32 the LIS331
// family. Axis values are in g, in steps of 1/64 g from -2.0 to +1.984.
#pragma once

#include <atomic>
#include <cstdint>

// 1 once a LIS3DHTR was found, 0 once a LIS331 was; a search that finds
// neither leaves it as it was.
extern std::atomic<int32_t> LIS331_Is_LIS3DHTR;

// Finds the chip and gives it its set-up: 0, or 1 when register 0x0F names
// neither variant or cannot be read.
int _XAppIf_GSensor_Init(void);
// Reads x, y and z of the variant found, each through its pointer unless
// that is null, and 0 through t: 0. When a read fails: 1, with nothing
// stored.
int _XAppIf_GSensor_Read(float* x, float* y, float* z, float* t);
