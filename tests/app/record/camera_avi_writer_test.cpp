// The per-camera AVI writers (through the muxer: write_avi, write_avi_event;
// through the AVI library: write_avi2, write_avi2_event) fed with frame
// records around real H.264 pictures, both cameras and sound: a file and an
// id sequence per camera, names from each camera's own start and duration,
// never over an existing file; files that ffprobe reads and ffmpeg
// decodes; rotation at 59 s with the other camera following; clock jumps
// and camera-count changes; the removal rules; the event folders and the
// event bits kept per file; a card that stops taking writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio_record.h"
#include "avi_probe.h"
#include "console_capture.h"
#include "encoder/encoder_video.h"
#include "event/event_manager.h"
#include "not_yet_built.h"
#include "plat/host.h"
#include "record/record_manager.h"
#include "record/write_avi.h"
#include "record/write_avi2.h"
#include "record/write_avi2_event.h"
#include "record/write_avi_event.h"
#include "sandbox_fixture.h"
#include "system/config.h"
#include "system/device_table.h"
#include "x264_records.h"

namespace {

namespace fs = std::filesystem;
using plat::host::FileCall;

struct WriterUnderTest {
  const char* name;
  int (*init)(void);
  int (*open)(void);
  int (*close)(void);
  int (*data)(qv_fsh_t, uint8_t*);
  int (*set_path)(uint32_t);  // null for the normal writers
  bool muxer;
  bool clock_jump;
  const char* folder;  // where its files go in these tests
  char letter;
};

const WriterUnderTest kWriteAvi = {"write_avi",
                                   write_avi_init,
                                   write_avi_msg_open,
                                   write_avi_msg_close,
                                   write_avi_data,
                                   nullptr,
                                   true,
                                   true,
                                   "/mnt/SD0/NORMAL",
                                   'I'};
const WriterUnderTest kWriteAviEvent = {"write_avi_event",
                                        write_avi_event_init,
                                        write_avi_event_msg_open,
                                        write_avi_event_msg_close,
                                        write_avi_event_data,
                                        write_avi_event_set_path,
                                        true,
                                        true,
                                        "/mnt/SD0/EVENT",
                                        'E'};
const WriterUnderTest kWriteAvi2 = {"write_avi2",
                                    write_avi2_init,
                                    write_avi2_msg_open,
                                    write_avi2_msg_close,
                                    write_avi2_data,
                                    nullptr,
                                    false,
                                    true,
                                    "/mnt/SD0/NORMAL",
                                    'I'};
const WriterUnderTest kWriteAvi2Event = {"write_avi2_event",
                                         write_avi2_event_init,
                                         write_avi2_event_msg_open,
                                         write_avi2_event_msg_close,
                                         write_avi2_event_data,
                                         write_avi2_event_set_path,
                                         false,
                                         false,
                                         "/mnt/SD0/EVENT",
                                         'E'};
const WriterUnderTest* const kAll[] = {&kWriteAvi, &kWriteAviEvent, &kWriteAvi2, &kWriteAvi2Event};
const WriterUnderTest* const kNormal[] = {&kWriteAvi, &kWriteAvi2};

uint64_t stamp(const qv_fsh_t& h) { return uint64_t{h.time} * 1000 + h.msec; }
bool video(const FrameRecord& r) { return r.h.v_length != 0; }

void restamp(FrameRecord& r, int64_t shift_ms) {
  const uint64_t ms = stamp(r.h) + static_cast<uint64_t>(shift_ms);
  r.h.time = static_cast<uint32_t>(ms / 1000);
  r.h.msec = ms % 1000;
  std::memcpy(r.bytes.data(), &r.h, 72);
}

std::string utc(uint64_t ms, const char* format) {
  const time_t s = static_cast<time_t>(ms / 1000);
  struct tm t {};
  gmtime_r(&s, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &t);
  return buf;
}

// "chN_NNNN_YYYYMMDD_hhmmss_mmm_<duration ms>_<letter>.avi"
std::string final_name(int channel, int id, uint64_t first_ms, uint64_t last_ms, char letter) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "ch%d_%04d_%s_%03d_%llu_%c.avi", channel + 1, id,
                utc(first_ms, "%Y%m%d_%H%M%S").c_str(), static_cast<int>(first_ms % 1000),
                static_cast<unsigned long long>(last_ms - first_ms), letter);
  return buf;
}

