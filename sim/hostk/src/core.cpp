// The scheduler side of the simulated kernel: printk ring, context checks,
// clock and sleeps, wait queues, locks, kthreads, timers and workqueues.
//
// Every sleep is a sleeper of its own (one per thread, with its own
// condition) filed under the object it waits on: a wait queue, a mutex, a
// semaphore, a task, a timer or a workqueue. A wake-up wakes only the
// sleepers filed under its object, and it signals them after the kernel's
// lock is released, so a woken thread never runs into the waker's lock.
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hostk/hostk.h"
#include "internal.h"

#include "linux/delay.h"
#include "linux/jiffies.h"
#include "linux/kthread.h"
#include "linux/mutex.h"
#include "linux/sched.h"
#include "linux/semaphore.h"
#include "linux/spinlock.h"
#include "linux/timer.h"
#include "linux/wait.h"
#include "linux/workqueue.h"

namespace hostk::detail {

namespace {

// The kernel's state (task states, lock words, timer and work lists, the
// sleepers' files) changes under this one lock; it is held only briefly and
// never while a sleeper is signalled or a callback runs.
std::mutex& kernel_lock() {
  // One plain mutex that is not recursive: functions named ..._locked expect the caller to hold it
  // and must not take it again.
  static auto* m = new std::mutex;  // outlives every thread and static user
  return *m;
}

// ---- printk ring ----
struct Ring {
  // Separate from the kernel's lock, so printk and bug() also work while the caller holds that
  // one.
  std::mutex lock;
  std::string text;
  bool console = false;
};
Ring& ring() {
  static auto* r = new Ring;
  return *r;
}
// Limit in bytes. Once an append takes the text past 1048576, hostk_vprintk keeps only the newest
// 524288, so trimming is rare and may cut the oldest kept line in the middle.
constexpr size_t kRingMax = 1 << 20;

// ---- context ----
thread_local int t_irq = 0;     // interrupt (and softirq) nesting
// A count, because locks nest: hostk_spin_lock_irqsave adds two, one for the interrupts and one
// for the lock, and the matching restore takes both off again.
thread_local int t_atomic = 0;  // spinlocks held, interrupts off

// ---- clock ----
using Clock = std::chrono::steady_clock;
const Clock::time_point g_boot = Clock::now();
std::atomic<bool> g_manual{false};
std::atomic<unsigned long> g_manual_jiffies{0};
// Length of one jiffy. With an HZ of 100, for example, it is 10 ms.
constexpr auto kTick = std::chrono::milliseconds(1000 / HZ);

unsigned long real_jiffies() {
  // Whole ticks only: with a 10 ms tick, 25 ms after boot reads as 2.
  return static_cast<unsigned long>((Clock::now() - g_boot) / kTick);
}

}  // namespace

// Ends the process after recording the text in the ring and on stderr. It never touches the
// kernel's lock, which is why callers such as hostk_mutex_lock may report a misuse while they hold
// it.
[[noreturn]] void bug(const std::string& text) {
  std::string line = "BUG: " + text + "\n";
  {
    std::lock_guard<std::mutex> g(ring().lock);
    ring().text += line;
  }
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

bool clock_manual() { return g_manual.load(); }

}  // namespace hostk::detail

using namespace hostk::detail;

// ============================ printk ============================
extern "C" int hostk_vprintk(const char* fmt, va_list args) {
  va_list copy;
  // The arguments are walked twice, once to measure and once to write, and a va_list can't be
  // reused after the first walk.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) return n;
  std::string line(static_cast<size_t>(n), '\0');
  // The size is one more than the string's length because vsnprintf also writes a terminator,
  // which lands on the string's own. Without it the last character would be lost.
  std::vsnprintf(line.data(), line.size() + 1, fmt, args);
  Ring& r = ring();
  std::lock_guard<std::mutex> g(r.lock);
  r.text += line;
  if (r.text.size() > kRingMax) r.text.erase(0, r.text.size() - kRingMax / 2);
  if (r.console) std::fputs(line.c_str(), stderr);
  return n;
}

extern "C" int hostk_printk(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = hostk_vprintk(fmt, ap);
  va_end(ap);
  return n;
}

extern "C" void hostk_dump_stack(void) { hostk_printk("<4>(stack dump not available on the host)\n"); }

extern "C" void hostk_bug(const char* file, int line) {
  bug("kernel BUG at " + std::string(file) + ":" + std::to_string(line) + "!");
}

extern "C" void hostk_warn(const char* file, int line) {
  hostk_printk("<4>WARNING: at %s:%d\n", file, line);
}

// Returns the full length of src, so a result of at least size means the copy was cut. Copying
// "hello" with size 4 stores "hel" and returns 5. With size 0 dst is not touched.
extern "C" size_t hostk_strlcpy(char* dst, const char* src, size_t size) {
  size_t len = std::strlen(src);
  if (size) {
    size_t n = len >= size ? size - 1 : len;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return len;
}

extern "C" unsigned long hostk_simple_strtoul(const char* cp, char** endp, unsigned int base) {
  return std::strtoul(cp, endp, static_cast<int>(base));
}
extern "C" long hostk_simple_strtol(const char* cp, char** endp, unsigned int base) {
  return std::strtol(cp, endp, static_cast<int>(base));
}

// ============================ context ============================
extern "C" int hostk_in_interrupt(void) { return t_irq > 0; }
extern "C" int hostk_in_atomic(void) { return t_irq > 0 || t_atomic > 0; }

// Called first by the functions that may block, so a wrong context is reported even on calls that
// would not have had to wait.
extern "C" void hostk_might_sleep(const char* what) {
  if (t_irq > 0) bug(std::string("sleeping function called from invalid context: ") + what + " in interrupt context");
  if (t_atomic > 0)
    bug(std::string("sleeping function called from invalid context: ") + what +
        " while atomic (spinlock held or interrupts off)");
}

// Marks the current thread as being in interrupt context for the scope's lifetime. It is a count,
// so scopes nest, also with the increment around timer callbacks.
hostk::IrqScope::IrqScope() { ++t_irq; }
hostk::IrqScope::~IrqScope() { --t_irq; }

namespace {
thread_local int t_syscall = 0;  // module file operations running on this thread
}  // namespace
hostk::SyscallScope::SyscallScope() { ++t_syscall; }
hostk::SyscallScope::~SyscallScope() { --t_syscall; }
extern "C" int hostk_in_syscall(void) { return t_syscall > 0; }

// ============================ sleepers ============================
namespace {

// A thread's sleep. While it sleeps it is filed under the object it waits
// on; a wake-up of that object signals it. `by_process` sleeps (task sleeps
// and wait queues) also end at wake_up_process of the sleeper's task. A
// sleeper with a deadline is also filed as timed, so that the test's clock
// can wake it when it passes the deadline.
struct Sleeper {
  // Only the owning thread waits here, so notify_one is enough to reach it.
  std::condition_variable cv;  // waits with the kernel's lock
  // True while the sleeper is in the files. The fields `on` and `timed` must not change meanwhile,
  // since unfile_locked uses them to find the entries to remove.
  bool filed = false;
  // The wait's predicate: a spurious return of the condition finds it false and goes on waiting.
  bool signalled = false;
  // Used only as a key and never dereferenced. Null means a sleep that only its deadline ends, as
  // in hostk_msleep.
  const void* on = nullptr;
  bool by_process = false;
  bool timed = false;
  unsigned long deadline = 0;
};
using SleeperRef = std::shared_ptr<Sleeper>;

struct Sleepers {
  // Many sleepers may share one key, for instance several tasks waiting for the same mutex.
  std::unordered_multimap<const void*, SleeperRef> on;
  std::set<SleeperRef> timed;
};
Sleepers& sleepers() {
  static auto* s = new Sleepers;
  return *s;
}

// The sleepers a call signalled under the kernel's lock. They are woken when
// this goes out of scope: declared before the lock's guard, that is after
// the lock is released. The references keep each sleeper's condition alive
// even if its thread has ended meanwhile.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() { flush(); }
  // Called with the kernel's lock held; the notification itself waits for flush() or the
  // destructor.
  void add(SleeperRef s) { list_.push_back(std::move(s)); }
  bool empty() const { return list_.empty(); }
  // Wakes them now (the caller has released the lock).
  void flush() {
    for (auto& s : list_) s->cv.notify_one();
    list_.clear();
  }

 private:
  std::vector<SleeperRef> list_;
};

void unfile_locked(const SleeperRef& s) {
  // Makes a second call harmless: a signalled sleeper was already unfiled by its waker, and
  // sleep_on unfiles once more after waking.
  if (!s->filed) return;
  Sleepers& all = sleepers();
  if (s->on) {
    // Other sleepers can be filed under the same key, so the entry is picked by the sleeper itself
    // and not by the key alone.
    auto range = all.on.equal_range(s->on);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second == s) {
        all.on.erase(it);
        break;
      }
  }
  if (s->timed) all.timed.erase(s);
  s->filed = false;
}

// Unfiling here, rather than when the thread gets to run, keeps a second wake-up from spending
// itself on a sleeper that is already on its way.
void signal_locked(const SleeperRef& s, Wakeups& w) {
  unfile_locked(s);
  s->signalled = true;
  w.add(s);
}

// Signals the sleepers filed under obj: all of them, or the first only.
void wake_locked(const void* obj, Wakeups& w, bool all = true) {
  auto& on = sleepers().on;
  // Looks the key up afresh each round because signalling erases the entry and invalidates the
  // iterator. The loop ends because each round removes one entry. With `all` false the sleeper
  // chosen is whichever find returns, not necessarily the longest waiter.
  for (auto it = on.find(obj); it != on.end(); it = on.find(obj)) {
    // A copy, not a reference: the map's entry is erased inside signal_locked while the sleeper is
    // still in use.
    SleeperRef s = it->second;
    signal_locked(s, w);
    if (!all) break;
  }
}

// The timed sleepers whose deadline has come by the test's clock (or all of
// them when the clock changes hands, so each waits again on the right clock).
void wake_timed_locked(Wakeups& w, bool every, unsigned long now) {
  // Collected first, because signalling erases from the very set this loop walks.
  std::vector<SleeperRef> due;
  for (auto& s : sleepers().timed)
    if (every || time_after_eq(now, s->deadline)) due.push_back(s);
  for (auto& s : due) signal_locked(s, w);
}

}  // namespace

