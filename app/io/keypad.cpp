/*
 * Polls three input lines in a detached thread and turns level changes into key events. The thread
 * reports itself as running in the thread registry, and clears that state once it sees
 * THREAD_CMD_DIE.
 */
#include "io/keypad.h"

#include "io/hw_access.h"
#include "io/xapp_thread.h"
#include "not_yet_built.h"
#include "qva/qva_sleep.h"
#include "system/thread_registry.h"

namespace {

struct Key {
  int pin;
  int code;
};
constexpr Key kKeys[] = {{14, KEYBTN_SNAPSHOT}, {15, KEYBTN_MANUAL_EVENT}, {16, KEYBTN_PARKING}};
constexpr int kKeyPort = 4;

void* t_keypad_loop(void*) {
  for (const Key& k : kKeys) _XAppIf_GPIO_SetDirection(kKeyPort, k.pin, 0);
  XApp_ThreadStatus_SetSta(THREAD_ID_KEYPAD, 1);
  // All keys start as released, so one held down at start-up is reported as pressed on the first
  // sample.
  bool pressed[3] = {false, false, false};
  while (XApp_ThreadStatus_GetCmd(THREAD_ID_KEYPAD) != THREAD_CMD_DIE) {
    msleep(50);
    bool now[3];
    // A failed read (-1) counts as released.
    for (int i = 0; i < 3; ++i) now[i] = _XAppIf_GPIO_Get(kKeyPort, kKeys[i].pin) == 0;
    for (int i = 0; i < 3; ++i) {
      // Only a change is reported, so a held key does not repeat.
      if (now[i] == pressed[i]) continue;
      pressed[i] = now[i];
      XAppIf_KeyBtnEvent(kKeys[i].code, now[i] ? 1 : 0);
    }
  }
  XApp_ThreadStatus_SetSta(THREAD_ID_KEYPAD, 0);
  return nullptr;
}

}  // namespace

int event_init_keypad(void) {
  _XAppIf_CreateSingleTimeThread(t_keypad_loop);
  return 1;
}
