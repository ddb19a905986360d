// The four named locks of the hardware layer. Each one comes into being on
// its first IN, so no start-up code has to create them.
#pragma once

// One sub-microcontroller command queued at a time.
void _UART_Mutex_IN(void);
void _UART_Mutex_OUT(void);
// Every access through "/dev/mem" (GPIO, PWM timer, power management,
// display controller).
void _HwRegAccess_Mutex_IN(void);
void _HwRegAccess_Mutex_OUT(void);
// Transfers on the shared I2C buses 0 and 2, and the RTC device's read and
// write.
void _I2C_Mutex_IN(void);
void _I2C_Mutex_OUT(void);
// The ALSA mixer access of the audio controls.
void _Alsa_Mutex_IN(void);
void _Alsa_Mutex_OUT(void);
