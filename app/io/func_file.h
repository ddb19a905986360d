// Flag files: marker files in the card's root whose presence at boot
// switches test and factory modes on; the boot-time scan of the function
// key; a file-existence test.
//
// Each mode is a process-wide flag, 0 at start, set to 1 by the scan and
// never cleared. The scan runs during start-up (and in the firmware-update
// run) before the threads that read the flags are started.
#pragma once

// The boot scan: sets the flag of each flag file present on the card,
// deletes "__pend_update.txt", then enables the SD log in "SYSTEM" of the
// card (creating the folder). Returns 0.
int XApp_FuncFile_ScanDetect(void);

// Mode getters: 0 or 1. XApp_IsLogMode (the SD log) is in io/sd_log.h.
int XApp_IsFwChkMode(void);
int XApp_IsFactoryMode(void);
int XApp_IsDumpFrontRegMode(void);
int XApp_IsGsensorMode(void);
int XApp_IsTouchMode(void);
int XApp_IsTempAndVoltCheckMode(void);
int XApp_IsTiltMode(void);
int XApp_IsMotionChkMode(void);
// 1 when "__update.txt" is on the card now (tested at every call).
int XApp_IsUpdateRequestMode(void);

// The table's name of an index (null outside 0 to 11), the table's size,
// and 1 when the file of that index is on the card now (0 outside 0 to 11).
const char* XApp_GetFuncFileName(int index);
int XApp_GetFuncFileTotal(void);
int XApp_IsFuncFileExist(int index);

// Saves every table file present on the card into "/tmpdir" before a card
// format, and copies them back afterwards (the SD log back into "SYSTEM").
// A file that is not there is skipped. 0 when every file present was
// copied, -1 when any copy failed.
int XApp_FuncFile_BackupToTmp(void);
int XApp_FuncFile_TmpToRestore(void);

// The three keys (GPIO 4/14, 4/15, 4/16) as inputs; prints the level of
// 4/15 (0 = pressed). Returns 0.
int XApp_FuncKey_ScanDetect(void);

// 1 when the board path exists, 0 when it does not or is null.
int XApp_IsFileExist(const char* path);
