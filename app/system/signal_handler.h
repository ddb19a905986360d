// The fatal-signal path. The handler itself only prints (with async-signal-
// safe calls) and wakes a shutdown thread; the shutdown runs on that thread.
#pragma once

using SignalHandlerCallBack = void (*)(void);

// Stores the callback and installs SigExit for SIGQUIT, SIGINT, SIGTERM,
// SIGHUP, SIGSEGV and SIGBUS. Returns 1.
int OpenSignalHandler(SignalHandlerCallBack callback);
// Installs SigExit_None for the same signals. Returns 1.
int CloseSignalHandler(void);
void SigExit(int sig);
// Stops the watchdog and ends the process with status -1.
void SigExit_None(int sig);
// Prints the back trace of the calling thread.
void posix_print_stack_trace(void);

// The one-shot guard of the shutdown: true for the first caller only.
bool SystemShutdownBegin(void);
