// System V message queues are the same on the board and on the host (each
// host run gets its own key); the calls only pass through the seam.
#include <sys/msg.h>

#include "plat/plat.h"

namespace plat {

int msgget(key_t key, int flags) { return ::msgget(key, flags); }
int msgsnd(int queue, const void* msg, size_t size, int flags) { return ::msgsnd(queue, msg, size, flags); }
ssize_t msgrcv(int queue, void* msg, size_t size, long type, int flags) {
  return ::msgrcv(queue, msg, size, type, flags);
}
int msgctl(int queue, int cmd, struct msqid_ds* buf) { return ::msgctl(queue, cmd, buf); }

}  // namespace plat
