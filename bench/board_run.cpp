/*
 * Runs the recorder and its simulated board as a child process and measures it from outside. start
 * launches it with a preloaded probe that reports threads and memory through a shared table, and
 * returns once a first recording exists. From then on threads and memory take snapshots from /proc
 * and that table, while group_of assigns each thread to a part of the program and remembers the
 * answer in known_. stop powers the board off and judges its exit status; the destructor kills a
 * child that is still running.
 */
#include "board_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "child.h"

namespace fs = std::filesystem;

namespace bench {
namespace {

// The recorder's recording chain, by its threads' start routines.
constexpr const char* kChainRoutines[] = {"t_record_manager", "t_recording_", "t_writing", "t_audio_rec_loop"};
// Code of the simulated board, by its namespaces and the kernel's names.
constexpr const char* kBoardCode[] = {"sim::", "hostk", "plat::"};

bool contains_any(const std::string& s, const auto& words) {
  return std::any_of(std::begin(words), std::end(words), [&](const char* w) { return s.find(w) != std::string::npos; });
}

// A file that cannot be opened gives an empty string; the thread readers below take an empty comm
// as a thread that has ended.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "key: value" lines of a /proc file.
long field(const std::string& text, const char* key) {
  // The key must begin a line: a plain search for "voluntary_ctxt_switches:" would also hit the
  // inside of "nonvoluntary_ctxt_switches:". The next line covers a key on the very first line,
  // which has no newline before it.
  const size_t at = text.find(std::string("\n") + key);
  const size_t p = at == std::string::npos ? (text.rfind(key, 0) == 0 ? 0 : std::string::npos) : at + 1;
  if (p == std::string::npos) return 0;
  // atol skips the blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
  return std::atol(text.c_str() + p + std::strlen(key));
}

// A std::thread's callable, from the vtable of its state: the function or
// lambda it runs, without the library's wrapping.
std::string callable_name(std::string vtable) {
  // The wrappers are removed from the outside in, so their order matters. "vtable for
  // std::thread::_State_impl<std::thread::_Invoker<std::tuple<void (*)()> > >" becomes "void
  // (*)()> > >", and the loop further down drops the closing brackets.
  for (const char* wrap : {"vtable for ", "std::thread::_State_impl<", "std::thread::_Invoker<", "std::tuple<"})
    if (vtable.rfind(wrap, 0) == 0) vtable.erase(0, std::strlen(wrap));
  // 23 is the length of "(anonymous namespace)::"; each occurrence goes, so that names compare and
  // print without it.
  for (size_t p; (p = vtable.find("(anonymous namespace)::")) != std::string::npos;) vtable.erase(p, 23);
  while (!vtable.empty() && (vtable.back() == '>' || vtable.back() == ' ')) vtable.pop_back();
  return vtable;
}

std::string routine_name(std::string name) {
  for (size_t p; (p = name.find("(anonymous namespace)::")) != std::string::npos;) name.erase(p, 23);
  return name;
}

}  // namespace

const char* group_name(Group g) {
  switch (g) {
    case Group::kChain:
      return "recorder chain (reader, record manager, writers, audio capture)";
    case Group::kRecorder:
      return "recorder, other threads (main, UI, keys, G-sensor, managers)";
    case Group::kEncoder:
      return "encoder module (encoder_thread)";
    case Group::kMux:
      return "multiplexer module (qv_mux_thread, qv_mux_thread2)";
    case Group::kBoard:
      return "simulated board (devices, cameras, kernel services, runner)";
  }
  // Reached only for a value outside the enumeration.
  return "";
}

// Only the pointer to the symbols is kept, so they must outlive this object's use of them.
BoardRun::BoardRun(std::string codec, const Symbols* symbols)
    : codec_(std::move(codec)), symbols_(symbols), dir_("recbench") {}

BoardRun::~BoardRun() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Follows the wait, when the child has been reaped; it pairs with child_started in start.
    child_ended(pid_);
  }
  if (table_) ::munmap(const_cast<probe::Table*>(table_), sizeof(probe::Table));
}

