// The AVS writers (record/write_avx.h, record/write_avx_event.h) fed with
// frame records built around real H.264 pictures, read back by their bytes:
// the recording's header and records, its I-frame index and time index
// files, the kept recording's name, the removal rules, rotation, the
// commands their threads take from the system message queue, an index file
// that cannot be opened, and the event writer's open and close against its
// data calls from another thread.
//
// The writers' threads never end: the program initialises each writer
// once (a later init starts it afresh on the same thread), in an IPC
// namespace of its own where it may, so that no queue outlives it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "av2_walk.h"
#include "console_capture.h"
#include "event/event_manager.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "record/record_manager.h"
#include "record/write_avx.h"
#include "record/write_avx_event.h"
#include "record/write_avx_index.h"
#include "sandbox_fixture.h"
#include "system/msg_queue.h"
#include "x264_records.h"

namespace {

namespace fs = std::filesystem;
using plat::host::FileCall;

// ---- the program's queue -----------------------------------------------------------
class OwnIpc : public ::testing::Environment {
 public:
  void SetUp() override {
    // A namespace of our own takes every queue with it at the end; without
    // the right to one, a key of this process does.
    const bool own = ::unshare(CLONE_NEWIPC) == 0;
    const key_t key = own ? 4753 : static_cast<key_t>(0x48000000 + ::getpid() * 64);
    if (int q = plat::msgget(key, 0); q >= 0) plat::msgctl(q, IPC_RMID, nullptr);
    plat::host::set_msg_queue_key(key);
    SystemMsgQueueOpen();
  }
  void TearDown() override { SystemMsgQueueRemove(); }
};
const auto* const g_ipc = ::testing::AddGlobalTestEnvironment(new OwnIpc);

int queued() {
  const int q = plat::msgget(plat::system_msg_queue_key(), 0);
  struct msqid_ds st {};
  return q >= 0 && plat::msgctl(q, IPC_STAT, &st) == 0 ? static_cast<int>(st.msg_qnum) : -1;
}

bool eventually(const std::function<bool()>& done, int limit_ms = 20000) {
  for (int waited = 0; !done() && waited < limit_ms; waited += 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

void send_command(long type, int32_t cmd) {
  const SystemMsg m = {type, cmd, 0, 0};
  ASSERT_EQ(SystemMsgQueueSend(&m), 0);
}

// ---- files -------------------------------------------------------------------------
std::string bytes_of(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct IndexFile {
  bool read = false;
  uint16_t magic = 0, version = 0;
  uint32_t first = 0, count = 0;
  std::vector<IFI> ifi;
  std::vector<TI> ti;
};

IndexFile read_index(const std::string& host_path, bool iframes) {
  IndexFile f;
  const std::string b = bytes_of(host_path);
  if (b.size() < 12) return f;
  f.read = true;
  std::memcpy(&f.magic, &b[0], 2);
  std::memcpy(&f.version, &b[2], 2);
  std::memcpy(&f.first, &b[4], 4);
  std::memcpy(&f.count, &b[8], 4);
  const size_t entry = iframes ? sizeof(IFI) : sizeof(TI);
  for (size_t at = 12; at + entry <= b.size(); at += entry) {
    if (iframes) {
      IFI e;
      std::memcpy(&e, &b[at], sizeof e);
      f.ifi.push_back(e);
    } else {
      TI e;
      std::memcpy(&e, &b[at], sizeof e);
      f.ti.push_back(e);
    }
  }
  if ((b.size() - 12) % entry) f.read = false;  // a cut record
  return f;
}

std::string utc(uint64_t ms, const char* format) {
  const time_t s = static_cast<time_t>(ms / 1000);
  struct tm t {};
  gmtime_r(&s, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &t);
  return buf;
}

uint64_t stamp(const qv_fsh_t& h) { return uint64_t{h.time} * 1000 + h.msec; }

// "zeb_NNNN_YYYYMMDD_hhmmss_mmm_<length>_<letter>.avs"
std::string final_name(int id, uint64_t start_ms, uint64_t length, char letter) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "zeb_%04d_%s_%03d_%llu_%c.avs", id, utc(start_ms, "%Y%m%d_%H%M%S").c_str(),
                static_cast<int>(start_ms % 1000), static_cast<unsigned long long>(length), letter);
  return buf;
}

// One camera (or two) of frame records around x264 pictures, an I-frame
// wherever key says.
std::vector<FrameRecord> records_of(int seconds, int cameras, const std::function<bool(int n)>& key) {
  StreamPlan plan;
  plan.seconds = 1;
  plan.audio_every = 0;
  const std::vector<FrameRecord> pictures = two_camera_stream(plan);
  std::vector<FrameRecord> out;
  for (int n = 0; n < seconds * kRecordsFps; ++n) {
    const uint64_t ms = uint64_t{kRecordsT0} * 1000 + uint64_t(n / kRecordsFps) * 1000 + (n % kRecordsFps) * 1000 / 30;
    for (int ch = 0; ch < cameras; ++ch) {
      const FrameRecord& p = pictures[2 * (n % kRecordsFps) + ch];
      std::vector<uint8_t> video(p.bytes.begin() + 72, p.bytes.end());
      out.push_back(make_frame_record(ch, ms, n % kRecordsFps, key(n), video));
    }
  }
  return out;
}

struct Writer {
  const char* name;
  bool event;
  long type;
  int (*open)(void);
  int (*close)(void);
  int (*data)(qv_fsh_t, uint8_t*);
  int (*send_ti)(const TI*);
  int (*send_ifi)(const IFI*);
  const char* folder;
  char letter;
};
const Writer kNormal = {"normal writer",           false,
                        MSGTYPE_AVX_WRITER,        write_avx_msg_open,
                        write_avx_msg_close,       write_avx_data,
                        write_avx_send_time_index, write_avx_send_iframe_index,
                        "/mnt/SD0/NORMAL",         'I'};
const Writer kEvent = {"event writer",
                       true,
                       MSGTYPE_AVX_EVENT_WRITER,
                       write_avx_event_msg_open,
                       write_avx_event_msg_close,
                       write_avx_event_data,
                       write_avx_event_send_time_index,
                       write_avx_event_send_iframe_index,
                       "/mnt/SD0/EVENT",
                       'E'};

class AvsWriters : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    record_manager = nullptr;
    ConsoleCapture quiet;
    ASSERT_EQ(write_avx_init(), 1);
    ASSERT_EQ(write_avx_event_init(), 1);
    ASSERT_EQ(write_avx_event_set_path(QV_EVENT_TYPE_GSENSOR), 1);
  }
  void TearDown() override {
    {
      ConsoleCapture quiet;
      write_avx_msg_close();
      write_avx_event_msg_close();
    }
    plat::host::set_file_fault(nullptr);
    SandboxTest::TearDown();
  }
  std::vector<std::string> files(const std::string& folder) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(host(folder), ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  static void play(const Writer& w, std::vector<FrameRecord>& records) {
    for (auto& r : records) w.data(r.h, r.bytes.data());
  }
};

bool same_record(const Av2Record& got, const FrameRecord& want) {
  return std::memcmp(&got.h, want.bytes.data(), 72) == 0 && got.payload.size() + 72 == want.bytes.size() &&
         std::equal(got.payload.begin(), got.payload.end(), want.bytes.begin() + 72);
}

// The I-frame index names every video I-frame of any channel, in order;
// each entry's offset plus 16 is that record's position.
void expect_iframe_index(const IndexFile& ifi, const Av2Walk& walk, uint32_t id) {
  EXPECT_TRUE(ifi.read);
  EXPECT_EQ(ifi.magic, 0x3230);
  EXPECT_EQ(ifi.version, 0x0503);
  EXPECT_EQ(ifi.first, 0u);
  EXPECT_EQ(ifi.count, ifi.ifi.size());
  std::vector<const Av2Record*> iframes;
  for (const auto& r : walk.records)
    if (r.iframe()) iframes.push_back(&r);
  ASSERT_EQ(ifi.ifi.size(), iframes.size());
  for (size_t i = 0; i < iframes.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(ifi.ifi[i].nOffset + 16, iframes[i]->offset);
    EXPECT_EQ(ifi.ifi[i].time, iframes[i]->h.time);
    EXPECT_EQ(ifi.ifi[i].nChannel, iframes[i]->h.v_ch_id_l);
    EXPECT_EQ(ifi.ifi[i].nFileID, id);
  }
}

// A time-index record of the video record r of the recording, with the
// channel flags and byte counts given.
void expect_ti(const TI& ti, const Av2Record& r, uint32_t id, uint32_t flags, const uint32_t bytes[2]) {
  EXPECT_EQ(ti.time, r.h.time);
  EXPECT_EQ(ti.msec, r.h.msec);
  EXPECT_EQ(ti.nFileID, id);
  EXPECT_EQ(ti.nOffset + 16, r.offset);
  EXPECT_EQ(ti.fChannelFlag, flags);
  EXPECT_EQ(ti.channel_bytes[0], bytes[0]);
  EXPECT_EQ(ti.channel_bytes[1], bytes[1]);
  for (int c = 2; c < 16; ++c) EXPECT_EQ(ti.channel_bytes[c], 0u);
}

// A recording as handed in, with its index files: "zeb_NNNN.avs" while
// open, its SFH with index offset 0 after the close, every record as
// handed in, an I-frame index entry per video I-frame, and two time-index
// records (the first I-frame's and the close's) with the channels seen and
// the bytes since the init; the name carries the start and the length in
// bytes. A temporary name that holds a file is passed over, and a final
// name that is taken gets "_1": nothing is replaced.
TEST_F(AvsWriters, RecordingWithItsIndexFiles) {
  std::vector<FrameRecord> records = records_of(25, 2, [](int n) { return n % 30 == 0; });
  // Sound between the pictures: written, not indexed.
  records.insert(records.begin() + 5, make_frame_record(0, stamp(records[4].h), 2, false, {}, 2048));
  uint64_t length = 16;
  for (const auto& r : records) length += r.bytes.size();
  const uint64_t t0 = stamp(records.front().h);
  for (const Writer* w : {&kNormal, &kEvent}) {
    SCOPED_TRACE(w->name);
    const std::string folder = w->folder;
    fs::create_directories(host(folder));
    // The newest recording has id 0; the next id's temporary name holds a
    // file; the final name of the one after is taken.
    const std::string newest = "zeb_0000_20200101_000000_000_100_X.avs";
    std::ofstream(host(folder + "/" + newest)) << "newest";
    std::ofstream(host(folder + "/zeb_0001.avs")) << "left open";
    const std::string taken = final_name(2, t0, length, w->letter);
    std::ofstream(host(folder + "/" + taken)) << "taken";
    ConsoleCapture console;
    ASSERT_EQ(w->open(), 1);
    EXPECT_EQ(w->open(), 0);
    for (const char* name : {"/zeb_0002.avs", "/iidx_0002.avx", "/tidx_0002.avx"})
      EXPECT_TRUE(fs::exists(host(folder + name))) << name;
    play(*w, records);
    w->close();
    console.text();

    const std::string named = taken.substr(0, taken.size() - 4) + "_1.avs";
    EXPECT_EQ(files(folder),
              (std::vector<std::string>{"iidx_0002.avx", "tidx_0002.avx", newest, "zeb_0001.avs", taken, named}));
    EXPECT_EQ(bytes_of(host(folder + "/" + newest)), "newest");
    EXPECT_EQ(bytes_of(host(folder + "/zeb_0001.avs")), "left open");
    EXPECT_EQ(bytes_of(host(folder + "/" + taken)), "taken");
    const Av2Walk walk = walk_av2(host(folder + "/" + named));
    EXPECT_EQ(walk.error, "");
    EXPECT_EQ(walk.magic, 0x3200);
    EXPECT_EQ(walk.version, 0x0503);
    EXPECT_EQ(walk.flags, 0x00009025u);
    EXPECT_EQ(walk.index_offset, 0u);
    EXPECT_FALSE(walk.indexed);
    ASSERT_EQ(walk.records.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) ASSERT_TRUE(same_record(walk.records[i], records[i])) << i;

    expect_iframe_index(read_index(host(folder + "/iidx_0002.avx"), true), walk, 2);
    const IndexFile tidx = read_index(host(folder + "/tidx_0002.avx"), false);
    EXPECT_TRUE(tidx.read);
    EXPECT_EQ(tidx.magic, 0x3210);
    EXPECT_EQ(tidx.version, 0x0503);
    ASSERT_EQ(tidx.count, 2u);
    ASSERT_EQ(tidx.ti.size(), 2u);
    uint32_t bytes[2] = {0, 0};
    const Av2Record& first = walk.records.front();
    bytes[0] = first.h.v_length + 72;
    expect_ti(tidx.ti[0], first, 2, 1, bytes);
    bytes[0] = 0;
    for (const auto& r : walk.records)
      if (r.video()) bytes[r.h.v_ch_id_l] += r.h.v_length + 72;
    const Av2Record& last = walk.records.back();
    ASSERT_TRUE(last.video());
    expect_ti(tidx.ti[1], last, 2, w->event ? 1u << last.h.v_ch_id_l : 3u, bytes);
  }
}

// The normal writer removes a recording whose I-frame index holds 19
// entries or fewer, with both index files, and the next recording takes
// its id; the event writer keeps it. Either removes a recording of at most
// 16 bytes or one without an I-frame.
TEST_F(AvsWriters, RemovalRules) {
  struct Case {
    const char* what;
    int seconds;
    int every;  // an I-frame every that many frames (0: none)
    bool removed_normal, removed_event;
  } cases[] = {
      {"19 I-frames", 19, 30, true, false},
      {"20 I-frames", 20, 30, false, false},
      {"nothing but the header", 0, 30, true, true},
      {"no I-frame", 25, 0, true, true},
  };
  for (const Writer* w : {&kNormal, &kEvent}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(w->name) + ", " + c.what);
      fs::remove_all(host(w->folder));
      std::vector<FrameRecord> records = records_of(c.seconds, 1, [&](int n) { return c.every && n % c.every == 0; });
      ConsoleCapture console;
      ASSERT_EQ(w->open(), 1);
      play(*w, records);
      (w->event ? write_avx_event_msg_next_file : write_avx_msg_next_file)();
      const bool removed = w->event ? c.removed_event : c.removed_normal;
      const std::string folder = w->folder;
      const std::vector<std::string> got = files(folder);
      const bool kept =
          std::any_of(got.begin(), got.end(), [](const std::string& n) { return n.rfind("zeb_0000_", 0) == 0; });
      EXPECT_EQ(kept, !removed);
      // The next recording takes the removed one's id.
      const std::string next = removed ? "0000" : "0001";
      EXPECT_TRUE(fs::exists(host(folder + "/zeb_" + next + ".avs"))) << next;
      if (removed) {
        // Its index files are the new recording's, empty.
        EXPECT_EQ(fs::file_size(host(folder + "/iidx_0000.avx")), 12u);
        EXPECT_EQ(fs::file_size(host(folder + "/tidx_0000.avx")), 12u);
      } else {
        EXPECT_EQ(read_index(host(folder + "/iidx_0000.avx"), true).count, uint32_t(c.seconds));
      }
      w->close();
      console.text();
    }
  }
}

