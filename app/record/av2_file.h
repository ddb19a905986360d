// The AV2 container, the recorder's own: a 16-byte stream-file header
// (SFH), the frame records as the encoder module made them (a 72-byte
// qv_fsh_t and its payload, back to back), and once the file is closed the
// I-frame index (IFIH and up to 600 IFI entries) at the offset the SFH
// holds. A file that was never closed has index offset 0 and no index.
//
// Beside the layout: finishing a file from its own bytes (for a file that
// a power cut or a failing card left without its index), and the two ends
// of a recording, deletion and the final name, which the writers and the
// boot-time repair share.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "record/write_avx_index.h"
#include "uapi/qv_stream.h"
#include "uapi/record.h"

struct SFH {
  uint16_t magic;    // kSfhMagic
  uint16_t version;  // kSfhVersion
  uint32_t flags;    // kSfhFlags; nothing reads them
  uint64_t index_offset;  // absolute position of the IFIH, 0 until the file is closed
};
DRVCAP_RECORD_SIZE(SFH, 16);
DRVCAP_RECORD_OFFSET(SFH, flags, 4);
DRVCAP_RECORD_OFFSET(SFH, index_offset, 8);

inline constexpr uint16_t kSfhMagic = 0x3200;
inline constexpr uint16_t kSfhVersion = 0x0503;
inline constexpr uint32_t kSfhFlags = 0x00009025;
inline constexpr uint32_t kAv2IndexEntries = 600;
// The index buffer of one file: header and the most entries.
inline constexpr size_t kAv2IndexBytes = sizeof(IFIH) + kAv2IndexEntries * sizeof(IFI);
inline constexpr size_t kAv2RecordHeaderBytes = sizeof(qv_fsh_t);

// ---- finishing a file from its bytes -----------------------------------------------------
// Reads the stream-file header at the start of the file open on fd: 1 when
// it is one of ours (magic and version), else 0.
int av2_read_sfh(int fd, SFH* out);

struct av2_rebuild_t {
  uint32_t entries;       // IFI entries written
  uint64_t index_offset;  // the end of the last complete record, where the index went
  uint64_t length;        // the file's length now
  // The first I-frame and the last video record from it on.
  uint32_t first_time, first_msec;
  uint32_t last_time, last_msec;
};

// Called for every frame header read and for every entry made (either may
// be null).
struct av2_rebuild_hooks_t {
  void (*each_record)(void* ctx);
  void (*each_entry)(const IFI* entry, void* ctx);
  void* ctx;
};

enum av2_rebuild_result_t : int {
  AV2_REBUILD_DONE = 1,
  AV2_REBUILD_NOT_AV2 = 0,         // no stream-file header of ours: nothing changed
  AV2_REBUILD_WRITE_FAILED = -1,   // the index or the header could not be written
};

// Walks the frame records of the file open for reading and writing on fd
// from byte 16 up to the first one that is cut short or does not read as a
// record (start code, lengths), indexes the I-frames of the complete
// records from the first I-frame on (at most 600), writes the index right
// after the last complete record, cuts the file after the index and
// stores the index offset in the header, whose flags stay as they were.
int av2_rebuild_index(int fd, uint32_t file_id, const av2_rebuild_hooks_t* hooks, av2_rebuild_t* out);

// ---- the ends of a recording ---------------------------------------------------------------
// (last - first) in milliseconds; 0 when the clock went back in between.
uint32_t av2_duration_ms(uint32_t first_sec, uint32_t first_msec, uint32_t last_sec, uint32_t last_msec);
// Deletes a recording that holds nothing to keep (three attempts), with
// the log lines of a removal. 1 when it is gone.
int av2_delete_recording(const char* path);
// Renames a closed recording to its final name (write_avx2_rename of the
// start and the duration); a name that is taken gets "_1", "_2", ... in
// front of ".av2", so that no file is ever replaced. 1 when renamed; the
// file keeps its name otherwise.
int av2_name_recording(const char* path, const struct timeval* start, uint32_t duration_ms);

enum av2_finish_result_t : int {
  AV2_FINISH_LEFT = 0,      // not opened, not an AV2 file, or not written: it keeps its name
  AV2_FINISH_DELETED = 1,   // no I-frame in it
  AV2_FINISH_NAMED = 2,     // indexed and renamed
  AV2_FINISH_UNNAMED = 3,   // indexed, the rename failed
};
// Finishes the file at path, open for reading and writing on fd, from its
// bytes (av2_rebuild_index) and closes fd; then deletes the file when it
// holds no I-frame or gives it its final name from the first I-frame and
// the last video record.
int av2_finish_from_bytes(int fd, const char* path, uint32_t file_id, const av2_rebuild_hooks_t* hooks);
