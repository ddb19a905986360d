// Memory of the simulated kernel: kmalloc, the simulated physical memory in
// a low window (ioremap, virt_to_phys, remap_pfn_range onto shared memory)
// and the user-copy routines that survive bad pointers.
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hostk/hostk.h"
#include "internal.h"

#include "asm/io.h"
#include "linux/mm.h"
#include "linux/slab.h"
#include "linux/uaccess.h"
#include "linux/vmalloc.h"

using namespace hostk::detail;

namespace {

// Backs the simulated physical memory with one memfd that boot maps shared at a low fixed address.
// Address conversions are then plain offsets between that window and kRamBase, and remap_pfn_range
// maps the same descriptor again so both views show the same bytes. boot must succeed first: until
// then the phys/virt conversions end in bug() and ioremap returns null. Allocations come from the
// host heap, outside the window. User copies go through a system call that reports a bad address
// instead of faulting.
struct Ram {
  // Serialises boot alone; the other functions read fd and window without it, so boot has to
  // finish before they are used.
  std::mutex lock;
  int fd = -1;
  uint8_t* window = nullptr;
};
Ram& ram_state() {
  static auto* r = new Ram;
  return *r;
}

// Fixed low addresses tried in turn; all lie below 2 GiB, where the address
// sanitizer leaves application memory alone too.
constexpr uintptr_t kWindows[] = {0x40000000u, 0x50000000u, 0x30000000u, 0x60000000u, 0x20000000u};

// Testing a >= base first keeps the unsigned subtraction from wrapping. The last address inside is
// base + kRamSize - 1.
bool in_ram(uintptr_t a) {
  auto base = reinterpret_cast<uintptr_t>(ram_state().window);
  return base && a >= base && a - base < hostk::kRamSize;
}

}  // namespace

// Can be called repeatedly: once the window stands, later calls return 0 and change nothing. On
// failure the state stays empty, so a later call tries again.
int hostk::boot(std::string* error) {
  Ram& r = ram_state();
  std::lock_guard<std::mutex> g(r.lock);
  if (r.window) return 0;
  int fd = ::memfd_create("hostk-ram", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, kRamSize) != 0) {
    // The text is built before close, which could overwrite errno.
    if (error) *error = std::string("cannot make the simulated physical memory: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  for (uintptr_t at : kWindows) {
    // MAP_FIXED_NOREPLACE fails if the range is taken, where plain MAP_FIXED would silently
    // replace what is mapped there.
    void* p = ::mmap(reinterpret_cast<void*>(at), kRamSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE,
                     fd, 0);
    if (p == MAP_FAILED) continue;
    if (reinterpret_cast<uintptr_t>(p) != at) {  // a kernel that ignores the flag placed it elsewhere
      ::munmap(p, kRamSize);
      continue;
    }
    // The descriptor stays open after mapping because hostk_remap_pfn_range maps it again.
    r.fd = fd;
    r.window = static_cast<uint8_t*>(p);
    return 0;
  }
  ::close(fd);
  if (error) *error = "cannot place the simulated physical memory in a window below 4 GiB (all candidate ranges taken)";
  return -1;
}

uint8_t* hostk::ram() { return ram_state().window; }
int hostk::ram_fd() { return ram_state().fd; }

// ============================ allocation ============================
extern "C" void* hostk_kmalloc(size_t size, gfp_t flags) {
  if (flags & __GFP_WAIT) hostk_might_sleep("kmalloc(GFP_KERNEL)");
  // malloc(0) may return null, which a driver would take for lack of memory, so at least one byte
  // is requested.
  void* p = std::malloc(size ? size : 1);
  if (p && (flags & __GFP_ZERO)) std::memset(p, 0, size);
  return p;
}

extern "C" void hostk_kfree(const void* p) { std::free(const_cast<void*>(p)); }

// Served from the same heap as kmalloc. The result lies outside the simulated memory, so passing
// it to virt_to_phys ends in bug().
extern "C" void* hostk_vmalloc(unsigned long size) { return hostk_kmalloc(size, GFP_KERNEL); }
extern "C" void* hostk_vzalloc(unsigned long size) { return hostk_kmalloc(size, GFP_KERNEL | __GFP_ZERO); }
extern "C" void hostk_vfree(const void* p) { std::free(const_cast<void*>(p)); }

// ============================ physical memory ============================
extern "C" void* hostk_phys_to_virt(phys_addr_t phys) {
  if (!ram_state().window || phys < hostk::kRamBase || phys - hostk::kRamBase >= hostk::kRamSize) {
    char text[96];
    std::snprintf(text, sizeof text, "phys_to_virt(0x%08x): not in the simulated physical memory", phys);
    bug(text);
  }
  return ram_state().window + (phys - hostk::kRamBase);
}

extern "C" phys_addr_t hostk_virt_to_phys(const volatile void* addr) {
  auto a = reinterpret_cast<uintptr_t>(addr);
  if (!in_ram(a)) {
    char text[96];
    std::snprintf(text, sizeof text, "virt_to_phys(%p): not in the simulated physical memory", const_cast<void*>(addr));
    bug(text);
  }
  return static_cast<phys_addr_t>(hostk::kRamBase + (a - reinterpret_cast<uintptr_t>(ram_state().window)));
}

