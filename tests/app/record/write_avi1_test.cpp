// The two-camera AVI writers fed with records built here (a frame header
// and a fixed payload), with a stand-in for the normal reader whose cursor
// the writer sets back at a rotation: one-minute files cut by frame time,
// the replay that starts the next file, both cameras' streams, the header
// stream and the sound, event folders, names that are never reused or
// overwritten, a failing card, clock jumps and camera changes, and rates
// of zero.
#include "record/write_avi1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../../lib/avi/avi_file.h"
#include "audio_record.h"
#include "encoder/encoder_data_queue.h"
#include "encoder/encoder_video.h"
#include "io/file_name_policy.h"
#include "not_yet_built.h"
#include "plat/host.h"
#include "record/record_manager.h"
#include "record/write_util.h"
#include "sandbox_fixture.h"
#include "system/config.h"

namespace {

namespace fs = std::filesystem;
using plat::host::FileCall;

constexpr uint32_t kT0 = 1394014500;  // 2014-03-05 10:15:00 UTC
constexpr int kFps = 30;

// ---- records --------------------------------------------------------------------------------
struct Record {
  qv_fsh_t h{};
  std::vector<uint8_t> bytes;  // header, video, audio
};

Record make_record(int ch, uint32_t sec, int msec, int fld, int fps, bool key, size_t video = 200, size_t audio = 0) {
  Record r;
  r.h.startcode = QV_FSH_STARTCODE;
  r.h.v_ch_id_l = ch;
  r.h.time = sec;
  r.h.msec = msec;
  r.h.codec_type = 1;
  r.h.v_length = video;
  r.h.a_length = audio;
  r.h.vop_type = key ? 1 : 0;
  r.h.fps = fps;
  r.h.fld_cnt = fld;
  r.h.fshlength = 72 + video + audio;
  r.bytes.resize(72 + video + audio, 0);
  std::memcpy(r.bytes.data(), &r.h, 72);
  const uint8_t nal[] = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x67 : 0x41)};
  for (size_t i = 0; i < video; ++i) r.bytes[72 + i] = i < sizeof nal ? nal[i] : static_cast<uint8_t>(ch + fld);
  for (size_t i = 0; i < audio; ++i) r.bytes[72 + video + i] = static_cast<uint8_t>(0xA0 + (fld & 0xF));
  return r;
}

struct StreamPlan {
  int seconds = 3;
  int cameras = 2;
  int fps = kFps;
  int front_phase = 0;     // each camera's I-picture at this frame of its second
  int rear_phase = 0;
  uint32_t t0 = kT0;
  int audio_every = 0;     // front frames carrying a block of sound
  int header_fps = kFps;   // the rate the frame headers report
};

// Both cameras at the same rate, frames interleaved front, rear; each
// camera's I-picture once a second.
std::vector<Record> stream(const StreamPlan& s) {
  std::vector<Record> out;
  for (int sec = 0; sec < s.seconds; ++sec) {
    for (int f = 0; f < s.fps; ++f) {
      const int msec = f * 1000 / s.fps;
      const bool sound = s.audio_every && f % s.audio_every == 0;
      out.push_back(make_record(0, s.t0 + sec, msec, f, s.header_fps, f == s.front_phase, 200, sound ? 2048 : 0));
      if (s.cameras > 1) out.push_back(make_record(1, s.t0 + sec, msec, f, s.header_fps, f == s.rear_phase, 150));
    }
  }
  return out;
}

// Stands for the record manager's normal reader: the writer reads its
// cursor at I-pictures and sets it back at a rotation; the next record
// played is the one after the cursor. A reader made before the manager's
// (another client of the queue) holds slot 0, so the normal reader is in
// slot 1; the writer must leave the other one alone.
class Reader {
 public:
  Reader() {
    status_.pop[kForeign] = &foreign_;
    status_.pop[kNormal] = &pop_;
    foreign_.pop_qid = kForeignCursor;
    manager_.normal_pop_id = kNormal;
    manager_.event_pop_id = -1;
    record_manager = &manager_;
    data_queue_status = &status_;
  }
  ~Reader() {
    data_queue_status = nullptr;
    record_manager = nullptr;
  }
  void at(size_t i) { pop_.pop_qid = static_cast<uint16_t>(i); }
  size_t cursor() const { return pop_.pop_qid; }
  bool foreign_untouched() const { return foreign_.pop_qid == kForeignCursor; }

