// The key thread: samples the three hardware keys (GPIO port 4, active low)
// every 50 ms and reports each change to the UI as a press or a release.
#pragma once

constexpr int KEYBTN_SNAPSHOT = 31;      // line 4/14
constexpr int KEYBTN_MANUAL_EVENT = 32;  // line 4/15
constexpr int KEYBTN_PARKING = 33;       // line 4/16

// Starts the key thread. 1.
int event_init_keypad(void);
