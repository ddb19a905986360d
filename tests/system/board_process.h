// A whole simulated board as a child process: the host drvcap booted on a
// fresh sandbox with its own message-queue key. The harness reads its
// console, talks to its control socket and kills it (SIGKILL) at the end.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class BoardProcess {
 public:
  // A fresh sandbox folder. With a key of its own the board runs on it
  // (DRVCAP_MSGKEY); without, on the key its root gives it.
  explicit BoardProcess(bool own_key = true);
  ~BoardProcess();  // kills the board, removes its message queue and the sandbox

  // Boots the board; args are the recorder's own ("fw_up" or none). Once
  // the board has ended (power_cut, wait_exit), it boots the same sandbox
  // again; the console lines go on from the earlier run's.
  bool start(const std::vector<std::string>& args = {});
  // The power goes at once (SIGKILL): what the sandbox's files hold is all
  // that is left. Returns once the process is gone.
  void power_cut();
  // The system message queue's key of the run (-1 before a boot without a
  // key of its own has said which it took).
  int msg_key() const { return key_; }
  const std::string& root() const { return root_; }
  pid_t pid() const { return pid_; }

  // Waits until a console line from line index `from` on contains text;
  // returns its index, or -1 after timeout_ms.
  int wait_for(const std::string& text, int timeout_ms, int from = 0);
  int line_count();
  std::vector<std::string> lines();
  // The host's wall-clock time (seconds) at which console line i arrived.
  double line_time(int i);
  std::string console();

  // One control command; returns the board's answer line ("" when none).
  std::string control(const std::string& command);
  // The exit status once the process has ended, or -1 after timeout_ms.
  int wait_exit(int timeout_ms);
  bool running();

  std::string runner_trace() const;

 private:
  void read_console(int fd);

  std::string root_;
  pid_t pid_ = -1;
  bool own_key_ = true;
  std::atomic<int> key_{-1};
  int status_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<double> line_times_;
};
