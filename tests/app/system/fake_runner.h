// A stand-in command runner for the tests of the shell-command client and
// its users: it takes requests (type 4000) from the queue, records their
// lines and answers each with one untagged reply (type 5000).
#pragma once

#include <sys/ipc.h>
#include <sys/msg.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plat/plat.h"
#include "qva/qva_sleep.h"
#include "system/msg_queue.h"

class FakeRunner {
 public:
  explicit FakeRunner(int queue) : queue_(queue), thread_([this] { Run(); }) {}
  ~FakeRunner() {
    Release();
    stop_ = true;
    thread_.join();
  }

  // While held, requests are taken and recorded but not answered.
  void Hold() {
    std::lock_guard<std::mutex> g(lock_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> g(lock_);
    held_ = false;
    changed_.notify_all();
  }
  void WaitForRequests(size_t n) {
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait(g, [&] { return lines_.size() >= n; });
  }
  void WaitAnswered(const std::string& line) {
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait(g, [&] { return answered_.count(line) > 0; });
  }
  bool Answered(const std::string& line) {
    std::lock_guard<std::mutex> g(lock_);
    return answered_.count(line) > 0;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }
  // A second request arrived while one was still unanswered.
  bool SawOverlap() const { return overlap_; }

 private:
  void Run() {
    while (!stop_) {
      SystemCommandMsg req{};
      if (plat::msgrcv(queue_, &req, SYSTEM_COMMAND_PAYLOAD_SIZE, MSGTYPE_SYSTEM_COMMAND, IPC_NOWAIT) < 0) {
        msleep(1);
        continue;
      }
      const std::string line(req.command, strnlen(req.command, sizeof req.command));
      {
        std::unique_lock<std::mutex> g(lock_);
        lines_.push_back(line);
        changed_.notify_all();
        changed_.wait(g, [&] { return !held_; });
      }
      // Give a client that does not wait its turn time to send.
      msleep(2);
      struct msqid_ds ds {};
      if (plat::msgctl(queue_, IPC_STAT, &ds) == 0 && ds.msg_qnum > 0) overlap_ = true;
      {
        std::lock_guard<std::mutex> g(lock_);
        answered_.insert(line);
        changed_.notify_all();
      }
      SystemCommandMsg reply{};
      reply.type = MSGTYPE_SYSTEM_COMMAND_REPLY;
      plat::msgsnd(queue_, &reply, SYSTEM_COMMAND_PAYLOAD_SIZE, 0);
    }
  }

  const int queue_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool held_ = false;
  std::vector<std::string> lines_;
  std::set<std::string> answered_;
  std::atomic<bool> overlap_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
