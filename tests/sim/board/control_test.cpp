// The control commands that move the board and press its keys, as a test
// or a person sends them.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "board/control.h"
#include "devices/accelerometer.h"
#include "devices/board_devices.h"
#include "devices/gpio_model.h"
#include "devices/keys.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "sandbox_fixture.h"

namespace {

using namespace sim::devices;
using namespace std::chrono_literals;
using Steps = std::array<int, 3>;  // x, y, z in 1/64 g

class ControlTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    install_board_devices();
    use_stepped_key_clock();
    fd_ = plat::open("/dev/i2c-2", O_RDWR);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(plat::ioctl(fd_, I2C_SLAVE, uintptr_t{kAccelAddr7}), 0);
  }
  void TearDown() override {
    plat::close(fd_);
    install_keys();
    SandboxTest::TearDown();
  }
  static std::string command(const std::string& line) {
    std::function<void()> act;
    std::string answer = sim::board::control_command(line, &act);
    EXPECT_FALSE(act) << line << ": nothing is left for after the answer";
    return answer;
  }
  // The next sample, read as the recorder does: x, y, z in turn.
  Steps sample() {
    Steps s{};
    for (int axis = 0; axis < 3; ++axis) {
      const uint8_t reg = static_cast<uint8_t>(0xA8 + 2 * axis);
      uint8_t b[2] = {};
      EXPECT_EQ(plat::write(fd_, &reg, 1), 1);
      EXPECT_EQ(plat::read(fd_, b, 2), 2);
      s[static_cast<size_t>(axis)] = static_cast<int8_t>(b[1]);
    }
    return s;
  }
  static std::vector<int> keys() { return {gpio_level(4, 14), gpio_level(4, 15), gpio_level(4, 16)}; }

  int fd_ = -1;
};

TEST_F(ControlTest, MalformedCommandsAreRefusedAndChangeNothing) {
  for (const char* line :
       {"shock", "shock x", "shock w 3", "shock xy 3", "shock x -1", "shock x 3g", "shock x nan", "shock x 3 4",
        "tilt", "tilt 0 0", "tilt 0 0 1 1", "tilt a 0 1", "tilt 0 inf 1", "vibration", "vibration -0.5",
        "vibration 1 2", "key", "key 30", "key 34", "key snapshot", "key 31 sideways", "key 31 down now", "record-voice", "record-voice loud", "record-voice on now"}) {
    EXPECT_EQ(command(line).rfind("error: usage: ", 0), 0u) << line;
  }
  EXPECT_EQ(sample(), (Steps{0, 0, 64}));
  EXPECT_EQ(sample(), (Steps{0, 0, 64}));
  EXPECT_EQ(keys(), (std::vector<int>{1, 1, 1}));
}

TEST_F(ControlTest, MotionCommandsReachTheAccelerometer) {
  EXPECT_EQ(command("tilt 0.5 -0.25 1"), "ok");
  EXPECT_EQ(sample(), (Steps{32, -16, 64}));
  EXPECT_EQ(command("shock y 2"), "ok");
  std::vector<Steps> seen;
  for (int i = 0; i < 7; ++i) seen.push_back(sample());
  EXPECT_EQ(seen, (std::vector<Steps>{{32, 48, 64}, {32, 48, 64}, {32, 48, 64}, {32, -80, 64}, {32, -80, 64},
                                      {32, -80, 64}, {32, -16, 64}}));
  EXPECT_EQ(command("vibration 0.125"), "ok");
  const Steps v = sample();
  EXPECT_EQ(std::abs(v[0] - 32), 8);
  EXPECT_EQ(command("vibration 0"), "ok");
  EXPECT_EQ(sample(), (Steps{32, -16, 64}));
}