// Once a frame's time is more than 59 s past the start, the next channel-0
// frame that ends a second starts the next recording (a channel-1 frame
// never does); the ended recording's time index gets the next file's
// record, and the byte counts run on from the init.
TEST_F(AvsWriters, RotationAfter59Seconds) {
  // The last recording, 13 s of two cameras, holds more than 19 I-frames.
  // The rear camera's frame comes first in each tick: its last frame of a
  // second does not end the recording.
  std::vector<FrameRecord> records = records_of(135, 2, [](int n) { return n % 30 == 0; });
  for (size_t i = 0; i + 1 < records.size(); i += 2) std::swap(records[i], records[i + 1]);
  const uint64_t t0 = stamp(records.front().h);
  ConsoleCapture console;
  ASSERT_EQ(write_avx_msg_open(), 1);
  play(kNormal, records);
  write_avx_msg_close();
  console.text();
  const std::string folder = "/mnt/SD0/NORMAL";
  const std::vector<uint64_t> starts = {t0, t0 + 61000, t0 + 122000};  // their first I-frames
  std::vector<std::string> names;
  for (const auto& n : files(folder))
    if (n.rfind("zeb_", 0) == 0) names.push_back(n);
  ASSERT_EQ(names.size(), 3u);
  uint32_t bytes[2] = {0, 0};
  size_t played = 0;
  for (int j = 0; j < 3; ++j) {
    SCOPED_TRACE(names[j]);
    const Av2Walk walk = walk_av2(host(folder + "/" + names[j]));
    EXPECT_EQ(walk.error, "");
    EXPECT_EQ(names[j], final_name(j, starts[j], walk.size, 'I'));
    for (const auto& r : walk.records) {
      ASSERT_LT(played, records.size());
      EXPECT_TRUE(same_record(r, records[played++]));
      bytes[r.h.v_ch_id_l] += r.h.v_length + 72;
    }
    const Av2Record& last = walk.records.back();
    if (j < 2) {
      EXPECT_EQ(last.h.v_ch_id_l, 0u);
      EXPECT_EQ(static_cast<int>(last.h.fld_cnt), kRecordsFps - 1);
      EXPECT_EQ(stamp(last.h), starts[j] + 60000 + 966);
    }
    char id[8];
    std::snprintf(id, sizeof id, "%04d", j);
    const IndexFile tidx = read_index(host(folder + "/tidx_" + id + ".avx"), false);
    ASSERT_EQ(tidx.ti.size(), 2u);
    EXPECT_EQ(tidx.count, 2u);
    expect_ti(tidx.ti[1], last, static_cast<uint32_t>(j), 3, bytes);
    expect_iframe_index(read_index(host(folder + "/iidx_" + id + ".avx"), true), walk, static_cast<uint32_t>(j));
  }
  EXPECT_EQ(played, records.size());
}