// ============================ tasks ============================
namespace {

struct Task {
  struct task_struct ts{};
  // Shared, so that a waker can still notify it after the task is gone. The thread has one
  // sleeper, so it can be in only one sleep at a time.
  SleeperRef sleeper = std::make_shared<Sleeper>();
  bool kthread = false;
  int (*fn)(void*) = nullptr;
  void* data = nullptr;
  std::thread thread;
  // Set by the first wake_up_process or by kthread_stop; until then the new thread stays in its
  // opening sleep and fn is not called.
  bool started = false;
  bool should_stop = false;
  bool exited = false;
  // Set once a stop has seen the thread exit; later stops then return the stored result at once.
  bool joined = false;
  int result = 0;
};

struct Tasks {
  std::vector<std::unique_ptr<Task>> all;  // kthreads; kept so late stops stay valid
};
Tasks& tasks() {
  static auto* t = new Tasks;
  return *t;
}
thread_local Task* t_task = nullptr;
// Owns the task of a thread that this file did not create; it is destroyed when that thread ends.
thread_local std::unique_ptr<Task> t_user_task;

Task* task_of(struct task_struct* ts) { return static_cast<Task*>(ts->hostk_private); }

// Kthreads and workqueue workers set t_task themselves. Any other thread gets a task on its first
// call here, with its own thread id and name.
Task* current_task() {
  if (!t_task) {
    t_user_task = std::make_unique<Task>();
    t_user_task->ts.pid = static_cast<int>(::syscall(SYS_gettid));
    t_user_task->ts.hostk_private = t_user_task.get();
    pthread_getname_np(pthread_self(), t_user_task->ts.comm, sizeof t_user_task->ts.comm);
    t_task = t_user_task.get();
  }
  return t_task;
}

// The owner value for spinlocks and mutexes: the address of the thread's task, hence never 0,
// which stands for no owner. Interrupt context does not change it, so a callback that takes a
// spinlock its own thread already holds is caught as recursion.
unsigned long lock_token() { return reinterpret_cast<unsigned long>(current_task()); }

// Sleeps (the kernel's lock held by lk) filed under obj until done() holds;
// with a deadline (jiffies) it gives up once the deadline has passed.
// Returns whether done() held.
template <typename Done>
bool sleep_on(std::unique_lock<std::mutex>& lk, Task* t, const void* obj, const unsigned long* deadline,
              bool by_process, Done done) {
  const SleeperRef& s = t->sleeper;
  Sleepers& all = sleepers();
  for (;;) {
    // Tested under the lock that wakers also hold, so no wake-up can slip in between this test and
    // the filing below. It comes before the deadline test, so a condition that became true just as
    // time ran out still counts, and a timeout of 0 still gets one try.
    if (done()) return true;
    if (deadline && time_after_eq(hostk_jiffies(), *deadline)) return false;
    // Cleared before each wait; a signal left from the previous round would end this one at once.
    s->signalled = false;
    s->on = obj;
    s->by_process = by_process;
    s->timed = deadline != nullptr;
    s->deadline = deadline ? *deadline : 0;
    s->filed = true;
    if (obj) all.on.emplace(obj, s);
    if (s->timed) all.timed.insert(s);
    // On the test's clock host time means nothing, so even a timed sleep waits without a limit
    // until advance() signals it. On the host clock the limit is the moment the deadline's tick
    // begins: with a 10 ms tick, deadline 150 is 1500 ms after boot, when real_jiffies reads 150
    // and the test above gives up.
    if (!deadline || g_manual.load())
      s->cv.wait(lk, [&] { return s->signalled; });
    else
      s->cv.wait_until(lk, g_boot + kTick * *deadline, [&] { return s->signalled; });
    // Needed when the host clock ended the wait, as nobody has unfiled the sleeper then. The loop
    // then judges afresh, since being signalled does not mean the condition still holds.
    unfile_locked(s);
  }
}

// Ends a task's sleep that wake_up_process may end.
void wake_task_locked(Task* t, Wakeups& w) {
  // Sleeps on mutexes, semaphores, timers and workqueues are not `by_process`, so waking the
  // process leaves them asleep until their own object wakes them.
  const SleeperRef& s = t->sleeper;
  if (s->filed && s->by_process) signal_locked(s, w);
}

// A sleep of schedule_timeout's kind: returns the jiffies left (the whole
// timeout when it is MAX_SCHEDULE_TIMEOUT).
template <typename Woken>
long sleep_jiffies(std::unique_lock<std::mutex>& lk, Task* t, const void* obj, long timeout, Woken woken) {
  const bool forever = timeout >= MAX_SCHEDULE_TIMEOUT;
  // Example: at jiffy 100 a timeout of 50 gives deadline 150. Woken at 120 the call returns 30; at
  // 150 or later it returns 0. A negative timeout gives a deadline already past, so it returns 0
  // without sleeping unless the condition holds, and then too.
  const unsigned long deadline = hostk_jiffies() + (forever ? 0 : static_cast<unsigned long>(timeout));
  sleep_on(lk, t, obj, forever ? nullptr : &deadline, true, woken);
  // Reset on every way out, a timeout included, so the task never stays marked as sleeping after
  // it returns.
  t->ts.state = TASK_RUNNING;
  if (forever) return timeout;
  long left = static_cast<long>(deadline - hostk_jiffies());
  return left > 0 ? left : 0;
}

}  // namespace