TEST_F(ControlTest, KeyCommandsPressHoldAndRelease) {
  EXPECT_EQ(command("key 31"), "ok");
  EXPECT_EQ(keys(), (std::vector<int>{0, 1, 1}));
  step_key_clock(kKeyPressHold);
  EXPECT_EQ(keys(), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(command("key 33 down"), "ok");
  step_key_clock(10s);
  EXPECT_EQ(keys(), (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(command("key 33 up"), "ok");
  EXPECT_EQ(keys(), (std::vector<int>{1, 1, 1}));
}

TEST_F(ControlTest, RecordVoicePostsTheAudioCapturesMuteCommands) {
  const key_t key = static_cast<key_t>(0x44000000 + ::getpid() * 4);
  plat::host::set_msg_queue_key(key);
  const int q = plat::msgget(key, IPC_CREAT | 0666);
  ASSERT_GE(q, 0);
  struct {
    long type;
    int32_t cmd, arg1, arg2;
  } m{};
  for (const auto& [line, cmd] : {std::pair{"record-voice off", 501}, std::pair{"record-voice on", 500}}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(command(line), "ok");
    ASSERT_EQ(plat::msgrcv(q, &m, 12, 500, IPC_NOWAIT), 12);
    EXPECT_EQ(m.cmd, cmd);
  }
  EXPECT_LT(plat::msgrcv(q, &m, 12, 0, IPC_NOWAIT), 0) << "nothing else";
  plat::msgctl(q, IPC_RMID, nullptr);
  plat::host::set_msg_queue_key(-1);
}

// ---- the socket ---------------------------------------------------------------------

// The control socket of a sandbox, served in this process.
class ControlSocketTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    std::string error;
    ASSERT_EQ(sim::board::control_start(root_, &error), 0) << error;
  }
  int connect_client() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = root_ + "/state/control.sock";
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // An answer that never comes fails the case rather than hanging it.
    const timeval patience{10, 0};
    if (s >= 0) ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return s;
    if (s >= 0) ::close(s);
    return -1;
  }
  static bool send_text(int s, const std::string& text) {
    return ::send(s, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // The next answer line ("" when the board closed first).
  static std::string answer(int s) {
    std::string line;
    char c;
    while (::read(s, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  std::string ask(const std::string& line) const {
    const int s = connect_client();
    if (s < 0) return "";
    const std::string a = send_text(s, line + "\n") ? answer(s) : "";
    ::close(s);
    return a;
  }
  // A client the board serves, once the clients of earlier cases have gone
  // (their threads end a moment after their close); -1 when none comes.
  int served_client() const {
    for (int i = 0; i < 500; ++i) {
      const int s = connect_client();
      if (s < 0) return -1;
      if (send_text(s, "ping\n") && answer(s) == "ok") return s;
      ::close(s);
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
};

// A client that goes away before its answers are written is nothing to the
// board: the next client is served. Unanswered lines pile up behind each
// close, so the board writes to closed sockets many times over.
TEST_F(ControlSocketTest, ClientsThatCloseWithoutReadingLeaveItServing) {
  std::string pings;
  for (int i = 0; i < 100; ++i) pings += "ping\n";
  for (int i = 0; i < 50; ++i) {
    const int s = connect_client();
    ASSERT_GE(s, 0);
    EXPECT_TRUE(send_text(s, pings));
    ::close(s);
  }
  const int s = served_client();
  EXPECT_GE(s, 0);
  ::close(s);
}

TEST_F(ControlSocketTest, LongLinesAreRefusedAndTheirRestDropped) {
  const int s = connect_client();
  ASSERT_GE(s, 0);
  const std::string too_long(4097, 'x');
  // The longest line taken is still read as a command.
  ASSERT_TRUE(send_text(s, std::string(4096, 'y') + "\n"));
  EXPECT_EQ(answer(s), "error: unknown command: " + std::string(4096, 'y'));
  // A line over the limit is answered before its end comes; the rest of it
  // is dropped, and the next line is a command again.
  ASSERT_TRUE(send_text(s, too_long));
  EXPECT_EQ(answer(s), "error: line too long (at most 4096 characters)");
  ASSERT_TRUE(send_text(s, std::string(100000, 'z') + "\nping\n"));
  EXPECT_EQ(answer(s), "ok");
  ::close(s);
}

TEST_F(ControlSocketTest, ClientsBeyondTheLimitAreTurnedAway) {
  std::vector<int> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(served_client());
    ASSERT_GE(held.back(), 0) << i;
  }
  EXPECT_EQ(ask("ping"), "error: too many connections (at most 16)");
  ::close(held.back());
  held.pop_back();
  // The freed place is taken again once the board has seen the close.
  const int again = served_client();
  EXPECT_GE(again, 0);
  held.push_back(again);
  for (int s : held) ::close(s);
}

}  // namespace
