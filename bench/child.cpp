/*
 * Starts other programs through posix_spawn, either to completion or in the background. run_child
 * sends the child's streams to files in a scratch folder, waits, then reads them back; with files
 * instead of pipes, a child that prints a lot cannot stall on a full pipe while the parent sits in
 * wait4. spawn returns as soon as the program is started, so waiting for the pid is left to the
 * caller. Both give the child the empty signal mask set by unblock_all.
 */
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "sandbox_dir.h"

extern char** environ;

namespace bench {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Children start with no signal blocked: the benchmark blocks its stop
// signals for the thread that cleans up.
void unblock_all(posix_spawnattr_t* attr) {
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK);
}

}  // namespace

Child run_child(const std::vector<std::string>& args, Output output) {
  Child c;
  ScratchDir scratch("child");
  if (!scratch.ok()) return c;
  const std::string out = scratch.path() + "/out", err = scratch.path() + "/err";
  // argv needs writable, null-terminated strings, so its pointers go into this copy, which must
  // stay unchanged until the spawn call returns.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, output == Output::kCapture ? out.c_str() : "/dev/null",
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  unblock_all(&attr);
  pid_t pid;
  const int r = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (r != 0) {
    // posix_spawnp returns the error number itself, so r is decoded here, not errno.
    c.err = args[0] + ": " + std::strerror(r);
    return c;
  }
  int st = 0;
  rusage ru{};
  if (::wait4(pid, &st, 0, &ru) != pid) return c;
  c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  c.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
  // With Output::kDiscard this file was never created, and slurp then returns an empty string.
  c.out = slurp(out);
  c.err = slurp(err);
  return c;
}

pid_t spawn(const std::string& program, const std::vector<std::string>& env, const std::string& log) {
  std::vector<std::string> all = env;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    const size_t name = eq ? size_t(eq - *e) : std::strlen(*e);
    bool replaced = false;
    // The comparison includes the '=': for "PATH=/bin" name is 4 and five characters must match,
    // so an entry "PATHS=x" does not replace it.
    for (const auto& mine : env)
      replaced = replaced || (mine.size() > name && mine.compare(0, name + 1, *e, name + 1) == 0);
    if (!replaced) all.emplace_back(*e);
  }
  // Pointers are taken only once all is complete, because a growing vector moves its strings.
  std::vector<char*> envp;
  for (auto& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = program;
  char* argv[] = {binary.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open above: both streams then share one file offset and do not overwrite each
  // other.
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  unblock_all(&attr);
  pid_t pid;
  const int r = posix_spawn(&pid, binary.c_str(), &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return r == 0 ? pid : -1;
}

}  // namespace bench