// The threads' commands: open, close and next file do what the slots do;
// the commands without a meaning and those outside the writer's hundred
// are taken and do nothing; a record handed over is appended by its
// command and counted, and the command with nothing handed over says so
// and appends nothing.
TEST_F(AvsWriters, CommandsOnTheQueue) {
  std::vector<FrameRecord> records = records_of(25, 2, [](int n) { return n % 30 == 0; });
  for (const Writer* w : {&kNormal, &kEvent}) {
    SCOPED_TRACE(w->name);
    const std::string folder = w->folder;
    const int32_t base = static_cast<int32_t>(w->type);
    ConsoleCapture console;
    send_command(w->type, base + 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(host(folder + "/zeb_0000.avs")); }));
    play(*w, records);
    for (int32_t cmd : {base + 3, base + 5, base + 6, base + 7, base + 9, base - 1, base + 100, 0})
      send_command(w->type, cmd);
    // Appended records, and the commands with nothing handed over.
    TI ti{};
    ti.time = 1234;
    ti.nFileID = 77;
    ti.fChannelFlag = 0x8;
    const IFI ifi = {4321, 77, 999, 3};
    send_command(w->type, base + 4);
    send_command(w->type, base + 8);
    EXPECT_EQ(w->send_ti(&ti), 1);
    EXPECT_EQ(w->send_ifi(&ifi), 1);
    ASSERT_TRUE(eventually([] { return queued() == 0; }));
    // The thread takes one command after the other: once the next file
    // opened, everything before it was carried out.
    send_command(w->type, base + 2);
    ASSERT_TRUE(eventually([&] { return fs::exists(host(folder + "/zeb_0001.avs")); }));
    const std::string log = console.text();
    EXPECT_NE(log.find("TI is NULL!!"), std::string::npos);
    EXPECT_NE(log.find("IFI is NULL!!"), std::string::npos);
    const std::vector<std::string> got = files(folder);
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& n) { return n.rfind("zeb_0000_", 0) == 0; }),
              1);
    const IndexFile tidx = read_index(host(folder + "/tidx_0000.avx"), false);
    // The first I-frame's record, the one handed over, the next file's.
    ASSERT_EQ(tidx.ti.size(), 3u);
    EXPECT_EQ(tidx.count, 3u);
    EXPECT_EQ(std::memcmp(&tidx.ti[1], &ti, sizeof ti), 0);
    const IndexFile iidx = read_index(host(folder + "/iidx_0000.avx"), true);
    ASSERT_EQ(iidx.ifi.size(), 51u);
    EXPECT_EQ(iidx.count, 51u);
    EXPECT_EQ(std::memcmp(&iidx.ifi.back(), &ifi, sizeof ifi), 0);
    // The slot is free again; close empties the writer: the new recording
    // holds nothing and goes with its index files.
    ConsoleCapture closing;
    send_command(w->type, base + 1);
    ASSERT_TRUE(eventually([&] { return !fs::exists(host(folder + "/zeb_0001.avs")); }));
    closing.text();
    EXPECT_FALSE(fs::exists(host(folder + "/iidx_0001.avx")));
    EXPECT_EQ(queued(), 0);
  }
}

