// The stream-queue reader on the queue the encoder module fills from
// stepped capture: channel masks, the rewind and key-frame wait, lag
// recovery after eviction, a reset after a full lap, readers popping side
// by side, closing a reader in use, and the audio packets.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "encoder/encoder_data_queue.h"
#include "encoder_board.h"
#include "hal/quince/hal_codec.h"
#include "hostk/hostk.h"
#include "not_yet_built.h"

namespace {

class ReaderTest : public EncoderBoardTest {
 protected:
  void SetUp() override {
    EncoderBoardTest::SetUp();
    audio_record_.emplace();
  }
  void map_queue(int fd) { ASSERT_EQ(data_queue_init(0, fd, 10), 1); }

  // Pops until nothing comes; each record with its header as handed out.
  std::vector<QueueRecord> pop_all(int id, size_t at_most = 20000) {
    const auto table = by_offset();
    std::vector<QueueRecord> got;
    uint8_t* rec = nullptr;
    int n;
    while (got.size() < at_most && (n = data_queue_pop(id, &rec)) > 0) {
      auto it = table.find(offset_of(rec));
      EXPECT_NE(it, table.end()) << "a record outside the valid entries";
      if (it == table.end()) break;
      EXPECT_EQ(uint32_t(n), it->second.size);
      QueueRecord r = it->second;
      std::memcpy(&r.h, rec, sizeof r.h);
      got.push_back(r);
    }
    return got;
  }

  uint32_t pos(uint32_t index) const { return (index + QV_QUEUE_ENTRIES - q_->vaild_end) % QV_QUEUE_ENTRIES; }

  // What a reader of these channels hands out from entry `first` on: audio
  // always, each camera channel's video from its first I-picture there.
  // Audio before the front camera's I-picture is marked not to be shown.
  void expect_replay(const std::vector<QueueRecord>& got, uint32_t mask, uint32_t first, bool marks = true) {
    std::vector<uint32_t> want, have;
    std::vector<bool> skip_marks;
    bool waiting[2] = {true, true};
    for (const auto& r : records()) {
      if (pos(r.index) < pos(first)) continue;
      const unsigned ch = r.h.v_ch_id_l;
      if (r.audio()) {
        want.push_back(r.offset);
        skip_marks.push_back(waiting[0]);
        continue;
      }
      if (!(mask & (1u << ch))) continue;
      if (ch < 2 && waiting[ch]) {
        if (r.h.vop_type != 1) continue;
        waiting[ch] = false;
      }
      want.push_back(r.offset);
      skip_marks.push_back(false);
    }
    for (const auto& r : got) have.push_back(r.offset);
    EXPECT_EQ(have, want);
    if (!marks || have != want) return;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].h.net_skip, skip_marks[i] ? 1u : 0u) << "record " << i;
  }

  // The first entry a rewind of n replays.
  uint32_t replay_start(uint32_t n) const { return (q_->push_id + QV_QUEUE_ENTRIES - n + 1) % QV_QUEUE_ENTRIES; }
};

TEST_F(ReaderTest, ReadersTakeTheirChannelsFromTheFirstIPictureOfTheirReplay) {
  map_queue(start_encoder(320, 180));
  feed(120, 3);
  struct Case {
    uint32_t mask;
    int event_role;
    uint16_t pre_buff;  // 0: the valid count (fewer entries than eleven seconds)
  } cases[] = {{1, 0, 70}, {2, 1, 0}, {3, 0, 70}};
  int ids[3];
  for (int i = 0; i < 3; ++i) ids[i] = data_queue_create_pop(cases[i].mask, cases[i].event_role);
  StdoutCapture out;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("mask " + std::to_string(cases[i].mask));
    const auto got = pop_all(ids[i]);
    const uint16_t n = data_queue_status->pop[ids[i]]->pre_buff;
    EXPECT_EQ(n, cases[i].pre_buff ? cases[i].pre_buff : uint16_t(records().size()));
    ASSERT_FALSE(got.empty());
    // Later readers see the skip marks the first one left.
    expect_replay(got, cases[i].mask, replay_start(n), i == 0);
  }
  const std::string log = out.text();
  EXPECT_NE(log.find("Adjust pre_buff to gap_push_vaild"), std::string::npos) << log;
  EXPECT_NE(log.find("=== RE-INIT POP QUEUE[1] :push:"), std::string::npos) << log;
}

