// Transfers with the chips on the board's I2C buses (Linux i2c-dev).
//
// Logical buses: 0 is "/dev/i2c-2" and 2 is "/dev/i2c-1", both shared and
// opened for each transfer under _I2C_Mutex (as is any other bus of 0 or
// more); 1 and 3 are the camera links' "/dev/i2c-0" and "/dev/i2c-3",
// opened once by the camera set-up thread into i2cFile_1 and i2cFile_3 and
// used without a lock. A negative bus fails.
//
// Device addresses are in 8-bit (write) form; the bus sees addr >> 1. The
// register address is one byte. Byte order, which the chips' callers rely
// on: a write sends the n low bytes of value most significant first (n = 2
// sends bits 8-15, then 0-7); a read puts the first byte received into bits
// 0-7 of the result, the second into bits 8-15 and so on. n is 1 to 4.
#pragma once

#include <cstdint>

// Descriptors of the camera-link buses, -1 until the camera set-up thread
// opens them; never closed.
extern int i2cFile_1;
extern int i2cFile_3;
// The logical bus on which the rear-camera link was found (-1: not yet).
// Set by the rear-camera link's detection.
extern int REARCAM_I2C_PORT;

// 0 on success, -1 on failure (no retry: the callers retry where needed).
int _XAppIf_I2C_SendWord(int bus, int addr, int reg, uint32_t value, int n);
// The assembled value, or -1 on failure (a 4-byte read of all ones reads
// as -1 too; 1 to 3 bytes never do).
int _XAppIf_I2C_ReadWord(int bus, int addr, int reg, int n);
// The same on an already open descriptor, without any lock; a negative
// descriptor fails with the open-error message.
int _XAppIf_I2C_SendWordExclusive(int fd, int addr, int reg, uint32_t value, int n);
int _XAppIf_I2C_ReadWordExclusive(int fd, int addr, int reg, int n);

// Up to 100 sends 1 ms apart: 0 on the first success, 1 on giving up (at
// once while the rear-camera link thread is paused and bus is its bus).
int _XAppIf_I2C_SendWord_Retry(int bus, int addr, int reg, uint32_t value, int n);
// Up to 100 reads 1 ms apart until the value equals expected: 0, else 1.
int _XAppIf_I2C_ReadWord_Retry(int bus, int addr, int reg, int expected, int n);
// The same as _XAppIf_I2C_SendWord.
int XAppIf_I2C_VerifyRetrySend(int bus, int addr, int reg, uint32_t value, int n);
// Prints register 12 of the device 0xD0 on bus 0, writes a counter there
// (0xA5 on the first call, one more on each) and prints it again.
void Debug_NVRAM_Test(void);