// An index file that cannot be opened leaves the recording written and
// named; its entries are skipped with their lines.
TEST_F(AvsWriters, IndexFileThatCannotBeOpened) {
  struct Case {
    const char* what;
    const char* prefix;
  } cases[] = {{"time index", "tidx_"}, {"I-frame index", "iidx_"}};
  std::vector<FrameRecord> records = records_of(25, 1, [](int n) { return n % 30 == 0; });
  for (const Writer* w : {&kNormal, &kEvent}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(w->name) + ", " + c.what);
      fs::remove_all(host(w->folder));
      const std::string refused = std::string(w->folder) + "/" + c.prefix;
      plat::host::set_file_fault([&](const std::string& path, FileCall call) {
        return call == FileCall::kOpen && path.rfind(refused, 0) == 0 ? ENOSPC : 0;
      });
      ConsoleCapture console;
      ASSERT_EQ(w->open(), 1);
      play(*w, records);
      w->close();
      const std::string log = console.text();
      plat::host::set_file_fault(nullptr);
      if (c.prefix[0] == 't') {
        EXPECT_NE(log.find("TI is NULL!!"), std::string::npos);
      }
      const std::vector<std::string> got = files(w->folder);
      ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
      EXPECT_EQ(got[0].rfind(c.prefix[0] == 't' ? "iidx_0000.avx" : "tidx_0000.avx", 0), 0u);
      const Av2Walk walk = walk_av2(host(std::string(w->folder) + "/" + got[1]));
      EXPECT_EQ(walk.error, "");
      EXPECT_EQ(walk.records.size(), records.size());
      EXPECT_EQ(got[1], final_name(0, stamp(records.front().h), walk.size, w->letter));
    }
  }
}

