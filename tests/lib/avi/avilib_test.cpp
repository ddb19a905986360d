// The AVI library on the bytes of the files it writes: the fixed header,
// the stream lists, the movi chunks with their padding, the idx1 entries,
// the size limit, failed writes on a failing card and the header rewrites.
#include "avi/avilib.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "avi_file.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "sandbox_fixture.h"

namespace {

namespace fs = std::filesystem;
using plat::host::FileCall;

// Drives the library's writing calls on a recording in a sandboxed card folder, then reads the
// file back as raw bytes and compares them with fixed offsets and numbers. The usual path is
// open_recording for a handle with its streams declared and its header written, chunk writes,
// AVI_close, and file() for a fresh copy of the bytes. Some tests look at the handle's own
// counters between writes, or move its position by hand. Card failures come from a fault hook that
// is switched through a flag in the test body and removed in TearDown.
constexpr const char* kFile = "/mnt/SD0/NORMAL/ch1_0000.avi";

// A key frame starts with its parameter sets; its fifth byte is 0x67.
std::string frame(size_t bytes, bool key) {
  // The filler byte 0x11 can't form a second start code. Both copies are limited to the frame's
  // size, so a request below five bytes gives a cut start code instead of a longer string.
  std::string f(bytes, '\x11');
  // In H.264 a start code is followed by the unit's header byte: 0x67 is a sequence parameter set,
  // 0x41 a slice of a non-key picture.
  const char head[] = {0, 0, 0, 1, static_cast<char>(key ? 0x67 : 0x41)};
  f.replace(0, std::min(bytes, sizeof head), head, std::min(bytes, sizeof head));
  return f;
}

class AviLib : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    fs::create_directories(host("/mnt/SD0/NORMAL"));
  }
  void TearDown() override {
    // The hook holds a pointer to a local flag of the test body, which is gone by now, so it has
    // to be removed before anything else writes.
    plat::host::set_file_fault(nullptr);
    SandboxTest::TearDown();
  }

  // A file set up as the recording writers set theirs up.
  avi_file_t* open_recording(int cameras, int width = 1280, double fps = 30, double rear_fps = 30) {
    avi_file_t* avi = AVI_open_output_file(kFile);
    // ASSERT_NE can't be used in a function that returns a value, so a failed open is reported
    // here and passed on as null. That is why callers assert on the handle again.
    EXPECT_NE(avi, nullptr);
    if (!avi) return nullptr;
    AVI_set_video(avi, width, 720, fps, "H264");
    // The rear stream takes number 01 and moves the later ones up: audio chunks are "01wb" with
    // one camera and "02wb" with two, front frame headers "02tx" and "03tx".
    if (cameras == 2) AVI_set_video_ch2(avi, 640, 480, rear_fps, "H264");
    AVI_set_audio(avi, 1, 22050, 16, 1);
    AVI_set_user(avi, 1);
    // The streams must be declared before this call, since it puts them into the header on the
    // card. A test that reads the file before the close sees the set-up from here.
    EXPECT_EQ(AVI_update_header(avi), 0);
    return avi;
  }

  // Reads the whole file again at each call, so a result kept in a variable doesn't follow later
  // writes.
  AviBytes file() const { return AviBytes(slurp(host(kFile))); }

  // Fails every write on the card with e while *on is true.
  void fail_writes(const bool* on, int e) {
    // The flag is read through the pointer at each write, so a test can turn the failure on and
    // off without setting a new hook. It must outlive the writes. Returning 0 lets a call through;
    // other file calls, such as the open, are not failed.
    plat::host::set_file_fault([on, e](const std::string&, FileCall call) {
      return call == FileCall::kWrite && *on ? e : 0;
    });
  }
};

