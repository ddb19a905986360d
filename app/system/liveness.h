// Liveness slots: a thread arms a slot around work that must finish within
// a number of power-loop turns; the power loop counts the armed slots once
// per turn and reports one that stays armed too long.
#pragma once

constexpr int CRITICAL_SECTION_SYSTEM = 0;
constexpr int CRITICAL_SECTION_ENCODER = 1;
constexpr int CRITICAL_SECTION_ENCODER_POLL = 2;
constexpr int CRITICAL_SECTION_ENCODER_VPUSH = 3;
constexpr int CRITICAL_SECTION_ENCODER_APUSH = 4;
constexpr int CRITICAL_SECTION_RECORD_NORMAL = 5;
constexpr int CRITICAL_SECTION_RECORD_EVENT = 6;
constexpr int CRITICAL_SECTION_UNKNOW = 7;
constexpr int CRITICAL_SECTION_COUNT = 8;

// Disarms every slot. Returns 0.
int CRITICAL_SECTION_INIT(void);
// Arms the slot for limit turns, restarting its count. A slot outside 0..7
// is ignored. Returns 0.
int CRITICAL_SECTION_IN(int slot, int limit);
// Disarms the slot. A slot outside 0..7 is ignored. Returns 0.
int CRITICAL_SECTION_OUT(int slot);
// One power-loop turn: counts the armed slots in order and reports, on the
// error stream, the first one past its limit; the slots after it are not
// counted this turn. Returns 1.
int CRITICAL_SECTION_CHECK(void);
