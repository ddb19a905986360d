// A System V queue of its own for each test, removed afterwards.
#pragma once

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plat/host.h"
#include "plat/plat.h"
#include "system/msg_queue.h"

class QueueFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    key_ = static_cast<key_t>(0x40000000 + ::getpid() * 64 + (counter++ % 64));
    DropQueue();  // left over from a crashed run
    plat::host::set_msg_queue_key(key_);
  }
  void TearDown() override {
    SystemMsgQueueRemove();
    DropQueue();
    plat::host::set_msg_queue_key(-1);
  }

  key_t Key() const { return key_; }
  // The queue the module uses, for what the module does not offer.
  int RawQueue() const { return plat::msgget(key_, IPC_CREAT | 0666); }

 private:
  void DropQueue() const {
    const int q = plat::msgget(key_, 0);
    if (q >= 0) plat::msgctl(q, IPC_RMID, nullptr);
  }
  key_t key_ = -1;
};
