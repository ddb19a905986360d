// The recording benchmark's probe inside the host drvcap (LD_PRELOAD): it
// notes where each thread starts (so the benchmark can tell the recorder's
// threads from the board's) and counts, per thread, the heap blocks and
// anonymous mappings it takes and gives back. It changes nothing else: the
// allocator is glibc's own, called through its exported entry points.
#include "thread_probe.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
}

namespace {

using bench::probe::Slot;
using bench::probe::Start;
using bench::probe::Table;

Table* g_table = nullptr;
int (*g_in_kernel)() = nullptr;  // the kernel's hostk_in_syscall, when the program has one
__attribute__((tls_model("initial-exec"))) thread_local Slot* t_slot = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool t_claiming = false;

Slot* claim(Start start, uint64_t at) {
  if (!g_table) return nullptr;
  const uint32_t i = g_table->used.fetch_add(1, std::memory_order_relaxed);
  if (i >= bench::probe::kSlots) return nullptr;
  Slot* s = &g_table->slots[i];
  s->start.store(static_cast<uint32_t>(start), std::memory_order_relaxed);
  s->at.store(at, std::memory_order_relaxed);
  s->tid.store(static_cast<int32_t>(::syscall(SYS_gettid)), std::memory_order_release);
  return s;
}

// This thread's slot; one claimed on first use for a thread the probe did
// not see start (the first one).
Slot* slot() {
  if (t_slot || !g_table || t_claiming) return t_slot;
  t_claiming = true;
  t_slot = claim(Start::kFirst, 0);
  t_claiming = false;
  return t_slot;
}

bool in_kernel() { return g_in_kernel && g_in_kernel(); }

// Who took each live heap block: its slot, and whether inside the kernel, so
// that a block another thread frees is given back by its taker. The table's
// own memory comes from glibc directly and counts for nobody.
template <typename T>
struct RawAllocator {
  using value_type = T;
  RawAllocator() = default;
  template <typename U>
  RawAllocator(const RawAllocator<U>&) {}
  T* allocate(size_t n) {
    void* p = __libc_malloc(n * sizeof(T));
    if (!p) std::abort();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { __libc_free(p); }
  bool operator==(const RawAllocator&) const { return true; }
};
constexpr uint32_t kKernelTaker = 0x80000000u;
struct Takers {
  std::mutex lock;
  std::unordered_map<void*, uint32_t, std::hash<void*>, std::equal_to<void*>,
                     RawAllocator<std::pair<void* const, uint32_t>>>
      of;
};
constexpr unsigned kShards = 64;
Takers* g_takers = nullptr;  // kShards of them, made with the table
Takers& takers_of(const void* p) { return g_takers[(reinterpret_cast<uintptr_t>(p) >> 4) % kShards]; }

void took(void* p) {
  if (!p) return;
  Slot* s = slot();
  if (!s) return;
  const bool kernel = in_kernel();
  (kernel ? s->kernel_taken : s->heap_taken).fetch_add(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
  if (!g_takers) return;
  const auto taker = static_cast<uint32_t>(s - g_table->slots) | (kernel ? kKernelTaker : 0);
  Takers& t = takers_of(p);
  std::lock_guard<std::mutex> g(t.lock);
  t.of[p] = taker;
}

void giving(void* p) {
  if (!p) return;
  const int64_t size = int64_t(malloc_usable_size(p));
  if (g_takers) {
    Takers& t = takers_of(p);
    std::unique_lock<std::mutex> g(t.lock);
    if (auto it = t.of.find(p); it != t.of.end()) {
      const uint32_t taker = it->second;
      t.of.erase(it);
      g.unlock();
      Slot& s = g_table->slots[taker & ~kKernelTaker];
      ((taker & kKernelTaker) ? s.kernel_given : s.heap_given).fetch_add(size, std::memory_order_relaxed);
      return;
    }
  }
  // Taken before the probe watched: given back by the thread that frees it.
  if (Slot* s = slot()) (in_kernel() ? s->kernel_given : s->heap_given).fetch_add(size, std::memory_order_relaxed);
}

// The anonymous mappings the probe saw made, so that their unmapping counts.
constexpr unsigned kMaps = 1024;
struct Mapping {
  std::atomic<uintptr_t> addr;
  size_t len;
};
Mapping g_maps[kMaps];

void note_map(void* p, size_t len) {
  for (auto& m : g_maps) {
    uintptr_t free_slot = 0;
    if (m.addr.compare_exchange_strong(free_slot, reinterpret_cast<uintptr_t>(p))) {
      m.len = len;
      if (Slot* s = slot()) s->mapped_taken.fetch_add(int64_t(len), std::memory_order_relaxed);
      return;
    }
  }
}

void note_unmap(void* p) {
  for (auto& m : g_maps) {
    uintptr_t at = reinterpret_cast<uintptr_t>(p);
    if (m.addr.load(std::memory_order_relaxed) == at) {
      const size_t len = m.len;
      if (m.addr.compare_exchange_strong(at, 0)) {
        if (Slot* s = slot()) s->mapped_given.fetch_add(int64_t(len), std::memory_order_relaxed);
      }
      return;
    }
  }
}

int program_base(struct dl_phdr_info* info, size_t, void* out) {
  *static_cast<uint64_t*>(out) = info->dlpi_addr;  // the first object is the program
  return 1;
}

__attribute__((constructor)) void open_table() {
  const char* path = std::getenv(bench::probe::kTableEnv);
  if (!path) return;
  const int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && size_t(st.st_size) >= sizeof(Table)) {
    void* p = ::mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      auto* t = static_cast<Table*>(p);
      // A restart (execve) of the same process finds the table laid out.
      if (t->magic.load() != bench::probe::kMagic) {
        uint64_t base = 0;
        dl_iterate_phdr(program_base, &base);
        t->program_base.store(base);
        t->magic.store(bench::probe::kMagic);
      }
      g_in_kernel = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "hostk_in_syscall"));
      if (void* mem = __libc_malloc(sizeof(Takers) * kShards)) {
        auto* all = static_cast<Takers*>(mem);
        for (unsigned i = 0; i < kShards; ++i) new (&all[i]) Takers;
        g_takers = all;
      }
      g_table = t;
    }
  }
  ::close(fd);
}

