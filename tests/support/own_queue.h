// A System V message queue of the test's own: a key of this process (base
// picks the suite's range), the recorder pointed at it, removed at the end.
#pragma once

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "plat/host.h"
#include "plat/plat.h"
#include "system/msg_queue.h"

class OwnQueue {
 public:
  explicit OwnQueue(key_t base) {
    static int counter = 0;
    key_ = static_cast<key_t>(base + ::getpid() * 64 + (counter++ % 64));
    drop();  // left over from a crashed run
    plat::host::set_msg_queue_key(key_);
  }
  ~OwnQueue() {
    SystemMsgQueueRemove();
    drop();
    plat::host::set_msg_queue_key(-1);
  }
  OwnQueue(const OwnQueue&) = delete;
  OwnQueue& operator=(const OwnQueue&) = delete;
  key_t key() const { return key_; }

 private:
  void drop() const {
    if (int q = plat::msgget(key_, 0); q >= 0) plat::msgctl(q, IPC_RMID, nullptr);
  }
  key_t key_;
};