 private:
  static constexpr int kForeign = 0, kNormal = 1;
  static constexpr uint16_t kForeignCursor = 7777;
  data_queue_status_t status_;
  data_queue_pop_t foreign_{}, pop_{};
  record_manager_t manager_{};
};

using DataSlot = int (*)(qv_fsh_t, uint8_t*);

// Hands the records to the writer in order, as a recording thread does.
void play(std::vector<Record>& records, DataSlot data = write_avi1_data, Reader* reader = nullptr) {
  ASSERT_LT(records.size(), static_cast<size_t>(QV_QUEUE_ENTRIES));
  for (size_t i = 0; i < records.size();) {
    if (reader) reader->at(i);
    data(records[i].h, records[i].bytes.data());
    i = reader && reader->cursor() != i ? reader->cursor() + 1 : i + 1;
  }
}

// ---- files ----------------------------------------------------------------------------------
struct Frame {
  uint32_t time;
  int msec;
  int fld;
  bool key;
  bool operator<(const Frame& o) const { return std::tie(time, msec) < std::tie(o.time, o.msec); }
  bool operator==(const Frame& o) const { return time == o.time && msec == o.msec; }
};

qv_fsh_t header_of(const std::string& data) {
  qv_fsh_t h{};
  std::memcpy(&h, data.data(), std::min(data.size(), sizeof h));
  return h;
}

struct AviView {
  std::string name;
  int streams = 0;
  std::vector<AviChunk> chunks;
  std::vector<Frame> cam[2];  // from the header stream
  std::string front_tx, rear_tx, audio_wb;

  explicit AviView(const std::string& path) : name(fs::path(path).filename()) {
    std::ifstream in(path, std::ios::binary);
    AviBytes f(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    streams = static_cast<int>(f.u32(56));
    const bool two = streams == 4;
    front_tx = two ? "03tx" : "02tx";
    rear_tx = "04tx";
    audio_wb = two ? "02wb" : "01wb";
    chunks = f.movi();
    for (const auto& c : chunks) {
      if (c.tag != front_tx && c.tag != rear_tx) continue;
      const qv_fsh_t h = header_of(c.data);
      cam[c.tag == front_tx ? 0 : 1].push_back({h.time, static_cast<int>(h.msec), static_cast<int>(h.fld_cnt),
                                                h.vop_type == 1});
    }
  }
};

class AviWriter : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    LoadSystemConfig(0, nullptr);
    CfgSetRecordResolution(0, 1);  // 1280 x 720
    CfgSetRecordResolution(1, 6);  // 640 x 480
    for (auto& row : sX_VideoFPS) row[0] = row[1] = kFps;
    XAppIf_SupportRearCam = 1;
    audio_record_.emplace();
    ASSERT_EQ(write_avi1_init(), 1);
    ASSERT_EQ(write_avi1_event_init(), 1);
  }
  void TearDown() override {
    write_avi1_msg_close();
    write_avi1_event_msg_close();
    record_manager = nullptr;
    plat::host::set_file_fault(nullptr);
    audio_record_.reset();
    SandboxTest::TearDown();
  }

  std::vector<std::string> files(const std::string& folder) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(host(folder))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<AviView> recordings(const std::string& folder) const {
    std::vector<AviView> out;
    for (const auto& name : files(folder)) out.emplace_back(host(folder + "/" + name));
    return out;
  }
  static std::string stamp(uint32_t t) {
    const time_t s = t;
    struct tm when{};
    gmtime_r(&s, &when);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &when);
    return buf;
  }

  std::optional<AudioRecord> audio_record_;
};

