// The encoder module as the recorder drives it: "/dev/vpu_enc" commands, the
// mapped stream queue, frames stepped through the capture paths, the model
// codec behind the codec kit.
#include <atomic>
#include <chrono>
#include <thread>

#include "encunit_fixture.h"

// The capture path 0's encoder hook as the module set it.
extern "C" int (*hostk_fcn_ost_enc_push0)(struct queue_unit*);

namespace {

// Whether cond comes true within the time given (polling).
bool within(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  // The condition is tested before the clock, so it runs at least once even with a zero limit, and
  // one that came true during the last sleep still counts.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(EncunitTest, VideoRecordsCarryTheirHeaderFields) {
  start({640, 360, 30, 10, 2000});
  uint8_t gs[32], gps[64];
  // The two patterns cover separate ranges, 0x10 to 0x2F and 0x80 to 0xBF, so a byte of one block
  // found in the other's place shows up in the comparisons below.
  for (int i = 0; i < 32; ++i) gs[i] = uint8_t(0x10 + i);
  for (int i = 0; i < 64; ++i) gps[i] = uint8_t(0x80 + i);
  // Longer side data than the header has room for is cut, not spilled.
  cam::set_side_data(0, gs, 32, gps, 64);
  step(0, 41);
  expect_intact();
  auto v = video(records(), 0);
  // Without this check an empty queue would pass, as the loop below would then compare nothing.
  ASSERT_FALSE(v.empty());
  for (size_t i = 0; i < v.size(); ++i) {
    const qv_fsh_t& h = v[i].h;
    SCOPED_TRACE("picture " + std::to_string(i));
    EXPECT_EQ(h.version, QV_FSH_VERSION);
    EXPECT_EQ(h.ch_seq, i & 0xFF);
    EXPECT_EQ(h.v_res, 0u);
    EXPECT_EQ(h.codec_type, 1u);
    EXPECT_EQ(h.fps, 30u);
    EXPECT_EQ(h.fld_split, 1u);
    EXPECT_EQ(h.fld_cnt, i % 30);
    EXPECT_EQ(h.a_length, 0u);
    EXPECT_EQ(h.net_skip, 0u);
    EXPECT_EQ(0, std::memcmp(reinterpret_cast<const uint8_t*>(&h) + 40, gs, 12));
    // The first block's 12 bytes end at 40 + 12 = 52, where these 20 begin, and 52 + 20 = 72 is
    // the whole header. Had the first block spilled, its byte 12 (0x1C) would stand here instead
    // of 0x80.
    EXPECT_EQ(0, std::memcmp(reinterpret_cast<const uint8_t*>(&h) + 52, gps, 20));
    const bool key = i % 10 == 0;
    EXPECT_EQ(h.vop_type, key ? 1u : 0u);
    // The low five bits of the byte after the start code give the NAL type: 0x67 is an SPS (7),
    // 0x68 a PPS (8), 0x65 an IDR slice (5) and 0x41 a non-IDR slice (1). memcmp is needed because
    // the start code begins with zero bytes.
    if (key) {
      EXPECT_EQ(0, std::memcmp(v[i].payload, "\0\0\0\1\x67", 5));
      EXPECT_EQ(0, std::memcmp(v[i].payload + kSpsLen, "\0\0\0\1\x68", 5));
      EXPECT_EQ(0, std::memcmp(v[i].payload + kSpsLen + kPpsLen + 1, "\0\0\0\1\x65", 5));
    } else {
      EXPECT_EQ(0, std::memcmp(v[i].payload, "\0\0\0\1\x41", 5));
    }
    if (i) {
      const auto& p = v[i - 1].h;
      // msec alone falls back at each new second, so both fields are joined into milliseconds, in
      // 64 bits because seconds times 1000 can overflow 32. Equal stamps are allowed.
      EXPECT_GE(uint64_t(h.time) * 1000 + h.msec, uint64_t(p.time) * 1000 + p.msec);
    }
  }
}

TEST_F(EncunitTest, DecimationKeepsTheFieldCountWithinTheRate) {
  struct Case {
    unsigned mode, fps;
  } cases[] = {{0, 15}, {0, 7}, {1, 25}, {1, 12}};
  // 7 does not divide 30 and 12 does not divide 25, so those cases need uneven gaps between kept
  // frames. The key interval equals the rate, so fld_cnt returns to 0 exactly at the I-pictures:
  // at 7 fps, pictures 0, 7 and 14.
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " fps " + std::to_string(c.fps));
    unsigned mode = c.mode;
    // The mode goes first because the rates given to start are checked against the table of the
    // current mode.
    ASSERT_EQ(plat::ioctl(fd_, V_ENC_VIDEO_MODE, &mode), 0);
    // The reset drops the previous case's records, so index 0 below is this case's first picture.
    ASSERT_EQ(plat::ioctl(fd_, V_ENC_QUEUE_RESET), 0);
    start({640, 360, int(c.fps), int(c.fps), 1000}, {320, 180, int(c.fps), int(c.fps), 1000});
    step(0, 61);
    expect_intact();
    auto v = video(records(), 0);
    ASSERT_FALSE(v.empty());
    for (size_t i = 0; i < v.size(); ++i) {
      EXPECT_EQ(v[i].h.fps, c.fps);
      EXPECT_EQ(v[i].h.fld_cnt, i % c.fps) << "picture " << i;
      EXPECT_EQ(v[i].h.vop_type, i % c.fps == 0 ? 1u : 0u) << "picture " << i;
    }
  }
}

