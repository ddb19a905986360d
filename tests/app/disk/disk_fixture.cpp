/*
 * Gives a test a simulated card, a message queue of its own and a running command runner, and
 * takes them down again afterwards. SetUp picks the queue key before it starts the runner and then
 * resets the disk manager's globals, which outlive a test. TearDown goes the other way, ending the
 * disk manager before the runner and the queue. The helpers take board paths and work on the host
 * files behind them, and write_open_avi leaves a recording there that was never closed.
 */
#include "disk_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "avi/avilib.h"
#include "disk/disk_manager.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "runner/runner.h"
#include "system/msg_ack.h"
#include "system/msg_queue.h"
#include "system/system_manager.h"
#include "system/thread_registry.h"

namespace {

namespace fs = std::filesystem;

// The power-management node's card-slot report (request 3): 1 while the
// slot is empty.
class PmicFile : public plat::host::DeviceFile {
 public:
  int ioctl(unsigned long request, uintptr_t arg) override {
    // An unknown request is answered with a negative error number as the return value.
    if (request != 3) return -ENOTTY;
    *reinterpret_cast<int*>(arg) = sim::card::in_slot() ? 0 : 1;
    return 0;
  }
};

}  // namespace

void DiskTest::SetUp() {
  CardSandboxTest::SetUp();
  static int counter = 0;
  // Each process has a block of 64 keys, so test programs running side by side do not share a
  // queue: process 1000 starts at 0x42000000 + 64000. The 65th test of a process gets the first
  // key again.
  key_ = static_cast<key_t>(0x42000000 + ::getpid() * 64 + (counter++ % 64));
  // A queue still under this key, from a run that died for example, could hand its old messages to
  // this test.
  if (int q = plat::msgget(key_, 0); q >= 0) plat::msgctl(q, IPC_RMID, nullptr);
  plat::host::set_msg_queue_key(key_);
  std::string error;
  ASSERT_EQ(sim::runner::start(&error), 0) << error;
  // The node stays registered for the whole process. PmicFile asks the card model at each request,
  // so it carries nothing from one test to the next.
  if (!plat::host::device_registered("/dev/qv_pmic"))
    plat::host::register_device("/dev/qv_pmic", [](int) { return std::make_shared<PmicFile>(); });

  std::snprintf(g_SDCARD_DEV_NAME, sizeof g_SDCARD_DEV_NAME, "%s", sim::card::kPartitionName);
  std::snprintf(DEVICE_NAME_SD, sizeof DEVICE_NAME_SD, "%s", sim::card::kPartitionNode);
  // A flag left at 1 by the test before would pass for a result of this one.
  __FSCK_ReCheckNeeded = 0;
  DiskEject_Reboot_F = 0;
  DiskInsert_Reboot_F = 0;
  neededformat = 0;
  // An acknowledgement from an earlier close would otherwise end the next wait too soon.
  for (int cmd : {MSG_DISK_MAN_CLOSE}) _XApp_MsgAckSet(cmd, MSG_ACK_PENDING);
}

void DiskTest::TearDown() {
  // Comes first because the disk manager's commands need the runner and the queue that are removed
  // below.
  deinit_disk_manager();
  XApp_ThreadStatus_SetCmd(THREAD_ID_DISK_MANAGER, 0);
  sim::runner::stop();
  SystemMsgQueueRemove();
  plat::host::set_msg_queue_key(-1);
  CardSandboxTest::TearDown();
}

void DiskTest::card(const std::function<void(sim::card::State&)>& change) {
  // The change is made on a copy and set in one go, so the model does not see half of it.
  sim::card::State s = sim::card::state();
  change(s);
  sim::card::set_state(s);
}

void DiskTest::put(const std::string& board_path, const std::string& bytes) {
  fs::create_directories(fs::path(host(board_path)).parent_path());
  std::ofstream(host(board_path), std::ios::binary) << bytes;
}

void DiskTest::sparse(const std::string& board_path, uint64_t size) {
  fs::create_directories(fs::path(host(board_path)).parent_path());
  // Opening empties a file that is already there; the resize then gives it its length without
  // writing data.
  std::ofstream(host(board_path), std::ios::binary).flush();
  fs::resize_file(host(board_path), size);
}