// ---- rotation ----------------------------------------------------------------------------------

// A file ends on the last frame of a second once a camera's 60 s have
// passed; the next begins, on each camera, with that camera's last
// I-picture of the previous file, so nothing falls between two files,
// also when the cameras' I-pictures are half a second apart and when the
// normal reader is not the queue's first.
TEST_F(AviWriter, RotatesEveryMinuteByFrameTimeWithoutLosingFrames) {
  const std::pair<int, int> phases[] = {{0, 0}, {0, 15}, {15, 0}};
  for (const auto& [front_phase, rear_phase] : phases) {
    SCOPED_TRACE(testing::Message() << "I-pictures at frames " << front_phase << ", " << rear_phase);
    fs::remove_all(host("/mnt/SD0/NORMAL"));
    ASSERT_EQ(write_avi1_init(), 1);
    StreamPlan plan;
    plan.seconds = 130;
    plan.front_phase = front_phase;
    plan.rear_phase = rear_phase;
    std::vector<Record> records = stream(plan);
    Reader reader;
    ASSERT_EQ(write_avi1_msg_open(), 1);
    play(records, write_avi1_data, &reader);
    ASSERT_EQ(write_avi1_msg_close(), 1);
    EXPECT_TRUE(reader.foreign_untouched());

    const std::vector<AviView> got = recordings("/mnt/SD0/NORMAL");
    ASSERT_EQ(got.size(), 3u);
    std::set<Frame> seen[2];
    for (size_t j = 0; j < got.size(); ++j) {
      SCOPED_TRACE(got[j].name);
      const AviView& f = got[j];
      ASSERT_EQ(f.streams, 4);
      ASSERT_FALSE(f.cam[0].empty());
      ASSERT_FALSE(f.cam[1].empty());
      EXPECT_EQ(f.name, stamp(f.cam[0].front().time) + "_I2.avi");
      for (int c = 0; c < 2; ++c) {
        EXPECT_TRUE(f.cam[c].front().key) << c;
        seen[c].insert(f.cam[c].begin(), f.cam[c].end());
      }
      if (j + 1 < got.size()) {
        // The last frame written is the last of a second, 61 s after the
        // first second of its camera.
        const int c = f.chunks.back().tag == f.front_tx ? 0 : 1;
        EXPECT_EQ(f.cam[c].back().fld, kFps - 1);
        EXPECT_EQ(f.cam[c].back().time, f.cam[c].front().time + 61);
      }
      if (j > 0) {
        const AviView& prev = got[j - 1];
        for (int c = 0; c < 2; ++c) {
          SCOPED_TRACE(c);
          const auto last_key = std::find_if(prev.cam[c].rbegin(), prev.cam[c].rend(), [](const Frame& x) {
            return x.key;
          });
          ASSERT_NE(last_key, prev.cam[c].rend());
          EXPECT_TRUE(f.cam[c].front() == *last_key);
          EXPECT_FALSE(prev.cam[c].back() < f.cam[c].front());
        }
      }
    }
    // Every frame of both cameras from its first I-picture on is in a file.
    for (const Record& r : records) {
      const int c = r.h.v_ch_id_l;
      if (r.h.time == kT0 && static_cast<int>(r.h.fld_cnt) < (c ? rear_phase : front_phase)) continue;
      const Frame fr{r.h.time, static_cast<int>(r.h.msec), 0, false};
      EXPECT_EQ(seen[r.h.v_ch_id_l].count(fr), 1u) << r.h.v_ch_id_l << " " << r.h.time << "." << r.h.msec;
    }
  }
}

// ---- streams --------------------------------------------------------------------------------------

