// The stream-queue reader on a queue written by hand into the stand-in
// encoder node's mapping: entry checks, lap markers, a table reset without
// clearing, the pop rules, the rewind arithmetic and the reader slots; the
// network mode's shared-memory rings with the local push rule, and the
// records the local pushes build.
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../system/fake_runner.h"
#include "audio_record.h"
#include "codec_nodes.h"
#include "encoder/encoder_data_queue.h"
#include "encoder/encoder_video.h"
#include "not_yet_built.h"
#include "plat/plat.h"
#include "system/device_table.h"

namespace {

qv_fsh_t video(unsigned ch, unsigned vop, uint32_t vlen = 16, unsigned fps = 30) {
  qv_fsh_t h{};
  h.startcode = QV_FSH_STARTCODE;
  h.version = QV_FSH_VERSION;
  h.v_ch_id_l = ch;
  h.fshlength = 72 + vlen;
  h.codec_type = 1;
  h.v_length = vlen;
  h.vop_type = vop;
  h.fps = fps;
  return h;
}

qv_fsh_t audio(uint32_t alen = 64) {
  qv_fsh_t h{};
  h.startcode = QV_FSH_STARTCODE;
  h.version = QV_FSH_VERSION;
  h.fshlength = 72 + alen;
  h.codec_type = 1;
  h.a_length = alen;
  return h;
}

class FakeQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    q_ = reinterpret_cast<qv_queue*>(codec_nodes().enc->memory());
    ASSERT_NE(q_, nullptr);
    std::memset(q_, 0, sizeof *q_);
    fd_ = plat::open("/dev/vpu_enc", O_RDWR);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(data_queue_init(0, fd_, 10), 1);
    MAX_CAMERA_CHANNEL = 2;
    XAppIf_SupportRearCam = 0;  // one camera: 30 + 10 entries a second
    audio_record_.emplace();
  }
  void TearDown() override {
    data_queue_destroy();
    plat::close(fd_);
    XAppIf_SupportRearCam = 0;
    audio_record_.reset();
  }

  // Writes the header at the next write position (when it lies in the
  // ring) and enters the record at table index i. Returns the offset.
  uint32_t put(uint32_t i, const qv_fsh_t& h, uint32_t lap = 0, uint32_t size = 0) {
    qv_queue_unit& e = q_->queue_table[i];
    e.loop_cnt = lap;
    e.data_offset = wr_;
    e.data_size = size ? size : 72 + ((h.v_length + h.a_length + 7) & ~7u);
    std::memcpy(q_->buffer + wr_, &h, sizeof h);
    const uint32_t at = wr_;
    wr_ += 4096;
    return at;
  }
  void publish(uint32_t push, uint32_t vaild_end, uint32_t lap) {
    q_->push_id = push;
    q_->vaild_end = vaild_end;
    q_->queue_loop_cnt = lap;
  }
  uint32_t offset_of(const uint8_t* rec) const { return uint32_t(rec - q_->buffer); }

  // Pops until nothing comes; the records' offsets.
  std::vector<uint32_t> drain(int id, size_t limit = 20000) {
    std::vector<uint32_t> got;
    uint8_t* rec = nullptr;
    while (got.size() < limit) {
      const int n = data_queue_pop(id, &rec);
      if (n <= 0) break;
      EXPECT_EQ(uint32_t(n), q_->queue_table[(data_queue_get_popid(id))].data_size);
      got.push_back(offset_of(rec));
    }
    return got;
  }

  qv_queue* q_ = nullptr;
  int fd_ = -1;
  uint32_t wr_ = 0;
  std::optional<AudioRecord> audio_record_;
};

