// The recorder's frame-index records and the operations on them.
//
// An I-frame index (IFIH followed by IFI entries) ends every closed AV2
// file; a time index (TIH followed by TI records) describes the recording
// minute by minute. The AVS writers keep both in separate files beside
// the recording (iidx_NNNN.avx, tidx_NNNN.avx) whose 12-byte headers are
// mapped shared, so that a new record only bumps the count in the mapping.
// The AV2 writers and the repair of unclosed AV2 files use the records and
// the one-line dumps.
//
// All records are little-endian and packed as they are on the card. The
// module keeps no state of its own beyond the paths of the index files it
// opened, and takes no locks: its callers hold their writer's lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "uapi/record.h"

inline constexpr uint16_t kIfihMagic = 0x3230;
inline constexpr uint16_t kTihMagic = 0x3210;
inline constexpr uint16_t kIndexVersion = 0x0503;
inline constexpr int kIndexChannels = 16;

#pragma pack(push, 1)
// Header of an I-frame index: nNextIndex IFI entries follow.
struct IFIH {
  uint16_t magic;  // kIfihMagic
  uint16_t version;
  uint32_t first;  // always 0
  uint32_t nNextIndex;
};

// One I-frame: its capture second, the file id, the record's position
// counted from the end of the 16-byte stream-file header, its channel.
struct IFI {
  uint32_t time;
  uint32_t nFileID;
  uint64_t nOffset;
  uint32_t nChannel;  // 0-15, not a mask
};

// Header of a time index: next TI records follow.
struct TIH {
  uint16_t magic;  // kTihMagic
  uint16_t version;
  uint32_t first;
  uint32_t next;
};

// One frame of the time index, with the channels seen and the bytes of
// each channel's video records (header included).
struct TI {
  uint32_t time;
  uint32_t msec;
  uint32_t nFileID;
  uint64_t nOffset;  // from the end of the stream-file header
  uint32_t fChannelFlag;
  uint32_t channel_bytes[kIndexChannels];
};
#pragma pack(pop)

DRVCAP_RECORD_SIZE(IFIH, 12);
DRVCAP_RECORD_OFFSET(IFIH, first, 4);
DRVCAP_RECORD_OFFSET(IFIH, nNextIndex, 8);
DRVCAP_RECORD_SIZE(IFI, 20);
DRVCAP_RECORD_OFFSET(IFI, nFileID, 4);
DRVCAP_RECORD_OFFSET(IFI, nOffset, 8);
DRVCAP_RECORD_OFFSET(IFI, nChannel, 16);
DRVCAP_RECORD_SIZE(TIH, 12);
DRVCAP_RECORD_OFFSET(TIH, next, 8);
DRVCAP_RECORD_SIZE(TI, 88);
DRVCAP_RECORD_OFFSET(TI, nOffset, 12);
DRVCAP_RECORD_OFFSET(TI, fChannelFlag, 20);
DRVCAP_RECORD_OFFSET(TI, channel_bytes, 24);

// ---- index files ---------------------------------------------------------------------
// Creates (or truncates) "<folder>/iidx_NNNN.avx" or "<folder>/tidx_NNNN.avx"
// and writes its empty 12-byte header. The descriptor, or a negative value.
// A card the kernel turned read-only is remounted read-write, the half-made
// file deleted and the open tried once more.
int open_ifi_file(const char* folder, int file_id);
int open_ti_file(const char* folder, int file_id);
// The first length bytes of the file, mapped shared for reading and
// writing; null on failure, when the descriptor is closed as well.
void* get_index_header_mmap(int fd, size_t length);
// Unmaps and closes an index file, and deletes it when remove is set (by
// the path it was opened under). Descriptor 0 counts as no file. 1 when the
// descriptor closed cleanly, else 0.
int close_index_file(void* mapping, size_t length, int fd, const char* label, int remove);
// Deletes both index files of the id, ignoring errors.
void remove_iex_files(const char* folder, int file_id);
// Appends one record in one write. 1 when it was written whole, else 0.
// The mapped header's count is the caller's to raise.
int WriteAVXAddIframeIndex(int fd, uint32_t time, uint32_t file_id, uint64_t offset, uint32_t channel);
int WriteAVXAddTimeIndex(int fd, uint32_t time, uint32_t msec, uint32_t file_id, uint64_t offset,
                         uint32_t channel);
// fsync: 1, or 0 for descriptor 0 and when it fails.
int flush_file_discriptor(int fd);
// 1 when previous is 0 or current lies in a later minute.
int is_new_time_index(uint32_t previous, uint32_t current);

// ---- dumps (one line each on the standard output) -----------------------------------------
int dump_ifih(const IFIH* header, const char* label = nullptr);
int dump_tih(const TIH* header, const char* label = nullptr);
void dump_ifi(const IFI* entry, const char* label = nullptr);
void dump_ti(const TI* record, const char* label = nullptr);