TEST_F(EncunitTest, AudioFollowsTheNextVideoRecord) {
  start({640, 360, 30, 30, 2000});
  // a_length is a 13-bit field, at most 8191, so 4096 fits it.
  unsigned size = 4096;
  ASSERT_EQ(plat::ioctl(fd_, V_ENC_AUDIO_INIT, &size), 0);
  step(0, 3);
  std::vector<uint8_t> pcm(size);
  // Seven is odd, so the bytes run through all 256 values before repeating, and a copy shifted by
  // less than 256 bytes would not match.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = uint8_t(i * 7);
  ASSERT_EQ(plat::ioctl(fd_, V_ENC_AUDIO_WRITE, pcm.data()), 0);
  std::vector<uint8_t> other(size, 0xEE);
  errno = 0;
  // The refused packet is filled with 0xEE, so the payload comparison further down also proves
  // that it did not overwrite the pending one.
  EXPECT_EQ(plat::ioctl(fd_, V_ENC_AUDIO_WRITE, other.data()), -1) << "a packet is still pending";
  // One more camera frame brings the video record behind which the pending packet is queued; that
  // makes the audio record the last and its video record the one before it.
  step(0, 1);
  auto all = records();
  ASSERT_GE(all.size(), 2u);
  const Record& a = all.back();
  const Record& vrec = all[all.size() - 2];
  EXPECT_EQ(a.h.startcode, QV_FSH_STARTCODE);
  EXPECT_EQ(a.h.a_length, size);
  EXPECT_EQ(a.h.v_length, 0u);
  // The length covers the 72-byte header and the payload: 72 + 4096 = 4168. The index entry has to
  // give the same size.
  EXPECT_EQ(a.h.fshlength, 72 + size);
  EXPECT_EQ(a.data_size, 72 + size);
  EXPECT_EQ(a.h.time, vrec.h.time);
  EXPECT_EQ(a.h.msec, vrec.h.msec);
  EXPECT_NE(vrec.h.v_length, 0u);
  EXPECT_EQ(0, std::memcmp(a.payload, pcm.data(), size));
  EXPECT_EQ(plat::ioctl(fd_, V_ENC_AUDIO_WRITE, other.data()), 0) << "the mailbox is free again";
  expect_intact();
}

