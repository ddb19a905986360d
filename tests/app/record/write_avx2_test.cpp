// The AV2 writers fed with frame records built here around real H.264
// pictures (both cameras, and sound records), read back by their bytes:
// one-minute files with their trailing I-frame index and each camera's
// pictures decoding with ffmpeg; the early ends (full index, size limit,
// clock set back); the removal of files not worth keeping, by the normal
// writer only; a card that stops taking writes, and records that do not go
// out whole; names and ids.
#include "record/write_avx2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "av2_walk.h"
#include "encoder/encoder_data_queue.h"
#include "plat/host.h"
#include "record/record_manager.h"
#include "sandbox_fixture.h"
#include "system/device_table.h"
#include "x264_records.h"

namespace {

namespace fs = std::filesystem;
using plat::host::FileCall;

constexpr uint64_t kCeiling = 200ull << 20;

using DataSlot = int (*)(qv_fsh_t, uint8_t*);

void play(std::vector<FrameRecord>& records, DataSlot data = write_avx2_data) {
  for (auto& r : records) data(r.h, r.bytes.data());
}

bool same_record(const Av2Record& got, const FrameRecord& want) {
  return std::memcmp(&got.h, want.bytes.data(), 72) == 0 && got.payload.size() + 72 == want.bytes.size() &&
         std::equal(got.payload.begin(), got.payload.end(), want.bytes.begin() + 72);
}

// ---- files ------------------------------------------------------------------------------------
struct Recording {
  std::string name;
  int id = -1;
  Av2Walk walk;
};

std::vector<qv_fsh_t> headers_of(const std::vector<FrameRecord>& records) {
  std::vector<qv_fsh_t> out;
  for (const auto& r : records) out.push_back(r.h);
  return out;
}

class Av2Writer : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    MAX_CAMERA_CHANNEL = 2;
    record_manager = nullptr;
    ASSERT_EQ(write_avx2_init(), 1);
    ASSERT_EQ(write_avx2_event_init(), 1);
  }
  void TearDown() override {
    plat::host::set_file_fault(nullptr);
    write_avx2_msg_close();
    write_avx2_event_msg_close();
    record_manager = nullptr;
    SandboxTest::TearDown();
  }

  std::vector<std::string> files(const std::string& folder) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(host(folder), ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<Recording> recordings(const std::string& folder, bool payloads = true) const {
    std::vector<Recording> out;
    for (const auto& name : files(folder)) {
      Recording r;
      r.name = name;
      std::sscanf(name.c_str(), "zeb_%04d", &r.id);
      r.walk = walk_av2(host(folder + "/" + name), payloads);
      out.push_back(std::move(r));
    }
    return out;
  }

  // A closed recording: whole, indexed, named by its content.
  static void expect_closed(const Recording& r, char letter = 'I') {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.walk.error, "");
    EXPECT_TRUE(r.walk.indexed);
    EXPECT_EQ(r.walk.flags, 0x00009025u);
    EXPECT_EQ(av2_index_problems(r.walk, static_cast<uint32_t>(r.id)), "");
    EXPECT_EQ(r.name, av2_final_name(r.id, av2_headers(r.walk), letter));
  }
  // Each camera's pictures from its first I-frame on decode, every one.
  void expect_decodes(const Recording& r) const {
    for (unsigned ch = 0; ch < 2; ++ch) {
      SCOPED_TRACE(r.name + " camera " + std::to_string(ch));
      size_t pictures = 0;
      const auto h264 = av2_camera_stream(r.walk, ch, &pictures);
      ASSERT_GT(pictures, 0u);
      const FfmpegDecode d = ffmpeg_decode_h264(h264, root_ + "/camera.h264");
      EXPECT_EQ(d.status, 0);
      EXPECT_EQ(d.errors, "");
      EXPECT_EQ(d.pictures, pictures);
    }
  }
  // The files' records, one after the other, are the records played.
  static void expect_all_records(const std::vector<Recording>& got, const std::vector<FrameRecord>& played) {
    size_t next = 0;
    for (const auto& f : got)
      for (const auto& r : f.walk.records) {
        ASSERT_LT(next, played.size()) << f.name;
        ASSERT_TRUE(same_record(r, played[next])) << f.name << " record at " << r.offset << ", played " << next;
        ++next;
      }
    EXPECT_EQ(next, played.size());
  }
};

