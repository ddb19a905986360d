// The format the user asks for, as the settings screens run it: the disk
// manager is asked to format the card, the caller waits until the card is
// ready again, and then the system restarts, so that recording begins anew
// on the new file system. The user interface runs it on its own thread
// with its message dispatch as the turn; the board's control does the
// same until the user interface exists.
#pragma once

// The card's code as the user interface reads it: 2 (formatting) from the
// format request until the disk manager takes it up, else the code of
// _XAppIf_IN_GetStatus_SdCard (0 ready, 1 no card, 2 formatting, ...).
// Into *code when given; also returned.
int XAppIf_IN_GetStatus_SdCard(int* code);

struct disk_format_wait_t {
  void (*each_turn)(void* ctx);     // every 100 ms while waiting (may be null)
  int (*stopping)(void* ctx);       // non-zero ends the wait: the application stops (may be null)
  void (*before_restart)(void* ctx);  // once the card is ready: the settings go onto it (may be null)
  void* ctx;
};

// Asks for the format (the request word Diskmanager_SDFormat_StartAck set
// first, then the event state cleared and the disk manager's command),
// waits without a time limit in 100 ms turns until the card reads ready,
// then asks the power loop for a reset. 1 when the reset was asked for, 0
// when the wait was stopped.
int DiskFormatAndRestart(const disk_format_wait_t* wait);
