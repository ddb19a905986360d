// The power-management chip "/dev/qv_pmic": its card-slot report. The
// device monitor opens the node at start-up; the disk manager reads the
// report on every turn of its thread.
#pragma once

// Opens the node. 1; -1 when it is already open or cannot be opened.
int hal_pmic_open(void);
// The card-slot report: 1 while no card is in the slot, 0 with a card; -1
// while the node is not open. A failed request yields 0.
int hal_pmic_get_sdcard_info(void);