TEST_F(AviLib, OneCameraFileHasTheFixedLayoutAndAnIndexOfEveryChunk) {
  avi_file_t* avi = open_recording(1);
  ASSERT_NE(avi, nullptr);
  // The 301-byte frame is the one odd payload, so the offsets checked below also depend on its pad
  // byte.
  const std::string key = frame(1000, true), p = frame(301, false), pcm(2048, '\x05'), fsh(72, '\x07');
  ASSERT_EQ(AVI_write_frame(avi, key.data(), static_cast<long>(key.size()), 1), 0);
  ASSERT_EQ(AVI_write_data(avi, fsh.data(), 72), 0);
  ASSERT_EQ(AVI_write_audio(avi, pcm.data(), static_cast<long>(pcm.size())), 0);
  ASSERT_EQ(AVI_write_frame(avi, p.data(), static_cast<long>(p.size()), 0), 0);
  ASSERT_EQ(AVI_write_data(avi, fsh.data(), 72), 0);
  ASSERT_EQ(AVI_close(avi), 0);

  const AviBytes f = file();
  EXPECT_EQ(f.tag(0), "RIFF");
  EXPECT_EQ(f.u32(4), f.size() - 8);
  EXPECT_EQ(f.tag(8), "AVI ");
  EXPECT_EQ(f.tag(12), "LIST");
  // The list length counts from offset 20, so the header list ends at 20 + 464 = 484, where the
  // padding chunk must start.
  EXPECT_EQ(f.u32(16), 464u);
  EXPECT_EQ(f.tag(20), "hdrl");
  EXPECT_EQ(f.tag(24), "avih");
  EXPECT_EQ(f.u32(28), 56u);
  EXPECT_EQ(f.u32(32), 33388u);  // 30 fps, 1280 wide
  EXPECT_EQ(f.u32(36), 10000000u);
  EXPECT_EQ(f.u32(44), 0x10010u);  // capture file, has index
  EXPECT_EQ(f.u32(48), 2u);        // front frames
  EXPECT_EQ(f.u32(56), 3u);        // video, audio, user
  EXPECT_EQ(f.u32(64), 1280u);
  EXPECT_EQ(f.u32(68), 720u);

  // Stream lists at 88 (video), 220 (audio), 328 (user), then the padding.
  EXPECT_EQ(f.stream_list(1), 220u);
  EXPECT_EQ(f.stream_list(2), 328u);
  EXPECT_EQ(f.stream_list(3), 484u);
  EXPECT_EQ(f.tag(108), "vids");
  EXPECT_EQ(f.tag(240), "auds");
  EXPECT_EQ(f.tag(348), "txts");
  EXPECT_EQ(f.tag(484), "JUNK");
  // 484 + 8 + 1544 = 2036: the padding fills the header so that the movi list starts at 2036 and
  // its first chunk at 2048, however many streams are declared.
  EXPECT_EQ(f.u32(488), 1544u);
  EXPECT_EQ(f.tag(2036), "LIST");
  EXPECT_EQ(f.tag(2044), "movi");

  const std::vector<AviChunk> chunks = f.movi();
  ASSERT_EQ(chunks.size(), 5u);
  const char* tags[] = {"00dc", "02tx", "01wb", "00dc", "02tx"};
  for (size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].tag, tags[i]) << i;
  EXPECT_EQ(chunks[0].data, key);
  EXPECT_EQ(chunks[3].data, p);

  // One entry per chunk in file order with absolute offsets; key frames and
  // audio are flagged 0x10.
  const std::vector<AviIndexEntry> idx = f.index();
  ASSERT_EQ(idx.size(), chunks.size());
  const uint32_t flags[] = {0x10, 0, 0x10, 0, 0};
  for (size_t i = 0; i < idx.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(idx[i].tag, chunks[i].tag);
    EXPECT_EQ(idx[i].flags, flags[i]);
    EXPECT_EQ(idx[i].offset, chunks[i].offset);
    EXPECT_EQ(idx[i].length, chunks[i].length);
  }
  // The file ends with the index; the movi list stops before it.
  const uint32_t idx1 = 2044 + f.u32(2040);
  // The list length counts from the "movi" word at 2044. Here the chunks take 1008, 80, 2056, 310
  // (with the pad byte) and 80 bytes, so idx1 is at 2048 + 3534 = 5582 and the length field holds
  // 3538.
  EXPECT_EQ(f.tag(idx1), "idx1");
  EXPECT_EQ(f.size(), idx1 + 8 + 16 * idx.size());
}

