// For suites that run the recording chain without the disk manager: its
// verdict on the card, as the record and event managers read it.
#pragma once

#include "disk/disk_manager.h"

// While it lives, the disk manager's status reads as given (the card ready
// by default).
class CardStatus {
 public:
  explicit CardStatus(int32_t status = DISK_READY) : saved_(disk_manager) {
    record_.status = status;
    disk_manager = &record_;
  }
  ~CardStatus() { disk_manager = saved_; }
  CardStatus(const CardStatus&) = delete;
  CardStatus& operator=(const CardStatus&) = delete;

  void set(int32_t status) { record_.status = status; }
  // What the disk thread makes of a card taken out of its slot.
  void pulled() { set(DISK_REBOOTING); }

 private:
  disk_manager_t record_;
  disk_manager_t* saved_;
};