TEST_F(EncunitTest, BadValuesAreRefusedAndChangeNothing) {
  start({640, 360, 30, 10, 2000});
  struct Case {
    const char* what;
    unsigned long cmd;
    std::function<void(encoder_change_param&, HAL_ENC_CH&, mv_param_t&, unsigned&)> fill;
  };
  // Each entry spoils otherwise ordinary arguments. The audio size 8192 is one more than the
  // 13-bit a_length can hold; the motion sizes come to 1936 wide and 1088 high.
  const Case cases[] = {
      {"fps above the table", V_ENC_SET_PARAM, [](auto& p, auto&, auto&, auto&) { p.enable[0] = 1; p.fps[0] = 31; }},
      {"gop beyond any sensible", V_ENC_SET_PARAM, [](auto& p, auto&, auto&, auto&) { p.enable[1] = 1; p.gop[1] = 1u << 30; }},
      {"quantiser bounds crossed", V_ENC_SET_PARAM,
       [](auto& p, auto&, auto&, auto&) { p.bitrate[0] = 1000; p.max_quant[0] = 20; p.min_quant[0] = 30; }},
      {"quantiser above 51", V_ENC_SET_PARAM,
       [](auto& p, auto&, auto&, auto&) { p.bitrate[0] = 1000; p.max_quant[0] = 60; p.min_quant[0] = 10; }},
      {"init frame rate", V_ENC_INIT, [](auto&, auto& c, auto&, auto&) { c.enc_param[0].enc.frameRate = 40; }},
      {"init key interval 0", V_ENC_INIT, [](auto&, auto& c, auto&, auto&) { c.enc_param[1].enc.keyInterval = 0; }},
      {"video mode", V_ENC_VIDEO_MODE, [](auto&, auto&, auto&, auto& w) { w = 2; }},
      {"audio size 0", V_ENC_AUDIO_INIT, [](auto&, auto&, auto&, auto& w) { w = 0; }},
      {"audio size 8192", V_ENC_AUDIO_INIT, [](auto&, auto&, auto&, auto& w) { w = 8192; }},
      {"motion channel", V_ENC_MOTION_INIT, [](auto&, auto&, auto& m, auto&) { m.channel = 2; }},
      {"motion width", V_ENC_MOTION_INIT, [](auto&, auto&, auto& m, auto&) { m.width = 121 * 16; }},
      {"motion height", V_ENC_MOTION_INIT, [](auto&, auto&, auto& m, auto&) { m.height = 68 * 16; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All arguments are rebuilt in each round, since fill changes them in place and a bad value
    // must not leak into the next case.
    encoder_change_param p{};
    HAL_ENC_CH cfg = config({640, 360, 30, 10, 2000}, {320, 180, 30, 30, 1000});
    mv_param_t m{0, 100, 7, 10, 640, 360, 0};
    unsigned word = 0;
    c.fill(p, cfg, m, word);
    // The video mode and audio size commands both take a plain word, so they share the last
    // branch.
    void* arg = c.cmd == V_ENC_SET_PARAM ? static_cast<void*>(&p)
                : c.cmd == V_ENC_INIT    ? static_cast<void*>(&cfg)
                : c.cmd == V_ENC_MOTION_INIT ? static_cast<void*>(&m)
                                             : static_cast<void*>(&word);
    // Clearing errno makes each case earn its own EINVAL; the previous case's value would
    // otherwise satisfy the check.
    errno = 0;
    EXPECT_EQ(plat::ioctl(fd_, c.cmd, arg), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  // Still NTSC at 30 fps with an I-picture every 10, and 4096-byte audio
  // refused nowhere: the old settings hold.
  ASSERT_EQ(plat::ioctl(fd_, V_ENC_QUEUE_RESET), 0);
  step(0, 31);
  auto v = video(records(), 0);
  ASSERT_FALSE(v.empty());
  // The queue reset does not restart the picture sequence, so the first stored picture may lie in
  // the middle of a group. The interval is therefore counted from the first I-picture found: if
  // that is index 7, the next are due at 17 and 27.
  const size_t first_key =
      std::find_if(v.begin(), v.end(), [](const Record& r) { return r.h.vop_type == 1; }) - v.begin();
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(v[i].h.fps, 30u);
    if (i >= first_key) {
      EXPECT_EQ(v[i].h.vop_type, (i - first_key) % 10 == 0 ? 1u : 0u) << "picture " << i;
    }
  }
}

TEST_F(EncunitTest, PalRatesAreCheckedAgainstThePalTable) {
  unsigned pal = 1;
  ASSERT_EQ(plat::ioctl(fd_, V_ENC_VIDEO_MODE, &pal), 0);
  // V_ENC_INIT is called directly here, without the fixture's start, so the cameras are set to 25
  // fps by hand.
  ASSERT_EQ(cam::configure(0, 640, 360, 25), 0);
  ASSERT_EQ(cam::configure(1, 320, 180, 25), 0);
  HAL_ENC_CH cfg = config({640, 360, 26, 26, 2000}, {320, 180, 25, 25, 1000});
  errno = 0;
  EXPECT_EQ(plat::ioctl(fd_, V_ENC_INIT, &cfg), -1);
  EXPECT_EQ(errno, EINVAL);
  // Only the rate is corrected and the key interval stays at 26, so the refusal above can be put
  // down to the rate alone.
  cfg.enc_param[0].enc.frameRate = 25;
  ASSERT_EQ(plat::ioctl(fd_, V_ENC_INIT, &cfg), 0);
  encoder_change_param p{};
  p.enable[0] = 1;
  p.fps[0] = 26;
  errno = 0;
  EXPECT_EQ(plat::ioctl(fd_, V_ENC_SET_PARAM, &p), -1);
  EXPECT_EQ(errno, EINVAL);
  p.fps[0] = 25;
  EXPECT_EQ(plat::ioctl(fd_, V_ENC_SET_PARAM, &p), 0);
}

TEST_F(EncunitTest, SetParamTakesEffectWithTheNextPicture) {
  start({640, 360, 30, 30, 2000});
  step(0, 6);
  encoder_change_param p{};
  p.enable[0] = 1;
  p.fps[0] = 15;
  // The old interval of 30 would place no I-picture so soon after the six frames above. An
  // I-picture at index 0 and then every fifth shows that the change begins a new group.
  p.gop[0] = 5;
  ASSERT_EQ(plat::ioctl(fd_, V_ENC_SET_PARAM, &p), 0);
  // Pictures made at the old rate are dropped here, so everything read back must carry the new
  // settings.
  ASSERT_EQ(plat::ioctl(fd_, V_ENC_QUEUE_RESET), 0);
  step(0, 31);
  auto v = video(records(), 0);
  ASSERT_FALSE(v.empty());
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(v[i].h.fps, 15u);
    EXPECT_EQ(v[i].h.fld_cnt, i % 15) << "picture " << i;
    EXPECT_EQ(v[i].h.vop_type, i % 5 == 0 ? 1u : 0u) << "picture " << i;
  }
}

TEST_F(EncunitTest, EvictionKeepsTheValidEntriesWhileAReaderLags) {
  struct Case {
    const char* what;
    int width, height;
    unsigned frames;
    int kbps;
    bool data_laps;
  } cases[] = {
      // Small pictures: the index table laps long before the data ring.
      {"index laps first", 320, 180, 10100, 200, false},
      // Large pictures: the data ring laps first, and an I-picture at the
      // lowest quantiser does not fit the largest record.
      {"data laps first", 1920, 1080, 1500, 20000, true},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!first) {
      ASSERT_EQ(plat::ioctl(fd_, V_ENC_QUEUE_RESET), 0);
    }
    first = false;
    start({c.width, c.height, 30, 30, c.kbps});
    bool lapped = false;
    // Checking every 250 frames catches damage near where it arises, not just in the final state.
    // std::min covers the remainder: 10100 frames are 40 full rounds and one of 100.
    for (unsigned done = 0; done < c.frames; done += 250) {
      step(0, std::min(250u, c.frames - done));
      // A fatal failure inside the helper only returns from the helper; this wrapper also ends the
      // test, so a broken queue is not stepped further.
      ASSERT_NO_FATAL_FAILURE(expect_intact()) << "after " << done + 250 << " frames";
      // Valid data ahead of the write position: the ring has wrapped.
      lapped = lapped || q_->queue_table[q_->vaild_end].data_offset > q_->buffer_wr_idx;
    }
    // The flag is kept once set, because a wrapped ring is visible only while the oldest record
    // lies ahead of the write position, which need not hold at the last check.
    EXPECT_EQ(lapped, c.data_laps);
  }
}

// The recorder resets the queue whenever recording changes; by then the
// index table has long lapped. The records since the reset are the queue's
// history, and by the lap markers a reader goes by no older entry is valid
// or available.
TEST_F(EncunitTest, ResetLeavesNoRecordFromBeforeIt) {
  start({320, 180, 30, 30, 1000});
  step(0, 10100);
  ASSERT_NE(q_->queue_loop_cnt, 0u) << "the index table has lapped";
  // The header is copied out before the reset, as the time and sequence number that the new
  // records are compared with.
  const qv_fsh_t last = records().back().h;
  const uint8_t last_seq = last.ch_seq;
  ASSERT_EQ(plat::ioctl(fd_, V_ENC_QUEUE_RESET), 0);
  step(0, 4);
  const uint32_t push = q_->push_id, oldest = q_->vaild_end, lap = q_->queue_loop_cnt;
  EXPECT_EQ(lap, 0u);
  ASSERT_GE(push, 3u);
  EXPECT_EQ(oldest, 0u) << "the history reaches back to the reset";
  // The reader's count: oldest to push, or a lap more when the oldest entry
  // carries another lap's marker.
  const uint32_t valid = q_->queue_table[oldest].loop_cnt == lap ? push - oldest : push + QV_QUEUE_ENTRIES - oldest;
  // With the oldest entry at 0 and bearing the current marker, the count is push - 0. A marker
  // left from another lap would add QV_QUEUE_ENTRIES to it.
  EXPECT_EQ(valid, push);
  for (uint32_t i = 0; i < QV_QUEUE_ENTRIES; ++i) {
    const qv_queue_unit& e = q_->queue_table[i];
    const bool since_reset = i >= oldest && i < push;
    // A reader takes an entry of this lap below push_id, one of another lap above it.
    const bool available = e.loop_cnt == lap ? i < push : i > push;
    // The whole table is walked because a stale marker anywhere misleads a reader. With push at 4,
    // an entry 5 still marked with lap 1 would count as available, so the reset has to bring the
    // markers of unused entries to the current lap too.
    ASSERT_EQ(available, since_reset) << "entry " << i << " lap " << e.loop_cnt;
    if (since_reset) {
      qv_fsh_t h;
      std::memcpy(&h, q_->buffer + e.data_offset, sizeof h);
      EXPECT_EQ(h.startcode, QV_FSH_STARTCODE);
      EXPECT_GT(uint64_t(h.time) * 1000 + h.msec, uint64_t(last.time) * 1000 + last.msec) << "entry " << i;
      // The subtraction wraps in 8 bits and gives 0xFF exactly when both numbers are equal: 200 -
      // 200 - 1 is -1, or 0xFF. A repeat of the last number from before the reset therefore fails.
      EXPECT_NE(uint8_t(h.ch_seq - last_seq - 1), 0xFF) << "entry " << i;
    } else {
      EXPECT_EQ(e.data_size, 0u) << "entry " << i;
    }
  }
  expect_intact();
}

TEST_F(EncunitTest, SecondInitStartsNoSecondThreadAndEncodingGoesOn) {
  start({640, 360, 30, 30, 2000});
  step(0, 3);
  start({640, 360, 30, 10, 2000});
  auto names = hostk::kthreads();
  // The count must be exactly one: two would mean that the second init started another thread,
  // none that it lost the first.
  EXPECT_EQ(std::count(names.begin(), names.end(), std::string("encoder_thread")), 1);
  ASSERT_EQ(plat::ioctl(fd_, V_ENC_QUEUE_RESET), 0);
  step(0, 12);
  auto v = video(records(), 0);
  ASSERT_FALSE(v.empty());
  // Re-init restarts the channel: it begins with an I-picture and the new gop.
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i].h.vop_type, i % 10 == 0 ? 1u : 0u) << "picture " << i;
}

