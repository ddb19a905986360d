// Recording names and the small file-system helpers every writer set uses.
//
// Recordings live in the card's folders NORMAL, EVENT, PARK and MANUAL
// (board_paths::kSdNormalDir ...). A file is written under a temporary name
// "<folder>/<prefix>_<id>.<ext>" (ch1_0042.avi, zeb_0042.av2) and renamed at
// close: an AVI file to "YYYYMMDD_hhmmss_<letter><cameras>.avi" (the
// file-name policy), an AV2 file to its temporary name with the start, the
// duration and the letter appended. A file still under a temporary name at
// boot was not closed.
//
// The helpers keep no state but the count of recordings left open, and take
// no locks. Results follow the writers' convention: 1 done, 0 not done,
// unless stated otherwise.
#pragma once

#include <dirent.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Temporary-name parts of the writer sets.
inline constexpr const char* kRecordAviPrefix = "ch1";
inline constexpr const char* kRecordAviExtension = "avi";
inline constexpr const char* kRecordAv2Prefix = "zeb";
inline constexpr const char* kRecordAv2Extension = "av2";
inline constexpr int kRecordFileIdMax = 9999;

// ---- ids, letters, tags ------------------------------------------------------------------
// id + 1, 0 after 9999; id - 1, 9999 below 1.
int write_util_get_next_file_id(int id);
int write_util_get_prev_file_id(int id);
// The folder letter of a folder name: NORMAL 'I', EVENT 'E', PARK 'P',
// MANUAL 'A', any other 'X'.
int write_util_get_postfix(const char* folder_name);
// The event tag carried in the AVI user stream: NORMAL 0, EVENT 1, PARK 2,
// MANUAL 4, any other 0.
int write_util_get_event_type(const char* folder_name);

// ---- folders --------------------------------------------------------------------------------
// The id of the newest closed recording named "<prefix>_<id>_<date>_<time>..."
// in folder (null: the card root); -1 when there is none or the folder
// cannot be read. Creates the folder when missing.
int write_util_get_last_file_id(const char* folder, const char* prefix);
// 1 when the path exists or was created (mode 0755); else logs and 0.
int write_util_check_dir(const char* path);
// write_util_check_dir, then the folder's handle (null on failure).
DIR* write_util_open_dir(const char* path);

// ---- writing and deleting --------------------------------------------------------------------
// Writes count bytes, completing short writes. Stops at a write that takes
// nothing (a full or pulled card) and returns the bytes written in all
// (count when everything went out, 0 for a null stream).
size_t write_util_write_data(FILE* fp, const void* buffer, size_t count);
// 1 after a successful flush; 0 for a null stream or a failed flush.
int write_util_flush_file_pointer(FILE* fp);
// 1 when the file was deleted within three attempts.
int write_util_unlink(const char* path);
// Writes a closed file's data to the card (fdatasync): 1, or 0 (logged).
int write_util_sync_file(const char* path);
// Renames a closed file so that a power cut cannot lose it: its data is
// written to the card first (write_util_sync_file), then the rename, then
// the folder is synced. 0, or -1 with errno as rename leaves it.
int write_util_durable_rename(const char* from, const char* to);
// The path behind a descriptor of this process, as the system names it
// (the link "/proc/<pid>/fd/<fd>"), into buffer of size bytes. 1, or 0.
int write_util_get_filename_fd(char* buffer, size_t size, int fd);
// Makes path a name no file holds: when the path is taken, "_1", "_2", ...
// go in front of its extension ("20140305_101502_I2.avi" becomes
// "20140305_101502_I2_1.avi"), which the file-name policy still reads with
// the same start time. 1 with the free name in path (size bytes), 0 when
// none was found or it would not fit (path left alone).
int write_util_get_free_name(char* path, size_t size);

// ---- recordings left open -------------------------------------------------------------------
// A writer whose file could not be finished or named (its close or rename
// failed, say on a card switched to read-only) leaves it under its
// temporary name and notes it here; the orderly shutdown then keeps the run
// marker, so that the repair at the next start finishes the file.
void write_util_note_left_open(const char* path);
// The recordings left open in this run.
int write_util_left_open_count(void);

// ---- parsers ---------------------------------------------------------------------------------
// "/mnt/" and the component after it ("/mnt/SD0/NORMAL" gives "/mnt/SD0")
// into buffer of size bytes. 1, or 0 when the path holds no "/mnt/" or the
// result does not fit.
int write_util_parse_mount_point(const char* path, char* buffer, size_t size);
// The four digits after the prefix of a file name ("ch1_0042.avi" with
// prefix "ch1_" gives 42); -1 when the name is too short to hold them.
int write_util_parse_file_id(const char* name, const char* prefix);
// later - earlier when later is greater, else 0.
uint32_t write_util_difftimeval(uint32_t earlier, uint32_t later);
// The name of the path's third component ("/mnt/SD0/EVENT/x.avi" gives
// "EVENT") into buffer of size bytes. 1, or 0 (empty buffer).
int write_util_get_folder_name(const char* path, char* buffer, size_t size);

// ---- free space --------------------------------------------------------------------------------
// statfs of the path: 1 with the block size and the blocks available to
// users, 0 when it fails or reports no blocks.
int write_util_get_free_space(const char* path, long* block_size, long* free_blocks);
// 1 when need bytes fit into the blocks available on the path's card.
int write_util_is_enough_space(const char* path, long need);
// 1 when budget exceeds stored and the rest exceeds need.
int write_util_is_space_enough(uint64_t budget, uint64_t stored, uint64_t need);

// ---- other names -----------------------------------------------------------------------------
// Builds (does not apply) the AVS-style closed name: the old path with its
// last four characters replaced by
// "_YYYYMMDD_hhmmss_mmm_<value>_<letter>.<old extension>" (the UTC start,
// null: now). 1, 0 when it does not fit into out (size bytes).
int write_util_rename(const char* old_path, char* out, size_t size, const struct timeval* start, uint64_t value);
// The first entry of folder whose name begins with the text in name (and
// not with "."); "folder/entry" replaces that text (size bytes). 1, or 0.
int write_util_find_file(const char* folder, char* name, size_t size);
// Deletes the closed recording "<prefix>_<id>_..." of the folder, reports
// the biggest id among the prefix's names and the sum of the sizes that
// the closed AVS-style names carry. 1, or 0 when a deletion failed or the
// folder cannot be read.
int write_util_delete_next_file(int id, const char* folder, const char* prefix, int* biggest_id,
                                uint64_t* total_size);
// The biggest id among the names "<prefix>_<id>..." of the folder (null: the
// card root) and the sum of the sizes the closed AVS-style ones carry; -1
// when there is none.
int write_util_get_biggest_filename_id(const char* folder, const char* prefix, uint64_t* total_size);
// Upper-cases the text in place and returns it.
char* write_util_upper_case(char* text);