TEST_F(ReaderTest, EventReaderReplaysElevenSecondsOfEntries) {
  // Two cameras at 30 frames a second and 10 audio packets a second: 70
  // entries a second; the event reader goes back 770, the normal one 70.
  map_queue(start_encoder(320, 180));
  feed(450, 3);
  ASSERT_GT(records().size(), 770u);
  const int normal = data_queue_create_pop(3), event = data_queue_create_pop(3, 1);
  ASSERT_GE(normal, 0);
  ASSERT_GE(event, 0);
  StdoutCapture out;
  const auto got_event = pop_all(event);
  const auto got_normal = pop_all(normal);
  out.text();
  EXPECT_EQ(data_queue_status->pop[event]->pre_buff, 770);
  EXPECT_EQ(data_queue_status->pop[normal]->pre_buff, 70);
  expect_replay(got_event, 3, replay_start(770), false);
  expect_replay(got_normal, 3, replay_start(70), false);
  // Both cameras start at an I-picture inside the replay.
  for (unsigned ch = 0; ch < 2; ++ch) {
    for (const auto& r : got_event)
      if (r.video() && r.h.v_ch_id_l == ch) {
        EXPECT_EQ(r.h.vop_type, 1u) << "camera " << ch;
        EXPECT_GE(pos(r.index), pos(replay_start(770)));
        break;
      }
  }
}

TEST_F(ReaderTest, OvertakenReaderIsSetBackAndWaitsForTheNextIPicture) {
  struct Case {
    const char* what;
    unsigned width, height, frames;
  } cases[] = {
      {"the index table laps", 320, 180, 10100},
      {"the data ring laps", 1920, 1080, 1500},
  };
  XAppIf_SupportRearCam = 0;  // one camera: 40 entries a second
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    map_queue(start_encoder(c.width, c.height));
    feed_front(40);
    const int id = data_queue_create_pop(1);
    ASSERT_GE(id, 0);
    StdoutCapture quiet;
    EXPECT_EQ(pop_all(id, 5).size(), 5u);
    quiet.text();

    const uint32_t next = (data_queue_get_popid(id) + 1) % QV_QUEUE_ENTRIES;
    const uint32_t lap = q_->queue_table[next].loop_cnt;
    feed_front(c.frames);
    // The reader's next entry was evicted, or filled again in a later lap.
    const uint32_t ahead = (q_->push_id + QV_QUEUE_ENTRIES - next) % QV_QUEUE_ENTRIES;
    ASSERT_TRUE(ahead > records().size() || q_->queue_table[next].loop_cnt != lap);

    StdoutCapture out;
    const auto got = pop_all(id);
    const std::string log = out.text();
    EXPECT_NE(log.find(" ##Reset"), std::string::npos) << log;
    // The record handed out last before was gone by the time of this pop.
    EXPECT_NE(log.find("overwritten by the encoder while it was written out"), std::string::npos) << log;
    EXPECT_EQ(data_queue_status->pop[id]->pre_buff, 40);
    ASSERT_FALSE(got.empty());
    expect_replay(got, 1, replay_start(40));
    for (const auto& r : got) {
      EXPECT_EQ(r.h.startcode, QV_FSH_STARTCODE);
      EXPECT_EQ(r.h.fshlength, 72 + r.h.v_length + r.h.a_length);
    }
    data_queue_destroy();
  }
}

TEST_F(ReaderTest, ResetAfterAFullIndexLapLeavesOnlyRecordsFromAfterIt) {
  XAppIf_SupportRearCam = 0;
  map_queue(start_encoder(320, 180));
  feed_front(40);
  const int before = data_queue_create_pop(1);
  StdoutCapture out;
  EXPECT_EQ(pop_all(before, 3).size(), 3u);
  feed_front(10100);
  ASSERT_NE(q_->queue_loop_cnt, 0u) << "the index table has lapped";
  const qv_fsh_t last = records().back().h;
  ASSERT_EQ(hal_data_queue_reset(), 1);
  feed_front(40);
  const int after = data_queue_create_pop(1);
  const auto got_before = pop_all(before);
  const auto got_after = pop_all(after);
  out.text();
  for (const auto* got : {&got_before, &got_after}) {
    ASSERT_FALSE(got->empty());
    for (const auto& r : *got) EXPECT_GT(stamp(r.h), stamp(last)) << "entry " << r.index;
  }
  expect_replay(got_after, 1, replay_start(data_queue_status->pop[after]->pre_buff));
}

