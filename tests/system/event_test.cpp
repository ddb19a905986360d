// Event recordings on the whole board: a shock measured by the board's
// accelerometer in normal mode, the manual key, and a shock in parking
// mode. The files are read back by their own frame headers: where the
// event file starts and ends against the shocks, what happens to the
// normal files around it, and the acceleration every frame carries.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "avi_file.h"
#include "board_process.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBootMs = 60000;
constexpr int kEventMs = 60000;

// The board time a labelled time line of the recorder's console gives
// (" ### LABEL: (YYYY/MM/DD_hh:mm:ss)"), found from line `from` on; -1
// when missing. The line's index goes to *at.
int64_t logged_time(BoardProcess& b, const std::string& label, int from, int timeout_ms, int* at = nullptr) {
  const int i = b.wait_for(" ### " + label + ": (", timeout_ms, from);
  if (at) *at = i;
  if (i < 0) return -1;
  const std::regex re(R"(\((\d{4})/(\d{2})/(\d{2})_(\d{2}):(\d{2}):(\d{2})\))");
  std::smatch m;
  const std::string line = b.lines()[size_t(i)];
  if (!std::regex_search(line, m, re)) return -1;
  struct tm tm {};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  return int64_t(timegm(&tm));
}

Recording read(const std::string& path) {
  Recording r{path, {}};
  read_chunks(&r);
  return r;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class EventRecording : public ::testing::Test {
 protected:
  // Boots and waits until normal recording has started and shocks are
  // tested (the G-sensor's settling turns have passed).
  void boot_and_record() {
    ASSERT_TRUE(board_.start());
    ASSERT_GE(board_.wait_for("Create G-Sensor Check Thread.", kBootMs), 0) << board_.console();
    ASSERT_GE(board_.wait_for("Do Normal Record \033[0m) OUT", kBootMs), 0) << board_.console();
  }
  void control_ok(const std::string& command) { ASSERT_EQ(board_.control(command), "ok") << command; }
  void power_off() {
    board_.control("supply off");
    ASSERT_EQ(board_.wait_exit(60000), 0) << board_.console();
  }
  std::string dir(const char* folder) const { return board_.root() + "/mnt/SD0/" + folder; }

  BoardProcess board_;
};

TEST_F(EventRecording, ShockInNormalModeHoldsTheSecondsBeforeAndTenAfterTheLastShock) {
  boot_and_record();
  control_ok("tilt 0.5 -0.25 1");
  // A normal file long enough for the whole pre-event part.
  std::this_thread::sleep_for(std::chrono::seconds(16));

  control_ok("shock x 3");
  const int64_t host_shock1 = now_ms();
  int on_line = -1;
  const int64_t shock1 = logged_time(board_, "GSensor ON", 0, 10000, &on_line);
  ASSERT_GT(shock1, 0) << board_.console();
  // The board clock against the host's, to place the second shock.
  const int64_t offset_ms = shock1 * 1000 - host_shock1;

  std::this_thread::sleep_for(std::chrono::seconds(4));
  control_ok("shock x 3");
  const int64_t shock2_ms = now_ms() + offset_ms;
  int stop_line = -1;
  ASSERT_GT(logged_time(board_, "EvntRecStop-GSensor Off", on_line, kEventMs, &stop_line), 0) << board_.console();
  ASSERT_GE(board_.wait_for("EVENT FLUSH WAIT OUT", kEventMs, stop_line), 0) << board_.console();
  EXPECT_EQ(board_.wait_for("GSensor ON", 0, on_line + 1), -1) << "the second shock only extends the event";
  std::this_thread::sleep_for(std::chrono::seconds(5));
  power_off();

  const auto events = files_in(dir("EVENT"));
  ASSERT_EQ(events.size(), 1u) << board_.console();
  const Recording ev = read(events[0]);
  SCOPED_TRACE(ev.path);
  const auto streams = probe_streams(ev.path);
  ASSERT_EQ(streams.size(), 4u);
  const Output decode = run("ffmpeg -v error -i " + shell_quoted(ev.path) + " -map 0:v:0 -map 0:v:1 -f null - 2>&1");
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.text, "");

  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE("camera " + std::to_string(c));
    const Camera& cam = ev.cam[c];
    ASSERT_FALSE(cam.headers.empty());
    std::printf("camera %d: event file from %.1f s before the first shock to %.1f s after the last\n", c,
                double(shock1 * 1000 - int64_t(stamp(cam.headers.front()))) / 1000,
                double(int64_t(stamp(cam.headers.back())) - shock2_ms) / 1000);
    EXPECT_TRUE(cam.first_picture_idr);
    // The seconds before the shock, from the event reader's rewind.
    EXPECT_LE(stamp(cam.headers.front()), uint64_t(shock1 - 9) * 1000);
    // Ten seconds after the last shock.
    const int64_t end = int64_t(stamp(cam.headers.back()));
    EXPECT_GE(end, shock2_ms + 8000);
    EXPECT_LE(end, shock2_ms + 13000);
  }

  // The frames carry the acceleration: the tilt before the shock, the
  // swing of the x axis during it.
  bool tilt_seen = false, swing_seen = false;
  for (const qv_fsh_t& h : ev.cam[0].headers) {
    if (stamp(h) < uint64_t(shock1 - 3) * 1000)
      tilt_seen = tilt_seen || (std::fabs(h.gsensor_x - 0.5f) < 0.02f && std::fabs(h.gsensor_y + 0.25f) < 0.02f &&
                                std::fabs(h.gsensor_z - 1.0f) < 0.02f);
    swing_seen = swing_seen || std::fabs(h.gsensor_x - 0.5f) > 1.0f;
  }
  EXPECT_TRUE(tilt_seen);
  EXPECT_TRUE(swing_seen);

  // The normal file that ran at the shock was closed by it; the next one
  // starts about a second before the event file ends.
  const auto normals = files_in(dir("NORMAL"));
  const Recording* closed = nullptr;
  const Recording* next = nullptr;
  std::vector<Recording> all;
  for (const auto& f : normals) all.push_back(read(f));
  for (const auto& r : all) {
    if (r.cam[0].headers.empty()) continue;
    const uint64_t first = stamp(r.cam[0].headers.front()), last = stamp(r.cam[0].headers.back());
    if (first < uint64_t(shock1) * 1000 && last + 3000 > uint64_t(shock1) * 1000) closed = &r;
    if (first > uint64_t(shock1) * 1000 && !next) next = &r;
  }
  ASSERT_TRUE(closed) << "the normal file of the shock";
  EXPECT_LE(stamp(closed->cam[0].headers.back()), uint64_t(shock1 + 2) * 1000);
  ASSERT_TRUE(next) << "a normal file after the event";
  // Each camera's part of it begins at an I-picture at or before the event
  // file's last picture of that camera: no picture is in neither file (one
  // frame period of slack).
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE("camera " + std::to_string(c));
    ASSERT_FALSE(next->cam[c].headers.empty());
    const uint64_t ev_end = stamp(ev.cam[c].headers.back()), first = stamp(next->cam[c].headers.front());
    EXPECT_LE(first, ev_end + 40);
    EXPECT_GE(first + 3000, ev_end);
  }
}

