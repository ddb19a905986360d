#include "disk/disk_format_request.h"

#include <cstdio>

#include "disk/disk_manager.h"
#include "event/event_manager.h"
#include "qva/qva_sleep.h"
#include "system/msg_ack.h"

namespace {

constexpr int kTurnMs = 100;
constexpr int kFormatting = 2;

}  // namespace

int XAppIf_IN_GetStatus_SdCard(int* code) {
  const int c = Diskmanager_SDFormat_StartAck ? kFormatting : _XAppIf_IN_GetStatus_SdCard();
  if (code) *code = c;
  return c;
}

int DiskFormatAndRestart(const disk_format_wait_t* wait) {
  // Set before the command goes out, so that the wait below never reads
  // the card as ready before the format has begun.
  Diskmanager_SDFormat_StartAck = 1;
  std::printf(" XAPPIF : Format SD Card \n");
  _XAppIf_OUT_Format_SdCard();
  while (XAppIf_IN_GetStatus_SdCard(nullptr) != 0) {
    msleep(kTurnMs);
    if (wait && wait->each_turn) wait->each_turn(wait->ctx);
    if (wait && wait->stopping && wait->stopping(wait->ctx)) return 0;
  }
  if (wait && wait->before_restart) wait->before_restart(wait->ctx);
  send_power_off_msg(1);
  return 1;
}
