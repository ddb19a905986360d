#include "control.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bsp/display.h"
#include "devices/accelerometer.h"
#include "devices/keys.h"
#include "card/card_model.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "power.h"

namespace sim::board {
namespace {

// One command on the system message queue: {destination, command, -, argument}.
bool post(long destination, int32_t cmd, int32_t arg) {
  struct {
    long type;
    int32_t cmd, arg1, arg2;
  } msg = {destination, cmd, 0, arg};
  const int q = plat::msgget(plat::system_msg_queue_key(), IPC_CREAT | 0666);
  return q >= 0 && plat::msgsnd(q, &msg, 12, IPC_NOWAIT) == 0;
}

bool card_files_open() {
  for (const auto& f : plat::host::open_card_files())
    if (f.second.rfind("/mnt/SD0/", 0) == 0) return true;
  return false;
}

// What runs the user interface's format path (the recorder's), set at boot.
std::function<void()> g_format_path;
std::mutex g_format_lock;

// The format as the user interface asks for it: recording stopped at once
// (event command 300 with argument 1), as the settings screens stop it;
// then, once the recorder holds no file of the card open, the recorder's
// format path on a thread of its own, as the user interface's thread runs
// it: the format, the wait for the card to be ready, the restart.
std::string format_card() {
  std::function<void()> path;
  {
    std::lock_guard<std::mutex> g(g_format_lock);
    path = g_format_path;
  }
  if (!path) return "error: card format: no recorder to format the card";
  if (!post(300, 300, 1)) return std::string("error: card format: ") + std::strerror(errno);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int waited = 0; card_files_open() && waited < 15000; waited += 100)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (card_files_open()) return "error: card format: recording did not stop";
  std::thread(path).detach();
  return "ok";
}

// The longest command line taken (a screenshot's path at most PATH_MAX),
// and the clients served at once; more are answered and closed.
constexpr size_t kMaxLine = 4096;
constexpr int kMaxClients = 16;
std::atomic<int> g_clients{0};

// The whole text, or false once the client has gone: a client that closes
// without reading its answer must not end the board with SIGPIPE.
bool send_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One answer per line. A line longer than kMaxLine is answered at once with
// an error and its rest, up to its line end, is read and dropped, so no
// client can make the board hold more than one line.
void serve_client(int fd) {
  std::string pending;
  bool dropping = false;  // inside a line already answered as too long
  char buf[4096];
  bool open = true;
  while (open) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* at = buf;
    const char* const end = buf + n;
    while (open && at < end) {
      const char* nl = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
      const char* stop = nl ? nl : end;
      if (!dropping) pending.append(at, stop);
      at = nl ? nl + 1 : end;
      if (!dropping && pending.size() > kMaxLine) {
        pending.clear();
        dropping = true;
        open = send_all(fd, "error: line too long (at most " + std::to_string(kMaxLine) + " characters)\n");
      }
      if (!nl) break;
      if (dropping) {
        dropping = false;
        continue;
      }
      std::function<void()> act;
      const std::string answer = control_command(pending, &act) + "\n";
      pending.clear();
      // Answer first: cutting the supply may end the process.
      open = send_all(fd, answer);
      if (act) act();
    }
  }
  ::close(fd);
  g_clients.fetch_sub(1);
}

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// A finite decimal number, the whole word.
bool number(const std::string& word, double* value) {
  const char* end = word.data() + word.size();
  auto [p, ec] = std::from_chars(word.data(), end, *value);
  return ec == std::errc() && p == end && std::isfinite(*value);
}

// The board's motion, felt by the accelerometer.
std::string motion_command(const std::vector<std::string>& w) {
  if (w[0] == "shock") {
    static const std::string axes = "xyz";
    double strength = 0;
    if (w.size() != 3 || w[1].size() != 1 || axes.find(w[1][0]) == std::string::npos || !number(w[2], &strength) ||
        strength < 0)
      return "error: usage: shock x|y|z STRENGTH (g, 0 or more)";
    sim::devices::accel_shock(static_cast<int>(axes.find(w[1][0])), strength);
    return "ok";
  }
  if (w[0] == "tilt") {
    double g[3];
    if (w.size() != 4 || !number(w[1], &g[0]) || !number(w[2], &g[1]) || !number(w[3], &g[2]))
      return "error: usage: tilt X Y Z (g)";
    sim::devices::accel_set_tilt(g[0], g[1], g[2]);
    return "ok";
  }
  double amplitude = 0;
  if (w.size() != 2 || !number(w[1], &amplitude) || amplitude < 0)
    return "error: usage: vibration AMPLITUDE (g, 0 or more)";
  sim::devices::accel_set_vibration(amplitude);
  return "ok";
}

std::string key_command(const std::vector<std::string>& w) {
  int code = 0;
  bool is_key = false;
  if (w.size() == 2 || w.size() == 3) {
    const char* end = w[1].data() + w[1].size();
    auto [p, ec] = std::from_chars(w[1].data(), end, code);
    is_key = ec == std::errc() && p == end && sim::devices::key_pin(code) >= 0;
  }
  if (!is_key || (w.size() == 3 && w[2] != "down" && w[2] != "up")) return "error: usage: key 31|32|33 [down|up]";
  if (w.size() == 2)
    sim::devices::press_key(code);
  else if (w[2] == "down")
    sim::devices::key_down(code);
  else
    sim::devices::key_up(code);
  return "ok";
}

