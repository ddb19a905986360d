// The repair of recordings left open by a power loss. They keep the
// temporary names of open files: "ch1_NNNN.avi" (two-camera AVI),
// "zeb_NNNN.av2" (AV2) and "zeb_NNNN.avs" (the older AVS container), in
// either case. Every other name is left alone. An AVI file gets its index
// and final header and its final name, or is deleted when it holds a
// second of video or less; an AV2 file gets its I-frame index and final
// name, or is deleted without an I-frame; an AVS file is renamed with its
// time and size, or deleted when it holds nothing but its header.
#pragma once

// What an entry name of a recording folder is.
enum class OpenRecording { kNone, kAvi, kAv2, kAvs };
// Exactly prefix "ch1_" with "avi", or "zeb_" with "av2" or "avs", four
// digits and '.' between them, nothing after; letters in either case.
OpenRecording disk_open_recording_kind(const char* name);

// Repairs the open recordings of NORMAL, EVENT, PARK and MANUAL, in this
// order. 0.
int DiskRecovery(void);
// Repairs the open recordings of one folder; nothing for a null or
// missing folder. 0.
int DiskRecoveryFileInfo(const char* dir);