TEST_F(AviLib, TwoCameraFileDeclaresFourStreamsAndAlignsTheRearStart) {
  avi_file_t* avi = open_recording(2, 1280, 30, 15);
  ASSERT_NE(avi, nullptr);
  const std::string key = frame(500, true), p = frame(200, false), fsh(72, '\x07'), pcm(2048, '\x05');
  // The ten front frames come before the first rear one, so the rear stream must declare a start
  // later than zero.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(AVI_write_frame(avi, (i ? p : key).data(), i ? 200 : 500, i == 0), 0);
    ASSERT_EQ(AVI_write_data(avi, fsh.data(), 72), 0);
  }
  ASSERT_EQ(AVI_write_frame_ch2(avi, key.data(), 500, 1), 0);
  ASSERT_EQ(AVI_write_data_ch2(avi, fsh.data(), 72), 0);
  ASSERT_EQ(AVI_write_audio(avi, pcm.data(), 2048), 0);
  ASSERT_EQ(AVI_close(avi), 0);

  const AviBytes f = file();
  EXPECT_EQ(f.u32(16), 596u);
  EXPECT_EQ(f.u32(56), 4u);
  EXPECT_EQ(f.u32(48), 10u);
  const size_t front = f.stream_list(0), rear = f.stream_list(1), audio = f.stream_list(2), user = f.stream_list(3);
  EXPECT_EQ(rear, 220u);
  EXPECT_EQ(audio, 352u);
  EXPECT_EQ(user, 460u);
  // One past the last stream is the padding chunk. The second video list makes the header 132
  // bytes longer and the padding 132 shorter: 616 + 8 + 1412 is again 2036.
  EXPECT_EQ(f.stream_list(4), 616u);
  EXPECT_EQ(f.u32(620), 1412u);

  // strh data starts 20 bytes into a list, strf data 92 bytes into it.
  struct Field {
    const char* what;
    // An absolute file offset: the start of the stream's list, plus 20 or 92, plus the place in
    // the structure. The rear start, for example, is at 220 + 20 + 28 = 268 and the rear width at
    // 220 + 92 + 4 = 316.
    size_t at;
    uint32_t expect;
  } fields[] = {
      {"front scale", front + 20 + 20, 33388},
      {"front rate", front + 20 + 24, 1000000},
      {"front start", front + 20 + 28, 0},
      {"front length", front + 20 + 32, 10},
      {"front quality", front + 20 + 40, 0xFFFFFFFF},
      {"front strf size", front + 92, 40},
      {"front image size", front + 92 + 20, 1280 * 720},
      {"rear scale", rear + 20 + 20, 66889},  // 15 fps, by the front width
      {"rear start", rear + 20 + 28, 4},      // (10 - 1) x 33388 / 66889
      {"rear length", rear + 20 + 32, 1},
      {"rear width", rear + 92 + 4, 640},
      {"audio scale", audio + 20 + 20, 2},
      {"audio rate", audio + 20 + 24, 44100},
      {"audio length", audio + 20 + 32, 1024},
      {"audio buffer", audio + 20 + 36, 22050},
      {"audio sample size", audio + 20 + 44, 2},
      {"audio rate (strf)", audio + 92 + 4, 22050},
      {"audio bytes per second", audio + 92 + 8, 44100},
      {"user scale", user + 20 + 20, 33388},
      {"user length", user + 20 + 32, 10},  // the front camera's headers only
      {"user strf first word", user + 92, 100},
      {"user event type", user + 92 + 4, 1},
  };
  // Rate divided by scale gives units per second: 44100 / 2 = 22050 audio samples, so the audio
  // length is 2048 / 2 = 1024 samples, not bytes. For video, scale is the frame period in
  // microseconds and rate is 1,000,000.
  for (const auto& c : fields) EXPECT_EQ(f.u32(c.at), c.expect) << c.what;
  EXPECT_EQ(f.tag(rear + 20), "vids");
  EXPECT_EQ(f.tag(audio + 24), "WAV2");
  EXPECT_EQ(f.tag(user + 24), "USER");
  EXPECT_EQ(f.u16(audio + 92), 1);       // PCM
  EXPECT_EQ(f.u16(audio + 92 + 2), 1);   // mono
  EXPECT_EQ(f.u16(audio + 92 + 12), 2);  // block align
  EXPECT_EQ(f.u16(audio + 92 + 14), 16);

  const std::vector<AviChunk> chunks = f.movi();
  // Ten front frames with their headers make 20 chunks; the rear frame, its header and the audio
  // follow as 20, 21 and 22.
  ASSERT_EQ(chunks.size(), 23u);
  EXPECT_EQ(chunks[20].tag, "01dc");
  EXPECT_EQ(chunks[21].tag, "04tx");  // the rear headers' undeclared number
  EXPECT_EQ(chunks[22].tag, "02wb");
  EXPECT_EQ(chunks[1].tag, "03tx");
}