// ---- one-minute files ----------------------------------------------------------------------------

// A file ends on the last frame of a second of channel 0 once 61 s have
// passed since its first I-frame; nothing falls between two files.
TEST_F(Av2Writer, FilesEndAfterAMinuteAndHoldEveryRecordWithTheirIndex) {
  StreamPlan plan;
  plan.seconds = 130;
  std::vector<FrameRecord> records = two_camera_stream(plan);
  ASSERT_FALSE(records.empty());
  ASSERT_EQ(write_avx2_msg_open(), 1);
  EXPECT_EQ(write_avx2_msg_open(), 0);
  play(records);
  ASSERT_EQ(write_avx2_msg_close(), 1);
  EXPECT_EQ(write_avx2_msg_close(), 0);

  const std::vector<Recording> got = recordings("/mnt/SD0/NORMAL");
  ASSERT_EQ(got.size(), 3u);
  for (size_t j = 0; j < got.size(); ++j) {
    SCOPED_TRACE(got[j].name);
    EXPECT_EQ(got[j].id, static_cast<int>(j));
    expect_closed(got[j]);
    expect_decodes(got[j]);
    if (j + 1 < got.size()) {
      // The last front frame is the last of its second, 61 s after the
      // file's first I-frame.
      const auto& recs = got[j].walk.records;
      const auto last_front = std::find_if(recs.rbegin(), recs.rend(), [](const Av2Record& r) {
        return r.video() && r.h.v_ch_id_l == 0;
      });
      const auto first_i = std::find_if(recs.begin(), recs.end(), [](const Av2Record& r) { return r.iframe(); });
      ASSERT_NE(first_i, recs.end());
      EXPECT_EQ(static_cast<int>(last_front->h.fld_cnt), kRecordsFps - 1);
      EXPECT_EQ(last_front->h.time, first_i->h.time + 61);
    }
  }
  EXPECT_EQ(got[0].walk.records.front().offset, 16u);
  EXPECT_EQ(got[0].walk.index.front().offset, 0u) << "the first record is at 0 from the end of the header";
  expect_all_records(got, records);
}

// Sound records are written but never indexed and never end a file.
TEST_F(Av2Writer, SoundRecordsAreWrittenButNeitherIndexedNorEndAFile) {
  std::vector<FrameRecord> records;
  records.push_back(two_camera_stream(StreamPlan{}).front());  // one front I-frame
  for (int s = 0; s < 100; ++s) records.push_back(make_frame_record(0, (uint64_t{kRecordsT0} + s) * 1000, kRecordsFps - 1, false, {}, 2048));
  ASSERT_EQ(write_avx2_msg_open(), 1);
  for (auto& r : records) EXPECT_EQ(write_avx2_data(r.h, r.bytes.data()), 72);
  ASSERT_EQ(write_avx2_msg_close(), 1);
  const std::vector<Recording> got = recordings("/mnt/SD0/NORMAL");
  ASSERT_EQ(got.size(), 1u);
  expect_closed(got[0]);
  EXPECT_EQ(got[0].walk.records.size(), records.size());
  EXPECT_EQ(got[0].walk.index.size(), 1u);
}

// ---- early ends ---------------------------------------------------------------------------------

