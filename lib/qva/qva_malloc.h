// Tracked heap allocator.
//
// Every block the application keeps for its own records comes from here. A
// block carries a header word (0xCAFEBABE) before the user area and a footer
// after it holding the block's own address, so that a bad free is caught and
// reported rather than corrupting the heap. All live blocks sit on one
// process-wide list; when the process exits the blocks still on it are
// reported as leaks, followed by the allocator's statistics.
//
// Thread-safe: one process-wide lock guards the list, the counters are atomic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Bookkeeping record of one tracked block.
struct qva_malloc_item_t {
  qva_malloc_item_t* next;  // allocation list links
  qva_malloc_item_t* prev;
  uint32_t serial;  // successful allocations before this one
  size_t size;      // requested size rounded up to a multiple of 4
  void* ptr;        // the user area handed to the caller
  char* file;       // copy of the caller's source-module name
  uint32_t line;    // the caller's source line
};

// Returns a zeroed user area of size bytes (rounded up to a multiple of 4),
// aligned to alignof(max_align_t). Never returns null: when the heap is
// exhausted (or the size cannot be represented with the block overhead) it
// prints the failure line and aborts the process.
void* qva_malloc_alloc(size_t size, const char* file, int line);

// Gives a tracked block back. A pointer that is not a live tracked block
// (null, foreign, freed twice, or with a damaged header or footer) is
// reported, counted as an error and left alone.
void qva_malloc_free(void* ptr, const char* file, int line);

// A new block of size bytes holding the first min(old, new) bytes of the old
// one; the old block (when not null) is freed.
void* qva_malloc_realloc(void* ptr, size_t size, const char* file, int line);

// The record of a live tracked block, or null (after printing why when the
// block is listed but its header or footer is damaged).
qva_malloc_item_t* qva_malloc_find_iteminfo(void* ptr);

// Opens the allocator's debug output file (mode "w+", a board path) for
// malloc_print. Returns 0, or -1 when it cannot be opened.
int qva_malloc_init(const char* path);
// Prints to the debug output file when it is open; returns the characters
// written, or 0.
int malloc_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The leak report and statistics on standard output; closes the debug file.
// Runs by itself once at process exit when anything was allocated (calling it
// earlier makes the exit run do nothing). The blocks still listed are not
// released: threads still running at exit may use them.
void qva_malloc_close(void);

// Writes the leak report (when blocks are listed) and the statistics to out.
// Each leak line counts one error, as at exit.
void qva_malloc_report(FILE* out);

// Number of records on the allocation list.
int malloc_get_count(void);
// Prints the leak line of one record on standard output; counts one error.
void malloc_print_leaks(qva_malloc_item_t* item);

#define QVA_MALLOC(size) qva_malloc_alloc((size), __FILE__, __LINE__)
#define QVA_FREE(ptr) qva_malloc_free((ptr), __FILE__, __LINE__)