TEST_F(AviLib, FramePeriodFollowsTheFrontWidth) {
  struct Case {
    double fps;
    long width;
    uint32_t period;
  } cases[] = {
      {30, 1280, 33388}, {15, 1280, 66889}, {30, 1920, 33444}, {30, 640, 33333},
      {0.0005, 1280, 0}, {0, 1920, 0},      {0.05, 1280, 20000000},  // at the bias: no division by zero
  };
  // The values fit 1,000,000 / (fps - bias), cut to a whole number, with a bias of 0.05 at width
  // 1280, 0.1 at 1920 and none at 640: 1,000,000 / 29.95 = 33388.98 gives 33388. At exactly 0.05
  // fps the bias is not taken off, which gives 20,000,000.
  for (const auto& c : cases) EXPECT_EQ(AVI_frame_period(c.fps, c.width), c.period) << c.fps << " @" << c.width;
}

TEST_F(AviLib, ZeroRateStreamsGetNoPeriodAndNoStartOffset) {
  avi_file_t* avi = open_recording(2, 1280, 30, 0);
  ASSERT_NE(avi, nullptr);
  const std::string key = frame(100, true);
  ASSERT_EQ(AVI_write_frame(avi, key.data(), 100, 1), 0);
  // With two front frames the rear start would be (2 - 1) x 33388 divided by the rear period. That
  // period is 0 here, so the division must be skipped.
  ASSERT_EQ(AVI_write_frame(avi, key.data(), 100, 1), 0);
  ASSERT_EQ(AVI_write_frame_ch2(avi, key.data(), 100, 1), 0);
  ASSERT_EQ(AVI_close(avi), 0);
  const AviBytes f = file();
  const size_t rear = f.stream_list(1);
  EXPECT_EQ(f.u32(rear + 20 + 20), 0u);  // scale
  EXPECT_EQ(f.u32(rear + 20 + 28), 0u);  // start
}

TEST_F(AviLib, OddChunksArePaddedAndIndexedAtTheirRealOffset) {
  avi_file_t* avi = open_recording(1);
  ASSERT_NE(avi, nullptr);
  // 73 bytes need one pad byte. The chunk and the index both state 73, yet the next chunk starts
  // 74 bytes after the first one's data, at 2048 + 8 + 74 = 2130.
  const std::string odd = frame(73, true), next = frame(10, false);
  ASSERT_EQ(AVI_write_frame(avi, odd.data(), 73, 1), 0);
  ASSERT_EQ(AVI_write_frame(avi, next.data(), 10, 0), 0);
  ASSERT_EQ(AVI_close(avi), 0);
  const AviBytes f = file();
  EXPECT_EQ(f.u32(2048 + 4), 73u);
  EXPECT_EQ(f.bytes()[2048 + 8 + 73], '\0');
  const uint32_t second = 2048 + 8 + 74;
  EXPECT_EQ(f.tag(second), "00dc");
  const auto idx = f.index();
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx[0].length, 73u);
  EXPECT_EQ(idx[1].offset, second);
}