extern "C" struct task_struct* hostk_current(void) { return &current_task()->ts; }

// To be called before the caller tests its condition and then schedules. A wake-up in between sets
// the state back to running, and hostk_schedule_timeout then returns without sleeping.
extern "C" void hostk_set_current_state(long state) {
  Task* t = current_task();
  std::lock_guard<std::mutex> g(kernel_lock());
  t->ts.state = state;
}

extern "C" int hostk_wake_up_process(struct task_struct* ts) {
  Task* t = task_of(ts);
  Wakeups w;
  std::lock_guard<std::mutex> g(kernel_lock());
  // Reports whether the call changed anything: 0 for a task that was already running. A kthread
  // not yet started counts as woken.
  int woke = ts->state != TASK_RUNNING || (t->kthread && !t->started);
  ts->state = TASK_RUNNING;
  if (t->kthread) t->started = true;
  wake_task_locked(t, w);
  return woke;
}

extern "C" long hostk_schedule_timeout(long timeout) {
  hostk_might_sleep("schedule_timeout");
  Task* t = current_task();
  std::unique_lock<std::mutex> lk(kernel_lock());
  // A task whose state is already running does not sleep at all and gets its timeout back, less
  // any ticks that passed.
  return sleep_jiffies(lk, t, &t->ts, timeout, [t] { return t->ts.state == TASK_RUNNING; });
}

extern "C" void hostk_schedule(void) { (void)hostk_schedule_timeout(MAX_SCHEDULE_TIMEOUT); }
// The simulation has no signals, which is why the interruptible variants below never report an
// interruption.
extern "C" int hostk_signal_pending(struct task_struct*) { return 0; }
extern "C" void hostk_yield(void) { std::this_thread::yield(); }

// Returns a thread that exists but waits for its first wake-up before calling fn. The name is cut
// to the size of comm.
extern "C" struct task_struct* hostk_kthread_create(int (*fn)(void*), void* data, const char* namefmt, ...) {
  hostk_might_sleep("kthread_create");
  auto owned = std::make_unique<Task>();
  Task* t = owned.get();
  t->kthread = true;
  t->fn = fn;
  t->data = data;
  t->ts.hostk_private = t;
  t->ts.state = TASK_INTERRUPTIBLE;
  va_list ap;
  va_start(ap, namefmt);
  std::vsnprintf(t->ts.comm, sizeof t->ts.comm, namefmt, ap);
  va_end(ap);
  {
    std::lock_guard<std::mutex> g(kernel_lock());
    // Listed before the thread starts, so the leak check and hostk::kthreads() see it even if it
    // is never woken.
    tasks().all.push_back(std::move(owned));
  }
  t->thread = std::thread([t] {
    t_task = t;
    t->ts.pid = static_cast<int>(::syscall(SYS_gettid));
    pthread_setname_np(pthread_self(), t->ts.comm);
    int r = -EINTR;  // stopped before it ever ran, as the kernel does
    bool run;
    {
      std::unique_lock<std::mutex> lk(kernel_lock());
      sleep_on(lk, t, &t->ts, nullptr, true, [t] { return t->started; });
      // Read under the lock. A stop before the first wake-up sets both flags, so the thread gets
      // through the sleep but skips fn and leaves -EINTR as its result.
      run = !t->should_stop;
    }
    // Runs without the kernel's lock, since fn will itself call functions that take it.
    if (run) r = t->fn(t->data);
    Wakeups w;
    std::lock_guard<std::mutex> g(kernel_lock());
    t->result = r;
    t->exited = true;
    // The address of the flag serves as the key that hostk_kthread_stop sleeps on, apart from the
    // task's own key.
    wake_locked(&t->exited, w);
  });
  return &t->ts;
}

