// Host side of the user-space kernel services: what the simulated board and
// the tests use to boot the kernel, load modules, own the clock and look at
// the kernel's state. Never included by module code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hostk {

// ---- boot -------------------------------------------------------------------
// Places the simulated physical memory (kRamSize bytes from physical kRamBase)
// in a fixed low window of this process, so kernel addresses fit 32 bits.
// Idempotent; returns 0, or -1 with a message.
int boot(std::string* error);
inline constexpr uint32_t kRamBase = 0x80000000u;
inline constexpr uint32_t kRamSize = 0x10000000u;
// The window's kernel address and the memory's descriptor (for /dev/mem and
// other views of the same memory); null / -1 before boot.
uint8_t* ram();
int ram_fd();

// ---- printk ring --------------------------------------------------------------
std::string printk_text();
void printk_clear();
// Also write every printk line to stderr (the board's console).
void set_console(bool on);

// ---- clock --------------------------------------------------------------------
// A test takes the clock over: jiffies then move only by advance(), which
// runs the timers that fall due in the caller's thread (softirq context) and
// wakes sleepers whose time came. release_clock() returns to the host clock.
void take_clock();
void release_clock();
void advance(unsigned long ticks);
unsigned long jiffies();

// ---- tasks and deferred work -----------------------------------------------------
std::vector<std::string> kthreads();  // names of the kthreads still running
// kthread_stop by name (the module's own later kthread_stop of the same task
// returns the saved result). Returns the thread function's result, or -ESRCH.
int stop_kthread(const std::string& name);
void drain_workqueues();  // flush_workqueue of every workqueue

// ---- context -----------------------------------------------------------------------
// Code in scope runs in interrupt context, as the board's interrupt
// handlers and capture paths call module hooks.
class IrqScope {
 public:
  IrqScope();
  ~IrqScope();
  IrqScope(const IrqScope&) = delete;
  IrqScope& operator=(const IrqScope&) = delete;
};
// Code in scope runs a module's file operation: a system call's work inside
// the kernel, done on the calling thread.
class SyscallScope {
 public:
  SyscallScope();
  ~SyscallScope();
  SyscallScope(const SyscallScope&) = delete;
  SyscallScope& operator=(const SyscallScope&) = delete;
};
// While held, a wake-up made in interrupt context (a module's frame hook
// that has done its work) stops there until released, so that a test sees
// what waits for such a hook. held_irq_wakeups() counts those stopped now.
void hold_irq_wakeups(bool held);
unsigned held_irq_wakeups();

// ---- modules --------------------------------------------------------------------------
// insmod: loads the module file (a host path), sets its parameters ("a=1 b=x")
// and runs its init. Returns 0 or a negative errno; *message gets the
// insmod-style error line.
int insmod(const std::string& path, const std::string& params, std::string* message);
// rmmod: runs the module's exit and unloads it.
int rmmod(const std::string& name, std::string* message);
bool module_loaded(const std::string& name);
std::vector<std::string> modules();
// "insmod <board path> [params]" / "rmmod <name>" as the command runner gets
// them; the module path is a board path mapped through plat::path. Returns the
// command's exit status (0 or 1); *output gets its messages.
int run_command(const std::string& line, std::string* output);

}  // namespace hostk

// Nonzero while this thread is in a SyscallScope. Exported under the
// kernel's prefix, so that a tool loaded into the process (the recording
// benchmark's probe) can tell the kernel's allocations from the program's.
extern "C" int hostk_in_syscall(void);