TEST_F(AviLib, EmptyFileIsItsHeaderAndAnEmptyIndex) {
  avi_file_t* avi = open_recording(1);
  ASSERT_NE(avi, nullptr);
  ASSERT_EQ(AVI_close(avi), 0);
  const AviBytes f = file();
  ASSERT_EQ(f.size(), 2048u + 8);
  EXPECT_EQ(f.u32(48), 0u);
  // The length covers just the "movi" word itself, so the index starts straight at 2048.
  EXPECT_EQ(f.u32(2040), 4u);
  EXPECT_EQ(f.tag(2048), "idx1");
  EXPECT_EQ(f.u32(2052), 0u);
}

TEST_F(AviLib, ChunkThatWouldPassTheSizeLimitIsRefused) {
  avi_file_t* avi = open_recording(1);
  ASSERT_NE(avi, nullptr);
  // With the chunk, the index entries and the index header: 2,000,000,000
  // bytes fit exactly, one more does not.
  const std::string data = frame(100, true);
  // Taken off the limit are the chunk header (8), the data (100), the idx1 header (8) and one
  // index entry (16), which leaves 1,999,999,868 as the last position where this chunk fits.
  const int64_t fits = AVI_MAX_LEN - 8 - 100 - 8 - 16;
  avi->pos = fits + 1;
  // The handle's position and the stream's must move together, or the bytes would land somewhere
  // other than where the index says. Seeking past the end leaves a hole, so no gigabytes are
  // written.
  ASSERT_EQ(::fseeko(avi->stream, avi->pos, SEEK_SET), 0);
  EXPECT_EQ(AVI_write_frame(avi, data.data(), 100, 1), -1);
  EXPECT_EQ(AVI_errno, AVI_ERR_SIZELIM);
  EXPECT_EQ(avi->n_idx, 0);
  EXPECT_EQ(AVI_video_frames(avi), 0);
  // The refusal comes before any byte is written: the seek alone doesn't make the file longer.
  EXPECT_EQ(fs::file_size(host(kFile)), 2048u);

  avi->pos = fits;
  ASSERT_EQ(::fseeko(avi->stream, avi->pos, SEEK_SET), 0);
  EXPECT_EQ(AVI_write_frame(avi, data.data(), 100, 1), 0);
  EXPECT_EQ(AVI_bytes_remain(avi), 0);
  ASSERT_EQ(AVI_close(avi), 0);
  EXPECT_EQ(fs::file_size(host(kFile)), static_cast<uintmax_t>(AVI_MAX_LEN));
}