bool DiskTest::exists(const std::string& board_path) const {
  std::error_code ec;
  return fs::exists(host(board_path), ec);
}

std::vector<std::string> DiskTest::names(const std::string& board_dir) const {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code a folder that cannot be opened yields an empty list instead of an
  // exception.
  for (const auto& e : fs::directory_iterator(host(board_dir), ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> DiskTest::runner_lines() const {
  std::vector<std::string> out;
  std::istringstream in(slurp(sim::runner::trace_path()));
  for (std::string line; std::getline(in, line);) {
    // The first field of a trace line is dropped and the rest is the command; a line without a
    // blank is taken whole.
    const size_t blank = line.find(' ');
    out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
  }
  return out;
}

// ---- an open AVI recording ----------------------------------------------------------

namespace {

std::string fsh(uint32_t sec, uint16_t msec) {
  // All bytes not set below stay zero: the header has a start value at 0, the seconds at 12 and
  // the milliseconds at 26.
  std::string h(72, '\0');
  const uint32_t start = 0x1FF;
  std::memcpy(&h[0], &start, 4);
  std::memcpy(&h[12], &sec, 4);
  std::memcpy(&h[26], &msec, 2);
  return h;
}

// A coded picture as the scan tells key frames: a start code, then the SPS.
std::string picture(bool key, int n) {
  // The length is given because the literal starts with a zero byte and would otherwise count as
  // empty.
  std::string p = std::string("\0\0\0\1", 4) + (key ? '\x67' : '\x41');
  // Sizes run from 200 to 278 bytes, so neighbouring frames differ: n = 8 gives 200 + 1 * 13 =
  // 213.
  p.resize(200 + static_cast<size_t>(n % 7) * 13, static_cast<char>(n));
  return p;
}

std::string read_host(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

void write_open_avi(const std::string& board_path, int front_frames, double fps, uint32_t first_sec, int cameras) {
  fs::create_directories(fs::path(plat::path(board_path)).parent_path());
  avi_file_t* avi = AVI_open_output_file(board_path.c_str());
  ASSERT_NE(avi, nullptr) << AVI_strerror();
  AVI_set_video(avi, 320, 176, fps, "H264");
  if (cameras == 2) AVI_set_video_ch2(avi, 160, 96, fps / 2, "H264");
  AVI_set_audio(avi, 1, 22050, 16, 1);
  AVI_set_user(avi, 0);
  ASSERT_EQ(AVI_update_header(avi), 0);
  const double period_ms = 1000.0 / fps;
  for (int i = 0; i < front_frames; ++i) {
    const bool key = i % 10 == 0;
    const std::string f = picture(key, i);
    const double at_ms = i * period_ms;
    // The frame's time is split into whole seconds and the rest: at 25 fps frame 30 is at 1200 ms,
    // which gives first_sec + 1 and 200 ms.
    const std::string h = fsh(first_sec + static_cast<uint32_t>(at_ms / 1000),
                              static_cast<uint16_t>(static_cast<int>(at_ms) % 1000));
    ASSERT_EQ(AVI_write_frame(avi, f.data(), static_cast<long>(f.size()), key), 0);
    ASSERT_EQ(AVI_write_data(avi, h.data(), static_cast<long>(h.size())), 0);
    // A rear frame follows every second front frame, and its key frames are counted in rear
    // frames, so they fall on i = 0, 20, 40.
    if (cameras == 2 && i % 2 == 0) {
      const std::string r = picture((i / 2) % 10 == 0, i + 1);
      ASSERT_EQ(AVI_write_frame_ch2(avi, r.data(), static_cast<long>(r.size()), (i / 2) % 10 == 0), 0);
      // The rear frame gets the header of the front frame just written, so both carry the same
      // time.
      ASSERT_EQ(AVI_write_data_ch2(avi, h.data(), static_cast<long>(h.size())), 0);
    }
    if (key) {
      ASSERT_EQ(AVI_update_header(avi), 0);
    }
  }
  // What the card holds when the power goes: the file as written so far.
  const std::string open = read_host(plat::path(board_path));
  // Closing may still change the file, so its bytes were read before; the truncating write
  // afterwards puts them back.
  AVI_close(avi);
  std::ofstream(plat::path(board_path), std::ios::binary | std::ios::trunc) << open;
}