extern "C" void __iomem* hostk_ioremap(phys_addr_t phys, unsigned long size) {
  // The size is compared with what remains after phys, since phys + size could overflow. A range
  // that does not fit gives null, so the driver's own error path runs.
  if (!ram_state().window || phys < hostk::kRamBase || phys - hostk::kRamBase >= hostk::kRamSize ||
      size > hostk::kRamSize - (phys - hostk::kRamBase)) {
    hostk_printk("<3>ioremap: no memory at 0x%08x (+0x%lx) on the simulated board\n", phys, size);
    return nullptr;
  }
  return ram_state().window + (phys - hostk::kRamBase);
}

// Nothing to undo: ioremap returned a pointer into the window, which stays mapped.
extern "C" void hostk_iounmap(volatile void __iomem*) {}

extern "C" int hostk_remap_pfn_range(struct vm_area_struct* vma, unsigned long addr, unsigned long pfn,
                                     unsigned long size, pgprot_t) {
  const unsigned long phys = pfn << PAGE_SHIFT;
  // Whole pages are mapped: with 4 KiB pages, 5000 bytes become 8192. The checks below use the
  // rounded size.
  size = PAGE_ALIGN(size);
  // MAP_FIXED below replaces whatever is mapped at addr, so the range must lie inside the vma and
  // start on a page boundary.
  if (addr < vma->vm_start || addr > vma->vm_end || size > vma->vm_end - addr || (addr & ~PAGE_MASK)) {
    hostk_printk("<3>remap_pfn_range: 0x%lx+0x%lx outside the mapping\n", addr, size);
    return -EINVAL;
  }
  if (phys < hostk::kRamBase || phys - hostk::kRamBase >= hostk::kRamSize ||
      size > hostk::kRamSize - (phys - hostk::kRamBase)) {
    hostk_printk("<3>remap_pfn_range: physical 0x%lx+0x%lx outside the simulated memory\n", phys, size);
    return -EINVAL;
  }
  int prot = PROT_NONE;
  if (vma->vm_flags & VM_READ) prot |= PROT_READ;
  if (vma->vm_flags & VM_WRITE) prot |= PROT_WRITE;
  // MAP_SHARED on the same descriptor makes writes through this mapping visible in the window, and
  // the reverse.
  void* p = ::mmap(reinterpret_cast<void*>(addr), size, prot, MAP_SHARED | MAP_FIXED, ram_state().fd,
                   static_cast<off_t>(phys - hostk::kRamBase));
  return p == MAP_FAILED ? -EAGAIN : 0;
}

// ============================ user copies ============================
namespace {

// One checked transfer between this process's memory and a user address.
ssize_t transfer(void* kernel, void* user, size_t len, bool to_user) {
  // The calls target this very process: an unmapped address comes back as -1 or a short count,
  // where a direct access would raise SIGSEGV.
  struct iovec local = {kernel, len}, remote = {user, len};
  return to_user ? ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0)
                 : ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
}

// Copies through the kernel's own checked access, so a bad address ends the
// copy instead of the process. Returns the bytes copied.
size_t checked_copy(void* kernel, void* user, size_t n, bool to_user) {
  ssize_t r = transfer(kernel, user, n, to_user);
  if (r == static_cast<ssize_t>(n)) return n;
  // Partial: go on page by page up to the first page that faults.
  size_t done = r > 0 ? static_cast<size_t>(r) : 0;
  while (done < n) {
    auto at = reinterpret_cast<uintptr_t>(user) + done;
    // The first chunk ends at the page boundary: with 4 KiB pages, an address ending in 0xff0
    // gives 16 bytes. Later chunks are whole pages or the remainder, so none spans a readable and
    // an unreadable page.
    size_t chunk = std::min(n - done, static_cast<size_t>(PAGE_SIZE - (at & (PAGE_SIZE - 1))));
    r = transfer(static_cast<char*>(kernel) + done, static_cast<char*>(user) + done, chunk, to_user);
    if (r <= 0) break;
    done += static_cast<size_t>(r);
    if (static_cast<size_t>(r) < chunk) break;
  }
  return done;
}

}  // namespace

// Returns the number of bytes not copied, so 0 is success. A null source counts as nothing copied:
// the whole target is zeroed and n returned.
extern "C" unsigned long hostk_copy_from_user(void* to, const void __user* from, unsigned long n) {
  hostk_might_sleep("copy_from_user");
  if (n == 0) return 0;
  size_t done = from ? checked_copy(to, const_cast<void*>(from), n, false) : 0;
  if (done < n) std::memset(static_cast<char*>(to) + done, 0, n - done);  // as the kernel clears the rest
  return n - done;
}

extern "C" unsigned long hostk_copy_to_user(void __user* to, const void* from, unsigned long n) {
  hostk_might_sleep("copy_to_user");
  if (n == 0) return 0;
  return n - (to ? checked_copy(const_cast<void*>(from), to, n, true) : 0);
}

extern "C" unsigned long hostk_clear_user(void __user* to, unsigned long n) {
  static const char zeros[4096] = {};
  for (unsigned long off = 0; off < n; off += sizeof zeros) {
    unsigned long len = std::min<unsigned long>(sizeof zeros, n - off);
    unsigned long miss = hostk_copy_to_user(static_cast<char*>(to) + off, zeros, len);
    // Turns the block's shortfall into one for the whole range. With n = 10000, off = 4096, len =
    // 4096 and miss = 96, 8096 bytes were cleared and 1904 is returned.
    if (miss) return n - off - (len - miss);
  }
  return 0;
}

// Tests just for null and for a range that wraps past the top of the address space; unmapped pages
// show up in the copy itself.
extern "C" int hostk_access_ok(const void __user* addr, unsigned long size) {
  auto a = reinterpret_cast<uintptr_t>(addr);
  return a != 0 && a + size >= a;
}
