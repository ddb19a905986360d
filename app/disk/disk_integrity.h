// The card's check at start: is it there, is its size readable, are its
// clusters as large as the recorder's own format makes them, does it
// mount again after a file-system check, can it be written, and did the
// last run end with an orderly shutdown. The marker "/mnt/SD0/system_run"
// is present while the recorder runs; found at start it means the last run
// ended abnormally, and the recordings left open are repaired.
#pragma once

// The check: NO_DISK, DISK_TOO_SMALL, DISK_NEED_FORMAT or DISK_CHECK_OK.
int DiskCheckIntegrity(void);
// Notes whether the mounted card holds nothing but "config.dat", as the
// user left it, before start-up makes its own folders and log on it; the
// check's empty-card test then goes by that. Nothing when the card is not
// mounted (the check looks at the card itself then).
void DiskCheckNoteCardAsFound(void);
// The file-system check of device: unmount, dosfsck, mount again at
// "/mnt/SD0". 1 when the card mounted again; 0 otherwise or for an empty
// or unusable device path.
int DiskRunFSCK(const char* device);
// The card's size in whole GiB from the kernel's partition list; 0 when it
// cannot be read.
int DiskCheckSdDiskSize(void);
// 1 when the kernel turned the card read-only (the probe file cannot be
// created for that reason), else 0.
int DiskCheckReadOnlyMode(void);
// 1 when the marker exists; 0 when not, creating "/mnt/SD0" when missing.
int DiskCheckAbnormalRestart(void);
// The abnormal-restart count of "/mnt/SD0/fsck_cfg" (its last line); 0
// when the file is missing or unreadable.
int GetFsckAbnormalCount(void);
// Deletes the marker (orderly shutdown): 1 when it is gone, else 0.
int DiskRemoveSystemRunProc(void);