TEST_F(AviWriter, FileHoldsBothCamerasTheirHeadersAndTheSound) {
  // Before the first I-pictures: sound alone and P-pictures of both
  // cameras, none of which may be written.
  std::vector<Record> records;
  Record sound = make_record(0, kT0 - 1, 900, 27, kFps, false, 0, 2048);
  records.push_back(make_record(0, kT0 - 1, 900, 27, kFps, false, 200, 2048));
  records.push_back(make_record(1, kT0 - 1, 933, 28, kFps, false));
  StreamPlan plan;
  plan.audio_every = 10;
  for (Record& r : stream(plan)) records.push_back(std::move(r));
  records.push_back(make_record(1, kT0 + 3, 0, 0, kFps, true));  // a rear I after the last front frame

  EXPECT_EQ(write_avi1_data(records[0].h, records[0].bytes.data()), 0);  // not open yet
  ASSERT_EQ(write_avi1_msg_open(), 1);
  EXPECT_EQ(write_avi1_msg_open(), 0);
  EXPECT_EQ(write_avi1_data(sound.h, sound.bytes.data()), 0);
  EXPECT_EQ(write_avi1_data(records[0].h, nullptr), 0);
  EXPECT_EQ(write_avi1_data(records[0].h, records[0].bytes.data()), 0);
  EXPECT_EQ(write_avi1_data(records[1].h, records[1].bytes.data()), 0);
  for (size_t i = 2; i < records.size(); ++i)
    EXPECT_EQ(write_avi1_data(records[i].h, records[i].bytes.data()), 1) << i;
  ASSERT_EQ(write_avi1_msg_close(), 1);
  EXPECT_EQ(write_avi1_msg_close(), 0);

  ASSERT_EQ(files("/mnt/SD0/NORMAL"), std::vector<std::string>{"20140305_101500_I2.avi"});
  const std::string path = host("/mnt/SD0/NORMAL/20140305_101500_I2.avi");
  const AviView f(path);
  ASSERT_EQ(f.streams, 4);
  ASSERT_FALSE(f.chunks.empty());
  EXPECT_EQ(f.chunks.front().tag, "00dc");
  EXPECT_EQ(static_cast<uint8_t>(f.chunks.front().data[4]), 0x67);

  // Every video chunk is its record's payload and is followed by its
  // header; the sound is the records' sound.
  size_t next = 2, videos[2] = {0, 0}, sounds = 0;
  for (size_t i = 0; i < f.chunks.size(); ++i) {
    const AviChunk& c = f.chunks[i];
    if (c.tag == "02wb") {
      ++sounds;
      continue;
    }
    ASSERT_TRUE(c.tag == "00dc" || c.tag == "01dc") << i << " " << c.tag;
    const int cam = c.tag == "00dc" ? 0 : 1;
    ++videos[cam];
    ASSERT_LT(i + 1, f.chunks.size());
    const AviChunk& tx = f.chunks[i + 1];
    EXPECT_EQ(tx.tag, cam ? "04tx" : "03tx");
    while (next < records.size() && records[next].h.v_ch_id_l != cam) ++next;
    ASSERT_LT(next, records.size());
    const Record& r = records[next++];
    EXPECT_EQ(c.data, std::string(reinterpret_cast<const char*>(r.bytes.data()) + 72, r.h.v_length)) << i;
    EXPECT_EQ(tx.data, std::string(reinterpret_cast<const char*>(r.bytes.data()), 72)) << i;
    ++i;
  }
  EXPECT_EQ(videos[0], 90u);
  EXPECT_EQ(videos[1], 91u);
  EXPECT_EQ(sounds, 8u);  // the first I-picture's sound comes before any camera started
  const auto sound_chunk = std::find_if(f.chunks.begin(), f.chunks.end(), [](const AviChunk& c) {
    return c.tag == "02wb";
  });
  ASSERT_NE(sound_chunk, f.chunks.end());
  EXPECT_EQ(sound_chunk->data.size(), 2048u);
  EXPECT_EQ(static_cast<uint8_t>(sound_chunk->data[0]), 0xA0 + 10);

  // The streams as declared: both cameras' sizes, the board's sound, the
  // folder's event tag.
  std::ifstream in(path, std::ios::binary);
  const AviBytes b(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  // The measured rate: 89 frame periods in the 2966 ms from the first front
  // frame to the last, not 90 frames in them.
  EXPECT_NEAR(b.u32(32), 1e6 / (89 / 2.966 - 0.05), 2);
  EXPECT_NEAR(b.u32(b.stream_list(1) + 20 + 20), 1e6 / (90 / 3.0 - 0.05), 2);
  EXPECT_EQ(b.u32(64), 1280u);
  EXPECT_EQ(b.u32(68), 720u);
  EXPECT_EQ(b.u32(b.stream_list(1) + 92 + 4), 640u);
  EXPECT_EQ(b.u32(b.stream_list(1) + 92 + 8), 480u);
  const size_t audio = b.stream_list(2);
  EXPECT_EQ(b.u16(audio + 92), 1);
  EXPECT_EQ(b.u16(audio + 92 + 2), 1);
  EXPECT_EQ(b.u32(audio + 92 + 4), 22050u);
  EXPECT_EQ(b.u16(audio + 92 + 14), 16);
  EXPECT_EQ(b.u32(b.stream_list(3) + 92 + 4), 0u);
  EXPECT_EQ(b.index().size(), f.chunks.size());
}

TEST_F(AviWriter, OneCameraFileLeavesTheRearOut) {
  XAppIf_SupportRearCam = 0;
  std::vector<Record> records = stream(StreamPlan{});
  ASSERT_EQ(write_avi1_msg_open(), 1);
  play(records);
  ASSERT_EQ(write_avi1_msg_close(), 1);
  const std::vector<AviView> got = recordings("/mnt/SD0/NORMAL");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "20140305_101500_I1.avi");
  EXPECT_EQ(got[0].streams, 3);
  EXPECT_EQ(got[0].cam[0].size(), 90u);
  EXPECT_TRUE(got[0].cam[1].empty());
}