// The event writer's open and close run against its data calls from
// another thread: every recording is whole, named or removed, and no
// temporary name is left.
TEST_F(AvsWriters, EventOpenAndCloseAgainstDataFromAnotherThread) {
  std::vector<FrameRecord> records = records_of(2, 2, [](int n) { return n % 15 == 0; });
  ConsoleCapture console;
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    while (!done)
      for (auto& r : records) write_avx_event_data(r.h, r.bytes.data());
  });
  for (int i = 0; i < 100; ++i) {
    write_avx_event_set_path(i % 2 ? QV_EVENT_TYPE_MANUAL : QV_EVENT_TYPE_GSENSOR);
    write_avx_event_msg_open();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    write_avx_event_msg_close();
  }
  done = true;
  feeder.join();
  console.text();
  size_t named = 0;
  for (const char* folder : {"/mnt/SD0/EVENT", "/mnt/SD0/MANUAL"}) {
    const std::vector<std::string> got = files(folder);
    for (const auto& n : got) {
      SCOPED_TRACE(n);
      if (n.rfind("zeb_", 0) != 0) {
        // An index file belongs to a kept recording.
        const std::string id = n.substr(5, 4);
        EXPECT_TRUE(std::any_of(got.begin(), got.end(),
                                [&](const std::string& m) { return m.rfind("zeb_" + id + "_", 0) == 0; }));
        continue;
      }
      EXPECT_GT(n.size(), std::string("zeb_0000.avs").size()) << "a temporary name is left";
      const Av2Walk walk = walk_av2(host(std::string(folder) + "/" + n), false);
      EXPECT_EQ(walk.error, "");
      EXPECT_GT(walk.records.size(), 0u);
      ++named;
    }
  }
  EXPECT_GT(named, 0u);
}

}  // namespace