struct Launch {
  void* (*routine)(void*);
  void* arg;
};

void* launched(void* p) {
  const Launch l = *static_cast<Launch*>(p);
  __libc_free(p);
  // A std::thread runs libstdc++'s routine on its state, whose first word
  // is the vtable of the callable's state: that names the callable.
  Dl_info info{};
  const bool std_thread = l.arg && dladdr(reinterpret_cast<void*>(l.routine), &info) && info.dli_fname &&
                          std::strstr(info.dli_fname, "libstdc++");
  t_claiming = true;
  if (std_thread)
    t_slot = claim(Start::kCallable, *static_cast<uint64_t*>(l.arg));
  else
    t_slot = claim(Start::kRoutine, reinterpret_cast<uint64_t>(l.routine));
  t_claiming = false;
  return l.routine(l.arg);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                          void* (*routine)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (!real) return EAGAIN;
  auto* l = static_cast<Launch*>(__libc_malloc(sizeof(Launch)));
  if (!l) return EAGAIN;
  *l = {routine, arg};
  const int r = real(thread, attr, launched, l);
  if (r != 0) __libc_free(l);
  return r;
}

__attribute__((visibility("default"))) void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  took(p);
  return p;
}

__attribute__((visibility("default"))) void free(void* p) {
  giving(p);
  __libc_free(p);
}

__attribute__((visibility("default"))) void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  took(p);
  return p;
}

__attribute__((visibility("default"))) void* realloc(void* old, size_t n) {
  // The old block is given back by its taker, the new one taken by this thread.
  if (!old) {
    void* p = __libc_realloc(nullptr, n);
    took(p);
    return p;
  }
  giving(old);
  void* p = __libc_realloc(old, n);
  if (p) {
    took(p);
  } else if (n != 0) {
    took(old);  // the old block stays
  }
  return p;
}

__attribute__((visibility("default"))) void* reallocarray(void* old, size_t n, size_t size) {
  size_t bytes;
  if (__builtin_mul_overflow(n, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(old, bytes);
}

__attribute__((visibility("default"))) void* memalign(size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  took(p);
  return p;
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }

__attribute__((visibility("default"))) int posix_memalign(void** out, size_t align, size_t n) {
  if (align < sizeof(void*) || (align & (align - 1))) return EINVAL;
  void* p = __libc_memalign(align, n);
  if (!p) return ENOMEM;
  took(p);
  *out = p;
  return 0;
}

__attribute__((visibility("default"))) void* valloc(size_t n) {
  void* p = __libc_valloc(n);
  took(p);
  return p;
}

__attribute__((visibility("default"))) void* pvalloc(size_t n) {
  void* p = __libc_pvalloc(n);
  took(p);
  return p;
}

__attribute__((visibility("default"))) void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  using Map = void* (*)(void*, size_t, int, int, int, off_t);
  static const auto real = reinterpret_cast<Map>(dlsym(RTLD_NEXT, "mmap"));
  void* p = real ? real(addr, len, prot, flags, fd, off) : MAP_FAILED;
  if (p != MAP_FAILED && (flags & MAP_ANONYMOUS)) note_map(p, len);
  return p;
}

__attribute__((visibility("default"))) int munmap(void* addr, size_t len) {
  using Unmap = int (*)(void*, size_t);
  static const auto real = reinterpret_cast<Unmap>(dlsym(RTLD_NEXT, "munmap"));
  const int r = real ? real(addr, len) : -1;
  if (r == 0) note_unmap(addr);
  return r;
}

}  // extern "C"