// ---- event files -------------------------------------------------------------------------------

TEST_F(AviWriter, EventFilesGoToTheFolderOfTheirEventBits) {
  struct Case {
    uint32_t bits;
    const char* folder;
    char letter;
    uint32_t tag;
  } cases[] = {
      {1, "EVENT", 'E', 1},  {2, "PARK", 'P', 2},  {4, "MANUAL", 'A', 4}, {3, "PARK", 'P', 2},
      {6, "MANUAL", 'A', 4}, {1 + 8, "EVENT", 'E', 1}, {2 + 8, "PARK", 'P', 2}, {0, "NORMAL", 'I', 0},
  };
  uint32_t t0 = kT0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    ASSERT_EQ(write_avi1_event_set_path(c.bits), 1);
    ASSERT_EQ(write_avi1_event_msg_open(), 1);
    StreamPlan plan;
    plan.seconds = 2;
    plan.t0 = t0;
    std::vector<Record> records = stream(plan);
    play(records, write_avi1_event_data);
    ASSERT_EQ(write_avi1_event_msg_close(), 1);
    const std::string name = stamp(t0) + "_" + c.letter + "2.avi";
    const std::string path = host(std::string("/mnt/SD0/") + c.folder + "/" + name);
    ASSERT_TRUE(fs::exists(path)) << path;
    std::ifstream in(path, std::ios::binary);
    const AviBytes b(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    EXPECT_EQ(b.u32(b.stream_list(3) + 92 + 4), c.tag);
    t0 += 10;
  }
}

// ---- names ----------------------------------------------------------------------------------------

