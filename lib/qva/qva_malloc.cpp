// Tracked heap allocator: header word, zeroed user area, footer word, and one
// process-wide list of live blocks.
#include "qva/qva_malloc.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "plat/plat.h"

namespace {

// Wraps malloc so that blocks can be checked when freed and listed when leaked. An allocation
// makes three heap pieces, the block, its record and a copy of the file name, and links the record
// at the list's end. A free looks the address up, checks both guard words, unlinks the record and
// then releases the three pieces. The first allocation also registers the exit report, which walks
// whatever is still listed. The list is touched only under g_lock.
constexpr uint32_t kHeaderMagic = 0xCAFEBABE;
// The header is one max_align_t wide so the user area keeps malloc's alignment.
constexpr size_t kHeaderSize = alignof(max_align_t);
// Room for one address, the block's own, which read_footer compares against.
constexpr size_t kFooterSize = sizeof(uintptr_t);
// Anything larger cannot carry its rounding and overhead: treated as exhaustion.
constexpr size_t kMaxSize = SIZE_MAX - 64;

// Sentinel of the allocation list; constant-initialised, so allocations made
// from other static constructors find it ready.
qva_malloc_item_t g_head = {&g_head, &g_head, 0, 0, nullptr, nullptr, 0};
// Not recursive: code that holds it must not call the allocator's functions that lock.
std::mutex g_lock;

std::atomic<uint32_t> g_alloc_try{0};
std::atomic<uint32_t> g_alloc_ok{0};
std::atomic<uint32_t> g_free_try{0};
std::atomic<uint32_t> g_free_ok{0};
std::atomic<uint32_t> g_errors{0};

// Set by the first allocation, so the exit report is registered once even when threads race to be
// first.
std::atomic<bool> g_exit_hook{false};
// Makes the closing report run once, whether called by hand or at exit.
std::atomic<bool> g_closed{false};
FILE* g_debug_file = nullptr;

unsigned char* block_of(const qva_malloc_item_t* item) {
  return static_cast<unsigned char*>(item->ptr) - kHeaderSize;
}

uintptr_t read_footer(const qva_malloc_item_t* item) {
  uintptr_t value;
  // Copied bytewise because the footer may be misaligned: sizes are multiples of 4, while an
  // address can take 8 bytes.
  std::memcpy(&value, static_cast<unsigned char*>(item->ptr) + item->size, sizeof value);
  return value;
}

[[noreturn]] void exhausted() {
  // The message must reach a redirected console before the abort.
  std::fflush(stdout);
  std::abort();
}

void exit_report() { qva_malloc_close(); }

// Caller holds g_lock. Looks the pointer up by address only; the block's own
// words are read only once it is known to be a listed block.
qva_malloc_item_t* find_locked(void* ptr) {
  // The match is on the exact user address, so a pointer into the middle of a block is not found.
  if (!ptr) return nullptr;
  qva_malloc_item_t* item = g_head.next;
  while (item != &g_head && item->ptr != ptr) item = item->next;
  if (item == &g_head) return nullptr;

  uint32_t magic;
  std::memcpy(&magic, block_of(item), sizeof magic);
  // A damaged block is refused but stays on the list, so it also turns up in the leak report.
  if (magic != kHeaderMagic) {
    std::printf("Error. Invalid malloc header value = %x\n", magic);
    return nullptr;
  }
  uintptr_t expected = reinterpret_cast<uintptr_t>(block_of(item));
  uintptr_t found = read_footer(item);
  if (found != expected) {
    std::printf("ERROR. Not equal with allocated pointer and footer pointer value.\n");
    std::printf("  footer expected %p, found %p\n", reinterpret_cast<void*>(expected),
                reinterpret_cast<void*>(found));
    return nullptr;
  }
  return item;
}

void print_leak(FILE* out, const qva_malloc_item_t* item) {
  std::fprintf(out, "QVA_MALLOC : Unfreed %p(%5d Bytes) allocated at %s:%d\n", item->ptr,
               static_cast<int>(item->size), item->file, static_cast<int>(item->line));
  g_errors.fetch_add(1);
}

}  // namespace

// Fills in block and record completely before linking them, so a thread walking the list never
// meets a half-made record. A size of 0 still yields a valid block that must be freed.
void* qva_malloc_alloc(size_t size, const char* file, int line) {
  if (!g_exit_hook.exchange(true)) std::atexit(exit_report);
  g_alloc_try.fetch_add(1);
  if (!file) file = "";

  if (size > kMaxSize) {
    // Wraps by design: the figure only shows that the request was absurd.
    std::printf("[%s:%d]memory allocation is fail : %d\n", file, line,
                static_cast<int>(size + kHeaderSize + kFooterSize));
    exhausted();
  }
  // Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8. The earlier size test keeps this sum
  // and the total from wrapping.
  size_t rounded = (size + 3) & ~size_t{3};
  size_t total = kHeaderSize + rounded + kFooterSize;

  auto* block = static_cast<unsigned char*>(std::malloc(total));
  if (!block) {
    std::printf("[%s:%d]memory allocation is fail : %d\n", file, line, static_cast<int>(total));
    exhausted();
  }
  auto* item = static_cast<qva_malloc_item_t*>(std::malloc(sizeof(qva_malloc_item_t)));
  char* file_copy = strdup(file);
  if (!item || !file_copy) {
    std::printf("[%s:%d]memory allocation is fail\n", __FILE__, __LINE__);
    exhausted();
  }

  unsigned char* user = block + kHeaderSize;
  // fetch_add returns the count before this allocation, so the first block gets serial 0.
  item->serial = g_alloc_ok.fetch_add(1);
  item->size = rounded;
  item->ptr = user;
  item->file = file_copy;
  item->line = static_cast<uint32_t>(line);

  std::memset(block, 0, kHeaderSize);
  std::memcpy(block, &kHeaderMagic, sizeof kHeaderMagic);
  uintptr_t self = reinterpret_cast<uintptr_t>(block);
  std::memcpy(user + rounded, &self, sizeof self);
  std::memset(user, 0, rounded);

  std::lock_guard<std::mutex> lock(g_lock);
  // Appended before the sentinel, which keeps the list in the order of linking, oldest first.
  item->next = &g_head;
  item->prev = g_head.prev;
  g_head.prev->next = item;
  g_head.prev = item;
  return user;
}

