// The card's storage on the host: mount, umount and statfs go to the card
// model, never to the host's own mounts.
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "internal.h"
#include "plat/plat.h"

namespace plat::host {
namespace {

std::mutex g_lock;
std::shared_ptr<Storage> g_storage;

}  // namespace

Storage::~Storage() = default;

void set_storage(std::shared_ptr<Storage> storage) {
  std::lock_guard<std::mutex> g(g_lock);
  g_storage = std::move(storage);
}

namespace detail {

std::shared_ptr<Storage> storage() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_storage;
}

}  // namespace detail
}  // namespace plat::host

namespace plat {

namespace {

// The normalised board path of a mount argument (a device or a mount point).
bool board_path_of(const char* p, std::string* board) {
  host::detail::Mapped m = host::detail::map(p);
  if (m.host.empty()) return false;
  *board = m.board;
  return true;
}

std::shared_ptr<host::Storage> storage_or_fail() {
  auto s = host::detail::storage();
  if (!s) errno = ENODEV;  // nothing on this board can be mounted
  return s;
}

int result(int e) {
  if (e == 0) return 0;
  errno = e;
  return -1;
}

}  // namespace

int mount(const char* source, const char* target, const char* fstype, unsigned long flags, const void*) {
  if (!source || !target || !fstype) return result(EFAULT);
  std::string src, dst;
  if (!board_path_of(source, &src) || !board_path_of(target, &dst)) return -1;
  auto s = storage_or_fail();
  return s ? result(s->mount(src, dst, fstype, flags)) : -1;
}

int umount(const char* target) { return umount2(target, 0); }

int umount2(const char* target, int flags) {
  if (!target) return result(EFAULT);
  std::string dst;
  if (!board_path_of(target, &dst)) return -1;
  auto s = storage_or_fail();
  return s ? result(s->umount(dst, flags)) : -1;
}

}  // namespace plat
