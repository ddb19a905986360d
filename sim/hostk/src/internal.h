// Shared between the implementation files of hostk.
#pragma once

// The standard headers the implementation files use come before the shadow
// kernel headers, whose macros would clash with them.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#define HOSTK_IMPL 1
#include "linux/module.h"

namespace hostk::detail {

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

// Whether a test owns the clock.
bool clock_manual();

}  // namespace hostk::detail