TEST_F(AviWriter, TakenFinalNameGetsASuffixAndIsNeverOverwritten) {
  fs::create_directories(host("/mnt/SD0/NORMAL"));
  for (const char* name : {"20140305_101500_I2.avi", "20140305_101500_I2_1.avi"})
    std::ofstream(host(std::string("/mnt/SD0/NORMAL/") + name)) << name;
  std::vector<Record> records = stream(StreamPlan{});
  ASSERT_EQ(write_avi1_msg_open(), 1);
  play(records);
  ASSERT_EQ(write_avi1_msg_close(), 1);
  EXPECT_EQ(files("/mnt/SD0/NORMAL"),
            (std::vector<std::string>{"20140305_101500_I2.avi", "20140305_101500_I2_1.avi", "20140305_101500_I2_2.avi"}));
  EXPECT_EQ(slurp(host("/mnt/SD0/NORMAL/20140305_101500_I2.avi")), "20140305_101500_I2.avi");
  EXPECT_EQ(slurp(host("/mnt/SD0/NORMAL/20140305_101500_I2_1.avi")), "20140305_101500_I2_1.avi");
  EXPECT_EQ(AviView(host("/mnt/SD0/NORMAL/20140305_101500_I2_2.avi")).cam[0].size(), 90u);
}

// A temporary name that holds a file (an unrepaired recording, or the other
// writer's open file in the same folder) is skipped, not truncated.
TEST_F(AviWriter, TemporaryNamesThatHoldAFileAreSkipped) {
  fs::create_directories(host("/mnt/SD0/NORMAL"));
  std::ofstream(host("/mnt/SD0/NORMAL/ch1_0000.avi")) << "leftover";
  ASSERT_EQ(write_avi1_msg_open(), 1);
  ASSERT_EQ(write_avi1_event_set_path(0), 1);  // the event writer in NORMAL too
  ASSERT_EQ(write_avi1_event_msg_open(), 1);
  EXPECT_EQ(files("/mnt/SD0/NORMAL"), (std::vector<std::string>{"ch1_0000.avi", "ch1_0001.avi", "ch1_0002.avi"}));
  StreamPlan plan;
  std::vector<Record> normal = stream(plan);
  plan.t0 = kT0 + 100;
  std::vector<Record> event = stream(plan);
  play(normal);
  play(event, write_avi1_event_data);
  ASSERT_EQ(write_avi1_msg_close(), 1);
  ASSERT_EQ(write_avi1_event_msg_close(), 1);
  EXPECT_EQ(files("/mnt/SD0/NORMAL"),
            (std::vector<std::string>{"20140305_101500_I2.avi", "20140305_101640_I2.avi", "ch1_0000.avi"}));
  EXPECT_EQ(slurp(host("/mnt/SD0/NORMAL/ch1_0000.avi")), "leftover");
}

// ---- failures ---------------------------------------------------------------------------------------

// A card that stops taking writes: the writer gives the file up after a few
// failed chunks instead of writing into it for ever, leaves nothing behind
// while the card fails, and starts a new file at the first I-picture once
// the card takes writes again.
TEST_F(AviWriter, RepeatedFailedWritesCloseTheFileAndTheNextIPictureOpensANewOne) {
  bool failing = false;
  int writes_refused = 0;
  plat::host::set_file_fault([&](const std::string& path, FileCall call) {
    if (call != FileCall::kWrite || !failing || path.rfind("/mnt/SD0/NORMAL/", 0) != 0) return 0;
    ++writes_refused;
    return ENOSPC;
  });
  StreamPlan plan;
  plan.seconds = 9;
  std::vector<Record> records = stream(plan);
  const size_t per_second = 2 * kFps;
  const int left_open = write_util_left_open_count();
  ASSERT_EQ(write_avi1_msg_open(), 1);
  for (size_t i = 0; i < records.size(); ++i) {
    if (i == 3 * per_second + 5) failing = true;   // mid-second
    if (i == 6 * per_second + 7) failing = false;  // the next I-pictures come at 7 s
    write_avi1_data(records[i].h, records[i].bytes.data());
  }
  ASSERT_EQ(write_avi1_msg_close(), 1);

  // The given-up file could not be finished: it keeps its temporary name
  // for the repair, and the shutdown is told to keep the run marker. The
  // new one holds the frames from the recovery on.
  EXPECT_EQ(write_util_left_open_count(), left_open + 1);
  EXPECT_GT(writes_refused, 0);
  EXPECT_LT(writes_refused, 60);
  const std::vector<std::string> names = files("/mnt/SD0/NORMAL");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], "ch1_0000.avi");
  EXPECT_GT(fs::file_size(host("/mnt/SD0/NORMAL/ch1_0000.avi")), 2048u);
  EXPECT_EQ(names[0], stamp(kT0 + 7) + "_I2.avi");
  const AviView fresh(host("/mnt/SD0/NORMAL/" + names[0]));
  ASSERT_FALSE(fresh.cam[0].empty());
  EXPECT_TRUE(fresh.cam[0].front().key);
  EXPECT_EQ(fresh.cam[0].front().time, kT0 + 7);
  EXPECT_EQ(fresh.cam[0].size(), 60u);
}