// One camera's file: its pictures and the frame headers that come with
// them. The muxer writes a picture's header after the picture before it,
// so its first picture's header is the camera's record before the second.
struct CameraFile {
  std::string name;
  int channel = -1;
  int id = -1;
  std::vector<std::string> tags;  // the movi chunks' tags, in order
  std::vector<qv_fsh_t> frames;   // one header per picture
  size_t pictures = 0, sounds = 0;
  bool first_key = false;
};

CameraFile read_camera_file(const std::string& host_path, bool muxer, const std::vector<FrameRecord>& played) {
  CameraFile f;
  f.name = fs::path(host_path).filename();
  std::sscanf(f.name.c_str(), "ch%d_%04d", &f.channel, &f.id);
  f.channel -= 1;
  const RiffView v = RiffView::of_file(host_path);
  for (const auto& c : v.movi()) {
    f.tags.push_back(c.fcc);
    if (c.fcc == "00dc") {
      if (f.pictures++ == 0) f.first_key = c.data.size() > 4 && c.data[4] == 0x67;
    } else if (c.fcc == "01wb") {
      ++f.sounds;
    } else if (c.fcc == "02tx" && c.data.size() >= 72) {
      qv_fsh_t h;
      std::memcpy(&h, c.data.data(), 72);
      f.frames.push_back(h);
    }
  }
  if (muxer && f.pictures && !f.frames.empty()) {
    // The header of the first picture: the camera's record before the second's.
    const qv_fsh_t* before = nullptr;
    for (const auto& r : played) {
      if (!video(r) || static_cast<int>(r.h.v_ch_id_l) != f.channel) continue;
      if (std::memcmp(&r.h, &f.frames.front(), 72) == 0) break;
      before = &r.h;
    }
    if (before) f.frames.insert(f.frames.begin(), *before);
  } else if (muxer && f.pictures == 1) {
    f.frames.clear();  // a lone picture's header was never written
  }
  return f;
}

class CameraAviWriters : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    LoadSystemConfig(0, nullptr);
    CfgSetRecordResolution(0, 1);  // 1280 x 720
    CfgSetRecordResolution(1, 6);  // 640 x 480
    for (auto& row : sX_VideoFPS) row[0] = row[1] = kRecordsFps;
    MAX_CAMERA_CHANNEL = 2;
    XAppIf_SupportRearCam = 1;
    record_manager = nullptr;
    event_manager = nullptr;
    audio_record_.emplace();
    for (const auto* w : kAll) ASSERT_EQ(w->init(), 1) << w->name;
  }
  void TearDown() override {
    plat::host::set_file_fault(nullptr);
    {
      ConsoleCapture quiet;
      for (const auto* w : kAll) w->close();
    }
    record_manager = nullptr;
    event_manager = nullptr;
    audio_record_.reset();
    SandboxTest::TearDown();
  }

  // A fresh card folder and writer, open; the event writers in EVENT.
  void start(const WriterUnderTest& w) {
    fs::remove_all(host("/mnt/SD0"));
    fs::create_directories(host("/mnt/SD0"));  // the card's mount point
    ASSERT_EQ(w.init(), 1);
    if (w.set_path) {
      ASSERT_EQ(w.set_path(QV_EVENT_TYPE_GSENSOR), 1);
    }
    ASSERT_EQ(w.open(), 1);
    EXPECT_EQ(w.open(), 0);
  }
  void play(const WriterUnderTest& w, std::vector<FrameRecord>& records) {
    for (auto& r : records) w.data(r.h, r.bytes.data());
  }
  std::vector<std::string> files(const std::string& folder) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(host(folder), ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The folder's files of one camera, in id order.
  std::vector<CameraFile> camera_files(const WriterUnderTest& w, int channel,
                                       const std::vector<FrameRecord>& played) const {
    std::vector<CameraFile> out;
    for (const auto& name : files(w.folder)) {
      if (name.rfind("ch" + std::to_string(channel + 1) + "_", 0) != 0) continue;
      out.push_back(read_camera_file(host(std::string(w.folder) + "/" + name), w.muxer, played));
    }
    return out;
  }

  std::optional<AudioRecord> audio_record_;
};

