// Shared between the implementation files of hostk.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#define HOSTK_IMPL 1
#include "linux/module.h"

namespace hostk::detail {

// One lock and one condition for every sleep of the simulated kernel: wait
// queues, task wake-ups, mutexes, semaphores, timers and workqueues. The
// simulation is small; a single broadcast keeps the wake-up logic simple.
std::mutex& big_lock();
std::condition_variable& big_cv();

// The module whose init runs on this thread (registrations made now belong
// to it), or null.
struct module* loading_module();
void set_loading_module(struct module* m);
bool module_get(struct module* m);
void module_put(struct module* m);

// Whether code or data at p lies in the module (a loaded shared object).
bool in_module(const void* p, const struct module* m);
// Registered by each subsystem: reports (into *what) something still
// pointing into the module after its exit; false when clean.
using LeakCheck = std::function<bool(const struct module* m, std::string* what)>;
void add_leak_check(LeakCheck check);
bool module_leaks(const struct module* m, std::string* what);

// Aborts the process with a kernel-style BUG line.
[[noreturn]] void bug(const std::string& text);

// Wakes the pollers of files that waited on q (poll_wait).
void notify_pollers(const void* q);

// Jiffies deadline helpers (the clock may be the test's).
bool clock_manual();
void wait_until_jiffies(std::unique_lock<std::mutex>& lk, unsigned long deadline);

}  // namespace hostk::detail