TEST_F(EncunitTest, StopHandsFramesBackAndStartResumes) {
  start({640, 360, 30, 30, 2000});
  step(0, 3);
  ASSERT_EQ(plat::ioctl(fd_, V_ENC_STOP), 0);
  ASSERT_TRUE(cam::drain(0, 0)) << "the ring's frames went back";
  // The position is read only after the drain, when no frame is outstanding that could still move
  // it.
  const uint32_t before = q_->push_id;
  ASSERT_EQ(cam::step(0, 20), 20);
  ASSERT_TRUE(cam::drain(0, 0)) << "frames refused while stopped";
  EXPECT_EQ(q_->push_id, before);
  ASSERT_EQ(plat::ioctl(fd_, V_ENC_START), 0);
  step(0, 3);
  // push_id is a position in a table that wraps, so the test asks for a change and not for a
  // larger value.
  EXPECT_NE(q_->push_id, before);
  expect_intact();
}

TEST_F(EncunitTest, MappingIsCheckedAndWritable) {
  struct Case {
    size_t len;
    off_t off;
    bool ok;
  } cases[] = {{kMapLen + 4096, 0, false}, {4096, 4096, false}, {4096, 0, true}};
  // The first case is one page longer than the area, the second fits in length but starts at a
  // non-zero offset, and the third maps just the first page, which is allowed.
  for (const auto& c : cases) {
    void* p = plat::mmap(nullptr, c.len, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, c.off);
    EXPECT_EQ(p != MAP_FAILED, c.ok) << c.len << " at " << c.off;
    if (p != MAP_FAILED) {
      plat::munmap(p, c.len);
    }
  }
  start({640, 360, 30, 30, 2000});
  step(0, 3);
  // The recorder marks records it hands out.
  const qv_queue_unit& e = q_->queue_table[q_->vaild_end];
  auto* h = reinterpret_cast<qv_fsh_t*>(q_->buffer + e.data_offset);
  h->net_skip = 1;
  // Reading the queue again finds the mark in its oldest record, the one vaild_end points at, so
  // the write reached the shared buffer.
  EXPECT_EQ(records().front().h.net_skip, 1u);
}