// A failed chunk is neither indexed nor counted, and the next chunk takes
// its place: the file reads as if the failed one had never been tried. A
// small chunk stays in the stream's buffer until the flush, so its failure
// shows only there.
TEST_F(AviLib, FailedChunkLeavesNoIndexEntryAndNoCount) {
  struct Case {
    const char* what;
    size_t bytes;
    int error;
  } cases[] = {
      {"small chunk, card full at the flush", 100, ENOSPC},
      {"large chunk, card error in the write", 30000, EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Opening for output refuses an existing file, so the one from the previous round has to go
    // first.
    fs::remove(host(kFile));
    bool failing = false;
    fail_writes(&failing, c.error);
    avi_file_t* avi = open_recording(2);
    ASSERT_NE(avi, nullptr);
    // The failing frame has an odd length in both rounds (101 and 30001 bytes), so its later retry
    // also needs a pad byte.
    const std::string key = frame(c.bytes, true), p = frame(c.bytes + 1, false), fsh(72, '\x07');
    ASSERT_EQ(AVI_write_frame(avi, key.data(), static_cast<long>(key.size()), 1), 0);
    ASSERT_EQ(AVI_write_data(avi, fsh.data(), 72), 0);

    failing = true;
    EXPECT_EQ(AVI_write_frame(avi, p.data(), static_cast<long>(p.size()), 0), -1);
    EXPECT_EQ(AVI_errno, AVI_ERR_WRITE);
    // The other writers must fail cleanly too, each starting from the state the failed call before
    // it left behind.
    EXPECT_EQ(AVI_write_frame_ch2(avi, key.data(), static_cast<long>(key.size()), 1), -1);
    EXPECT_EQ(AVI_write_audio(avi, p.data(), static_cast<long>(p.size())), -1);
    EXPECT_EQ(AVI_write_data(avi, fsh.data(), 72), -1);
    EXPECT_EQ(avi->n_idx, 2);
    EXPECT_EQ(AVI_video_frames(avi), 1);
    EXPECT_EQ(avi->ch2_video_frames, 0);
    EXPECT_EQ(AVI_audio_bytes(avi), 0);
    EXPECT_EQ(avi->user_frames, 1);
    EXPECT_EQ(avi->ch2_video_start, 0);

    failing = false;
    // The same frame again, now on a working card. It must land where the failed one would have
    // gone: in the small round at 2048 + 108 + 80 = 2236.
    ASSERT_EQ(AVI_write_frame(avi, p.data(), static_cast<long>(p.size()), 0), 0);
    ASSERT_EQ(AVI_write_data(avi, fsh.data(), 72), 0);
    ASSERT_EQ(AVI_close(avi), 0);

    const AviBytes f = file();
    const auto chunks = f.movi();
    const auto idx = f.index();
    // The key frame, its header, the retried frame and its header: the failed attempts left no
    // chunk between them.
    ASSERT_EQ(chunks.size(), 4u);
    ASSERT_EQ(idx.size(), 4u);
    for (size_t i = 0; i < idx.size(); ++i) {
      EXPECT_EQ(idx[i].tag, chunks[i].tag) << i;
      EXPECT_EQ(idx[i].offset, chunks[i].offset) << i;
      EXPECT_EQ(idx[i].length, chunks[i].length) << i;
    }
    EXPECT_EQ(chunks[2].data, p);
    EXPECT_EQ(f.u32(48), 2u);
  }
}

TEST_F(AviLib, HeaderRewriteDescribesTheFileAsFarAsWritten) {
  avi_file_t* avi = open_recording(2);
  ASSERT_NE(avi, nullptr);
  const std::string key = frame(400, true), fsh(72, '\x07'), pcm(100, '\x05');
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(AVI_write_frame(avi, key.data(), 400, 1), 0);
    ASSERT_EQ(AVI_write_data(avi, fsh.data(), 72), 0);
  }
  ASSERT_EQ(AVI_write_frame_ch2(avi, key.data(), 400, 1), 0);
  ASSERT_EQ(AVI_write_audio(avi, pcm.data(), 100), 0);
  ASSERT_EQ(AVI_update_header(avi), 0);
  ASSERT_EQ(AVI_write_frame(avi, key.data(), 400, 1), 0);  // after the rewrite: not yet described

  // The file as a power loss would leave it: no index, the last rewrite's
  // counts, chunks beyond the movi length it states.
  const AviBytes f = file();
  // Three front frames with their headers, one rear frame and one audio chunk, each with its
  // 8-byte chunk header: 2048 + 1464 + 408 + 108 = 4028. The last frame makes the file 4436 bytes
  // long.
  const int64_t described = 2048 + 3 * (408 + 80) + 408 + 108;
  EXPECT_EQ(f.u32(4), described - 8);
  EXPECT_EQ(f.u32(2040), described - 2044);
  // Without the 0x10 bit, which says that an index is present: the close sets it once idx1 is
  // written.
  EXPECT_EQ(f.u32(44), 0x10000u);
  EXPECT_EQ(f.u32(48), 3u);
  EXPECT_EQ(f.u32(f.stream_list(1) + 20 + 32), 1u);
  // Counted in 16-bit samples: 100 bytes make 50.
  EXPECT_EQ(f.u32(f.stream_list(2) + 20 + 32), 50u);
  EXPECT_EQ(f.u32(f.stream_list(3) + 20 + 32), 3u);
  EXPECT_EQ(f.size(), static_cast<size_t>(described + 408));
  EXPECT_TRUE(f.index().empty());
  ASSERT_EQ(AVI_close(avi), 0);
  EXPECT_EQ(file().u32(48), 4u);
}