extern "C" int hostk_kthread_should_stop(void) {
  Task* t = current_task();
  std::lock_guard<std::mutex> g(kernel_lock());
  return t->should_stop;
}

extern "C" int hostk_kthread_stop(struct task_struct* ts) {
  hostk_might_sleep("kthread_stop");
  Task* t = task_of(ts);
  Task* me = current_task();
  std::thread joinable;
  {
    Wakeups w;
    std::unique_lock<std::mutex> lk(kernel_lock());
    if (t->joined) return t->result;
    t->should_stop = true;
    t->started = true;
    ts->state = TASK_RUNNING;
    wake_task_locked(t, w);
    // The wake-up has to go out before this thread sleeps: left to the end of the block, it would
    // wait for an exit that the unsignalled thread could never reach.
    lk.unlock();
    w.flush();
    lk.lock();
    sleep_on(lk, me, &t->exited, nullptr, false, [t] { return t->exited; });
    t->joined = true;
    // Moved out under the lock so that only one of several concurrent stoppers gets the handle to
    // join; the others find theirs empty.
    joinable = std::move(t->thread);
  }
  if (joinable.joinable()) joinable.join();
  return t->result;
}

std::vector<std::string> hostk::kthreads() {
  std::lock_guard<std::mutex> g(kernel_lock());
  std::vector<std::string> names;
  // Includes threads that were created but not yet started, as only `exited` is tested.
  for (auto& t : tasks().all)
    if (!t->exited) names.emplace_back(t->ts.comm);
  return names;
}

// Compares with the stored name, so a name longer than comm holds never matches. If several
// threads match, the last one created is stopped. Returns -ESRCH for no match, otherwise the
// thread's result.
int hostk::stop_kthread(const std::string& name) {
  struct task_struct* found = nullptr;
  {
    std::lock_guard<std::mutex> g(kernel_lock());
    for (auto& t : tasks().all)
      if (!t->joined && name == t->ts.comm) found = &t->ts;
  }
  return found ? hostk_kthread_stop(found) : -ESRCH;
}
// ============================ clock and sleeps ============================
extern "C" unsigned long hostk_jiffies(void) { return g_manual.load() ? g_manual_jiffies.load() : real_jiffies(); }

unsigned long hostk::jiffies() { return hostk_jiffies(); }

extern "C" void hostk_msleep(unsigned int msecs) {
  hostk_might_sleep("msleep");
  if (!g_manual.load()) {
    // A sleep begun on the host clock is not filed, so taking the clock over meanwhile neither
    // stretches nor ends it.
    std::this_thread::sleep_for(std::chrono::milliseconds(msecs));
    return;
  }
  Task* t = current_task();
  std::unique_lock<std::mutex> lk(kernel_lock());
  const unsigned long deadline = hostk_jiffies() + msecs_to_jiffies(msecs);
  // The condition is never true and there is no object to wake, so only the deadline ends this
  // sleep.
  sleep_on(lk, t, nullptr, &deadline, false, [] { return false; });
}

extern "C" unsigned long hostk_msleep_interruptible(unsigned int msecs) {
  hostk_msleep(msecs);
  return 0;
}

extern "C" void hostk_udelay(unsigned long usecs) {
  // A busy wait: allowed in atomic context. Time passes only on the host clock.
  if (!g_manual.load()) std::this_thread::sleep_for(std::chrono::microseconds(usecs));
}

// ============================ wait queues ============================
namespace {
// A test's hold on the wake-ups of interrupt context (hold_irq_wakeups).
struct IrqWakeHold {
  // Not the kernel's lock: while a wake-up is held back, the rest of the simulated kernel goes on
  // running.
  std::mutex lock;
  std::condition_variable cv;
  bool held = false;
  // How many wake-ups are blocked right now; a test can poll it to know that an interrupt has
  // reached its wake-up.
  unsigned waiting = 0;
};
IrqWakeHold& irq_wake_hold() {
  static auto* h = new IrqWakeHold;
  return *h;
}
}  // namespace

void hostk::hold_irq_wakeups(bool held) {
  IrqWakeHold& h = irq_wake_hold();
  {
    std::lock_guard<std::mutex> g(h.lock);
    h.held = held;
  }
  h.cv.notify_all();
}

unsigned hostk::held_irq_wakeups() {
  IrqWakeHold& h = irq_wake_hold();
  std::lock_guard<std::mutex> g(h.lock);
  return h.waiting;
}

// The counter moves by one at each wake-up. Waiters compare it only for equality, so its start
// value and wrap-around don't matter.
extern "C" void hostk_init_waitqueue_head(wait_queue_head_t* q) { q->seq = 0; }

// First step of a wait: take the counter here, then test the condition, then pass the counter to
// hostk_wait_sleep. Testing the condition first would lose a wake-up that falls between the two.
extern "C" unsigned long hostk_wait_prepare(wait_queue_head_t* q, const char* what) {
  hostk_might_sleep(what);
  // Read before the waiter's condition; a wake-up after this read moves the
  // counter under the lock, where hostk_wait_sleep sees it.
  return __atomic_load_n(&q->seq, __ATOMIC_ACQUIRE);
}

extern "C" long hostk_wait_sleep(wait_queue_head_t* q, unsigned long seq, long timeout, int interruptible) {
  Task* t = current_task();
  std::unique_lock<std::mutex> lk(kernel_lock());
  t->ts.state = interruptible ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE;
  // Example: the waiter read 7 and a wake-up made it 8 before this call; 8 differs from 7, so it
  // returns without sleeping and the caller tests its condition again.
  return sleep_jiffies(lk, t, q, timeout, [&] { return q->seq != seq || t->ts.state == TASK_RUNNING; });
}