// A stream of one frame, frames with one time stamp, or a rate of zero
// never divide by zero; a stream without a time span keeps its configured
// rate, and a record without a rate still lets the file end.
TEST_F(AviWriter, ZeroRatesAndZeroSpansNeverDivide) {
  {
    SCOPED_TRACE("one time stamp");
    std::vector<Record> records;
    for (int f = 0; f < kFps; ++f) records.push_back(make_record(0, kT0, 0, f, kFps, f == 0));
    records.push_back(make_record(1, kT0, 0, 0, kFps, true));
    ASSERT_EQ(write_avi1_msg_open(), 1);
    play(records);
    ASSERT_EQ(write_avi1_msg_close(), 1);
    const std::string path = host("/mnt/SD0/NORMAL/20140305_101500_I2.avi");
    std::ifstream in(path, std::ios::binary);
    const AviBytes b(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    EXPECT_EQ(b.u32(32), 33388u);                       // the configured 30 fps
    EXPECT_EQ(b.u32(b.stream_list(1) + 20 + 20), 33388u);
  }
  {
    SCOPED_TRACE("configured and reported rates of zero");
    fs::remove_all(host("/mnt/SD0/NORMAL"));
    sX_VideoFPS[0][0] = sX_VideoFPS[0][1] = 0;
    StreamPlan plan;
    plan.seconds = 70;
    plan.header_fps = 0;
    plan.fps = 5;
    std::vector<Record> records = stream(plan);
    ASSERT_EQ(write_avi1_msg_open(), 1);
    play(records);
    ASSERT_EQ(write_avi1_msg_close(), 1);
    const std::vector<AviView> got = recordings("/mnt/SD0/NORMAL");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].cam[0].back().time, kT0 + 61);
  }
}

// ---- file changes --------------------------------------------------------------------------------------

TEST_F(AviWriter, ClockJumpsStartANewFileAndDropTheFrameThatShowsThem) {
  struct Case {
    int jump_ms;
    size_t files;
  } cases[] = {{3000, 2}, {-2000, 2}, {1500, 1}, {-900, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jump_ms);
    fs::remove_all(host("/mnt/SD0/NORMAL"));
    std::vector<Record> records;
    for (int f = 0; f < 5 * kFps; ++f) records.push_back(make_record(0, kT0 + f / kFps, f % kFps * 33, f % kFps, kFps, f % kFps == 0));
    // After the jump the clock reads jump_ms later (or earlier).
    const int64_t base = (static_cast<int64_t>(kT0) + 5) * 1000 + c.jump_ms;
    for (int f = 0; f < 5 * kFps; ++f) {
      const int64_t ms = base + f * 1000 / kFps;
      records.push_back(make_record(0, static_cast<uint32_t>(ms / 1000), static_cast<int>(ms % 1000), f % kFps, kFps,
                                    f % kFps == 0));
    }
    ASSERT_EQ(write_avi1_msg_open(), 1);
    play(records);
    ASSERT_EQ(write_avi1_msg_close(), 1);
    const std::vector<AviView> got = recordings("/mnt/SD0/NORMAL");
    ASSERT_EQ(got.size(), c.files);
    size_t written = 0;
    for (const auto& f : got) written += f.cam[0].size();
    // With a jump the I-picture that shows it is dropped, and the new file
    // waits for the next one.
    EXPECT_EQ(written, c.files == 2 ? records.size() - kFps : records.size());
  }
}

