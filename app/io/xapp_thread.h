// Thread starters, the boot-logo progress bar and the start-up profiling
// lines.
#pragma once

#include <sys/time.h>

#include <cstddef>

using XAppThreadBody = void* (*)(void*);

// ---- thread starters ----------------------------------------------------------
// Default attributes, no argument. 0 started, 1 failed (after
// " XAppIf : thread create error : ").
int _XAppIf_CreateSingleTimeThread(XAppThreadBody body);  // detached
int _XAppIf_CreateThread(XAppThreadBody body);            // joinable, handle not kept
// Starts the UI thread and keeps its handle; pthread_create's result.
int _XAppIf_CreateXAppMainThread(XAppThreadBody body);

// ---- boot-logo progress ---------------------------------------------------------
// 17 start-up steps; the bar (0 to 1700, in 1/100 steps) eases towards the
// steps announced and the progress thread ends once all 17 are in and the
// bar is full.
//
// kind 1 starts the progress thread and sets the step count to 0; 0 adds
// one step (at most 17); -1 sets the count to 17 at once.
void _XApp_LogoProgress_AddStep(int kind);
// Waits in 25 ms steps while the progress thread runs (no limit). Like the
// other boot waits it says every report_ms that it is still waiting, with
// the steps announced, so a missing step shows on the console; report_ms
// other than 30 s is for tests.
void WaitForLogoProgressThreadEnd(int report_ms = 30000);
// The progress thread: one turn every 25 ms.
void* _XApp_LogoProgress_Thread(void* unused);
// One turn of the progress thread, without its sleep: draws the bar and
// moves it. 1 when it was the last turn (the bar is full), else 0.
int _XApp_LogoProgress_Turn(void);
// The bar position (0 to 1700) and 1 while the progress thread runs.
int _XApp_LogoProgress_Position(void);
int _XApp_LogoProgress_IsAlive(void);

// ---- start-up profiling -----------------------------------------------------------
// One measurement at a time; a new start overwrites the open one. Main
// thread only.
void _XAppIf_Profiling_Start(const char* label);
// Prints " ## Prof.(label) S.M sec " in bold yellow for the time since the
// start.
void _XAppIf_Profiling_End(void);
// The text of that line for an interval: whole seconds and milliseconds,
// each end taken as whole milliseconds first; the milliseconds without
// leading zeros (1005 ms gives "1.5").
void _XAppIf_Profiling_Text(char* buffer, size_t size, const char* label, const struct timeval& start,
                            const struct timeval& end);