TEST_F(EncunitTest, UnknownCommandsAndIdleWaitsReturnZero) {
  for (unsigned long cmd : {11ul, 29ul, 43ul}) EXPECT_EQ(plat::ioctl(fd_, cmd), 0) << cmd;
  EXPECT_NE(hostk::printk_text().find("Unsupported ioctl[43]"), std::string::npos);
  // Nothing has been started, so no picture can end the wait. A timeout returns 0 as well, which
  // leaves the log line checked next as the evidence that it happened.
  EXPECT_EQ(plat::ioctl(fd_, V_ENC_QUEUE_WAIT), 0);
  EXPECT_NE(hostk::printk_text().find("Encoder Queue Read Time Out"), std::string::npos);
}

// A capture path still inside the module's hook when unload begins: unload
// waits for it, and the frame it handed in goes back with the ring.
TEST_F(EncunitTest, UnloadWaitsForAHookThatIsRunning) {
  start({640, 360, 30, 30, 2000});
  step(0, 3);
  // Without the thread no picture is encoded: the hook's is then the only
  // wake-up in interrupt context.
  ASSERT_EQ(hostk::stop_kthread("encoder_thread"), 0);
  // Starting from zero outstanding frames, the count of 1 seen later can only be the frame handed
  // in by the thread below.
  ASSERT_EQ(cam::stats(0).outstanding, 0u);
  // A failing ASSERT returns from the test at once; the destructor lifts the hold on that path
  // too, so it does not outlast the test.
  struct Release {
    ~Release() { hostk::hold_irq_wakeups(false); }
  } release;
  hostk::hold_irq_wakeups(true);
  // The step needs its own thread, because the call stays inside the module's hook for as long as
  // the wake-up is held.
  std::thread frame([] { cam::step(0, 1); });
  ASSERT_TRUE(within(std::chrono::seconds(5), [] { return hostk::held_irq_wakeups() == 1; }));
  ASSERT_EQ(cam::stats(0).outstanding, 1u) << "the frame is in the ring";

  unmap();
  // The flag is atomic because this thread polls it while the other runs; result and message are
  // plain and are read only after the join.
  std::atomic<bool> unloaded{false};
  int result = -1;
  std::string message;
  std::thread unload([&] {
    result = hostk::rmmod("encunit", &message);
    unloaded = true;
  });
  // The module clears its hook pointer early in unload, so a null pointer shows that unload is
  // under way while the hook is still held.
  ASSERT_TRUE(within(std::chrono::seconds(5), [] { return hostk_fcn_ost_enc_push0 == nullptr; }))
      << "unload has begun";
  // Here a timeout is the good outcome: for 300 ms neither may unload finish nor the frame go
  // back. A passing run always spends that full time.
  const bool went_on = within(std::chrono::milliseconds(300),
                              [&] { return unloaded.load() || cam::stats(0).outstanding == 0; });
  EXPECT_FALSE(went_on) << "unload went on while the hook ran";
  // The hold has to end before the joins: the hook returns only then, and unload in turn waits for
  // the hook.
  hostk::hold_irq_wakeups(false);
  frame.join();
  unload.join();
  EXPECT_EQ(result, 0) << message;
  EXPECT_FALSE(hostk::module_loaded("encunit"));
  EXPECT_EQ(hostk::printk_text().find("BUG"), std::string::npos) << hostk::printk_text();
  EXPECT_EQ(cam::stats(0).outstanding, 0u) << "the frame went back";
}

}  // namespace