// The index holds 600 entries: a file ends before the I-frame that would
// be the 601st. A clock set back by more than a second ends the file
// before the frame that shows it, so one file never spans the jump (nor
// overflows its index while the clock catches up); a smaller step back
// does not.
TEST_F(Av2Writer, FullIndexAndAClockSetBackEndTheFileBeforeTheRecord) {
  struct Case {
    const char* what;
    std::function<std::vector<FrameRecord>()> records;
    std::vector<size_t> split;  // records per file
  };
  const Case cases[] = {
      {"every picture an I-frame for 12 s",
       [] {
         StreamPlan p;
         p.seconds = 12;
         p.idr_every = 1;
         p.audio_every = 0;
         return two_camera_stream(p);
       },
       {600, 120}},
      {"the clock set back 30 s after 20 s",
       [] {
         StreamPlan p;
         p.seconds = 20;
         p.audio_every = 0;
         std::vector<FrameRecord> r = two_camera_stream(p);
         p.t0_ms -= 10000;
         for (FrameRecord& x : two_camera_stream(p)) r.push_back(std::move(x));
         return r;
       },
       {1200, 1200}},
      {"the clock set back 0.9 s",
       [] {
         StreamPlan p;
         p.seconds = 10;
         p.audio_every = 0;
         std::vector<FrameRecord> r = two_camera_stream(p);
         p.t0_ms += 10000 - 900;
         for (FrameRecord& x : two_camera_stream(p)) r.push_back(std::move(x));
         return r;
       },
       {1200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(host("/mnt/SD0/NORMAL"));
    ASSERT_EQ(write_avx2_init(), 1);
    std::vector<FrameRecord> records = c.records();
    ASSERT_FALSE(records.empty());
    ASSERT_EQ(write_avx2_msg_open(), 1);
    play(records);
    ASSERT_EQ(write_avx2_msg_close(), 1);
    const std::vector<Recording> got = recordings("/mnt/SD0/NORMAL");
    ASSERT_EQ(got.size(), c.split.size());
    for (size_t j = 0; j < got.size(); ++j) {
      EXPECT_EQ(got[j].walk.records.size(), c.split[j]) << got[j].name;
      expect_closed(got[j]);
      expect_decodes(got[j]);
    }
    expect_all_records(got, records);
  }
}

// A file never passes 200 MiB with its index.
TEST_F(Av2Writer, FileEndsBeforeItWouldPassTheSizeLimit) {
  constexpr size_t kPayload = 500000;
  constexpr int kRecords = 450;
  // One buffer for every record: the writer reads the record where it lies.
  std::vector<uint8_t> video(kPayload, 0x5A);
  FrameRecord r = make_frame_record(0, uint64_t{kRecordsT0} * 1000, 0, true, video);
  ASSERT_EQ(write_avx2_msg_open(), 1);
  for (int n = 0; n < kRecords; ++n) {
    r.h.time = kRecordsT0 + n / kRecordsFps;
    r.h.msec = n % kRecordsFps * 33;
    r.h.fld_cnt = n % kRecordsFps;
    r.h.vop_type = n % kRecordsFps == 0 ? 1 : 0;
    std::memcpy(r.bytes.data(), &r.h, 72);
    ASSERT_EQ(write_avx2_data(r.h, r.bytes.data()), 72) << n;
  }
  ASSERT_EQ(write_avx2_msg_close(), 1);
  const std::vector<Recording> got = recordings("/mnt/SD0/NORMAL", false);
  ASSERT_EQ(got.size(), 2u);
  // The first file takes every record that still leaves room for a full
  // index.
  const size_t per_file = (kCeiling - 16 - 12012) / (72 + kPayload);
  EXPECT_EQ(got[0].walk.records.size(), per_file);
  EXPECT_EQ(got[0].walk.records.size() + got[1].walk.records.size(), size_t{kRecords});
  for (const auto& f : got) {
    EXPECT_EQ(f.walk.error, "") << f.name;
    EXPECT_TRUE(f.walk.indexed) << f.name;
    EXPECT_LE(f.walk.size, kCeiling) << f.name;
    EXPECT_EQ(av2_index_problems(f.walk, static_cast<uint32_t>(f.id)), "") << f.name;
  }
}

// ---- files not worth keeping ------------------------------------------------------------------------

// A file without an I-frame is deleted; a normal file that an event file takes over from is deleted while
// it holds fewer than 8 index entries per camera, but an event file
// closed during an event is always kept.
TEST_F(Av2Writer, FilesNotWorthKeepingAreDeletedByTheirRules) {
  record_manager_t manager{};
  const uint32_t kEvent = RECORD_MODE_NORMAL | RECORD_STATUS_EVENT;
  const uint32_t kNormal = RECORD_MODE_NORMAL | RECORD_STATUS_NORMAL;
  struct Case {
    const char* what;
    bool event_writer;
    int seconds;  // two cameras, one I-frame a second each
    bool iframes;
    uint32_t status;
    bool kept;
  } cases[] = {
      {"no record", false, 0, true, kNormal, false},
      {"no I-frame", false, 3, false, kNormal, false},
      {"14 entries, an event took over", false, 7, true, kEvent, false},
      {"16 entries, an event took over", false, 8, true, kEvent, true},
      {"4 entries, closed by a close", false, 2, true, kNormal, true},
      {"event file of 4 entries, closed during its event", true, 2, true, kEvent, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* d : {"/mnt/SD0/NORMAL", "/mnt/SD0/EVENT"}) fs::remove_all(host(d));
    ASSERT_EQ(write_avx2_init(), 1);
    ASSERT_EQ(write_avx2_event_init(), 1);
    manager.status = c.status;
    record_manager = &manager;
    StreamPlan p;
    p.seconds = c.seconds;
    std::vector<FrameRecord> records = two_camera_stream(p);
    if (!c.iframes)
      records.erase(std::remove_if(records.begin(), records.end(), [](const FrameRecord& r) { return r.h.vop_type == 1; }),
                    records.end());
    const DataSlot data = c.event_writer ? write_avx2_event_data : write_avx2_data;
    ASSERT_EQ((c.event_writer ? write_avx2_event_msg_open : write_avx2_msg_open)(), 1);
    play(records, data);
    ASSERT_EQ((c.event_writer ? write_avx2_event_msg_close : write_avx2_msg_close)(), 1);
    record_manager = nullptr;
    const std::string folder = c.event_writer ? "/mnt/SD0/EVENT" : "/mnt/SD0/NORMAL";
    const std::vector<Recording> got = recordings(folder);
    ASSERT_EQ(got.size(), c.kept ? 1u : 0u);
    if (c.kept) expect_closed(got[0], c.event_writer ? 'E' : 'I');
  }
}

// ---- a failing card ---------------------------------------------------------------------------------

// A card that refuses writes (full, or gone) ends the file at once: the
// data calls return without writing, the file is finished from what
// reached the card (or, while the card still refuses, keeps its temporary
// name for the repair at the next start), and the first I-frame after the
// card recovers starts a new file.
TEST_F(Av2Writer, CardThatRefusesWritesEndsTheFileAndTheNextIFrameStartsANewOne) {
  struct Case {
    int error;
    bool for_good;  // until the card recovers, else a single write
  } cases[] = {{ENOSPC, false}, {EIO, false}, {ENOSPC, true}, {EIO, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(std::strerror(c.error)) + (c.for_good ? ", until it recovers" : ", once"));
    fs::remove_all(host("/mnt/SD0/NORMAL"));
    ASSERT_EQ(write_avx2_init(), 1);
    bool failing = false;
    int refused = 0;
    plat::host::set_file_fault([&](const std::string& path, FileCall call) {
      if (call != FileCall::kWrite || !failing || path.rfind("/mnt/SD0/NORMAL/", 0) != 0) return 0;
      ++refused;
      if (!c.for_good) failing = false;
      return c.error;
    });
    StreamPlan p;
    p.seconds = 10;
    std::vector<FrameRecord> records = two_camera_stream(p);
    const size_t per_second = records.size() / 10;
    const size_t fail_at = 3 * per_second + 5, recover_at = 6 * per_second + 7;
    ASSERT_EQ(write_avx2_msg_open(), 1);
    size_t refused_calls = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      if (i == fail_at) failing = true;
      if (i == recover_at) failing = false;
      if (write_avx2_data(records[i].h, records[i].bytes.data()) == 0) ++refused_calls;
    }
    ASSERT_EQ(write_avx2_msg_close(), 1);
    EXPECT_GT(refused, 0);
    EXPECT_GT(refused_calls, 0u);

    const std::vector<Recording> got = recordings("/mnt/SD0/NORMAL");
    ASSERT_EQ(got.size(), 2u);
    // Names sort the given-up file first in both forms.
    const Recording& broken = got[0];
    const Recording& fresh = got[1];
    EXPECT_EQ(broken.id, 0);
    EXPECT_EQ(fresh.id, 1);
    if (c.for_good) {
      // Still open as far as the card knows: the repair finishes it.
      EXPECT_EQ(broken.name, "zeb_0000.av2");
      EXPECT_EQ(broken.walk.index_offset, 0u);
    } else {
      expect_closed(broken);
      expect_decodes(broken);
    }
    // What reached the card of the given-up file is the start of the
    // recording, record for record.
    ASSERT_FALSE(broken.walk.records.empty());
    for (size_t i = 0; i < broken.walk.records.size(); ++i)
      ASSERT_TRUE(same_record(broken.walk.records[i], records[i])) << i;
    EXPECT_LT(broken.walk.records.size(), fail_at);
    // The new file starts at the first I-frame after the recovery and
    // holds everything from there.
    expect_closed(fresh);
    expect_decodes(fresh);
    ASSERT_FALSE(fresh.walk.records.empty());
    const Av2Record& first = fresh.walk.records.front();
    EXPECT_TRUE(first.iframe());
    const auto from = std::find_if(records.begin() + static_cast<long>(c.for_good ? recover_at : fail_at),
                                   records.end(), [&](const FrameRecord& r) { return same_record(first, r); });
    ASSERT_NE(from, records.end());
    EXPECT_EQ(fresh.walk.records.size(), static_cast<size_t>(records.end() - from));
    if (c.for_good) {
      EXPECT_GE(static_cast<size_t>(from - records.begin()), recover_at);
      EXPECT_LT(refused, 60) << "a refusing card is not written to for ever";
    }
  }
}

// A record that does not go out whole is taken back: the file is cut at
// its start and goes on, so that its records stay in step. Five of them in
// a row, or a full card, end the file; while the card still refuses, it
// keeps its temporary name with the complete records for the repair.
TEST_F(Av2Writer, RecordThatDoesNotGoOutWholeIsTakenBack) {
  struct Case {
    const char* what;
    int error;
    int failing_records;
    size_t files;
  } cases[] = {
      {"one record, interrupted", EINTR, 1, 1},
      {"four records, interrupted", EINTR, 4, 1},
      {"five records in a row", EINTR, 5, 2},
      {"one record, card full", ENOSPC, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(host("/mnt/SD0/NORMAL"));
    ASSERT_EQ(write_avx2_init(), 1);
    // Within an armed data call the first write (the buffer with the
    // records before) goes out, the rest is refused.
    bool armed = false;
    int writes = 0;
    plat::host::set_file_fault([&](const std::string&, FileCall call) {
      if (call != FileCall::kWrite || !armed) return 0;
      return ++writes > 1 ? c.error : 0;
    });
    StreamPlan p;
    p.seconds = 4;
    std::vector<FrameRecord> records = two_camera_stream(p);
    // Big records of a third channel in the middle of second 2: more than
    // the stream's buffer, so that their payload is written straight.
    std::vector<FrameRecord> big;
    for (int i = 0; i < c.failing_records; ++i)
      big.push_back(make_frame_record(2, (uint64_t{kRecordsT0} + 2) * 1000 + 500, 15, false, std::vector<uint8_t>(30000, 0x33)));
    const size_t at = records.size() / 2;
    ASSERT_EQ(write_avx2_msg_open(), 1);
    for (size_t i = 0; i < records.size(); ++i) {
      if (i == at)
        for (FrameRecord& b : big) {
          armed = true;
          writes = 0;
          EXPECT_EQ(write_avx2_data(b.h, b.bytes.data()), 0);
          armed = false;
        }
      write_avx2_data(records[i].h, records[i].bytes.data());
    }
    ASSERT_EQ(write_avx2_msg_close(), 1);

    const std::vector<Recording> got = recordings("/mnt/SD0/NORMAL");
    ASSERT_EQ(got.size(), c.files);
    for (size_t j = c.files == 1 ? 0 : 1; j < got.size(); ++j) {
      expect_closed(got[j]);
      expect_decodes(got[j]);
    }
    for (const auto& f : got) {
      for (const auto& r : f.walk.records) EXPECT_NE(r.h.v_ch_id_l, 2u) << "a taken-back record is in " << f.name;
    }
    if (c.files == 1) {
      expect_all_records(got, records);
    } else {
      // The given-up file holds the records before the failure, the next
      // begins at the next I-frame.
      EXPECT_EQ(got[0].name, "zeb_0000.av2");
      EXPECT_EQ(got[0].walk.index_offset, 0u);
      EXPECT_EQ(got[0].walk.records.size(), at);
      EXPECT_TRUE(got[1].walk.records.front().iframe());
    }
  }
}

// ---- names and ids ----------------------------------------------------------------------------------------

TEST_F(Av2Writer, FinalNameCarriesStartDurationAndFolderLetter) {
  const struct timeval start = {static_cast<time_t>(kRecordsT0), 250000};
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/mnt/SD0/NORMAL/zeb_0042.av2", "/mnt/SD0/NORMAL/zeb_0042_20140305_101500_250_61980_I.av2"},
      {"/mnt/SD0/EVENT/zeb_0001.av2", "/mnt/SD0/EVENT/zeb_0001_20140305_101500_250_61980_E.av2"},
      {"/mnt/SD0/PARK/zeb_0001.av2", "/mnt/SD0/PARK/zeb_0001_20140305_101500_250_61980_P.av2"},
      {"/mnt/SD0/MANUAL/zeb_0001.av2", "/mnt/SD0/MANUAL/zeb_0001_20140305_101500_250_61980_A.av2"},
      {"/mnt/SD0/CAPTURE/zeb_0001.av2", "/mnt/SD0/CAPTURE/zeb_0001_20140305_101500_250_61980_X.av2"},
  };
  char out[128];
  for (const auto& c : cases) {
    ASSERT_EQ(write_avx2_rename(c.path, out, sizeof out, &start, 61980), 1) << c.path;
    EXPECT_STREQ(out, c.name);
  }
  char small[40];
  EXPECT_EQ(write_avx2_rename(cases[0].path, small, sizeof small, &start, 61980), 0);
}

// The first file continues after the newest closed recording of the
// folder; a temporary name that holds a file (an unrepaired recording, the
// other writer's open file) is passed over, and a final name that is taken
// gets a suffix: no file is ever truncated or replaced.
TEST_F(Av2Writer, NamesNeverReplaceAFile) {
  fs::create_directories(host("/mnt/SD0/NORMAL"));
  for (const char* name : {"zeb_0005_20140305_090000_000_61000_I.av2", "zeb_0007.av2"})
    std::ofstream(host(std::string("/mnt/SD0/NORMAL/") + name)) << name;
  StreamPlan p;
  std::vector<FrameRecord> records = two_camera_stream(p);
  ASSERT_EQ(write_avx2_msg_open(), 1);
  ASSERT_EQ(write_avx2_event_set_path(0), 1);  // the event writer in NORMAL too
  ASSERT_EQ(write_avx2_event_msg_open(), 1);
  EXPECT_TRUE(fs::exists(host("/mnt/SD0/NORMAL/zeb_0006.av2")));
  EXPECT_TRUE(fs::exists(host("/mnt/SD0/NORMAL/zeb_0008.av2"))) << "zeb_0007.av2 is passed over";
  // The name the normal file gets is taken, and its first suffix too.
  const std::string taken = av2_final_name(6, headers_of(records), 'I');
  ASSERT_FALSE(taken.empty());
  const std::string taken_1 = taken.substr(0, taken.size() - 4) + "_1.av2";
  for (const std::string& name : {taken, taken_1}) std::ofstream(host("/mnt/SD0/NORMAL/" + name)) << name;
  play(records);
  ASSERT_EQ(write_avx2_msg_close(), 1);
  ASSERT_EQ(write_avx2_event_msg_close(), 1);  // nothing written: deleted

  const std::string mine = taken.substr(0, taken.size() - 4) + "_2.av2";
  EXPECT_EQ(files("/mnt/SD0/NORMAL"),
            (std::vector<std::string>{"zeb_0005_20140305_090000_000_61000_I.av2", taken, taken_1, mine,
                                      "zeb_0007.av2"}));
  EXPECT_EQ(slurp(host("/mnt/SD0/NORMAL/zeb_0007.av2")), "zeb_0007.av2");
  EXPECT_EQ(slurp(host("/mnt/SD0/NORMAL/" + taken)), taken);
  EXPECT_EQ(slurp(host("/mnt/SD0/NORMAL/" + taken_1)), taken_1);
  const Av2Walk w = walk_av2(host("/mnt/SD0/NORMAL/" + mine));
  EXPECT_EQ(w.error, "");
  EXPECT_EQ(av2_index_problems(w, 6), "");
  EXPECT_EQ(w.records.size(), records.size());
}

TEST_F(Av2Writer, IdAfter9999IsZero) {
  fs::create_directories(host("/mnt/SD0/NORMAL"));
  std::ofstream(host("/mnt/SD0/NORMAL/zeb_9999_20140305_090000_000_61000_I.av2")) << "x";
  ASSERT_EQ(write_avx2_msg_open(), 1);
  EXPECT_TRUE(fs::exists(host("/mnt/SD0/NORMAL/zeb_0000.av2")));
}

// The event file goes to the folder of the event bits: "EVENT" before any
// choice.
TEST_F(Av2Writer, EventFilesGoToTheFolderOfTheirEventBits) {
  struct Case {
    int bits;  // -1: no choice made
    const char* folder;
    char letter;
  } cases[] = {
      {-1, "EVENT", 'E'}, {1, "EVENT", 'E'},  {2, "PARK", 'P'},      {4, "MANUAL", 'A'},
      {3, "PARK", 'P'},   {6, "MANUAL", 'A'}, {1 + 8, "EVENT", 'E'}, {0, "NORMAL", 'I'},
  };
  uint64_t t0 = uint64_t{kRecordsT0} * 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    for (const char* d : {"/mnt/SD0/NORMAL", "/mnt/SD0/EVENT", "/mnt/SD0/PARK", "/mnt/SD0/MANUAL"})
      fs::remove_all(host(d));
    ASSERT_EQ(write_avx2_event_init(), 1);
    if (c.bits >= 0) {
      ASSERT_EQ(write_avx2_event_set_path(static_cast<uint32_t>(c.bits)), 1);
    }
    ASSERT_EQ(write_avx2_event_msg_open(), 1);
    StreamPlan p;
    p.t0_ms = t0;
    std::vector<FrameRecord> records = two_camera_stream(p);
    play(records, write_avx2_event_data);
    ASSERT_EQ(write_avx2_event_msg_close(), 1);
    const std::vector<Recording> got = recordings(std::string("/mnt/SD0/") + c.folder);
    ASSERT_EQ(got.size(), 1u);
    expect_closed(got[0], c.letter);
    t0 += 10000;
  }
  EXPECT_FALSE(fs::exists(host("/mnt/SD0/event"))) << "no second, lower-case folder";
}

TEST_F(Av2Writer, CallsOnAClosedOrMissingWriterDoNothing) {
  std::vector<FrameRecord> records = two_camera_stream(StreamPlan{});
  EXPECT_EQ(write_avx2_data(records[0].h, records[0].bytes.data()), 0);
  EXPECT_EQ(write_avx2_msg_close(), 0);
  EXPECT_EQ(write_avx2_msg_next_file(), 0);
  EXPECT_EQ(write_avx2_check_ready(), 0);
  ASSERT_EQ(write_avx2_msg_open(), 1);
  EXPECT_EQ(write_avx2_check_ready(), 1);
  EXPECT_EQ(write_avx2_data(records[0].h, nullptr), 0);
  // A header whose lengths do not add up is not written.
  FrameRecord odd = records[0];
  odd.h.fshlength = 72 + odd.h.v_length - 1;
  EXPECT_EQ(write_avx2_data(odd.h, odd.bytes.data()), 0);
  EXPECT_EQ(write_avx2_event_check_ready(), 0);
}

}  // namespace