TEST_F(EventRecording, ManualKeyRecordsIntoManualAndParkingModeWritesOnlyEvents) {
  boot_and_record();
  std::this_thread::sleep_for(std::chrono::seconds(3));

  control_ok("key 32");
  int at = -1;
  ASSERT_GT(logged_time(board_, "Do Manual Record", 0, 10000, &at), 0) << board_.console();
  ASSERT_GT(logged_time(board_, "EvntRecStop-Manual Time", at, kEventMs, &at), 0) << board_.console();
  ASSERT_GE(board_.wait_for("EVENT FLUSH WAIT OUT", kEventMs, at), 0) << board_.console();
  EXPECT_EQ(files_in(dir("MANUAL")).size(), 1u);

  control_ok("key 33");
  const int out = board_.wait_for("_ChangeSystemMode OUT", kEventMs, at);
  ASSERT_GE(out, 0) << board_.console();
  ASSERT_GE(board_.wait_for("(NtoP) Wait For Record Ready \033[0m) OUT", kEventMs, at), 0) << board_.console();
  const auto normals_parked = files_in(dir("NORMAL"));
  // Past the settling turns of the mode change.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  control_ok("shock x 3");
  ASSERT_GT(logged_time(board_, "GSensor ON", out, 10000, &at), 0) << board_.console();
  ASSERT_GE(board_.wait_for("EVENT FLUSH WAIT OUT", kEventMs, at), 0) << board_.console();
  EXPECT_GE(board_.wait_for("__CountparkEvntCnt1 : 0, __CountparkEvntCnt2  : 1", 0, out), 0)
      << "a parking shock is counted";
  std::this_thread::sleep_for(std::chrono::seconds(3));
  power_off();

  EXPECT_EQ(files_in(dir("EVENT")).size(), 1u) << board_.console();
  EXPECT_EQ(files_in(dir("NORMAL")), normals_parked) << "no normal file in parking mode";
  EXPECT_TRUE(files_in(dir("PARK")).empty());
}

}  // namespace