std::vector<FrameRecord> stream_of(int seconds, int audio_every = 10, int rear_phase = 15) {
  StreamPlan plan;
  plan.seconds = seconds;
  plan.audio_every = audio_every;
  plan.rear_phase = rear_phase;
  return two_camera_stream(plan);
}

// The camera's video records from its first I-frame on.
std::vector<qv_fsh_t> camera_records(const std::vector<FrameRecord>& played, int channel) {
  std::vector<qv_fsh_t> out;
  for (const auto& r : played) {
    if (!video(r) || static_cast<int>(r.h.v_ch_id_l) != channel) continue;
    if (out.empty() && r.h.vop_type != 1) continue;
    out.push_back(r.h);
  }
  return out;
}

bool same_frames(const std::vector<qv_fsh_t>& a, const std::vector<qv_fsh_t>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const qv_fsh_t& x, const qv_fsh_t& y) {
           return std::memcmp(&x, &y, 72) == 0;
         });
}

// Two cameras: a file and an id sequence each, one-camera files that the
// players read with the sound in both, named at close by each camera's own
// start and duration. A temporary name that holds a file is passed over and
// a final name that is taken gets "_1": nothing is replaced.
TEST_F(CameraAviWriters, EachCameraHasItsOwnFileAndIds) {
  if (!have_ffmpeg()) GTEST_SKIP() << "no ffprobe or ffmpeg";
  std::vector<FrameRecord> records = stream_of(10);
  ASSERT_FALSE(records.empty());
  const uint64_t t0 = stamp(records.front().h);
  const std::map<std::string, std::string> before = {
      {"ch1_0004_20150101_000000_000_60000_I.avi", "front, the newest"},
      {"ch2_0009_20140101_000100_000_60000_I.avi", "rear, older"},
      {"ch2_0010.avi", "rear, left open"},
      {final_name(0, 5, t0, t0 + 9966, 'I'), "the name the front file gets"},
  };
  for (const auto* w : kNormal) {
    SCOPED_TRACE(w->name);
    fs::remove_all(host("/mnt/SD0"));
    fs::create_directories(host("/mnt/SD0/NORMAL"));
    for (const auto& [name, text] : before) std::ofstream(host("/mnt/SD0/NORMAL/" + name)) << text;
    ConsoleCapture console;
    ASSERT_EQ(w->init(), 1);
    ASSERT_EQ(w->open(), 1);
    play(*w, records);
    EXPECT_TRUE(fs::exists(host("/mnt/SD0/NORMAL/ch1_0005.avi")));
    EXPECT_TRUE(fs::exists(host("/mnt/SD0/NORMAL/ch2_0011.avi")));
    ASSERT_EQ(w->close(), 1);
    EXPECT_EQ(w->close(), 0);
    console.text();

    for (const auto& [name, text] : before) EXPECT_EQ(slurp(host("/mnt/SD0/NORMAL/" + name)), text) << name;
    const std::string front = final_name(0, 5, t0, t0 + 9966, 'I');
    const std::string front_named = front.substr(0, front.size() - 4) + "_1.avi";
    const std::string rear = final_name(1, 11, t0 + 500, t0 + 9966, 'I');
    EXPECT_EQ(files("/mnt/SD0/NORMAL").size(), before.size() + 2);
    int channel = 0;
    for (const std::string& name : {front_named, rear}) {
      SCOPED_TRACE(name);
      const std::string path = host("/mnt/SD0/NORMAL/" + name);
      ASSERT_TRUE(fs::exists(path));
      const CameraFile f = read_camera_file(path, w->muxer, records);
      for (const auto& tag : f.tags) EXPECT_TRUE(tag == "00dc" || tag == "01wb" || tag == "02tx") << tag;
      EXPECT_TRUE(f.first_key);
      EXPECT_TRUE(same_frames(f.frames, camera_records(records, channel)));
      EXPECT_EQ(f.sounds, 10u * 3) << "every sound record in both files";
      const std::vector<std::string> streams = ffprobe_streams(path);
      ASSERT_EQ(streams.size(), 3u);
      EXPECT_EQ(streams[0].rfind("h264,video", 0), 0u) << streams[0];
      EXPECT_EQ(streams[1], "pcm_s16le,audio,22050,1");
      const VideoDecode d = ffmpeg_decode_video(path);
      EXPECT_EQ(d.status, 0);
      EXPECT_EQ(d.errors, "");
      EXPECT_EQ(d.pictures, f.pictures);
      ++channel;
    }
  }
}