TEST_F(FakeQueueTest, EntriesThatDoNotFitTheRingOrCarryABadHeaderAreSkipped) {
  struct Case {
    const char* what;
    std::function<void(qv_queue_unit&, qv_fsh_t&)> spoil;
  } cases[] = {
      {"size 0", [](auto& e, auto&) { e.data_size = 0; }},
      {"size below a header", [](auto& e, auto&) { e.data_size = 40; }},
      {"record past the ring's end", [](auto& e, auto&) { e.data_offset = QV_QUEUE_BUFFER_SIZE - 48; }},
      {"size beyond the ring", [](auto& e, auto&) { e.data_size = QV_QUEUE_BUFFER_SIZE + 1; }},
      {"lap marker 3", [](auto& e, auto&) { e.loop_cnt = 3; }},
      {"start code", [](auto&, auto& h) { h.startcode = 0x1FE; }},
      {"version", [](auto&, auto& h) { h.version = QV_FSH_VERSION + 1; }},
      {"channel 4", [](auto&, auto& h) { h.v_ch_id_l = 4; }},
      {"header shorter than its payload", [](auto&, auto& h) { h.fshlength = 72 + h.v_length - 1; }},
      {"header longer than the record", [](auto& e, auto& h) { h.fshlength = e.data_size + 8; }},
      {"audio beyond the header", [](auto&, auto& h) { h.a_length = 100; }},
  };
  // Entry 0 is not replayed (the rewind goes to it); then a good I-picture
  // in front of each bad entry and one at the end.
  uint32_t i = 0;
  put(i++, video(0, 1));
  std::vector<uint32_t> good;
  for (const auto& c : cases) {
    good.push_back(put(i++, video(0, 1)));
    qv_fsh_t h = video(0, 1);
    qv_queue_unit e{0, 0, 0, wr_, 72 + 16};
    wr_ += 4096;
    c.spoil(e, h);
    if (e.data_offset + sizeof h <= QV_QUEUE_BUFFER_SIZE) std::memcpy(q_->buffer + e.data_offset, &h, sizeof h);
    q_->queue_table[i++] = e;
  }
  good.push_back(put(i++, video(0, 1)));
  publish(i, 0, 0);

  const int id = data_queue_create_pop(0xF);
  ASSERT_GE(id, 0);
  testing::internal::CaptureStdout();
  const auto got = drain(id);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, good);
  EXPECT_NE(log.find(">>>>> POP error"), std::string::npos);
  EXPECT_NE(log.find("startcode, id:"), std::string::npos);
}

