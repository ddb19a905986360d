// The disk manager keeps the SD card usable for recording. At start-up it
// checks and mounts the card and cleans its folders up to their quotas;
// then its thread t_disk_manager watches the card slot (a card removed or
// inserted restarts the system), warns about a card that cannot be used,
// formats the card on request and keeps every folder within its share.
//
// The status word has one writer, the disk manager (start-up, then its
// thread); other threads read it without a lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

enum disk_status : int32_t {
  NO_DISK = 0,
  DISK_TOO_SMALL = 1,    // the card's size reads as 0 GiB
  DISK_NEED_FORMAT = 2,  // the card must be formatted
  DISK_CHECK_OK = 3,     // the integrity check passed, not yet mounted and cleaned
  DISK_FORMATTING = 4,
  DISK_REBOOTING = 7,    // a card was inserted or removed; the system restarts
  DISK_READY = 8,        // mounted, cleaned, ready for recording
};

// Disk-manager commands (destination MSGTYPE_DISK_MANAGER).
enum disk_msg_id : int32_t {
  MSG_SDCARD_INSERT_AFTER_INIT = 100,
  MSG_SDCARD_EJECT = 101,
  MSG_DISK_FORMAT = 103,
  MSG_DISK_MAN_CLOSE = 104,
};

struct disk_manager_t {
  pthread_t thread{};
  int thread_result = -1;  // pthread_create's result; 0 while there is a thread to join
  std::atomic<int32_t> status{NO_DISK};
};

// Null before init_disk_manager.
extern disk_manager_t* disk_manager;

// 1 once the card had to be formatted (the check or a failed format said
// so, or the need-format warning was given ten times); never cleared.
extern std::atomic<int32_t> neededformat;
// Set to 1 by the user interface when it asks for a format; cleared when
// the format starts.
extern std::atomic<int32_t> Diskmanager_SDFormat_StartAck;

// ---- life cycle ------------------------------------------------------------------------
// Allocates the record, drops waiting disk commands, applies the folder
// shares, checks, mounts and cleans a card that is there (formatting it
// when the check asked for that, an empty card with too small clusters),
// then starts t_disk_manager. 1; 0 when the record cannot be allocated; the creation
// error when the thread cannot be started (the record is released).
int init_disk_manager(void);
// Ends the thread (when it still runs) and releases the record.
void deinit_disk_manager(void);
// The card's check, mount and insertion clean-up. 1 when the card is
// ready; 0 with the status saying why not.
int DiskManagerInsertProc(void);
// The status word; every change to DISK_NEED_FORMAT also sets neededformat.
void disk_manager_set_status(int32_t status);

// ---- commands ----------------------------------------------------------------------------
// Asks the disk manager to format the card (no acknowledgement). 1.
int send_disk_format_msg(void);
// Asks the disk thread to end and waits up to 15 s for it: 1 when it
// acknowledged, 2 after the time-out or when the command could not be sent.
int send_disk_man_close_msg(void);

// ---- status ----------------------------------------------------------------------------
// The status; NO_DISK before initialisation.
int GetSdcardStatus(void);
// 1 while the status is DISK_READY.
int disk_ready_check(void);
// 1 while the status is DISK_NEED_FORMAT.
int disk_need_format(void);
// The status as the user interface codes it: 0 ready, 1 no card (also
// before initialisation), 2 formatting, 3 checked, 4 needs format, 5 too
// small, 10 anything else.
int _XAppIf_IN_GetStatus_SdCard(void);