extern "C" void hostk_wake_up(wait_queue_head_t* q) {
  // Only wake-ups from interrupt context can be held back, and they wait before taking the
  // kernel's lock, so they block nobody but their own thread.
  if (t_irq > 0) {
    IrqWakeHold& h = irq_wake_hold();
    std::unique_lock<std::mutex> g(h.lock);
    if (h.held) {
      ++h.waiting;
      h.cv.wait(g, [&] { return !h.held; });
      --h.waiting;
    }
  }
  {
    Wakeups w;
    std::lock_guard<std::mutex> g(kernel_lock());
    // Counted even when nobody sleeps, for the sake of a waiter still between prepare and sleep.
    // The plain addition is enough because writers hold the lock; the store is atomic because
    // hostk_wait_prepare reads without it.
    __atomic_store_n(&q->seq, q->seq + 1, __ATOMIC_RELEASE);
    wake_locked(q, w);
  }
  notify_pollers(q);
}

// ============================ locks ============================
extern "C" void hostk_spin_lock_init(spinlock_t* l) {
  l->locked = 0;
  l->owner = 0;
}

extern "C" void hostk_spin_lock(spinlock_t* l) {
  // Raised before the lock is taken, so the thread already counts as atomic while it spins.
  ++t_atomic;
  const unsigned long me = lock_token();
  while (__atomic_exchange_n(const_cast<int*>(&l->locked), 1, __ATOMIC_ACQUIRE)) {
    // Only this thread ever stores its own token, so a match means it holds the lock itself and
    // would spin for ever. An outdated value of another owner merely costs one more round.
    if (__atomic_load_n(const_cast<unsigned long*>(&l->owner), __ATOMIC_RELAXED) == me)
      bug("spinlock recursion: this context already holds the lock");
    // The holder is an ordinary host thread that may not be on a CPU; yielding lets it run and
    // release the lock.
    sched_yield();
  }
  __atomic_store_n(const_cast<unsigned long*>(&l->owner), me, __ATOMIC_RELAXED);
}

extern "C" int hostk_spin_trylock(spinlock_t* l) {
  ++t_atomic;
  if (__atomic_exchange_n(const_cast<int*>(&l->locked), 1, __ATOMIC_ACQUIRE)) {
    // Takes back the increment above, since a failed attempt leaves nothing for an unlock to undo.
    --t_atomic;
    return 0;
  }
  __atomic_store_n(const_cast<unsigned long*>(&l->owner), lock_token(), __ATOMIC_RELAXED);
  return 1;
}

extern "C" void hostk_spin_unlock(spinlock_t* l) {
  if (!__atomic_load_n(const_cast<int*>(&l->locked), __ATOMIC_RELAXED)) bug("spin_unlock of a lock that is not held");
  // Cleared before the lock word: done afterwards, it could wipe out the token of a thread that
  // had just taken the lock.
  __atomic_store_n(const_cast<unsigned long*>(&l->owner), 0UL, __ATOMIC_RELAXED);
  __atomic_store_n(const_cast<int*>(&l->locked), 0, __ATOMIC_RELEASE);
  --t_atomic;
}

// Only marks this thread as atomic for the context checks; threads that simulate interrupts are
// not held off. The flags carry nothing, and nesting is kept by the count.
extern "C" unsigned long hostk_local_irq_save(void) {
  ++t_atomic;
  return 0;
}
extern "C" void hostk_local_irq_restore(unsigned long) { --t_atomic; }

extern "C" unsigned long hostk_spin_lock_irqsave(spinlock_t* l) {
  unsigned long flags = hostk_local_irq_save();
  hostk_spin_lock(l);
  return flags;
}

extern "C" void hostk_spin_unlock_irqrestore(spinlock_t* l, unsigned long flags) {
  hostk_spin_unlock(l);
  hostk_local_irq_restore(flags);
}

extern "C" void hostk_mutex_init(struct mutex* m) {
  m->locked = 0;
  m->owner = 0;
}

extern "C" void hostk_mutex_lock(struct mutex* m) {
  hostk_might_sleep("mutex_lock");
  Task* t = current_task();
  const unsigned long me = lock_token();
  std::unique_lock<std::mutex> lk(kernel_lock());
  // Checked before sleeping, because a task waiting for its own mutex would never be woken.
  if (m->locked && m->owner == me) bug("mutex_lock: this task already holds the mutex (deadlock)");
  sleep_on(lk, t, m, nullptr, false, [m] { return !m->locked; });
  // Taken under the same hold of the lock in which sleep_on saw it free, so two woken waiters
  // can't both get it. One that loses to a trylock simply files itself again.
  m->locked = 1;
  m->owner = me;
}

extern "C" int hostk_mutex_lock_interruptible(struct mutex* m) {
  hostk_mutex_lock(m);
  return 0;
}

// Returns 1 when it got the mutex, the reverse of hostk_down_trylock. A mutex this task already
// holds gives 0 and not a bug report.
extern "C" int hostk_mutex_trylock(struct mutex* m) {
  const unsigned long me = lock_token();
  std::lock_guard<std::mutex> g(kernel_lock());
  if (m->locked) return 0;
  m->locked = 1;
  m->owner = me;
  return 1;
}

extern "C" void hostk_mutex_unlock(struct mutex* m) {
  Wakeups w;
  std::lock_guard<std::mutex> g(kernel_lock());
  if (!m->locked) bug("mutex_unlock of a mutex that is not locked");
  m->locked = 0;
  m->owner = 0;
  wake_locked(m, w, false);  // one waiter takes it; it wakes the next when it unlocks
}

extern "C" void hostk_sema_init(struct semaphore* s, int count) { s->count = count; }

