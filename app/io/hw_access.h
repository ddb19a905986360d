// Board access through physical memory ("/dev/mem"): the SoC's GPIO lines,
// the PWM timer of the LCD backlight, the power-management unit and the
// display controller's GUI-layer format word.
//
// A line is (port, pin): port 0 to 8 selects a 64-byte bank of the GPIO
// block, pin 0 to 31 a bit of the bank's words. Each access maps the
// block, does its read-modify-write under _HwRegAccess_Mutex and unmaps it
// again; "/dev/mem" itself is opened on first use and kept open.
#pragma once

// GPIO: 0 on success, -1 when "/dev/mem" cannot be opened or the block
// cannot be mapped (the next call tries again), or the line is outside the
// banks.
// 1 when the line's input-level bit is set, 0 when not, -1 on failure.
int _XAppIf_GPIO_Get(int port, int pin);
// value non-zero drives the line high, zero low.
int _XAppIf_GPIO_Set(int port, int pin, int value);
// Plain GPIO function, then output (output non-zero) or input.
int _XAppIf_GPIO_SetDirection(int port, int pin, int output);
// The low 4 bits of function into the line's function field (0 = GPIO).
int _XAppIf_GPIO_SetFunction(int port, int pin, int function);
// The ignition (ACC) line 8/2.
int _XApp_Get_ACCPIN_Status(void);
// The boot states of the I/O ports: rear-camera link power 4/27 low, GPS
// power 0/15 an output driven high, serializer lock 4/26 and ACC 8/2 inputs.
void _XAppIf_IoPort_Init(void);

// LCD backlight level 0 to 255: 0 and 255 (or more) are plain levels on
// 6/5, others the PWM timer's output. 0 on success, -1 on failure.
int _XAppIf_HwTMR_LCD_BL_Set(int level);
// Function of the backlight line 6/5: 0 GPIO, 7 the PWM timer's output.
int _XAppIf_LCD_BL_PinFunction(int function);
// GUI-layer pixel format: mode 0 RGB565, mode 1 ARGB4444 with per-pixel
// alpha. 1 on success, 0 on failure.
int _XAppIf_AlphaLayerTest(int mode);
int _ChangeFB_RGB565(void);
int _ChangeFB_ARGB444(void);
// Resets the SoC through the power-management unit, count x 5 ms ahead,
// and keeps the register lock for good. Does not return while "/dev/mem"
// works (it repeats the request should the board keep running); returns -1
// when the block cannot be reached.
int _XApp_SocSoftReset(int count);
// Arms the watchdog (when not yet open) and drops the power hold 6/16.
void _XApp_System_PowerOff(void);
// Display-controller switch: the multiplexer's output on or off, bit 0 of
// the controller's word 0 set (on) or cleared (off), bit 0 of its word at
// 0x400 cleared; prints each word before and after. 1, or 0 when
// "/dev/mem" does not open or a block cannot be mapped.
int _XAppIf_CpuFreq_Scailing(int on);
// Empty: the backlight level is set through _XAppIf_HwTMR_LCD_BL_Set.
void _XAppIf_LCD_BrightCtrl(void);
