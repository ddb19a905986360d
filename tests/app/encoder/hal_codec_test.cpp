// The codec layer against stand-in nodes: what it sends the codec manager,
// the encoder and the decoder, and how it copes with nodes that fail.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec_nodes.h"
#include "hal/quince/hal_codec.h"

namespace {

// The clock request goes to the codec manager with six 32-bit integers, hence the 24 bytes
// registered for it below. Width and height sit at positions 1 and 2.
constexpr unsigned long kClock = 10;
// Request numbers of the decoder node. The query hands an offset back through its pointer
// argument, while the push carries only a length.
constexpr unsigned long kDecChannel = 11, kDecQuery = 40, kDecPush = 41, kDecStart = 42, kDecStop = 43,
                        kDecClear = 44, kDecDebug = 45;

// Reads a recorded argument back as the type the request should carry. A wrong size fails the test
// without stopping it, so the copy takes the smaller of the two sizes: a short record leaves the
// tail of v zero, a long one is cut. T has to be trivially copyable.
template <typename T>
T as(const NodeRequest& r) {
  T v{};
  EXPECT_EQ(r.arg.size(), sizeof v) << "request " << r.cmd;
  std::memcpy(&v, r.arg.data(), std::min(sizeof v, r.arg.size()));
  return v;
}

// Splits a record into 32-bit integers, so a whole record can be compared in one expectation. The
// division drops a tail of one to three bytes; 24 bytes give six values.
std::vector<int32_t> ints(const NodeRequest& r) {
  std::vector<int32_t> v(r.arg.size() / 4);
  std::memcpy(v.data(), r.arg.data(), v.size() * 4);
  return v;
}

// The request numbers in the order the node recorded them. Comparing the whole list catches a
// missing, extra or misplaced request, which a look at single requests would not.
std::vector<unsigned long> cmds(CodecNode* n) {
  std::vector<unsigned long> v;
  for (auto& r : n->requests()) v.push_back(r.cmd);
  return v;
}

// Builds one stream record. The paired size and rate fields get equal values, min_quant equals
// init_quant, and max_quant is fixed at 50; whatever is not set here stays zero.
enc_stream_param stream(uint16_t w, uint16_t h, int fps, int kbps, int sub, int std_, int quant) {
  enc_stream_param s{};
  s.width = s.width2 = w;
  s.height = s.height2 = h;
  s.fps = s.fps2 = fps;
  s.bitrate = kbps;
  s.sub_stream = sub;
  s.video_std = std_;
  s.init_quant = s.min_quant = quant;
  s.max_quant = 50;
  return s;
}

// A channel record as the codec layer fills it from one stream record.
void expect_channel(const zeb_enc_channel_param& c, int index, int enabled, const enc_stream_param& s) {
  SCOPED_TRACE("channel record " + std::to_string(index));
  EXPECT_EQ(c.channel, index);
  // The flag is passed in separately because a sub stream is switched on by its main stream's
  // record, not by its own: channel 2 takes its values from table[2] but its flag from table[0].
  EXPECT_EQ(c.enabled, enabled);
  EXPECT_EQ(c.inputType, 0);
  EXPECT_EQ(c.di_mode, 0);
  EXPECT_EQ(c.enc.enc_type, 0);
  EXPECT_EQ(c.enc.init_quant, s.init_quant);
  EXPECT_EQ(c.enc.max_quant, s.max_quant);
  EXPECT_EQ(c.enc.min_quant, s.min_quant);
  EXPECT_EQ(c.enc.frameRate, s.fps);
  EXPECT_EQ(c.enc.bitRate, s.bitrate);
  // The key interval is expected to equal the frame rate, one key frame a second: 30 for the 30
  // fps stream, 15 for the 15 fps one.
  EXPECT_EQ(c.enc.keyInterval, s.fps);
  // Source and destination sizes both come from the same stream size, so no scaling is asked for.
  EXPECT_EQ(c.enc.srcWidth, s.width);
  EXPECT_EQ(c.enc.desWidth, s.width);
  EXPECT_EQ(c.enc.srcHeight, s.height);
  EXPECT_EQ(c.enc.desHeight, s.height);
  EXPECT_EQ(c.vp_param.is_3DI, 0);
  EXPECT_EQ(c.vp_param.is_denoise, 0);
  EXPECT_EQ(c.vp_param.denoise_mode, 0);
}

// Compares the raw bytes, so each field counts, including those expect_channel does not look at.
bool all_zero(const zeb_enc_channel_param& c) {
  static const zeb_enc_channel_param zero{};
  return std::memcmp(&c, &zero, sizeof c) == 0;
}

// The encoder side keeps its set-up for the process, so its story is told
// in one test: failed opens, the retry, then the requests of each call.
TEST(HalCodecEncoder, SetUpIsRetriedUntilBothNodesOpenAndEachCallSendsItsRequest) {
  CodecNode* mgr = codec_nodes().mgr;
  CodecNode* enc = codec_nodes().enc;
  mgr->clear();
  enc->clear();
  mgr->record_size(kClock, 24);
  enc->record_size(V_ENC_VIDEO_MODE, 4);
  enc->record_size(V_ENC_INIT, sizeof(HAL_ENC_CH));
  enc->record_size(V_ENC_SET_PARAM, sizeof(encoder_change_param));
  enc->record_size(V_ENC_DEBUG_MGS, 4);
  enc->record_size(V_ENC_AUDIO_INIT, 4);
  // Open counts are compared as differences from here, so the checks hold whatever the nodes
  // counted before this test. A refused open does not add to the count.
  const int mgr_opens = mgr->opens, enc_opens = enc->opens;

  // Records 0 and 1 are the main streams of two cameras, 2 and 3 their sub streams. Sizes differ
  // in each record, so a channel filled from the wrong one shows up.
  enc_stream_param table[ENC_STREAM_RECORDS] = {};
  table[0] = stream(1280, 720, 30, 4096, 1, 0, 20);
  table[1] = stream(1920, 1080, 15, 2048, 0, 0, 24);
  table[2] = stream(640, 360, 30, 1024, 0, 0, 0);
  table[3] = stream(480, 320, 30, 1024, 0, 0, 0);

  // Neither node opens: nothing is set up and nothing sent.
  mgr->fail_open = true;
  // The open failure is reported on stderr and the refused calls on stdout, so both are captured.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(hal_encoder_init(2, table), 0);
  EXPECT_EQ(hal_encoder_set_start(), 0);
  encoder_change_param change{};
  EXPECT_EQ(hal_encoder_change_info(&change), 0);
  EXPECT_EQ(hal_encoder_audio_adjust_onepacketsize_Ofdriverbuffer(4096), 0);
  // The debug switch returns 1 even with no encoder open; only the console line tells that nothing
  // was sent.
  EXPECT_EQ(hal_encoder_onoff_debug_message(1), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Open [/dev/vpu_mgr] failed: "), std::string::npos);
  EXPECT_NE(out.find("start encoder failed"), std::string::npos) << out;
  EXPECT_NE(out.find("open yet"), std::string::npos) << out;

  // The codec manager opens, the encoder does not: the manager is kept.
  mgr->fail_open = false;
  enc->fail_open = true;
  EXPECT_EQ(hal_encoder_init(2, table), 0);
  // Now both open; the manager is not opened a second time.
  enc->fail_open = false;
  // Third attempt: the manager is still open from the second, so this call opens just the encoder
  // and returns a descriptor, which the later set-ups must return again.
  const int fd = hal_encoder_init(1, table);
  EXPECT_GT(fd, 0);
  EXPECT_EQ(mgr->opens - mgr_opens, 1);
  EXPECT_EQ(enc->opens - enc_opens, 1);
  ASSERT_EQ(mgr->requests(kClock).size(), 1u);
  EXPECT_EQ(ints(mgr->requests(kClock)[0]), (std::vector<int32_t>{2, 1920, 1080, 0x18000, 30, 0}));

  // One camera: channel records 0 and 1 from stream records 0 and 1 (its
  // sub stream follows main record 0's flag); the rest keep the zeros.
  ASSERT_EQ(cmds(enc), (std::vector<unsigned long>{V_ENC_VIDEO_MODE, V_ENC_INIT}));
  // The list of request numbers was asserted just above, so indexing requests 0 and 1 is within
  // bounds.
  EXPECT_EQ(as<uint32_t>(enc->requests()[0]), 0u);
  HAL_ENC_CH b = as<HAL_ENC_CH>(enc->requests()[1]);
  // The count is 5 whatever the number of cameras; unused channels are told apart by their zeroed
  // records.
  EXPECT_EQ(b.channel_cnt, 5);
  // With one camera, channel 1 is filled from stream record 1 and is on because
  // table[0].sub_stream is 1. With two cameras, in the cases below, the same channel is the second
  // main stream.
  expect_channel(b.enc_param[0], 0, 1, table[0]);
  expect_channel(b.enc_param[1], 1, 1, table[1]);
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(all_zero(b.enc_param[i])) << i;

  struct Case {
    const char* what;
    // video_std goes into table[0], and mode is the value the device should get: 1 stays 1, while
    // 0 and 2 both go out as 0.
    int video_std;
    uint32_t mode;
    // These go into the main records 0 and 1 and come back as the enabled flags of channels 2 and
    // 3.
    int sub0, sub1;
  } cases[] = {
      {"NTSC, front sub stream on", 0, 0, 1, 0},
      {"PAL, rear sub stream on", 1, 1, 0, 1},
      {"standard 2 goes out as NTSC", 2, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the request log, so the list compared below holds this pass's two requests alone.
    enc->clear();
    enc->record_size(V_ENC_VIDEO_MODE, 4);
    enc->record_size(V_ENC_INIT, sizeof(HAL_ENC_CH));
    // The table is changed in place and carries over to the next pass, so each case sets all three
    // fields.
    table[0].video_std = c.video_std;
    table[0].sub_stream = c.sub0;
    table[1].sub_stream = c.sub1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(hal_encoder_init(2, table), fd);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(cmds(enc), (std::vector<unsigned long>{V_ENC_VIDEO_MODE, V_ENC_INIT}));
    EXPECT_EQ(as<uint32_t>(enc->requests()[0]), c.mode);
    b = as<HAL_ENC_CH>(enc->requests()[1]);
    EXPECT_EQ(b.channel_cnt, 5);
    expect_channel(b.enc_param[0], 0, 1, table[0]);
    expect_channel(b.enc_param[1], 1, 1, table[1]);
    // A sub stream that is off still carries its sizes and rates.
    expect_channel(b.enc_param[2], 2, c.sub0, table[2]);
    expect_channel(b.enc_param[3], 3, c.sub1, table[3]);
    EXPECT_TRUE(all_zero(b.enc_param[4]));
    // The gop value in the line is the frame rate again, and min_quant repeats init_quant as
    // stream() set them.
    const std::string line0 = "enc[0]: res:1280x720, fps:30, bitrate:4096, gop:30, substream:" +
                              std::to_string(c.sub0) + ", init_quant:20, min_quant:20, max_quant:50 <<<<<";
    const std::string line1 = "enc[1]: res:1920x1080, fps:15, bitrate:2048, gop:15, substream:" +
                              std::to_string(c.sub1) + ", init_quant:24, min_quant:24, max_quant:50 <<<<<";
    EXPECT_NE(log.find(line0), std::string::npos) << log;
    EXPECT_NE(log.find(line1), std::string::npos) << log;
    EXPECT_NE(log.find("HAL:: hal_encoder_init => OK"), std::string::npos) << log;
  }
  EXPECT_EQ(mgr->opens - mgr_opens, 1) << "a second set-up reuses the descriptors";
  EXPECT_EQ(enc->opens - enc_opens, 1);

  // The other calls, one request each.
  enc->clear();
  enc->record_size(V_ENC_SET_PARAM, sizeof(encoder_change_param));
  enc->record_size(V_ENC_DEBUG_MGS, 4);
  enc->record_size(V_ENC_AUDIO_INIT, 4);
  // Unusual answers show which calls hand the device's result through: the queue wait must return
  // 7 and the audio write -1, while start, stop and reset turn theirs into 1 or 0.
  enc->answer(V_ENC_AUDIO_WRITE, -1);
  enc->answer(V_ENC_QUEUE_WAIT, 7);
  change.enable[1] = 1;
  change.fps[1] = 12;
  testing::internal::CaptureStdout();
  EXPECT_EQ(hal_encoder_set_start(), 1);
  EXPECT_EQ(hal_encoder_set_stop(), 1);
  EXPECT_EQ(hal_data_queue_reset(), 1);
  EXPECT_EQ(hal_data_queue_wait(), 7);
  EXPECT_EQ(hal_encoder_change_info(&change), 1);
  EXPECT_EQ(hal_encoder_onoff_debug_message(1), 1);
  // An argument other than 1 is not passed on as it is: 5 reaches the device as 0, as the second
  // debug request below shows.
  EXPECT_EQ(hal_encoder_onoff_debug_message(5), 1);
  // This call returned 0 with the encoder closed as well, so its result proves nothing; the
  // recorded 4096 checked below does.
  EXPECT_EQ(hal_encoder_audio_adjust_onepacketsize_Ofdriverbuffer(4096), 0);
  uint8_t pcm[4096] = {};
  EXPECT_EQ(hal_encoder_audio_transmit_to_device_driver(pcm, sizeof pcm), -1) << "the device's refusal";
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find(">>>>> Start Encoder"), std::string::npos) << log;
  EXPECT_NE(log.find(">>>>> stop Encoder"), std::string::npos) << log;
  EXPECT_NE(log.find(">>>>> reset Encoder"), std::string::npos) << log;
  ASSERT_EQ(cmds(enc), (std::vector<unsigned long>{V_ENC_START, V_ENC_STOP, V_ENC_QUEUE_RESET, V_ENC_QUEUE_WAIT,
                                                   V_ENC_SET_PARAM, V_ENC_DEBUG_MGS, V_ENC_DEBUG_MGS,
                                                   V_ENC_AUDIO_INIT, V_ENC_AUDIO_WRITE}));
  EXPECT_EQ(enc->requests(V_ENC_QUEUE_WAIT)[0].value, 0u);
  // The write request carries the buffer's address and no length. The packet size reached the
  // device earlier, in the audio set-up request.
  EXPECT_EQ(enc->requests(V_ENC_AUDIO_WRITE)[0].value, reinterpret_cast<uintptr_t>(pcm));
  const auto sent = as<encoder_change_param>(enc->requests(V_ENC_SET_PARAM)[0]);
  EXPECT_EQ(std::memcmp(&sent, &change, sizeof sent), 0);
  EXPECT_EQ(as<uint32_t>(enc->requests(V_ENC_DEBUG_MGS)[0]), 1u);
  EXPECT_EQ(as<uint32_t>(enc->requests(V_ENC_DEBUG_MGS)[1]), 0u);
  EXPECT_EQ(as<uint32_t>(enc->requests(V_ENC_AUDIO_INIT)[0]), 4096u);

  // A refused request is reported as failed.
  enc->answer(V_ENC_START, -1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(hal_encoder_set_start(), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("start encoder failed"), std::string::npos);

  // Clock classes.
  struct Clock {
    // The class picks the size sent to the manager. Class 7 has no size of its own, yet a record
    // still goes out, with 0x0.
    int cls, w, h;
  } clocks[] = {{0, 1920, 1080}, {1, 1280, 1024}, {7, 0, 0}};
  for (const auto& c : clocks) {
    mgr->clear();
    mgr->record_size(kClock, 24);
    testing::internal::CaptureStdout();
    hal_encoder_set_vpu_clock(c.cls);
    const std::string line = testing::internal::GetCapturedStdout();
    ASSERT_EQ(mgr->requests(kClock).size(), 1u) << c.cls;
    EXPECT_EQ(ints(mgr->requests(kClock)[0]), (std::vector<int32_t>{2, c.w, c.h, 0x18000, 30, 0}));
    EXPECT_NE(line.find("set clock [" + std::to_string(c.w) + "x" + std::to_string(c.h) + "]"), std::string::npos)
        << line;
  }
}

// The decoder side, likewise one story: opening after failed attempts,
// the start and channel records, and the bounds on every chunk.
TEST(HalCodecDecoder, OpensWhenItCanWithOneManagerDescriptorAndKeepsChunksInsideItsBuffer) {
  CodecNode* mgr = codec_nodes().mgr;
  CodecNode* dec = codec_nodes().dec;
  mgr->clear();
  dec->clear();
  mgr->record_size(kClock, 24);
  dec->record_size(kDecChannel, 96);
  dec->record_size(kDecStart, 68);
  dec->record_size(kDecPush, 4);
  dec->record_size(kDecDebug, 4);
  // Releases are counted too, to show that a half-finished opening gives its descriptor back.
  const int mgr_opens = mgr->opens, dec_opens = dec->opens, dec_releases = dec->releases;

  testing::internal::CaptureStdout();
  EXPECT_EQ(hal_decoder_onoff_debug_message(1), 1);
  EXPECT_TRUE(dec->requests().empty()) << "nothing is sent while the decoder is closed";

  // The node does not open; then it opens but refuses the channel record.
  dec->fail_open = true;
  // Decoder calls report failure as -1 and success as 0 here, unlike the encoder's start, which
  // returns 0 for failure and 1 for success.
  EXPECT_EQ(hal_decoder_set_start(), -1);
  dec->fail_open = false;
  dec->answer(kDecChannel, -1);
  EXPECT_EQ(hal_decoder_set_start(), -1);
  EXPECT_EQ(dec->releases - dec_releases, 1) << "the refused opening closes its descriptor";
  dec->answer(kDecChannel, 0);
  EXPECT_EQ(hal_decoder_set_start(), 0);
  // Starting an open decoder again sends another start record but opens nothing and sends no
  // second channel record.
  EXPECT_EQ(hal_decoder_set_start(), 0);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("open [/dev/vpu_dec] failed"), std::string::npos) << log;
  EXPECT_NE(log.find("Decoder DEC_SET_CHANNEL_PARAM failed"), std::string::npos) << log;
  EXPECT_NE(log.find("start decoder OK!!!"), std::string::npos) << log;
  // Four starts, two opens: the first was refused by the node, the second opened and was closed
  // again, the third stayed open and the fourth reused it.
  EXPECT_EQ(dec->opens - dec_opens, 2);
  EXPECT_EQ(mgr->opens - mgr_opens, 1) << "the codec manager is opened once for the decoder";
  for (auto& r : mgr->requests(kClock)) EXPECT_EQ(ints(r), (std::vector<int32_t>{0, 1920, 1080, 0, 30, 0}));
  EXPECT_EQ(mgr->requests(kClock).size(), 2u) << "one clock record per opening that reached the manager";
  // One channel record was refused and one accepted; index 1 is the accepted one.
  ASSERT_EQ(dec->requests(kDecChannel).size(), 2u);
  // 24 integers make up the 96 bytes registered above; all are zero but the three set on the next
  // line.
  std::vector<int32_t> channel(24, 0);
  channel[2] = channel[5] = channel[6] = 5;
  EXPECT_EQ(ints(dec->requests(kDecChannel)[1]), channel);
  ASSERT_EQ(dec->requests(kDecStart).size(), 2u);
  EXPECT_EQ(ints(dec->requests(kDecStart)[0]),
            (std::vector<int32_t>{640, 360, 0, 0, 640, 360, 30, 0, 0, 0, 0, 720, 480, 1, 30, 0, 0}));

  // Chunks: the decoder's offset, checked against the 5 MiB buffer.
  struct Case {
    const char* what;
    bool null_chunk;
    // query_result is what the offset request returns, offset what it writes through its pointer.
    // At the upper edge, 0x500000 - 20 plus 20 bytes ends exactly at the buffer's end and passes;
    // 0x500000 - 19 would end one byte past it and is refused.
    int query_result, offset, length, push_result;
    // result is the expected return value, pushed whether a push request must have gone out. The
    // two are checked apart from push_result because a refused push still returns 1.
    int result;
    bool pushed;
  } cases[] = {
      {"a chunk at the offset", false, 0, 100, 20, 0, 1, true},
      {"a refused push still counts as written", false, 0, 0, 16, -1, 1, true},
      {"a chunk ending at the buffer's end", false, 0, 0x500000 - 20, 20, 0, 1, true},
      {"no chunk", true, 0, 0, 20, 0, -1, false},
      {"no offset from the decoder", false, -1, 100, 20, 0, -1, false},
      {"a negative offset", false, 0, -4, 20, 0, -1, false},
      {"a chunk past the buffer's end", false, 0, 0x500000 - 19, 20, 0, -1, false},
  };
  uint8_t chunk[20];
  // The bytes run from 0xA0 to 0xB3, none of them zero, so even one copied byte upsets the count
  // of zeros below.
  for (size_t i = 0; i < sizeof chunk; ++i) chunk[i] = uint8_t(0xA0 + i);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dec->clear();
    // Wipes what the previous case copied; otherwise the check for an untouched buffer would fail
    // on old bytes.
    std::memset(dec->memory(), 0, dec->memory_size());
    // Replaces the handler on each pass. It holds a reference to c, so it is good only as long as
    // the cases array lives.
    dec->answer(kDecQuery, [&c](uintptr_t arg) {
      *reinterpret_cast<int32_t*>(arg) = c.offset;
      // The offset is written even when the query fails. In that case it is a usable 100, so the
      // chunk is refused only if the caller looks at the result.
      if (c.query_result < 0) errno = EIO;
      return c.query_result;
    });
    dec->answer(kDecPush, c.push_result);
    testing::internal::CaptureStdout();
    EXPECT_EQ(hal_decoder_write_data(c.null_chunk ? nullptr : chunk, c.length, 0), c.result);
    testing::internal::GetCapturedStdout();
    // Fatal on a mismatch, because the lines below index the first push request.
    ASSERT_EQ(dec->requests(kDecPush).size(), c.pushed ? 1u : 0u);
    if (c.null_chunk) {
      // A null chunk has to be turned away before the decoder is even asked for its offset.
      EXPECT_TRUE(dec->requests().empty());
    }
    if (c.pushed) {
      EXPECT_EQ(as<int32_t>(dec->requests(kDecPush)[0]), c.length);
      // The data goes into the mapping at the decoder's offset, and the push then tells only the
      // length. The copy is expected for a refused push too.
      EXPECT_EQ(std::memcmp(dec->memory() + c.offset, chunk, static_cast<size_t>(c.length)), 0);
    } else {
      // Counts zeros over the whole mapping, so a stray write anywhere in it is caught, not just
      // one at the offset.
      EXPECT_EQ(std::count(dec->memory(), dec->memory() + dec->memory_size(), 0), long(dec->memory_size()))
          << "nothing copied";
    }
  }

  dec->clear();
  dec->record_size(kDecDebug, 4);
  EXPECT_EQ(hal_decoder_set_stop(), 0);
  dec->answer(kDecStop, -1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(hal_decoder_set_stop(), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(">>>>> stop decoder failed"), std::string::npos);
  EXPECT_EQ(hal_decoder_clear_buffer(), 1);
  EXPECT_EQ(hal_decoder_onoff_debug_message(1), 1);
  // The refused stop is in the log as well: the node records a request whatever it answers.
  EXPECT_EQ(cmds(dec), (std::vector<unsigned long>{kDecStop, kDecStop, kDecClear, kDecDebug}));
  EXPECT_EQ(as<int32_t>(dec->requests(kDecDebug)[0]), 1);
}

}  // namespace
