// drvcap-ctl: sends one command to a running board and prints its answer.
//   drvcap-ctl [--root DIR] COMMAND...     (DIR default: $DRVCAP_ROOT)
// Exit status 0 when the board answered "ok".
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Joins its arguments into one line, sends it over the sandbox's Unix socket and prints the line
// that comes back. Exit status 2 means the arguments or the path length ruled out a connection; 1
// means the connection or the write failed, or the answer was not ok.
int main(int argc, char** argv) {
  std::string root = std::getenv("DRVCAP_ROOT") ? std::getenv("DRVCAP_ROOT") : "";
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "--root") == 0) {
    root = argv[i + 1];
    i += 2;
  }
  if (root.empty() || i >= argc) {
    std::fprintf(stderr, "usage: %s [--root DIR] COMMAND...\n", argv[0]);
    return 2;
  }
  std::string line;
  // The arguments card, speed and 500 become "card speed 500", with no leading space.
  for (; i < argc; ++i) line += std::string(line.empty() ? "" : " ") + argv[i];
  line += "\n";

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = root + "/state/control.sock";
  // The path must leave room for its terminating zero, or the strcpy below would overrun sun_path.
  if (path.size() >= sizeof addr.sun_path) return 2;
  std::strcpy(addr.sun_path, path.c_str());
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "drvcap-ctl: no board at %s\n", path.c_str());
    return 1;
  }
  if (::write(s, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  std::string answer;
  char c;
  while (::read(s, &c, 1) == 1 && c != '\n') answer += c;
  ::close(s);
  std::printf("%s\n", answer.c_str());
  return answer == "ok" ? 0 : 1;
}