// A camera's file ends after 59 s at its frame that ends a second, and the
// other camera's file follows at its own next such frame, also when it is
// younger; then both go on by time again. No reader is set back: the frames
// between a rotation and the camera's next I-frame are in no file.
TEST_F(CameraAviWriters, RotationAfter59SecondsTheOtherCameraFollows) {
  std::vector<FrameRecord> all = stream_of(130, 0);
  ASSERT_FALSE(all.empty());
  const uint64_t t0 = stamp(all.front().h);
  // The rear camera comes ten seconds later.
  std::vector<FrameRecord> records;
  for (auto& r : all)
    if (r.h.v_ch_id_l == 0 || stamp(r.h) >= t0 + 10000) records.push_back(r);
  // Each camera's files: (first, last) frame times.
  const std::vector<std::pair<uint64_t, uint64_t>> want[2] = {
      {{t0, t0 + 60966}, {t0 + 61000, t0 + 121966}, {t0 + 122000, t0 + 129966}},
      {{t0 + 10500, t0 + 60966}, {t0 + 61500, t0 + 121966}, {t0 + 122500, t0 + 129966}},
  };
  for (const auto* w : kAll) {
    SCOPED_TRACE(w->name);
    ConsoleCapture console;
    start(*w);
    play(*w, records);
    ASSERT_EQ(w->close(), 1);
    console.text();
    for (int c = 0; c < 2; ++c) {
      SCOPED_TRACE("camera " + std::to_string(c));
      const std::vector<CameraFile> got = camera_files(*w, c, records);
      ASSERT_EQ(got.size(), want[c].size());
      for (size_t j = 0; j < got.size(); ++j) {
        SCOPED_TRACE(got[j].name);
        ASSERT_FALSE(got[j].frames.empty());
        EXPECT_TRUE(got[j].first_key);
        EXPECT_EQ(got[j].frames.front().vop_type, 1u);
        EXPECT_EQ(stamp(got[j].frames.front()), want[c][j].first);
        EXPECT_EQ(stamp(got[j].frames.back()), want[c][j].second);
        EXPECT_EQ(got[j].id, static_cast<int>(j));
        EXPECT_EQ(got[j].name, final_name(c, int(j), want[c][j].first, want[c][j].second, w->letter));
        // Each file holds every frame of its camera in its time span.
        size_t in_span = 0;
        for (const auto& r : records)
          if (video(r) && int(r.h.v_ch_id_l) == c && stamp(r.h) >= want[c][j].first && stamp(r.h) <= want[c][j].second)
            ++in_span;
        EXPECT_EQ(got[j].frames.size(), in_span);
      }
    }
  }
}