// On failure the object may be left half set up, with the table mapped or the child running; the
// destructor handles both.
bool BoardRun::start(std::string* error) {
  if (!dir_.ok()) {
    *error = "no scratch folder";
    return false;
  }
  root_ = dir_.path() + "/board";
  table_path_ = dir_.path() + "/probe";
  log_ = dir_.path() + "/console.log";
  std::error_code ec;
  fs::create_directories(root_ + "/state", ec);
  std::ofstream(root_ + "/state/board.conf") << "codec=" << codec_ << "\n";
  // The probe's table, zeroed at its full size.
  {
    const int fd = ::open(table_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The file needs its full size before it is used through the mapping: touching a page beyond
    // the end of a file raises SIGBUS.
    if (fd < 0 || ::ftruncate(fd, sizeof(probe::Table)) != 0) {
      *error = "probe table: " + std::string(std::strerror(errno));
      if (fd >= 0) ::close(fd);
      return false;
    }
    // Shared, so that what the child writes shows up here, and read-only, because this side just
    // observes. The mapping stays valid after the descriptor is closed.
    void* p = ::mmap(nullptr, sizeof(probe::Table), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) {
      *error = "probe table: " + std::string(std::strerror(errno));
      return false;
    }
    table_ = static_cast<const probe::Table*>(p);
  }
  std::random_device random;
  // Gives keys from 0x30000000 to 0x3fffffff.
  const unsigned key = 0x30000000u + random() % 0x10000000u;  // a queue of its own
  // The child learns its sandbox, queue key and probe table only from these variables, so the
  // folder and the table file must exist before the spawn.
  const std::vector<std::string> env = {"DRVCAP_ROOT=" + root_, "DRVCAP_HEADLESS=1",
                                        // Only a safety net: the benchmark powers it off.
                                        "DRVCAP_SECONDS=7200", "DRVCAP_IMAGE_DIR=" DRVCAP_PROGRAM_IMAGE,
                                        "DRVCAP_MSGKEY=" + std::to_string(key), "TZ=UTC", "LD_PRELOAD=" THREAD_PROBE,
                                        std::string(probe::kTableEnv) + "=" + table_path_};
  pid_ = spawn(DRVCAP_HOST_BINARY, env, log_);
  if (pid_ < 0) {
    *error = "cannot start " DRVCAP_HOST_BINARY;
    return false;
  }
  child_started(pid_);
  // waitpid returns 0 while the child runs. The call that first sees the end also reaps the child,
  // after which its pid must no longer be signalled.
  const auto alive = [&] { return ::waitpid(pid_, nullptr, WNOHANG) == 0; };
  using Clock = std::chrono::steady_clock;
  // The board's boot ends where the recorder's main begins: the main
  // thread's heap until then is the board's.
  for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
    // Polled every 5 ms, because the baseline should be taken as close to this console line as
    // possible. The main thread's id equals the process id, which is how its slot is found.
    if (slurp(log_).find("board: sandbox ") != std::string::npos) {
      for (unsigned i = 0; i < table_->used.load() && i < probe::kSlots; ++i) {
        const probe::Slot& s = table_->slots[i];
        if (s.tid.load() == pid_)
          main_baseline_ = s.heap_taken.load() - s.heap_given.load() + s.mapped_taken.load() - s.mapped_given.load();
      }
      break;
    }
    if (!alive()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Any regular file in the folder counts, even one still being written. Until the folder exists,
  // the error code makes the loop body run zero times.
  for (auto until = Clock::now() + std::chrono::seconds(180); Clock::now() < until;) {
    for (const auto& e : fs::directory_iterator(root_ + "/mnt/SD0/NORMAL", ec))
      if (e.is_regular_file(ec)) return true;
    if (!alive()) {
      // The child is already reaped, so clearing the pid keeps stop and the destructor from
      // signalling it.
      pid_ = -1;
      *error = "the board ended before it recorded";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  *error = "no recording within 180 s";
  // The board is still running here and pid_ stays set, so the destructor will end it.
  return false;
}

// Figures are totals since each thread began; a rate or a share needs the difference between two
// snapshots.
ThreadStats BoardRun::threads() const {
  ThreadStats out;
  const std::string task = "/proc/" + std::to_string(pid_) + "/task";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(task, ec)) {
    const std::string dir = e.path().string();
    ThreadStat t;
    t.comm = slurp(dir + "/comm");
    if (!t.comm.empty() && t.comm.back() == '\n') t.comm.pop_back();
    // The first number in schedstat is the time spent on a processor in nanoseconds; strtoull
    // stops at the blank after it.
    t.cpu = double(std::strtoull(slurp(dir + "/schedstat").c_str(), nullptr, 10)) * 1e-9;
    const std::string status = slurp(dir + "/status");
    t.voluntary = field(status, "voluntary_ctxt_switches:");
    t.involuntary = field(status, "nonvoluntary_ctxt_switches:");
    const std::string io = slurp(dir + "/io");
    t.write_calls = uint64_t(field(io, "syscw:"));
    t.written = uint64_t(field(io, "wchar:"));
    if (t.comm.empty()) continue;  // ended meanwhile
    out[std::atoi(e.path().filename().c_str())] = t;
  }
  return out;
}

// Classifies the threads while their names can still be read, since a thread's /proc entry
// vanishes when it ends.
void BoardRun::note_threads() {
  const std::string task = "/proc/" + std::to_string(pid_) + "/task/";
  // The counter is limited to the table's size before it is used as a bound.
  const unsigned used = std::min<unsigned>(table_->used.load(), probe::kSlots);
  for (unsigned i = 0; i < used; ++i) {
    const int tid = table_->slots[i].tid.load();
    if (tid <= 0) continue;
    std::string comm = slurp(task + std::to_string(tid) + "/comm");
    if (comm.empty()) continue;  // ended unseen: counted with the board
    if (comm.back() == '\n') comm.pop_back();
    (void)group_of(tid, comm);
  }
}

Group BoardRun::group_of(int tid, const std::string& comm) {
  // A kthread names itself once it runs: looked at again when its name changes.
  if (auto it = known_.find(tid); it != known_.end() && it->second.comm == comm) return it->second.group;
  const probe::Slot* slot = nullptr;
  const unsigned used = std::min<unsigned>(table_->used.load(), probe::kSlots);
  // Searched from the newest slot back: the kernel can reuse a thread id, and the latest owner is
  // the one meant.
  for (unsigned i = used; i-- > 0;)
    if (table_->slots[i].tid.load() == tid) {
      slot = &table_->slots[i];
      break;
    }
  // Addresses in the table are absolute; subtracting the load address gives the offset the symbols
  // are looked up by.
  const uint64_t base = table_->program_base.load();
  std::string start;
  Group g = Group::kBoard;
  if (slot && slot->start.load() == uint32_t(probe::Start::kCallable)) {
    start = "std::thread " + callable_name(symbols_->at(slot->at.load() - base));
  } else if (slot && slot->start.load() == uint32_t(probe::Start::kRoutine)) {
    start = routine_name(symbols_->at(slot->at.load() - base));
    // An empty name means the routine was not found among the program's symbols.
    if (start.empty()) start = "(a library's thread)";
  } else {
    start = tid == pid_ ? "main" : "(not seen starting)";
  }
  // The order decides. The two module names come first, then the main thread whatever its name.
  // Any other thread not called "drvcap" belongs to the board, and only those that kept the
  // program's name are sorted by their start routine, chain before board.
  if (comm == "encoder_thread")
    g = Group::kEncoder;
  else if (comm.rfind("qv_mux_thread", 0) == 0)
    g = Group::kMux;
  else if (tid == pid_)
    g = Group::kRecorder;  // the recorder's main once the board has booted
  else if (comm != "drvcap")
    g = Group::kBoard;  // named by the kernel: kthreads, timers, workqueues
  else if (contains_any(start, kChainRoutines))
    g = Group::kChain;
  else if (contains_any(start, kBoardCode))
    g = Group::kBoard;
  else
    g = Group::kRecorder;
  // For a renamed thread its own name says more than the std::thread callable behind it.
  if (comm != "drvcap" && start.rfind("std::thread", 0) == 0) start = comm;
  known_[tid] = {g, start, comm};
  return g;
}

// Empty until group_of or memory has seen the thread.
std::string BoardRun::start_of(int tid) {
  auto it = known_.find(tid);
  return it == known_.end() ? "" : it->second.start;
}

Memory BoardRun::memory() {
  Memory m;
  // Refreshed first, so that threads started since the last call are charged to their own group.
  note_threads();
  const unsigned used = std::min<unsigned>(table_->used.load(), probe::kSlots);
  for (unsigned i = 0; i < used; ++i) {
    const probe::Slot& s = table_->slots[i];
    const int tid = s.tid.load();
    if (tid <= 0) continue;
    // Bytes taken minus bytes given back by this thread. It can be negative: if one thread takes
    // 100 bytes and another frees them, they show +100 and -100, and only the sum is what is held.
    int64_t held = s.heap_taken.load() - s.heap_given.load() + s.mapped_taken.load() - s.mapped_given.load();
    // Removes what the main thread held when the boot ended, leaving the recorder's share.
    if (tid == pid_) held -= main_baseline_;
    auto it = known_.find(tid);
    const Group g = it != known_.end() ? it->second.group : Group::kBoard;  // ended before it was seen
    // Added and not assigned, since several slots can belong to one group and a reused thread id
    // can own more than one.
    m.group_heap[int(g)] += held;
    m.thread_heap[tid] += held;
    m.kernel_heap += s.kernel_taken.load() - s.kernel_given.load();
  }
  const std::string status = slurp("/proc/" + std::to_string(pid_) + "/status");
  // The four sizes are in kB as /proc gives them, while the heap figures above are in bytes.
  m.rss_kb = field(status, "VmRSS:");
  m.anon_kb = field(status, "RssAnon:");
  m.shmem_kb = field(status, "RssShmem:");
  m.file_kb = field(status, "RssFile:");
  return m;
}

// Sums all regular files below the card's folder, at any depth; 0 when the folder cannot be
// opened.
uintmax_t BoardRun::card_bytes() const {
  uintmax_t sum = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root_ + "/mnt/SD0", ec); !ec && it != fs::end(it); it.increment(ec))
    if (it->is_regular_file(ec)) sum += it->file_size(ec);
  return sum;
}

// Returns false without a message when no child is running, so a second call does nothing.
bool BoardRun::stop(std::string* error) {
  if (pid_ <= 0) return false;
  ::kill(pid_, SIGTERM);  // the supply goes off: an orderly power-off
  int st = 0;
  bool ended = false;
  // 1200 waits of 100 ms give the 120 s named in the message; after that the child is killed.
  for (int i = 0; i < 1200 && !ended; ++i) {
    ended = ::waitpid(pid_, &st, WNOHANG) == pid_;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
  }
  child_ended(pid_);
  // Cleared so that the destructor leaves the ended process alone. The paths are kept, so
  // recordings, card_bytes and console can still be called.
  pid_ = -1;
  // Only a normal exit with status 0 counts. A child ended by a signal has no exit status and is
  // reported as -1.
  if (!ended || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    *error = ended ? "the board's power-off ended with status " + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1)
                   : "the board did not power off within 120 s";
    return false;
  }
  return true;
}

// Narrower than the check in start: only .avi files are returned, sorted because directory order
// is unspecified.
std::vector<std::string> BoardRun::recordings() const {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root_ + "/mnt/SD0/NORMAL", ec))
    if (e.is_regular_file(ec) && e.path().extension() == ".avi") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// Reads the log anew on each call, so during a run it returns what has been written so far.
std::string BoardRun::console() const { return slurp(log_); }

}  // namespace bench