TEST_F(FakeQueueTest, EntriesOfAnEarlierLapBeyondPushIdAreNeverHandedOut) {
  // Four fresh entries of the first lap; behind push_id the table still
  // holds whole-looking records of older laps.
  std::vector<uint32_t> fresh;
  for (uint32_t i = 0; i < 4; ++i) fresh.push_back(put(i, video(0, 1)));
  std::set<uint32_t> stale;
  for (uint32_t i = 4; i < QV_QUEUE_ENTRIES; i += 7) stale.insert(put(i, video(0, 1), 1 + i % 2));
  publish(4, 0, 0);

  const int a = data_queue_create_pop(3);
  ASSERT_GE(a, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(drain(a), std::vector<uint32_t>(fresh.begin() + 1, fresh.end()));
  // A cursor moved into the old lap is outside the valid entries: the
  // reader rewinds instead of reading there.
  EXPECT_EQ(data_queue_set_popid(a, 9990), 1);
  const auto again = drain(a);
  const int b = data_queue_create_pop(3);
  const auto other = drain(b);
  const std::string log = testing::internal::GetCapturedStdout();
  for (uint32_t off : again) EXPECT_EQ(stale.count(off), 0u) << off;
  for (uint32_t off : other) EXPECT_EQ(stale.count(off), 0u) << off;
  EXPECT_EQ(again, std::vector<uint32_t>(fresh.begin() + 1, fresh.end()));
  EXPECT_EQ(other, again);
  EXPECT_NE(log.find(" ##Reset"), std::string::npos) << log;
}

TEST_F(FakeQueueTest, ReaderBehindTheOldestValidEntryRewindsBeforeReadingOn) {
  // A hundred entries of this lap; the encoder has evicted the first 50,
  // whose table entries and headers still look whole.
  std::vector<uint32_t> offs;
  for (uint32_t i = 0; i < 100; ++i) offs.push_back(put(i, video(0, 1)));
  publish(100, 50, 0);
  const int id = data_queue_create_pop(1);
  ASSERT_GE(id, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(drain(id).size(), 39u);
  // The reader set back among the evicted entries gets none of them: the
  // same call rewinds and goes on from there.
  ASSERT_EQ(data_queue_set_popid(id, 10), 1);
  uint8_t* rec = nullptr;
  ASSERT_GT(data_queue_pop(id, &rec), 0);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(offset_of(rec), offs[61]) << "the first entry of the rewind (40 entries a second)";
  EXPECT_NE(log.find(" ##Reset"), std::string::npos) << log;
}

TEST_F(FakeQueueTest, ATableResetWithoutClearingKeepsItsOldRecordsOutOfTheReplay) {
  // More than a lap of the index table, then a reset that set the positions
  // back and kept the table: every entry still holds a whole record of an
  // earlier lap (marker 2 below the old push_id 6000, 1 above). Four
  // records came since the reset, written from offset 0 again.
  struct Case {
    const char* what;
    uint32_t vaild_end;
  } cases[] = {
      {"each push since the reset evicted the old entry ahead", 4},
      {"the old entries ahead were kept", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wr_ = 0;
    qv_fsh_t old = video(0, 1);
    old.time = 1000;
    for (uint32_t i = 0; i < QV_QUEUE_ENTRIES; ++i) put(i, old, i < 6000 ? 2 : 1);
    wr_ = 0;
    qv_fsh_t fresh = video(0, 1);
    fresh.time = 2000;
    for (uint32_t i = 0; i < 4; ++i) put(i, fresh);
    publish(4, c.vaild_end, 0);

    const int id = data_queue_create_pop(1);
    ASSERT_GE(id, 0);
    testing::internal::CaptureStdout();
    auto got = drain(id);
    // The next record after the reset comes through.
    const uint32_t next = put(4, fresh);
    publish(5, c.vaild_end, 0);
    const auto more = drain(id);
    testing::internal::GetCapturedStdout();
    got.insert(got.end(), more.begin(), more.end());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), next);
    for (uint32_t off : got) {
      qv_fsh_t h;
      std::memcpy(&h, q_->buffer + off, sizeof h);
      EXPECT_EQ(h.time, 2000u) << "a record from before the reset at offset " << off;
    }
    data_queue_close_pop(id);
  }
}

TEST_F(FakeQueueTest, ChannelMaskBlankRecordsAndKeyFrameWaitDecideWhatEachReaderGets) {
  struct Row {
    const char* what;
    qv_fsh_t h;
    bool r0, r1, r2;  // readers 0 and 1 take channels 0 and 1, reader 2 channel 0
  };
  qv_fsh_t blank = video(0, 0, 16, 25);
  blank.blank_l = 1;
  qv_fsh_t sub_audio = video(2, 0);
  sub_audio.a_length = 64;
  sub_audio.fshlength = 72 + 16 + 64;
  const Row rows[] = {
      {"channel 0 before its I-picture", video(0, 0), false, false, false},
      {"audio while channel 0 waits", audio(), true, true, true},
      {"channel 0 I-picture", video(0, 1, 16, 25), true, true, true},
      {"channel 1 before its I-picture", video(1, 0), false, false, false},
      {"channel 1 I-picture", video(1, 1, 16, 15), true, true, false},
      {"sub stream with audio", sub_audio, true, true, true},
      {"sub stream without audio", video(2, 0), false, false, false},
      {"blank record", blank, true, false, false},
      {"channel 1 picture", video(1, 0, 16, 15), true, true, false},
      {"audio once channel 0 runs", audio(), true, true, true},
  };
  put(0, video(0, 1));
  std::vector<uint32_t> offs;
  for (uint32_t i = 0; i < std::size(rows); ++i) offs.push_back(put(i + 1, rows[i].h));
  publish(uint32_t(std::size(rows)) + 1, 0, 0);

  const int ids[3] = {data_queue_create_pop(3), data_queue_create_pop(3), data_queue_create_pop(1)};
  ASSERT_EQ(ids[0], 0);
  ASSERT_EQ(ids[1], 1);
  ASSERT_EQ(ids[2], 2);
  testing::internal::CaptureStdout();
  std::vector<uint32_t> got[3];
  for (int r = 0; r < 3; ++r) got[r] = drain(ids[r]);
  testing::internal::GetCapturedStdout();
  for (int r = 0; r < 3; ++r) {
    std::vector<uint32_t> want;
    for (size_t i = 0; i < std::size(rows); ++i)
      if (r == 0 ? rows[i].r0 : r == 1 ? rows[i].r1 : rows[i].r2) want.push_back(offs[i]);
    EXPECT_EQ(got[r], want) << "reader " << r;
  }
  // Audio handed out while its channel waited for a key frame carries the
  // skip mark in the queue itself; nothing else was marked.
  for (size_t i = 0; i < std::size(rows); ++i) {
    qv_fsh_t h;
    std::memcpy(&h, q_->buffer + offs[i], sizeof h);
    EXPECT_EQ(h.net_skip, i == 1 ? 1u : 0u) << rows[i].what;
  }
  EXPECT_EQ(_DataQueueEncoderFPS_0, 25);
  EXPECT_EQ(_DataQueueEncoderFPS_1, 15);
  // Fewer valid entries than the rewind asks: cut to the valid count.
  EXPECT_EQ(data_queue_status->pop[1]->pre_buff, std::size(rows) + 1);
}

TEST_F(FakeQueueTest, EventReaderRewindsElevenSecondsAcrossTheTableEnd) {
  // Two cameras at 30 frames a second and 10 audio packets: 70 entries a
  // second, 770 for the event reader. push_id 5 puts the cursor at 9235.
  XAppIf_SupportRearCam = 1;
  std::vector<uint32_t> offs(QV_QUEUE_ENTRIES, 0);
  for (uint32_t i = 8000; i < QV_QUEUE_ENTRIES; ++i) offs[i] = put(i, video(0, 1), 1);
  for (uint32_t i = 0; i < 5; ++i) offs[i] = put(i, video(0, 1), 2);
  publish(5, 8000, 2);

  std::vector<uint32_t> want;
  for (uint32_t i = 9236; i != 5; i = (i + 1) % QV_QUEUE_ENTRIES) want.push_back(offs[i]);
  // The event role, not the reader id, decides the pre-event replay: a
  // leftover reader in slot 0 or 1 must not change it.
  for (bool event_first : {false, true}) {
    SCOPED_TRACE(event_first ? "event reader created first" : "normal reader created first");
    int normal, event;
    if (event_first) {
      event = data_queue_create_pop(1, 1);
      normal = data_queue_create_pop(1);
    } else {
      normal = data_queue_create_pop(1);
      event = data_queue_create_pop(1, 1);
    }
    ASSERT_GE(normal, 0);
    ASSERT_GE(event, 0);
    testing::internal::CaptureStdout();
    const auto got = drain(event);
    const auto got_normal = drain(normal);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(data_queue_status->pop[event]->pre_buff, 770);
    EXPECT_EQ(data_queue_status->pop[normal]->pre_buff, 70);
    EXPECT_EQ(got, want) << "769 entries, on from 9999 to 0";
    EXPECT_EQ(got_normal, std::vector<uint32_t>(want.end() - 69, want.end()));
    data_queue_close_pop(normal);
    data_queue_close_pop(event);
  }
}

TEST_F(FakeQueueTest, TenReaderSlotsAndTheCursorKeptInsideTheTable) {
  std::vector<int> ids;
  for (int i = 0; i < DATA_QUEUE_MAX_POP; ++i) ids.push_back(data_queue_create_pop(1));
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(data_queue_create_pop(1), -1);
  EXPECT_EQ(data_queue_close_pop(3), 1);
  EXPECT_EQ(data_queue_close_pop(3), 0);
  EXPECT_EQ(data_queue_create_pop(2), 3);

  struct Case {
    int index, cursor;
  } cases[] = {{17, 17}, {-3, 9997}, {10005, 5}, {-10001, 9999}};
  for (const auto& c : cases) {
    ASSERT_EQ(data_queue_set_popid(4, c.index), 1);
    EXPECT_EQ(data_queue_get_popid(4), c.cursor) << c.index;
  }
  for (int bad : {-1, DATA_QUEUE_MAX_POP}) {
    uint8_t* rec = nullptr;
    EXPECT_EQ(data_queue_pop(bad, &rec), 0);
    EXPECT_EQ(data_queue_pop_reset(bad), 0);
    EXPECT_EQ(data_queue_set_popid(bad, 1), 0);
    EXPECT_EQ(data_queue_close_pop(bad), 0);
  }
  data_queue_destroy();
  EXPECT_EQ(data_queue_create_pop(1), -1) << "no queue";
  uint8_t* rec = nullptr;
  EXPECT_EQ(data_queue_pop(0, &rec), 0);
  EXPECT_EQ(data_queue_pop_reset(0), 0);
}

// ---- the network mode and the local pushes ---------------------------------------------------

// The segments' keys follow the queue key of the test's audio record.
class NetworkRingTest : public FakeQueueTest {
 protected:
  void TearDown() override {
    data_queue_destroy();
    FakeQueueTest::TearDown();
  }
  // The queue mapped again in a network mode; the console lines.
  std::string reopen(int mode) {
    testing::internal::CaptureStdout();
    data_queue_destroy();
    EXPECT_EQ(data_queue_init(mode, fd_, 10), 1);
    return testing::internal::GetCapturedStdout();
  }
  static int segment(const data_queue_shm_ring_t& ring) { return plat::shmget(plat::shm_key(ring.key), 0, 0); }
};

TEST_F(NetworkRingTest, EachNetworkModeMakesItsRingAndStartsItsServer) {
  struct Case {
    int mode;
    const char* script;  // the line the command runner gets, if any
    bool rtsp, hls;
  } cases[] = {
      {0, nullptr, false, false},
      {1, "/nand1/rtsp_server_quince &", true, false},
      {2, "/nand1/run_rtsp_using_sm &", false, true},
      {3, nullptr, false, true},
  };
  FakeRunner runner(plat::msgget(plat::system_msg_queue_key(), IPC_CREAT | 0666));
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    const size_t before = runner.Lines().size();
    const std::string log = reopen(c.mode);
    const auto lines = runner.Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + long(before), lines.end()),
              c.script ? std::vector<std::string>{c.script} : std::vector<std::string>{});
    EXPECT_EQ(data_queue_rtsp_ready(), c.rtsp ? 1 : 0);
    const struct {
      data_queue_status_t* status;
      bool made;
      const data_queue_shm_ring_t& ring;
    } rings[] = {{data_queue_status_rtsp, c.rtsp, DATA_QUEUE_RTSP_RING},
                 {data_queue_status_hls, c.hls, DATA_QUEUE_HLS_RING}};
    for (const auto& r : rings) {
      SCOPED_TRACE(r.ring.name);
      ASSERT_EQ(r.status != nullptr, r.made);
      ASSERT_EQ(segment(r.ring) >= 0, r.made);
      if (!r.made) continue;
      shmid_ds ds{};
      ASSERT_EQ(plat::shmctl(segment(r.ring), IPC_STAT, &ds), 0);
      EXPECT_EQ(ds.shm_segsz, r.ring.segment_bytes);
      EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u) << "the stream is the recorder's user's alone";
      const data_queue_ring_head& h = *r.status->head;
      EXPECT_EQ(h.buffer_wr_idx, r.ring.first_write);
      EXPECT_EQ(h.threshold, r.ring.threshold);
      EXPECT_EQ(h.queue_loop_cnt, 1u);
      EXPECT_EQ(h.push_id, 0u);
      EXPECT_EQ(h.vaild_end, 0u);
      EXPECT_NE(log.find(std::string("\n>>>>>> ") + r.ring.name + ":DATA QUEUE INIT <<<<<<"), std::string::npos)
          << log;
    }
  }
  testing::internal::CaptureStdout();
  data_queue_destroy();
  testing::internal::GetCapturedStdout();
  EXPECT_LT(segment(DATA_QUEUE_HLS_RING), 0) << "the rings go with the queue";
}