// A clock jump on one camera (3 s forward, 2 s back; not 1.5 s) closes and
// reopens that camera's file only; write_avi2_event goes on in the same
// file. A change of the camera count changes nothing.
TEST_F(CameraAviWriters, ClockJumpEndsOnlyThatCamerasFile) {
  struct Case {
    const char* what;
    int channel;
    int64_t shift_ms;
    bool jump;
    bool unplug;
  } cases[] = {
      {"rear clock 3 s forward", 1, 3000, true, false},
      {"front clock 2 s back", 0, -2000, true, false},
      {"rear clock 1.5 s forward", 1, 1500, false, false},
      {"rear camera unplugged", 1, 0, false, true},
  };
  const std::vector<FrameRecord> base = stream_of(8, 10, 15);
  const uint64_t t0 = stamp(base.front().h);
  for (const auto* w : kAll) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(w->name) + ", " + c.what);
      std::vector<FrameRecord> records = base;
      for (auto& r : records)
        if (int(r.h.v_ch_id_l) == c.channel && stamp(r.h) >= t0 + 4000 + 333) restamp(r, c.shift_ms);
      ConsoleCapture console;
      start(*w);
      for (auto& r : records) {
        if (c.unplug && stamp(r.h) == t0 + 4000 + 333) XAppIf_SupportRearCam = 0;
        w->data(r.h, r.bytes.data());
      }
      ASSERT_EQ(w->close(), 1);
      XAppIf_SupportRearCam = 1;
      const std::string log = console.text();
      const bool reopened = c.jump && w->clock_jump;
      EXPECT_EQ(log.find("System time has been changed!") != std::string::npos, reopened);
      for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ(camera_files(*w, ch, records).size(), ch == c.channel && reopened ? 2u : 1u) << "camera " << ch;
    }
  }
}

// write_avi2 and its twin remove a file with fewer frames than the
// configured rate, or one shorter than 8000 ms while an event runs; the
// muxer's writers follow its advice: no picture, or shorter than 8000 ms
// while an event runs.
TEST_F(CameraAviWriters, RemovalRules) {
  struct Case {
    const char* what;
    uint64_t until_ms;  // the last frame kept, after the first
    bool event;
    bool removed_avi2;
    bool removed_muxer;
  } cases[] = {
      {"29 frames", 28 * 1000 / 30, false, true, false}, {"30 frames", 29 * 1000 / 30, false, false, false},
      {"5 s during an event", 5000, true, true, true},   {"5 s", 5000, false, false, false},
      {"8 s during an event", 8000, true, false, false}, {"7.966 s during an event", 7966, true, true, true},
  };
  const std::vector<FrameRecord> base = stream_of(9, 0, 0);
  const uint64_t t0 = stamp(base.front().h);
  record_manager_t manager{};
  for (const auto* w : kAll) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(w->name) + ", " + c.what);
      std::vector<FrameRecord> records;
      for (const auto& r : base)
        if (stamp(r.h) <= t0 + c.until_ms) records.push_back(r);
      ConsoleCapture console;
      start(*w);
      play(*w, records);
      manager.status = RECORD_STATUS_NORMAL | (c.event ? RECORD_STATUS_EVENT : 0);
      record_manager = &manager;
      ASSERT_EQ(w->close(), 1);
      record_manager = nullptr;
      console.text();
      const bool removed = w->muxer ? c.removed_muxer : c.removed_avi2;
      EXPECT_EQ(files(w->folder).size(), removed ? 0u : 2u);
    }
  }
}

// The event twins' folder follows the event bits (manual, else motion, else
// G-sensor, else NORMAL; the parking bit is not looked at), and
// write_avi_event keeps with each camera's file the event bits of its open.
TEST_F(CameraAviWriters, EventTwinsFolderAndEventBits) {
  struct Case {
    uint32_t bits;
    const char* folder;
    char letter;
  } cases[] = {
      {QV_EVENT_TYPE_MANUAL | QV_EVENT_TYPE_MOTION | QV_EVENT_TYPE_GSENSOR, "MANUAL", 'A'},
      {QV_EVENT_TYPE_MOTION | QV_EVENT_TYPE_GSENSOR | 8, "PARK", 'P'},
      {QV_EVENT_TYPE_GSENSOR | 8, "EVENT", 'E'},
      {8, "NORMAL", 'I'},
      {0, "NORMAL", 'I'},
  };
  std::vector<FrameRecord> records = stream_of(2, 0, 0);
  const uint64_t t0 = stamp(records.front().h);
  event_manager_t events;
  event_manager = &events;
  for (const auto* w : {&kWriteAviEvent, &kWriteAvi2Event}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(w->name) + " " + c.folder);
      fs::remove_all(host("/mnt/SD0"));
      fs::create_directories(host("/mnt/SD0"));
      ConsoleCapture console;
      ASSERT_EQ(w->init(), 1);
      ASSERT_EQ(w->set_path(c.bits), 1);
      events.status = c.bits & 7;
      ASSERT_EQ(w->open(), 1);
      events.status = 0;
      for (int ch = 0; ch < 2 && w == &kWriteAviEvent; ++ch) {
        EXPECT_EQ(write_avi_event_file_event_bits(ch), c.bits & 7);
      }
      play(*w, records);
      ASSERT_EQ(w->close(), 1);
      EXPECT_EQ(write_avi_event_file_event_bits(0), 0u);
      console.text();
      const std::string folder = std::string("/mnt/SD0/") + c.folder;
      EXPECT_EQ(files(folder), (std::vector<std::string>{final_name(0, 0, t0, t0 + 1966, c.letter),
                                                         final_name(1, 0, t0, t0 + 1966, c.letter)}));
    }
  }
}