void qva_malloc_free(void* ptr, const char* file, int line) {
  g_free_try.fetch_add(1);
  qva_malloc_item_t* item;
  {
    // Lookup and unlinking share one lock, so of two threads freeing the same pointer only one
    // gets the record. The memory is released after the lock is dropped.
    std::lock_guard<std::mutex> lock(g_lock);
    item = find_locked(ptr);
    if (item) {
      item->prev->next = item->next;
      item->next->prev = item->prev;
    }
  }
  if (!item) {
    std::printf("FREE -> [%s:%d] %p is not valid pointer : (SIGSEG)\n", file ? file : "", line, ptr);
    g_errors.fetch_add(1);
    return;
  }
  // The record goes last, since the file copy and the block are both reached through it.
  std::free(item->file);
  std::free(block_of(item));
  std::free(item);
  g_free_ok.fetch_add(1);
}

// Always moves to a new block, even when shrinking, so old pointers into the data become stale.
// Bytes beyond the old size are zero.
void* qva_malloc_realloc(void* ptr, size_t size, const char* file, int line) {
  void* fresh = qva_malloc_alloc(size, file, line);
  if (!ptr) return fresh;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    // Copying under the lock keeps another thread from unlinking and freeing the old block midway.
    // If ptr is not a live block nothing is copied, and the free below reports it.
    if (qva_malloc_item_t* old = find_locked(ptr)) {
      std::memcpy(fresh, ptr, old->size < size ? old->size : size);
    }
  }
  qva_malloc_free(ptr, file, line);
  return fresh;
}

// The lock is released on return, so the record may be used only while its block is sure not to be
// freed.
qva_malloc_item_t* qva_malloc_find_iteminfo(void* ptr) {
  std::lock_guard<std::mutex> lock(g_lock);
  return find_locked(ptr);
}

int qva_malloc_init(const char* path) {
  if (!path) return -1;
  FILE* f = plat::fopen(path, "w+");
  if (!f) return -1;
  // The old file is closed only once the new one is open, so a failed call keeps the current
  // output.
  if (g_debug_file) std::fclose(g_debug_file);
  g_debug_file = f;
  return 0;
}

int malloc_print(const char* format, ...) {
  if (!g_debug_file || !format) return 0;
  va_list ap;
  va_start(ap, format);
  int n = std::vfprintf(g_debug_file, format, ap);
  va_end(ap);
  return n < 0 ? 0 : n;
}

void qva_malloc_report(FILE* out) {
  if (!out) return;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    int count = 0;
    // Counted first so that the heading, with its total, appears only when there is something to
    // list.
    for (qva_malloc_item_t* item = g_head.next; item != &g_head; item = item->next) ++count;
    if (count > 0) {
      std::fprintf(out, "MALLOC : %d allocation is not freed...\n", count);
      std::fprintf(out, "\n==========  MALLOC MEMORY LEAKS  ==========\n");
      // Walks backwards, newest block first.
      for (qva_malloc_item_t* item = g_head.prev; item != &g_head; item = item->prev) {
        print_leak(out, item);
      }
      std::fprintf(out, "===========================================\n");
    }
  }
  // The counters are read one by one outside the lock, so figures taken while other threads
  // allocate may not match exactly. The errors include the leak lines just printed.
  std::fprintf(out, "\n=========== MALLOC  STATISTICS ===========\n");
  std::fprintf(out, " Allocation : [%5d Success / %5d Try]\n", static_cast<int>(g_alloc_ok.load()),
               static_cast<int>(g_alloc_try.load()));
  std::fprintf(out, " Free       : [%5d Success / %5d Try]\n", static_cast<int>(g_free_ok.load()),
               static_cast<int>(g_free_try.load()));
  std::fprintf(out, " Errors     : [              %5d Times]\n", static_cast<int>(g_errors.load()));
  std::fprintf(out, "==========================================\n");
  std::fflush(out);
}

void qva_malloc_close(void) {
  if (g_closed.exchange(true)) return;
  // A process that never allocated closes without printing a report.
  if (g_alloc_try.load() > 0) qva_malloc_report(stdout);
  if (g_debug_file) {
    std::fclose(g_debug_file);
    g_debug_file = nullptr;
  }
}

int malloc_get_count(void) {
  std::lock_guard<std::mutex> lock(g_lock);
  int count = 0;
  for (qva_malloc_item_t* item = g_head.next; item != &g_head; item = item->next) ++count;
  return count;
}

void malloc_print_leaks(qva_malloc_item_t* item) {
  if (item) print_leak(stdout, item);
}
