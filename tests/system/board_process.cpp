/*
 * Runs the host binary as a child on a temporary sandbox and gathers its console through a pipe. A
 * reader thread splits the output into lines and stores them with their arrival times under one
 * lock, waking whoever waits for a text. Commands go over a Unix socket in the sandbox, one
 * connection each. The process state (pid, exit flag, status) is not under that lock and belongs
 * to the calling thread. A new start needs the earlier process to have been reaped first.
 */
#include "board_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

std::atomic<int> g_runs{0};

}  // namespace

BoardProcess::BoardProcess(bool own_key) {
  std::string pattern = "/tmp/drvcap-board-XXXXXX";
  if (char* dir = ::mkdtemp(pattern.data())) root_ = dir;
  // Each board gets its own queue key, so runs side by side never meet;
  // every boot of this board's sandbox uses the same one.
  own_key_ = own_key;
  // The low byte counts boards in this process and the next 12 bits come from the pid: pid 0x12345
  // gives its second board 0x5d034501.
  if (own_key) key_ = 0x5d000000 + ((::getpid() & 0xfff) << 8) + (g_runs++ & 0xff);
}

// The order matters: the board is dead and reaped before the reader is joined, since the reader
// ends only when the pipe closes. By then the key is final, and no board is left to use the queue
// or the folder.
BoardProcess::~BoardProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    wait_exit(10000);
  }
  if (reader_.joinable()) reader_.join();
  // A killed board cannot remove its queue: the harness that made it does.
  if (const int key = key_; key > 0)
    if (const int q = ::msgget(key, 0); q >= 0) ::msgctl(q, IPC_RMID, nullptr);
  std::error_code ec;
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

bool BoardProcess::start(const std::vector<std::string>& args) {
  if (root_.empty()) return false;
  if (pid_ > 0) {
    if (!exited_) return false;
    // A std::thread that is still joinable must not be assigned to, as that ends the program; the
    // last run's reader is joined before a new one takes its place.
    if (reader_.joinable()) reader_.join();
    exited_ = false;
    status_ = -1;
  }
  int out[2];
  if (::pipe(out) != 0) return false;

  std::vector<std::string> env_text = {"DRVCAP_ROOT=" + root_, "DRVCAP_HEADLESS=1", "TZ=UTC",
                                       // The program image, as scripts/run.sh gives it.
                                       std::string("DRVCAP_IMAGE_DIR=") + DRVCAP_PROGRAM_IMAGE};
  if (own_key_) env_text.push_back("DRVCAP_MSGKEY=" + std::to_string(key_));
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "DRVCAP_", 7) != 0 && std::strncmp(*e, "TZ=", 3) != 0) env_text.emplace_back(*e);
  // Pointers are taken only once env_text is complete, because a later push_back could move the
  // strings.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = DRVCAP_HOST_BINARY;
  std::vector<std::string> arg_text = args;
  std::vector<char*> argv = {binary.data()};
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  int r = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent's write end is closed by now; held open, it would keep the reader from ever seeing
  // the end of the output.
  if (r != 0) {
    ::close(out[0]);
    pid_ = -1;
    return false;
  }
  reader_ = std::thread(&BoardProcess::read_console, this, out[0]);
  return true;
}

// Reads until the pipe closes, keeping an unfinished line in pending between reads. The lock is
// taken only after read returns, so a silent board never blocks the other methods. In the key
// line, the offset 18 skips "message queue key " and lands on the 0x, which strtoul accepts in
// base 16.
void BoardProcess::read_console(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    std::lock_guard<std::mutex> g(lock_);
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    while ((nl = pending.find('\n')) != std::string::npos) {
      lines_.push_back(pending.substr(0, nl));
      line_times_.push_back(now);
      // A board without a key of its own names the one its root gave it.
      if (const size_t k = lines_.back().find("message queue key 0x"); k != std::string::npos && !own_key_)
        key_ = static_cast<int>(std::strtoul(lines_.back().c_str() + k + 18, nullptr, 16));
      pending.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
  std::lock_guard<std::mutex> g(lock_);
  if (!pending.empty()) {
    lines_.push_back(pending);
    line_times_.push_back(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  }
  changed_.notify_all();
  ::close(fd);
}

// Each wake-up searches again from the given index, so lines already there count too and a timeout
// of 0 just looks. Pass the returned index + 1 to find the next match.
int BoardProcess::wait_for(const std::string& text, int timeout_ms, int from) {
  std::unique_lock<std::mutex> g(lock_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (size_t i = static_cast<size_t>(from < 0 ? 0 : from); i < lines_.size(); ++i)
      if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
    if (changed_.wait_until(g, deadline) == std::cv_status::timeout) {
      // One last look, for a line that came in just as the time ran out.
      for (size_t i = static_cast<size_t>(from < 0 ? 0 : from); i < lines_.size(); ++i)
        if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
      return -1;
    }
  }
}

int BoardProcess::line_count() {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(lines_.size());
}

double BoardProcess::line_time(int i) {
  std::lock_guard<std::mutex> g(lock_);
  return i >= 0 && size_t(i) < line_times_.size() ? line_times_[size_t(i)] : 0;
}

std::vector<std::string> BoardProcess::lines() {
  std::lock_guard<std::mutex> g(lock_);
  return lines_;
}

std::string BoardProcess::console() {
  std::string all;
  for (auto& l : lines()) all += l + "\n";
  return all;
}

std::string BoardProcess::control(const std::string& command) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = root_ + "/state/control.sock";
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0) return "";
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return "";
  }
  std::string line = command + "\n";
  std::string answer;
  if (::write(s, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
    char c;
    while (::read(s, &c, 1) == 1 && c != '\n') answer += c;
  }
  ::close(s);
  return answer;
}

// A child can be reaped only once, so the status is kept and later calls return it. A normal exit
// gives its code, a signal 128 plus its number: SIGKILL gives 137.
int BoardProcess::wait_exit(int timeout_ms) {
  if (exited_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    ::usleep(10000);
  }
}

void BoardProcess::power_cut() {
  if (pid_ <= 0 || exited_) return;
  ::kill(pid_, SIGKILL);
  wait_exit(10000);
  // After the join, what the board had printed before the cut is all in the stored lines.
  if (reader_.joinable()) reader_.join();
}

// A zero timeout makes one check without sleeping; it also reaps a board that has just ended.
bool BoardProcess::running() { return !exited_ && wait_exit(0) < 0; }

std::string BoardProcess::runner_trace() const {
  std::ifstream in(root_ + "/state/runner.trace");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