// A card that stops taking writes in the middle of a file: the file is
// closed with its line once its writes keep failing and named as far as
// written (the players read the pictures written whole); once the fault
// clears, the camera's next I-frame opens a new file that decodes.
TEST_F(CameraAviWriters, CardThatStopsTakingWrites) {
  if (!have_ffmpeg()) GTEST_SKIP() << "no ffprobe or ffmpeg";
  struct Case {
    const char* what;
    int error;
    uint64_t from_ms, to_ms;  // after the first frame
  } cases[] = {
      {"full card", ENOSPC, 3100, 6000},
      {"2 s of EIO", EIO, 3100, 5100},
  };
  std::vector<FrameRecord> records = stream_of(9, 10, 0);
  const uint64_t t0 = stamp(records.front().h);
  for (const auto* w : kNormal) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(w->name) + ", " + c.what);
      bool failing = false;
      int refused = 0;
      plat::host::set_file_fault([&](const std::string& path, FileCall call) {
        if (!failing || call != FileCall::kWrite || path.rfind("/mnt/SD0/NORMAL/", 0) != 0) return 0;
        ++refused;
        return c.error;
      });
      ConsoleCapture console;
      start(*w);
      for (auto& r : records) {
        failing = stamp(r.h) >= t0 + c.from_ms && stamp(r.h) < t0 + c.to_ms;
        w->data(r.h, r.bytes.data());
      }
      failing = false;
      ASSERT_EQ(w->close(), 1);
      plat::host::set_file_fault(nullptr);
      const std::string log = console.text();
      EXPECT_GT(refused, 0);
      EXPECT_NE(log.find("AVI writes failed, closing"), std::string::npos);
      // The first I-frames after the fault: each camera's at a whole second.
      const uint64_t resumed = (c.to_ms + 999) / 1000 * 1000;
      for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE("camera " + std::to_string(ch));
        const std::vector<CameraFile> got = camera_files(*w, ch, records);
        ASSERT_EQ(got.size(), 2u);
        const std::string first = host(std::string(w->folder) + "/" + got[0].name);
        const std::string second = host(std::string(w->folder) + "/" + got[1].name);
        // Written whole: the frames before the fault, less the muxer's
        // picture that waited for the next one.
        size_t whole = 0;
        for (const auto& r : records)
          if (video(r) && int(r.h.v_ch_id_l) == ch && stamp(r.h) < t0 + c.from_ms) ++whole;
        if (w->muxer) --whole;
        EXPECT_EQ(got[0].pictures, whole);
        const std::vector<long> packets = ffprobe_packets(first);
        ASSERT_FALSE(packets.empty());
        EXPECT_EQ(packets[0], long(whole));
        ASSERT_FALSE(got[1].frames.empty());
        EXPECT_EQ(stamp(got[1].frames.front()), t0 + resumed);
        const VideoDecode d = ffmpeg_decode_video(second);
        EXPECT_EQ(d.status, 0);
        EXPECT_EQ(d.errors, "");
        EXPECT_EQ(d.pictures, got[1].pictures);
      }
    }
  }
}

}  // namespace