extern "C" int hostk_down_timeout(struct semaphore* s, long timeout) {
  hostk_might_sleep("down");
  Task* t = current_task();
  std::unique_lock<std::mutex> lk(kernel_lock());
  const bool forever = timeout >= MAX_SCHEDULE_TIMEOUT;
  const unsigned long deadline = hostk_jiffies() + (forever ? 0 : static_cast<unsigned long>(timeout));
  if (!sleep_on(lk, t, s, forever ? nullptr : &deadline, false, [s] { return s->count > 0; })) return -ETIME;
  // The test for a positive count and this decrement share one hold of the lock, so the count
  // never goes below zero here.
  s->count = s->count - 1;
  return 0;
}

extern "C" void hostk_down(struct semaphore* s) { (void)hostk_down_timeout(s, MAX_SCHEDULE_TIMEOUT); }
extern "C" int hostk_down_interruptible(struct semaphore* s) { return hostk_down_timeout(s, MAX_SCHEDULE_TIMEOUT); }

extern "C" int hostk_down_trylock(struct semaphore* s) {
  std::lock_guard<std::mutex> g(kernel_lock());
  // 1 means failure and 0 success.
  if (s->count <= 0) return 1;
  s->count = s->count - 1;
  return 0;
}

extern "C" void hostk_up(struct semaphore* s) {
  Wakeups w;
  std::lock_guard<std::mutex> g(kernel_lock());
  s->count = s->count + 1;
  // One new unit can satisfy one waiter, so only one is woken.
  wake_locked(s, w, false);
}

// ============================ timers ============================
namespace {

struct Timers {
  // Ordered by address, not by expiry, which is why the code below scans the whole set for the
  // earliest timer.
  std::set<struct timer_list*> pending;
  struct timer_list* running = nullptr;
  // Lets hostk_del_timer_sync recognise a call made from inside the callback.
  std::thread::id running_on;
  bool thread_started = false;
  // The timer thread's sleep: whether it sleeps, until when (or for ever),
  // and whether it must look at the list again before that.
  bool thread_asleep = false;
  bool thread_forever = false;
  unsigned long thread_until = 0;
  bool replan = false;
};
Timers& timers() {
  static auto* t = new Timers;
  return *t;
}

// The timer thread looks at the list again (a timer falls due before it
// would wake, or the clock changed hands).
void replan_timers_locked(Wakeups& w) {
  Timers& ts = timers();
  ts.replan = true;
  if (ts.thread_asleep) wake_locked(&ts, w);
}

// Runs one due timer (lock held on entry and exit); false when none is due.
bool run_one_due(std::unique_lock<std::mutex>& lk, unsigned long now) {
  Timers& ts = timers();
  struct timer_list* due = nullptr;
  // Picks the earliest of the due timers. The signed differences keep the order right when jiffies
  // wrap: with now at 5 and an expiry two below zero, the difference is 7, so the timer is due.
  for (auto* t : ts.pending)
    if (static_cast<long>(now - t->expires) >= 0 && (!due || static_cast<long>(t->expires - due->expires) < 0)) due = t;
  if (!due) return false;
  ts.pending.erase(due);
  due->hostk_pending = 0;
  ts.running = due;
  ts.running_on = std::this_thread::get_id();
  // Copied, and the timer taken off the list, before the lock is dropped: the callback may arm the
  // timer again or free it. Afterwards `due` serves only as a key and is not dereferenced.
  void (*fn)(unsigned long) = due->function;
  unsigned long data = due->data;
  lk.unlock();
  ++t_irq;  // timers run in softirq context
  fn(data);
  --t_irq;
  Wakeups w;
  lk.lock();
  ts.running = nullptr;
  wake_locked(due, w);  // del_timer_sync of it
  if (!w.empty()) {
    // The caller expects the lock held on return, so the wake-ups are sent in a short gap here and
    // not by the destructor, which would run under the lock.
    lk.unlock();
    w.flush();
    lk.lock();
  }
  return true;
}

void timer_thread() {
  pthread_setname_np(pthread_self(), "ksoftirqd");
  Task* me = current_task();
  Timers& ts = timers();
  std::unique_lock<std::mutex> lk(kernel_lock());
  for (;;) {
    // Runs due timers one at a time, reading the clock anew for each. On the test's clock this
    // thread runs none; advance() does.
    if (!g_manual.load() && run_one_due(lk, hostk_jiffies())) continue;
    // Cleared with the lock held since run_one_due found nothing, and held on until the sleep
    // begins. A timer armed from here on therefore finds the thread asleep and can wake it.
    ts.replan = false;
    ts.thread_forever = g_manual.load() || ts.pending.empty();
    if (!ts.thread_forever) {
      unsigned long next = (*ts.pending.begin())->expires;
      for (auto* t : ts.pending)
        if (static_cast<long>(t->expires - next) < 0) next = t->expires;
      ts.thread_until = next;
    }
    ts.thread_asleep = true;
    sleep_on(lk, me, &ts, ts.thread_forever ? nullptr : &ts.thread_until, false, [&ts] { return ts.replan; });
    ts.thread_asleep = false;
  }
}

void start_timer_thread_locked() {
  if (!timers().thread_started) {
    timers().thread_started = true;
    // Detached, as it runs until the process ends. It can't look at the list before the caller
    // lets go of the lock.
    std::thread(timer_thread).detach();
  }
}

}  // namespace

extern "C" void hostk_init_timer(struct timer_list* t) {
  t->hostk_pending = 0;
  t->function = nullptr;
  t->data = 0;
  t->expires = 0;
}

extern "C" int hostk_mod_timer(struct timer_list* t, unsigned long expires) {
  if (!t->function) bug("timer armed without a function");
  Wakeups w;
  std::lock_guard<std::mutex> g(kernel_lock());
  Timers& ts = timers();
  // Returns 1 if the timer was already pending. In that case the insert below changes nothing and
  // only the expiry moves.
  int was = t->hostk_pending;
  t->expires = expires;
  t->hostk_pending = 1;
  ts.pending.insert(t);
  start_timer_thread_locked();
  // Wakes the thread only if it would otherwise oversleep. If it sleeps until 500, a timer for 300
  // wakes it but one for 700 does not; when a timer moves later, the thread wakes at the old time,
  // finds nothing due and sleeps on.
  if (ts.thread_asleep && !g_manual.load() && (ts.thread_forever || time_before(expires, ts.thread_until)))
    replan_timers_locked(w);
  return was;
}

extern "C" void hostk_add_timer(struct timer_list* t) {
  if (timer_pending(t)) bug("add_timer of a pending timer");
  (void)hostk_mod_timer(t, t->expires);
}

