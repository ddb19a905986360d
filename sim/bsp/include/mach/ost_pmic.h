/* The power-management chip's inputs as the board wires them. */
#ifndef _MACH_OST_PMIC_H
#define _MACH_OST_PMIC_H
#include <mach/ost_bsp.h>
OST_BEGIN_DECLS
/* 1 while the DC input carries the supply, 0 without it. */
int OST_SYM(ost_pmic_dc_input)(void);
/* The card slot's detect line: 1 while no card is in the slot, else 0. */
int OST_SYM(ost_pmic_sdcard_info)(void);
OST_END_DECLS
#if defined(__HOSTK__) && !defined(HOSTK_IMPL)
#define ost_pmic_dc_input hostk_ost_pmic_dc_input
#define ost_pmic_sdcard_info hostk_ost_pmic_sdcard_info
#endif
#endif
