// System V message queues and shared memory are the same on the board and
// on the host (each host run gets its own keys); the calls only pass through
// the seam.
#include <sys/msg.h>
#include <sys/shm.h>

#include "plat/plat.h"

namespace plat {

int msgget(key_t key, int flags) { return ::msgget(key, flags); }
int msgsnd(int queue, const void* msg, size_t size, int flags) { return ::msgsnd(queue, msg, size, flags); }
ssize_t msgrcv(int queue, void* msg, size_t size, long type, int flags) {
  return ::msgrcv(queue, msg, size, type, flags);
}
int msgctl(int queue, int cmd, struct msqid_ds* buf) { return ::msgctl(queue, cmd, buf); }

int shmget(key_t key, size_t size, int flags) { return ::shmget(key, size, flags); }
void* shmat(int id, const void* addr, int flags) { return ::shmat(id, addr, flags); }
int shmdt(const void* addr) { return ::shmdt(addr); }
int shmctl(int id, int cmd, struct shmid_ds* buf) { return ::shmctl(id, cmd, buf); }

}  // namespace plat