// Only takes the timer off the list; a callback already running goes on. Returns whether it was
// pending.
extern "C" int hostk_del_timer(struct timer_list* t) {
  std::lock_guard<std::mutex> g(kernel_lock());
  int was = t->hostk_pending;
  timers().pending.erase(t);
  t->hostk_pending = 0;
  return was;
}

extern "C" int hostk_del_timer_sync(struct timer_list* t) {
  Task* me = current_task();
  std::unique_lock<std::mutex> lk(kernel_lock());
  int was = t->hostk_pending;
  timers().pending.erase(t);
  t->hostk_pending = 0;
  const std::thread::id self = std::this_thread::get_id();
  // Waits until the callback has returned, unless the caller is that callback, which would
  // otherwise wait for itself.
  sleep_on(lk, me, t, nullptr, false, [t, self] { return timers().running != t || timers().running_on == self; });
  return was;
}

void hostk::take_clock() {
  Wakeups w;
  std::lock_guard<std::mutex> g(kernel_lock());
  if (!g_manual.load()) {
    // The test's clock starts at the host's present value, so jiffies don't jump. A second call
    // keeps the value the test has reached.
    g_manual_jiffies = real_jiffies();
    g_manual = true;
  }
  wake_timed_locked(w, true, 0);
  replan_timers_locked(w);
}

void hostk::advance(unsigned long ticks) {
  take_clock();
  std::unique_lock<std::mutex> lk(kernel_lock());
  // Fixed once at the start, so timers that callbacks arm inside the window run as well. From
  // 1000, advance(50) runs a timer at 1010; if it arms itself for 1030 it runs again at 1030, and
  // the clock ends at 1050.
  const unsigned long target = g_manual_jiffies.load() + ticks;
  for (;;) {
    // Step the clock to the next expiry inside the window, run that timer.
    unsigned long now = g_manual_jiffies.load();
    struct timer_list* next = nullptr;
    for (auto* t : timers().pending)
      if (static_cast<long>(target - t->expires) >= 0 && (!next || static_cast<long>(t->expires - next->expires) < 0))
        next = t;
    if (!next) break;
    // A timer already overdue runs at the present time, as the clock must not go backwards.
    if (static_cast<long>(next->expires - now) > 0) g_manual_jiffies = next->expires;
    {
      Wakeups w;
      // Sleepers whose deadline this step reaches are signalled before the timer's callback runs.
      wake_timed_locked(w, false, g_manual_jiffies.load());
      if (!w.empty()) {
        lk.unlock();
        w.flush();
        lk.lock();
      }
    }
    // Chooses again instead of running `next`, because the lock may have been dropped above and
    // the timer deleted meanwhile. If nothing is due then, the loop simply looks again.
    run_one_due(lk, g_manual_jiffies.load());
  }
  g_manual_jiffies = target;
  Wakeups w;
  wake_timed_locked(w, false, target);
  // Released by hand because w was declared after lk and is destroyed first; its notifications
  // would otherwise go out under the lock.
  lk.unlock();
}

void hostk::release_clock() {
  Wakeups w;
  std::lock_guard<std::mutex> g(kernel_lock());
  g_manual = false;
  // Each timed sleeper wakes, compares its deadline with the host's jiffies and, if time is left,
  // waits again with a host time limit.
  wake_timed_locked(w, true, 0);
  replan_timers_locked(w);
}

// ============================ workqueues ============================
struct workqueue_struct {
  std::string name;
  std::deque<struct work_struct*> queue;
  // The item whose function is running, or null. Flushes and cancels compare it by address only.
  struct work_struct* running = nullptr;
  bool stop = false;
  std::thread thread;
  // The module that was loading when the queue was made; the leak check uses it to name a queue
  // left behind.
  const struct module* owner = nullptr;
};

namespace {

struct Workqueues {
  std::set<workqueue_struct*> all;
  workqueue_struct* system = nullptr;
};
Workqueues& wqs() {
  static auto* w = new Workqueues;
  return *w;
}

// The worker sleeps under the queue itself; flushes and cancels under the
// queue's running slot, which each finished item wakes.
const void* idle_key(workqueue_struct* wq) { return &wq->running; }

void worker(workqueue_struct* wq) {
  // The worker's task lives here and not in the kthread list, so hostk::kthreads() and the kthread
  // leak check don't see workers.
  auto task = std::make_unique<Task>();
  task->ts.hostk_private = task.get();
  task->ts.pid = static_cast<int>(::syscall(SYS_gettid));
  std::snprintf(task->ts.comm, sizeof task->ts.comm, "%s", wq->name.c_str());
  t_task = task.get();
  pthread_setname_np(pthread_self(), task->ts.comm);
  std::unique_lock<std::mutex> lk(kernel_lock());
  for (;;) {
    sleep_on(lk, task.get(), wq, nullptr, false, [wq] { return wq->stop || !wq->queue.empty(); });
    // Leaves only with an empty queue, so work queued before a stop still runs.
    if (wq->queue.empty()) break;
    struct work_struct* w = wq->queue.front();
    wq->queue.pop_front();
    // Cleared before the function runs, so the item can be queued again from then on, even by its
    // own function. It is not dereferenced after the call, so the function may also free it.
    w->hostk_pending = 0;
    wq->running = w;
    lk.unlock();
    w->func(w);
    Wakeups woken;
    lk.lock();
    wq->running = nullptr;
    wake_locked(idle_key(wq), woken);
    if (!woken.empty()) {
      // The lock must be held again for the next round, so the waiters are signalled in this gap.
      lk.unlock();
      woken.flush();
      lk.lock();
    }
  }
  lk.unlock();
  // The task is destroyed on return, so the thread's pointer to it must not outlive it.
  t_task = nullptr;
}

}  // namespace

extern "C" struct workqueue_struct* hostk_create_workqueue(const char* name, int) {
  hostk_might_sleep("create_workqueue");
  auto* wq = new workqueue_struct;
  wq->name = name;
  wq->owner = loading_module();
  wq->thread = std::thread(worker, wq);
  std::lock_guard<std::mutex> g(kernel_lock());
  wqs().all.insert(wq);
  return wq;
}

