// The repair of a two-camera AVI recording that was never closed.
#pragma once

// Rebuilds the index of dir/name ("ch1_NNNN.avi") from its movi chunks and
// writes the final header, then renames it to its closed name from the
// first frame's time (a free name when that is taken), or deletes it when
// its front camera holds a second of video or less. A file the AVI library
// cannot open for the rebuild is left unchanged. 0.
int DiskRecoveryAVI2RebuildIndex(const char* dir, const char* name);