// Records with or without sound, as the user interface's switch does: the
// audio capture's command, 500 unmutes and 501 mutes the microphone.
std::string record_voice_command(const std::vector<std::string>& w) {
  if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return "error: usage: record-voice on|off";
  struct {
    long type;
    int32_t cmd, arg1, arg2;
  } msg = {500, w[1] == "on" ? 500 : 501, 0, 0};
  const int q = plat::msgget(plat::system_msg_queue_key(), IPC_CREAT | 0666);
  if (q < 0 || plat::msgsnd(q, &msg, 12, IPC_NOWAIT) != 0)
    return std::string("error: record-voice: ") + std::strerror(errno);
  return "ok";
}

// The card's write-back and speed: "card sync", "card speed KIB_S",
// "card stall MS EVERY_S".
std::string card_cache_command(const std::vector<std::string>& w) {
  auto whole = [](const std::string& word, uint32_t* v) {
    const char* end = word.data() + word.size();
    auto [p, ec] = std::from_chars(word.data(), end, *v);
    return ec == std::errc() && p == end;
  };
  uint32_t a = 0, b = 0;
  if (w[1] == "sync" && w.size() == 2) {
    return plat::host::page_cache_sync() == 0 ? "ok" : "error: card sync failed";
  }
  if (w[1] == "speed") {
    if (w.size() != 3 || !whole(w[2], &a)) return "error: usage: card speed KIB_S (0: no limit)";
    card::set_speed(a);
    return "ok";
  }
  if (w.size() != 4 || !whole(w[2], &a) || !whole(w[3], &b)) return "error: usage: card stall MS EVERY_S (0 0: none)";
  card::set_stall(a, b);
  return "ok";
}

}  // namespace

void set_format_path(std::function<void()> path) {
  std::lock_guard<std::mutex> g(g_format_lock);
  g_format_path = std::move(path);
}

std::string control_command(const std::string& raw, std::function<void()>* act) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line == "ping") return "ok";
  if (line == "supply off") {
    *act = [] { set_supply(false); };
    return "ok";
  }
  if (line == "supply on") {
    *act = [] { set_supply(true); };
    return "ok";
  }
  if (line == "reset") {
    *act = request_reset;
    return "ok";
  }
  if (line.rfind("screenshot ", 0) == 0) {
    // A relative path is taken in the sandbox, where the board's state lives.
    std::string file = line.substr(11);
    while (!file.empty() && file.front() == ' ') file.erase(0, 1);
    if (file.empty()) return "error: screenshot needs a file";
    if (file.front() != '/') file = plat::host::root() + "/" + file;
    const int r = hostk::bsp::display::write_png(hostk::bsp::display::panel_image(), file);
    return r == 0 ? "ok" : "error: screenshot " + file + ": " + std::strerror(-r);
  }
  const std::vector<std::string> w = words_of(line);
  if (!w.empty() && (w[0] == "shock" || w[0] == "tilt" || w[0] == "vibration")) return motion_command(w);
  if (!w.empty() && w[0] == "key") return key_command(w);
  if (!w.empty() && w[0] == "record-voice") return record_voice_command(w);
  if (line == "card out") {
    card::remove();
    return "ok";
  }
  if (line == "card in") {
    card::insert();
    return "ok";
  }
  if (line == "card readonly on" || line == "card readonly off") {
    card::set_read_only(line == "card readonly on");
    return "ok";
  }
  if (line == "card format") return format_card();
  if (w.size() >= 2 && w[0] == "card" && (w[1] == "sync" || w[1] == "speed" || w[1] == "stall"))
    return card_cache_command(w);
  if (line == "power cut") {
    *act = power_cut;
    return "ok";
  }
  if (line == "signal") {
    // SIGQUIT: a fatal signal that the board does not take for itself.
    *act = [] { ::kill(::getpid(), SIGQUIT); };
    return "ok";
  }
  return "error: unknown command: " + line;
}

int control_start(const std::string& root, std::string* error) {
  const std::string path = root + "/state/control.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    if (error) *error = "control socket path too long: " + path;
    return -1;
  }
  std::strcpy(addr.sun_path, path.c_str());
  ::unlink(path.c_str());
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 8) != 0) {
    if (error) *error = "control socket " + path + ": " + std::strerror(errno);
    if (s >= 0) ::close(s);
    return -1;
  }
  std::thread([s] {
    for (;;) {
      int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (g_clients.fetch_add(1) >= kMaxClients) {
        send_all(c, "error: too many connections (at most " + std::to_string(kMaxClients) + ")\n");
        ::close(c);
        g_clients.fetch_sub(1);
        continue;
      }
      try {
        std::thread(serve_client, c).detach();
      } catch (const std::system_error&) {
        send_all(c, "error: the board cannot serve this connection now\n");
        ::close(c);
        g_clients.fetch_sub(1);
      }
    }
  }).detach();
  return 0;
}

}  // namespace sim::board
