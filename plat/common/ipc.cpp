// System V message queues and shared memory are the same on the board and
// on the host (each host run gets its own keys); the calls only pass through
// the seam. msgget differs: the host's board, once off, makes no queue again.
#include <sys/msg.h>
#include <sys/shm.h>

#include "plat/plat.h"

#if defined(__SANITIZE_THREAD__)
#define PLAT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLAT_TSAN 1
#endif
#endif

namespace {

// A message orders what its sender did before it before what its receiver
// does after it, as the kernel's queue does. ThreadSanitizer sees that for
// pipes and sockets but not for these queues, so the seam tells it.
#ifdef PLAT_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
char g_queue_sync[64];
void* sync_of(int queue) { return &g_queue_sync[static_cast<unsigned>(queue) % sizeof g_queue_sync]; }
void sent(int queue) { __tsan_release(sync_of(queue)); }
void received(int queue) { __tsan_acquire(sync_of(queue)); }
#else
void sent(int) {}
void received(int) {}
#endif

}  // namespace

namespace plat {

int msgsnd(int queue, const void* msg, size_t size, int flags) {
  sent(queue);
  return ::msgsnd(queue, msg, size, flags);
}
ssize_t msgrcv(int queue, void* msg, size_t size, long type, int flags) {
  const ssize_t n = ::msgrcv(queue, msg, size, type, flags);
  if (n >= 0) received(queue);
  return n;
}
int msgctl(int queue, int cmd, struct msqid_ds* buf) { return ::msgctl(queue, cmd, buf); }

int shmget(key_t key, size_t size, int flags) { return ::shmget(key, size, flags); }
void* shmat(int id, const void* addr, int flags) { return ::shmat(id, addr, flags); }
int shmdt(const void* addr) { return ::shmdt(addr); }
int shmctl(int id, int cmd, struct shmid_ds* buf) { return ::shmctl(id, cmd, buf); }

}  // namespace plat
