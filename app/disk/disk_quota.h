// Folder quotas: every recording folder of the card has a share of the
// card's size, and the clean-up deletes a folder's oldest recordings while
// it is over its share.
//
// Only closed recordings are ever deleted: regular files whose names the
// file-name policy reads with the folder's extension ("avi"; "jpg" in
// CAPTURE), and in the recording folders also the closed AV2 files
// ("zeb_0042_20140305_101500_250_61980_I.av2"), so that the AV2 writer set
// cannot fill the card. Never a file still under its temporary name. The
// oldest is the one with the smallest name time.
//
// What the clean-up cannot count (more entries than it counts, a tree too
// deep, an entry it cannot read) or cannot delete (files that are no closed
// recording, a recording whose deletion fails) is passed over and logged:
// such junk never stops recording. Only a folder the recorder cannot use
// (a plain file in its place, a folder that cannot be read) or a clean-up
// that never ends fails.
//
// The user interface sets the requested shares; they take effect when the
// disk manager copies them into the working shares (at start-up, at card
// insertion and after a format). A folder whose working share is not set
// (0) is never cleaned, so unset shares delete nothing.
#pragma once

#include <atomic>
#include <cstdint>

// Requested shares in percent of the card (the user's settings).
extern std::atomic<int> _SizeRatio_Normal, _SizeRatio_Event, _SizeRatio_Motion, _SizeRatio_Manual, _SizeRatio_Etc;
// Working shares, 0 until the requested ones are applied.
extern std::atomic<int> SizeRatio_Normal, SizeRatio_Event, SizeRatio_Motion, SizeRatio_Manual, SizeRatio_Etc;

// Stores the requested shares when the five add up to 100: 0; otherwise
// logs the sum and returns 1, storing nothing.
int _XApp_SetRecordFolderSizeRatioSet(int normal, int event, int motion, int manual, int etc);
// Copies the requested shares into the working shares.
void _XApp_SetRecordFolderSizeRatioSet_Apply(void);

// The bytes of dir's tree (every entry, dir included; links not followed;
// a folder's own entries before what lies deeper) into *out. A missing dir
// is 0 bytes. 0; 1 when not all could be counted: more than max_entries
// entries, entries or folders that cannot be read, folders more than 64
// deep (they are passed over; *out holds what was counted).
int DiskManagerGetDirectorySize64bit(const char* dir, int max_entries, uint64_t* out);

// Deletes dir/name when it exists: 1 deleted, 0 otherwise.
int DiskManagerDeleteFile(const char* dir, const char* name);
// Deletes the oldest closed recording of dir with that extension ("av2":
// the closed AV2 files) and
// returns its size in bytes (-1 when its size could not be read); -1 when
// none qualifies or it could not be deleted; 0 when dir cannot be read.
int64_t DiskManagerDeleteOldFile(const char* dir, const char* ext);
int64_t DiskManagerDeleteOldFileSnapshot(const char* dir, const char* ext);
// One folder's clean-up to limit_kib: 0 when the folder ends within it or
// holds nothing more that may be deleted (what it cannot count or delete is
// passed over), 1 when the folder cannot be used (not a folder, cannot be
// read) or the round limit was reached.
int DiskManagerOverWriteEvent(const char* dir, const char* ext, uint64_t limit_kib);
int DiskManagerOverWriteSnapshot(const char* dir, const char* ext, uint64_t limit_kib);

// The clean-up of all five folders (EVENT, PARK, MANUAL, CAPTURE, NORMAL)
// against the working shares of the mounted card's size. init non-zero
// (card insertion) applies the requested shares first and always runs;
// otherwise it runs only while recording. 1 when a folder cannot be used or
// its clean-up did not end, or the card's size cannot be read, else 0.
int DiskManagerGarbageCollection(int init);

// 1 when dir holds nothing but dot entries and "config.dat"; 0 when it
// holds anything else or cannot be read.
int DiskManagerIsEmptyDisk(const char* dir);