TEST_F(ReaderTest, ReadersPopSideBySideWhileTheEncoderRuns) {
  map_queue(start_encoder(320, 180));
  const uint32_t masks[3] = {1, 2, 3};
  int ids[3];
  for (int i = 0; i < 3; ++i) ids[i] = data_queue_create_pop(masks[i]);
  std::atomic<bool> fed{false};
  std::atomic<uint32_t> last{0};
  std::vector<uint8_t*> got[3];
  std::vector<std::thread> threads;
  StdoutCapture out;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] {
      uint8_t* rec = nullptr;
      for (;;) {
        if (data_queue_pop(ids[i], &rec) > 0) got[i].push_back(rec);
        if (fed && uint32_t(data_queue_get_popid(ids[i])) == last) break;
      }
    });
  feed(150, 4);
  last = (q_->push_id + QV_QUEUE_ENTRIES - 1) % QV_QUEUE_ENTRIES;
  fed = true;
  for (auto& t : threads) t.join();
  out.text();
  const auto table = by_offset();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("mask " + std::to_string(masks[i]));
    ASSERT_FALSE(got[i].empty());
    std::vector<QueueRecord> recs;
    for (uint8_t* p : got[i]) {
      auto it = table.find(offset_of(p));
      ASSERT_NE(it, table.end());
      recs.push_back(it->second);
    }
    // From its first record on, each reader saw all of its share.
    expect_replay(recs, masks[i], recs.front().index, false);
  }
}

TEST_F(ReaderTest, ClosingAReaderWaitsUntilThePopOnItHasLeft) {
  map_queue(start_encoder(320, 180));
  const int id = data_queue_create_pop(3);
  std::atomic<int> result{-1};
  StdoutCapture out;
  std::thread popper([&] {
    uint8_t* rec = nullptr;
    result = data_queue_pop(id, &rec);
  });
  // Nothing is pushed: the pop sits in the encoder's queue wait.
  bool in_pop = false;
  while (!in_pop && result == -1) {
    std::lock_guard<std::mutex> g(data_queue_status->slot_lock);
    in_pop = data_queue_status->users[id] == 1;
  }
  EXPECT_EQ(data_queue_close_pop(id), 1);
  popper.join();
  out.text();
  EXPECT_TRUE(in_pop) << "the pop ended before the close";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(data_queue_status->pop[id], nullptr);
  uint8_t* rec = nullptr;
  EXPECT_EQ(data_queue_pop(id, &rec), 0);
}

TEST_F(ReaderTest, PopWithTheEncoderIdleReturnsAfterOneWait) {
  map_queue(start_encoder(320, 180));
  feed(30);
  const int id = data_queue_create_pop(3);
  StdoutCapture out;
  ASSERT_FALSE(pop_all(id).empty());
  // Nothing more comes: the next pop gives up after the first wait that
  // timed out, rather than waiting on for a hundred of them.
  hostk::printk_clear();
  uint8_t* rec = nullptr;
  EXPECT_EQ(data_queue_pop(id, &rec), 0);
  out.text();
  const std::string log = hostk::printk_text();
  size_t waits = 0;
  for (size_t at = log.find("Encoder Queue Read Time Out"); at != std::string::npos;
       at = log.find("Encoder Queue Read Time Out", at + 1))
    ++waits;
  EXPECT_EQ(waits, 1u) << log;
}

TEST_F(ReaderTest, AudioBlocksGoToTheEncoderInPairs) {
  map_queue(start_encoder(320, 180));
  XAppIf_SupportRearCam = 0;
  feed_front(3);
  uint8_t a[2048], b[2048], big[DATA_QUEUE_AUDIO_BLOCK_MAX + 1] = {};
  std::memset(a, 0x11, sizeof a);
  std::memset(b, 0x22, sizeof b);
  EXPECT_EQ(data_queue_push_audio_to_devicedriver(big, sizeof big), -1) << "a block too large for the packet";
  EXPECT_EQ(data_queue_push_audio_to_devicedriver(a, sizeof a), 1);
  EXPECT_EQ(data_queue_push_audio_to_devicedriver(b, sizeof b), 1);
  // The encoder holds the packet until its next record; the next pair is
  // refused by the device, after the first block of it was only kept.
  EXPECT_EQ(data_queue_push_audio_to_devicedriver(b, sizeof b), 1);
  EXPECT_EQ(data_queue_push_audio_to_devicedriver(a, sizeof a), -1);
  feed_front(2);
  const auto all = records();
  std::vector<QueueRecord> audio;
  for (const auto& r : all)
    if (r.audio()) audio.push_back(r);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].h.a_length, 4096u);
  EXPECT_EQ(audio[0].h.v_length, 0u);
  const uint8_t* pcm = q_->buffer + audio[0].offset + 72;
  EXPECT_EQ(std::memcmp(pcm, a, 2048), 0);
  EXPECT_EQ(std::memcmp(pcm + 2048, b, 2048), 0);
}

}  // namespace