TEST_F(NetworkRingTest, LocalPushEvictsTheEntriesItsRecordCovers) {
  constexpr uint32_t kMiB = 1u << 20;
  struct Step {
    const char* what;
    int count;
    uint32_t bytes;
    uint32_t vaild_end, push_id, lap, wr;
    uint8_t data_lap;
    bool limit;  // the eviction stopped at its limit
  };
  struct Scenario {
    const char* what;
    std::vector<Step> steps;
  } scenarios[] = {
      {"the index table laps while the data ring does not",
       {
           {"a lap of small records", 10000, 72, 0, 0, 2, 720000, 0, false},
           {"a full table: each new entry takes the oldest one's place", 5, 72, 5, 5, 2, 720360, 0, false},
       }},
      {"the data ring laps",
       {
           {"small records", 200, 72, 0, 200, 1, 14400, 0, false},
           {"large ones up to the threshold", 8, kMiB, 0, 208, 1, 14400 + 8 * kMiB, 0, false},
           {"past the threshold: back to 0, the oldest entry goes", 1, kMiB, 1, 209, 1, 0, 1, false},
           {"over the next 49 small records' bytes", 1, 49 * 72 + 72, 50, 210, 1, 3600, 1, false},
           {"over 151 entries' bytes: 101 go", 1, 200 * 72, 151, 211, 1, 18000, 1, true},
       }},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.what);
    reopen(3);
    data_queue_status_t* s = data_queue_status_hls;
    ASSERT_NE(s, nullptr);
    for (const auto& st : sc.steps) {
      SCOPED_TRACE(st.what);
      const qv_fsh_t rec = audio();
      testing::internal::CaptureStdout();
      for (int i = 0; i < st.count; ++i) {
        const uint32_t at = s->head->buffer_wr_idx;
        std::memcpy(s->buffer + at, &rec, sizeof rec);
        ASSERT_EQ(data_queue_push_hls(at, st.bytes), 1) << "record " << i;
      }
      const std::string log = testing::internal::GetCapturedStdout();
      EXPECT_EQ(s->head->vaild_end, st.vaild_end);
      EXPECT_EQ(s->head->push_id, st.push_id);
      EXPECT_EQ(s->head->queue_loop_cnt, st.lap);
      EXPECT_EQ(s->head->buffer_wr_idx, st.wr);
      EXPECT_EQ(s->data_lap, st.data_lap);
      EXPECT_EQ(log.find(">>>>>>>> BREAK[101]") != std::string::npos, st.limit) << log;
      // The newest entry: the lap, where it lies, its size.
      const qv_queue_unit& e = s->table[(st.push_id + QV_QUEUE_ENTRIES - 1) % QV_QUEUE_ENTRIES];
      EXPECT_EQ(e.loop_cnt, st.push_id == 0 ? 1u : st.lap);
      EXPECT_EQ(e.data_size, st.bytes);
    }
  }
  // A record that does not start at the write position or does not fit
  // the ring's slack behind the threshold is refused.
  data_queue_status_t* s = data_queue_status_hls;
  const uint32_t at = s->head->buffer_wr_idx, push = s->head->push_id;
  testing::internal::CaptureStdout();
  EXPECT_EQ(data_queue_push_hls(at + 8, 72), 0);
  EXPECT_EQ(data_queue_push_hls(at, kMiB + 1), 0);
  EXPECT_EQ(data_queue_push_hls(at, 40), 0);
  EXPECT_EQ(data_queue_push_rtsp(0, 72), 0) << "no RTSP ring";
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(s->head->push_id, push);
}