TEST_F(AviWriter, CameraCountChangeStartsAFileForTheCamerasLeft) {
  StreamPlan plan;
  plan.seconds = 4;
  std::vector<Record> first = stream(plan);
  plan.t0 = kT0 + 4;
  std::vector<Record> second = stream(plan);
  ASSERT_EQ(write_avi1_msg_open(), 1);
  play(first);
  XAppIf_SupportRearCam = 0;  // the rear camera is unplugged
  play(second);
  ASSERT_EQ(write_avi1_msg_close(), 1);
  EXPECT_EQ(files("/mnt/SD0/NORMAL"), (std::vector<std::string>{"20140305_101500_I2.avi", "20140305_101505_I1.avi"}));
}

// Files too short to be a recording are removed; a short normal file is
// one only when an event file took over from it.
TEST_F(AviWriter, ShortFilesAreRemovedByTheirRules) {
  record_manager_t manager{};
  struct Case {
    const char* what;
    bool event_writer;
    int frames;
    uint32_t status;
    bool kept;
  } cases[] = {
      {"under a second of front video", false, kFps - 1, 0, false},
      {"five seconds, closed by a close", false, 5 * kFps, RECORD_MODE_NORMAL | RECORD_STATUS_NORMAL, true},
      {"five seconds, an event took over", false, 5 * kFps, RECORD_MODE_NORMAL | RECORD_STATUS_EVENT, false},
      {"nine seconds, an event took over", false, 9 * kFps, RECORD_MODE_NORMAL | RECORD_STATUS_EVENT, true},
      {"event file of five seconds", true, 5 * kFps, RECORD_MODE_NORMAL | RECORD_STATUS_EVENT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(host("/mnt/SD0/NORMAL"));
    fs::remove_all(host("/mnt/SD0/EVENT"));
    manager.status = c.status;
    record_manager = &manager;
    ASSERT_EQ(write_avi1_event_set_path(1), 1);
    std::vector<Record> records;
    for (int f = 0; f < c.frames; ++f)
      records.push_back(make_record(0, kT0 + f / kFps, f % kFps * 33, f % kFps, kFps, f % kFps == 0));
    ASSERT_EQ((c.event_writer ? write_avi1_event_msg_open : write_avi1_msg_open)(), 1);
    play(records, c.event_writer ? write_avi1_event_data : write_avi1_data);
    ASSERT_EQ((c.event_writer ? write_avi1_event_msg_close : write_avi1_msg_close)(), 1);
    record_manager = nullptr;
    const std::vector<std::string> left = files(c.event_writer ? "/mnt/SD0/EVENT" : "/mnt/SD0/NORMAL");
    EXPECT_EQ(left.size(), c.kept ? 1u : 0u);
  }
}

TEST_F(AviWriter, FinalNameIsTheStartTimeTheFolderLetterAndTheCameraCount) {
  const struct timeval start = {static_cast<time_t>(kT0) + 2, 500000};
  char out[64];
  ASSERT_EQ(write_avi1_rename("/mnt/SD0/EVENT/ch1_0042.avi", out, sizeof out, &start, 61000, 2), 1);
  EXPECT_STREQ(out, "/mnt/SD0/EVENT/20140305_101502_E2.avi");
  ASSERT_EQ(write_avi1_rename("/mnt/SD0/PARK/ch1_0042.avi", out, sizeof out, &start, 0, 1), 1);
  EXPECT_STREQ(out, "/mnt/SD0/PARK/20140305_101502_P1.avi");
  char small[30];
  EXPECT_EQ(write_avi1_rename("/mnt/SD0/EVENT/ch1_0042.avi", small, sizeof small, &start, 0, 2), 0);
  EXPECT_EQ(write_avi1_rename("x.avi", out, sizeof out, &start, 0, 2), 0);
  EXPECT_EQ(get_max_normal_recording_time(), 60);
  EXPECT_EQ(get_max_event_recording_time(), 60);
}

}  // namespace
