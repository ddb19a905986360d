// The stream-queue reader on a queue written by hand into the stand-in
// encoder node's mapping: entry checks, lap markers, the pop rules, the
// rewind arithmetic and the reader slots.
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