TEST_F(NetworkRingTest, PushesBuildTheirRecordsHeaders) {
  reopen(3);
  data_queue_status_t* s = data_queue_status_hls;
  ASSERT_NE(s, nullptr);
  std::vector<uint8_t> payload(3000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  const timeval t{1700000000, 123456};
  struct Frame {
    int bytes, ch, type, res, fps;
    unsigned fld_cnt;  // frames since the channel's key frame
  } frames[] = {{3000, 0, 1, 2, 30, 0}, {500, 0, 0, 2, 30, 1}, {400, 1, 1, 1, 15, 0},
                {300, 0, 0, 2, 30, 2},  {800, 1, 0, 1, 15, 1}, {900, 0, 1, 2, 30, 0}};
  for (const auto& f : frames)
    ASSERT_EQ(data_queue_push_video_hls(payload.data(), f.bytes, f.ch, 1, f.type, f.res, f.fps, t), 1);
  int first_seq[2] = {-1, -1}, seen[2] = {0, 0};
  uint32_t off = 0;
  for (size_t i = 0; i < std::size(frames); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const Frame& f = frames[i];
    const qv_queue_unit& e = s->table[i];
    EXPECT_EQ(e.data_offset, off);
    EXPECT_EQ(e.data_size, uint32_t(72 + f.bytes));
    off += e.data_size;
    qv_fsh_t h;
    std::memcpy(&h, s->buffer + e.data_offset, sizeof h);
    EXPECT_EQ(h.startcode, QV_FSH_STARTCODE);
    EXPECT_EQ(h.version, QV_FSH_VERSION);
    if (first_seq[f.ch] < 0) first_seq[f.ch] = int(h.ch_seq);
    EXPECT_EQ(h.ch_seq, uint8_t(first_seq[f.ch] + seen[f.ch]++)) << "one more per frame of the channel";
    EXPECT_EQ(h.v_ch_id_l, unsigned(f.ch));
    EXPECT_EQ(h.v_res, unsigned(f.res));
    EXPECT_EQ(h.fshlength, unsigned(72 + f.bytes));
    EXPECT_EQ(h.time, 1700000000u);
    EXPECT_EQ(h.msec, 123u);
    EXPECT_EQ(h.codec_type, 1u);
    EXPECT_EQ(h.v_length, unsigned(f.bytes));
    EXPECT_EQ(h.a_length, 0u);
    EXPECT_EQ(h.vop_type, unsigned(f.type));
    EXPECT_EQ(h.fps, unsigned(f.fps));
    EXPECT_EQ(h.fld_cnt, f.fld_cnt);
    EXPECT_EQ(h.fld_split, 1u);
    EXPECT_EQ(std::memcmp(s->buffer + e.data_offset + 72, payload.data(), size_t(f.bytes)), 0);
  }
  // What does not fit a record, or has nowhere to go, is refused.
  testing::internal::CaptureStdout();
  EXPECT_EQ(data_queue_push_video_hls(nullptr, 100, 0, 1, 1, 2, 30, t), 0);
  EXPECT_EQ(data_queue_push_video_hls(payload.data(), 1 << 19, 0, 1, 1, 2, 30, t), 0) << "past v_length's 19 bits";
  EXPECT_EQ(data_queue_push_video_hls(payload.data(), -1, 0, 1, 1, 2, 30, t), 0);
  EXPECT_EQ(data_queue_push_video_hls(payload.data(), 100, 16, 1, 1, 2, 30, t), 0) << "channel 16";
  EXPECT_EQ(data_queue_push_video_rtsp(payload.data(), 100, 0, 1, 1, 2, 30, t), 0) << "no RTSP ring";
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(s->head->push_id, std::size(frames));

  // Audio and blank records go into the recorder's mapping of the encoder
  // queue, by the same rule.
  q_->threshold = QV_QUEUE_THRESHOLD;
  const int64_t now = plat::time(nullptr);
  ASSERT_EQ(data_queue_push_audio(payload.data(), 2048), 1);
  ASSERT_EQ(data_queue_push_blank(), 1);
  EXPECT_EQ(data_queue_push_audio(payload.data(), 8192), 0) << "past a_length's 13 bits";
  EXPECT_EQ(q_->push_id, 2u);
  qv_fsh_t a, b;
  std::memcpy(&a, q_->buffer + q_->queue_table[0].data_offset, sizeof a);
  std::memcpy(&b, q_->buffer + q_->queue_table[1].data_offset, sizeof b);
  EXPECT_EQ(q_->queue_table[0].data_size, 72u + 2048);
  EXPECT_EQ(q_->queue_table[1].data_offset, 72u + 2048);
  EXPECT_EQ(q_->queue_table[1].data_size, 72u);
  EXPECT_EQ(a.startcode, QV_FSH_STARTCODE);
  EXPECT_EQ(a.version, QV_FSH_VERSION);
  EXPECT_EQ(a.a_length, 2048u);
  EXPECT_EQ(a.v_length, 0u);
  EXPECT_EQ(a.fshlength, 72u + 2048);
  EXPECT_NEAR(double(a.time), double(now), 2);
  EXPECT_EQ(std::memcmp(q_->buffer + 72, payload.data(), 2048), 0);
  EXPECT_EQ(b.blank_l, 1u);
  EXPECT_EQ(b.fshlength, 72u);
  EXPECT_EQ(b.a_length + b.v_length, 0u);
}

}  // namespace