// The handle stays valid after a failed rewrite: it refuses further chunks,
// and the close still finishes the file with what was written before.
TEST_F(AviLib, FailedHeaderRewriteKeepsTheHandleForTheClose) {
  bool failing = false;
  fail_writes(&failing, EIO);
  avi_file_t* avi = open_recording(1);
  ASSERT_NE(avi, nullptr);
  const std::string key = frame(400, true);
  ASSERT_EQ(AVI_write_frame(avi, key.data(), 400, 1), 0);
  failing = true;
  EXPECT_EQ(AVI_update_header(avi), -1);
  EXPECT_EQ(AVI_errno, AVI_ERR_WRITE);
  failing = false;
  // The card works again, yet the write is still refused: the failure is remembered in the handle,
  // not found anew by this call.
  EXPECT_EQ(AVI_write_frame(avi, key.data(), 400, 1), -1);
  EXPECT_EQ(AVI_errno, AVI_ERR_WRITE);
  EXPECT_EQ(AVI_update_header(avi), -1);
  ASSERT_EQ(AVI_close(avi), 0);
  const AviBytes f = file();
  // The refused frame is in neither the count nor the index.
  EXPECT_EQ(f.u32(48), 1u);
  EXPECT_EQ(f.index().size(), 1u);
  EXPECT_EQ(f.u32(4), f.size() - 8);
}

TEST_F(AviLib, CloseOnAFailingCardReportsItAndReleasesTheHandle) {
  bool failing = false;
  fail_writes(&failing, EIO);
  avi_file_t* avi = open_recording(1);
  ASSERT_NE(avi, nullptr);
  failing = true;
  EXPECT_EQ(AVI_close(avi), -1);
  EXPECT_EQ(AVI_errno, AVI_ERR_CLOSE);
}

TEST_F(AviLib, NewFileNeverReplacesAnExistingOne) {
  {
    std::FILE* f = std::fopen(host(kFile).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("an unrepaired recording", f);
    std::fclose(f);
  }
  // Cleared so that the EEXIST below can only come from this open.
  errno = 0;
  EXPECT_EQ(AVI_open_output_file(kFile), nullptr);
  EXPECT_EQ(AVI_errno, AVI_ERR_OPEN);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(slurp(host(kFile)), "an unrepaired recording");
}

TEST_F(AviLib, FileWhoseHeaderCannotBeWrittenIsNotLeftBehind) {
  // Failing from the start, because the open itself already writes a header. The file has been
  // created by then and must be removed again.
  bool failing = true;
  fail_writes(&failing, ENOSPC);
  EXPECT_EQ(AVI_open_output_file(kFile), nullptr);
  EXPECT_EQ(AVI_errno, AVI_ERR_WRITE);
  EXPECT_FALSE(fs::exists(host(kFile)));

  // The folder is missing, so this one fails in the open, before the write fault can matter, and
  // gives a different code.
  EXPECT_EQ(AVI_open_output_file("/mnt/SD0/NOFOLDER/ch1_0000.avi"), nullptr);
  EXPECT_EQ(AVI_errno, AVI_ERR_OPEN);
}

TEST_F(AviLib, RepeatedFrameIsIndexedAgainAndMakesTheIndexAMust) {
  avi_file_t* avi = open_recording(1);
  ASSERT_NE(avi, nullptr);
  EXPECT_EQ(AVI_dup_frame(avi), 0);  // nothing written yet: nothing happens
  EXPECT_EQ(avi->n_idx, 0);
  const std::string key = frame(100, true);
  ASSERT_EQ(AVI_write_frame(avi, key.data(), 100, 1), 0);
  ASSERT_EQ(AVI_dup_frame(avi), 0);
  ASSERT_EQ(AVI_close(avi), 0);
  const AviBytes f = file();
  const auto idx = f.index();
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx[1].tag, "00db");
  EXPECT_EQ(idx[1].flags, 0x10u);
  // The repeat adds an index entry that points at the first frame's chunk and no second chunk, so
  // two frames are counted where movi holds one.
  EXPECT_EQ(idx[1].offset, 2048u);
  EXPECT_EQ(f.u32(48), 2u);
  // 0x10030 is 0x10010 plus 0x20, the flag that tells a player to go by the index: reading the
  // chunks in file order would miss the repeat.
  EXPECT_EQ(f.u32(44), 0x10030u);
}