extern "C" int hostk_queue_work(struct workqueue_struct* wq, struct work_struct* w) {
  Wakeups woken;
  std::lock_guard<std::mutex> g(kernel_lock());
  // An item waits in at most one place at a time: queueing it twice before it runs gives one run,
  // and the second call returns 0.
  if (w->hostk_pending) return 0;
  w->hostk_pending = 1;
  // Remembered so that cancel and flush can find the queue from the item alone.
  w->hostk_wq = wq;
  wq->queue.push_back(w);
  wake_locked(wq, woken);
  return 1;
}

extern "C" void hostk_flush_workqueue(struct workqueue_struct* wq) {
  hostk_might_sleep("flush_workqueue");
  Task* t = current_task();
  std::unique_lock<std::mutex> lk(kernel_lock());
  // Waits for a moment with nothing queued and nothing running, so work added meanwhile is waited
  // for too. Must not be called from a function running on this queue, since `running` would stay
  // set.
  sleep_on(lk, t, idle_key(wq), nullptr, false, [wq] { return wq->queue.empty() && wq->running == nullptr; });
}

extern "C" void hostk_destroy_workqueue(struct workqueue_struct* wq) {
  hostk_flush_workqueue(wq);
  {
    Wakeups woken;
    std::lock_guard<std::mutex> g(kernel_lock());
    wq->stop = true;
    wqs().all.erase(wq);
    if (wqs().system == wq) wqs().system = nullptr;
    wake_locked(wq, woken);
  }
  // The worker uses the queue's fields until it ends, so the delete has to wait for the join.
  wq->thread.join();
  delete wq;
}

extern "C" int hostk_cancel_work_sync(struct work_struct* w) {
  hostk_might_sleep("cancel_work_sync");
  Task* t = current_task();
  Wakeups woken;
  std::unique_lock<std::mutex> lk(kernel_lock());
  auto* wq = static_cast<workqueue_struct*>(w->hostk_wq);
  int was = w->hostk_pending;
  if (!wq) return was;
  if (was) {
    wq->queue.erase(std::remove(wq->queue.begin(), wq->queue.end(), w), wq->queue.end());
    w->hostk_pending = 0;
    // Removing the last item can complete a flush, and no finished item would come along to wake
    // it.
    wake_locked(idle_key(wq), woken);  // a flush may be waiting for this item only
    lk.unlock();
    woken.flush();
    lk.lock();
  }
  // The item may be running even though it was pending again; this waits for that run. The result
  // tells only whether a queued run was removed.
  sleep_on(lk, t, idle_key(wq), nullptr, false, [wq, w] { return wq->running != w; });
  return was;
}

extern "C" int hostk_flush_work(struct work_struct* w) {
  hostk_might_sleep("flush_work");
  Task* t = current_task();
  std::unique_lock<std::mutex> lk(kernel_lock());
  auto* wq = static_cast<workqueue_struct*>(w->hostk_wq);
  if (!wq) return 0;
  // True also for an item that has already left the queue and is running.
  int was = w->hostk_pending || wq->running == w;
  sleep_on(lk, t, idle_key(wq), nullptr, false, [wq, w] { return !w->hostk_pending && wq->running != w; });
  return was;
}

extern "C" int hostk_schedule_work(struct work_struct* w) {
  workqueue_struct* wq;
  {
    std::lock_guard<std::mutex> g(kernel_lock());
    wq = wqs().system;
  }
  if (!wq) {
    // The kernel's shared queue, made on first use.
    auto* made = new workqueue_struct;
    made->name = "events";
    made->thread = std::thread(worker, made);
    std::lock_guard<std::mutex> g(kernel_lock());
    wqs().all.insert(made);
    wqs().system = made;
    wq = made;
  }
  return hostk_queue_work(wq, w);
}

extern "C" void hostk_flush_scheduled_work(void) {
  workqueue_struct* wq;
  {
    std::lock_guard<std::mutex> g(kernel_lock());
    wq = wqs().system;
  }
  // If the shared queue was never made there is nothing to wait for.
  if (wq) hostk_flush_workqueue(wq);
}

void hostk::drain_workqueues() {
  std::vector<workqueue_struct*> all;
  {
    std::lock_guard<std::mutex> g(kernel_lock());
    // A copy, because each flush takes the lock and sleeps, so the set can't be walked meanwhile.
    // The queues must not be destroyed until this returns.
    all.assign(wqs().all.begin(), wqs().all.end());
  }
  for (auto* wq : all) hostk_flush_workqueue(wq);
}

// ============================ host API ============================
std::string hostk::printk_text() {
  std::lock_guard<std::mutex> g(ring().lock);
  return ring().text;
}

void hostk::printk_clear() {
  std::lock_guard<std::mutex> g(ring().lock);
  ring().text.clear();
}

void hostk::set_console(bool on) {
  std::lock_guard<std::mutex> g(ring().lock);
  ring().console = on;
}

// What a module leaves behind in this file's subsystems after its exit.
namespace {
// Its constructor registers the check during static initialisation, through the object defined at
// the end.
struct RegisterCoreChecks {
  RegisterCoreChecks() {
    add_leak_check([](const struct module* m, std::string* what) {
      std::lock_guard<std::mutex> g(kernel_lock());
      // Kthreads, timers and work belong to a module if their function lies inside it; for work,
      // an item stored in the module counts too. The first find is reported and ends the check.
      for (auto& t : tasks().all)
        if (!t->exited && in_module(reinterpret_cast<const void*>(t->fn), m)) {
          *what = std::string("kthread ") + t->ts.comm + " still running";
          return true;
        }
      for (auto* t : timers().pending)
        if (in_module(reinterpret_cast<const void*>(t->function), m)) {
          *what = "a pending timer";
          return true;
        }
      for (auto* wq : wqs().all) {
        for (auto* w : wq->queue)
          if (in_module(reinterpret_cast<const void*>(w->func), m) || in_module(w, m)) {
            *what = "pending work on workqueue " + wq->name;
            return true;
          }
        // The shared queue has no owner set, so it is not reported as a module's own, although
        // module work pending on it is, by the loop above.
        if (wq->owner == m) {
          *what = "workqueue " + wq->name;
          return true;
        }
      }
      return false;
    });
  }
} register_core_checks;
}  // namespace
