// The older repair of single-camera AVI files left unfinished: the camera
// files of the recorder's own muxer (record/qva_avi.h), "chN_NNNN.avi"
// without their index and with the header's placeholder sizes. The boot's
// repair pass does not call it: it hands "avi" files to
// DiskRecoveryAVI2RebuildIndex (disk/disk_repair_avi.h).
#pragma once

#include <cstdint>

#include "record/qva_avi.h"

// The four-character code a, b, c, d as it reads from the file's bytes.
constexpr uint32_t AVI_GET_FCC(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

// The entries the repair collects at most: its 1 MiB buffer.
inline constexpr uint32_t kDiskRecoveryAviIndexEntries = (1u << 20) / sizeof(qva_avi_idx_t);

// One idx1 entry into the index being collected (index->idx, which holds
// kDiskRecoveryAviIndexEntries). 1, or 0 when it is full.
int DiskRecoveryAVIAppandIndex(qva_avi_t* index, uint32_t fcc, uint32_t flags, uint32_t offset, uint32_t size);

// Walks the chunks of "<dir>/<name>" in order (the header list, the movi
// list, "JUNK", "00dc" pictures, "01wb" sound, "02tx" frame headers) and
// indexes every picture, sound and frame-header chunk that lies whole in
// the file (flags 16 on key pictures); the walk ends at a frame header of
// another start code, a chunk that runs past the file's end, any other
// chunk, or a full index. The index goes right behind the last chunk
// indexed, as "idx1", the file ends there, and the RIFF and movi sizes are
// set to it. A file without a picture is deleted; one with pictures is
// renamed as the AV2 repair renames (from its first and last frame
// headers), never over an existing file. A file that cannot be opened or
// is no RIFF AVI stays as it is. 0.
int DiskRecoveryAVIRebuildIndex(const char* dir, const char* name);