TEST_F(AviLib, ReadingHandleRefusesWrites) {
  // An all-zero handle with just the mode and a stream filled in is enough to reach the permission
  // checks without a real file to read.
  auto* avi = static_cast<avi_file_t*>(std::calloc(1, sizeof(avi_file_t)));
  avi->mode = AVI_MODE_READ;
  avi->stream = std::tmpfile();
  ASSERT_NE(avi->stream, nullptr);
  EXPECT_EQ(AVI_write_frame(avi, "x", 1, 1), -1);
  EXPECT_EQ(AVI_errno, AVI_ERR_NOT_PERM);
  EXPECT_EQ(AVI_update_header(avi), -1);
  EXPECT_EQ(AVI_bytes_remain(avi), 0);
  AVI_set_user(avi, 2);
  // Still zero: the setter has no return value, so a refused call shows only in the untouched
  // field.
  EXPECT_EQ(avi->user_strn, 0);
  EXPECT_EQ(AVI_close(avi), 0);
}

TEST_F(AviLib, ErrorTexts) {
  AVI_errno = AVI_ERR_SIZELIM;
  EXPECT_STREQ(AVI_strerror(), "avilib - AVI file size limit reached");
  // A code outside the table must give the fallback text, not read past the table's end.
  AVI_errno = 99;
  EXPECT_STREQ(AVI_strerror(), "avilib - Unkown Error");
  // For a write error the text ends with the system's reason, taken from errno, so errno has to be
  // set before the call.
  errno = ENOSPC;
  AVI_errno = AVI_ERR_WRITE;
  EXPECT_EQ(std::string(AVI_strerror()), std::string("avilib - Error writing to AVI file - ") + std::strerror(ENOSPC));
  EXPECT_EQ(num_avi_errors, 15);
}

// A real demuxer reads the stream set-up as declared (the payloads are not
// real pictures; only the header is looked at).
TEST_F(AviLib, DemuxerSeesTheDeclaredStreams) {
  if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffprobe";
  avi_file_t* avi = open_recording(2);
  ASSERT_NE(avi, nullptr);
  const std::string key = frame(400, true), fsh(72, '\x07'), pcm(2048, 0);
  ASSERT_EQ(AVI_write_frame(avi, key.data(), 400, 1), 0);
  ASSERT_EQ(AVI_write_data(avi, fsh.data(), 72), 0);
  ASSERT_EQ(AVI_write_frame_ch2(avi, key.data(), 400, 1), 0);
  ASSERT_EQ(AVI_write_data_ch2(avi, fsh.data(), 72), 0);
  ASSERT_EQ(AVI_write_audio(avi, pcm.data(), 2048), 0);
  ASSERT_EQ(AVI_close(avi), 0);
  const std::string cmd = "ffprobe -v quiet -show_entries stream=codec_type,codec_name,sample_rate,channels,width "
                          "-of csv=p=0 '" + host(kFile) + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char line[256];
  while (std::fgets(line, sizeof line, p)) out += line;
  ::pclose(p);
  // ffprobe prints the fields in its own order, codec name before type, not in the order of the
  // request.
  EXPECT_NE(out.find("h264,video,1280"), std::string::npos) << out;
  EXPECT_NE(out.find("h264,video,640"), std::string::npos) << out;
  EXPECT_NE(out.find("pcm_s16le,audio,22050,1"), std::string::npos) << out;
}

}  // namespace
