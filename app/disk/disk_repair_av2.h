// The boot-time repair of an AV2 recording that a power cut left open
// (still under its temporary name zeb_NNNN.av2, without its I-frame index).
#pragma once

// Finishes "<dir>/<name>": indexes the I-frames of its complete frame
// records, writes the index right after the last complete record and cuts
// the file there, stores the index offset in the stream-file header and
// renames the file to its final name, never over an existing file ("_1",
// "_2", ... in front of ".av2"); a file without an I-frame is deleted. A
// file that cannot be opened, does not begin with an AV2 stream-file header
// or cannot be written stays as it is. Keeps the watchdog fed while it
// reads (without pausing between records), and drops the page cache
// through the command runner at the end (the runner must be serving the
// system message queue). 0.
int DiskRecoveryAVS2RebuildIndex(const char* dir, const char* name);
