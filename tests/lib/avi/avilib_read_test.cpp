// The AVI library's reading side on files its writer made: the streams of
// a header-only open, the frames and audio by index (with their bounds),
// the chunks in file order, the choice between the file's idx1 and a
// rebuilt one, the key-frame index, and broken or foreign files, which
// fail cleanly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "avi/avilib.h"
#include "avi_file.h"
#include "h264_decode.h"
#include "recording.h"
#include "sandbox_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kFile = "/mnt/SD0/NORMAL/ch1_0000.avi";

class AviRead : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    fs::create_directories(host("/mnt/SD0/NORMAL"));
    rec_ = write_recording(kFile);
    ASSERT_FALSE(rec_.closed.empty());
  }
  void TearDown() override {
    if (avi_) AVI_close(avi_);
    SandboxTest::TearDown();
  }

  avi_file_t* open(const std::string& bytes, int want_index) {
    put_file(host(kFile), bytes);
    avi_ = AVI_open_input_file(kFile, want_index, 0);
    EXPECT_NE(avi_, nullptr) << AVI_strerror();
    return avi_;
  }

  Recording rec_;
  avi_file_t* avi_ = nullptr;
};

TEST_F(AviRead, HeaderOnlyOpenLearnsTheStreams) {
  avi_file_t* avi = open(rec_.unclosed, 0);
  ASSERT_NE(avi, nullptr);
  EXPECT_EQ(avi->mode, AVI_MODE_READ);
  EXPECT_EQ(AVI_video_width(avi), kFrontWidth);
  EXPECT_EQ(AVI_video_height(avi), kFrontHeight);
  EXPECT_EQ(avi->ch2_width, kRearWidth);
  EXPECT_EQ(avi->ch2_height, kRearHeight);
  EXPECT_STREQ(AVI_video_compressor(avi), "H264");
  EXPECT_STREQ(avi->ch2_compressor, "H264");
  EXPECT_NEAR(AVI_video_frame_rate(avi), 30.0, 0.01);
  EXPECT_NEAR(avi->ch2_fps, 15.0, 0.01);
  EXPECT_EQ(AVI_audio_channels(avi), 1);
  EXPECT_EQ(AVI_audio_bits(avi), 16);
  EXPECT_EQ(AVI_audio_format(avi), 1);
  EXPECT_EQ(AVI_audio_rate(avi), 22050);
  EXPECT_EQ(avi->user_type, 1);
  EXPECT_EQ(avi->strnum, 4);
  EXPECT_STREQ(avi->video_tag, "00dc");
  EXPECT_STREQ(avi->ch2_video_tag, "01dc");
  EXPECT_STREQ(avi->audio_tag, "02wb");
  EXPECT_STREQ(avi->user_tag, "03tx");
  EXPECT_EQ(avi->movi_start, 2048);
  // The counts of the last header rewrite, at the last front I-frame.
  EXPECT_EQ(AVI_video_frames(avi), 21);
  // Without the index the frame readers refuse; the sequential one works.
  EXPECT_EQ(AVI_frame_size(avi, 0), -1);
  EXPECT_EQ(AVI_errno, AVI_ERR_NO_IDX);
  std::vector<char> buf(100000);
  long len = 0;
  EXPECT_EQ(AVI_read_data(avi, buf.data(), static_cast<long>(buf.size()), nullptr, 0, &len), 1);
  EXPECT_EQ(std::string(buf.data(), rec_.front[0].size()), rec_.front[0]);
}

TEST_F(AviRead, FramesByIndexStayWithinTheirBounds) {
  avi_file_t* avi = open(rec_.closed, 1);
  ASSERT_NE(avi, nullptr);
  const long frames = static_cast<long>(rec_.front.size());
  ASSERT_EQ(AVI_video_frames(avi), frames);
  EXPECT_EQ(avi->ch2_video_frames, static_cast<long>(rec_.rear.size()));
  EXPECT_EQ(avi->audio_chunks, rec_.audio_chunks);
  EXPECT_EQ(AVI_audio_bytes(avi), static_cast<long>(rec_.pcm.size()));
  EXPECT_EQ(avi->user_frames, frames);
  for (long i = 0; i < frames; ++i) EXPECT_EQ(AVI_frame_size(avi, i), static_cast<long>(rec_.front[i].size())) << i;
  EXPECT_EQ(AVI_frame_size(avi, -1), 0);
  EXPECT_EQ(AVI_frame_size(avi, frames), 0);

  // All frames in order decode cleanly.
  std::vector<char> buf(200000);
  std::vector<std::vector<uint8_t>> packets;
  for (long i = 0; i < frames; ++i) {
    const long n = AVI_read_frame(avi, buf.data(), static_cast<long>(buf.size()));
    ASSERT_EQ(n, static_cast<long>(rec_.front[i].size())) << i;
    ASSERT_EQ(std::string(buf.data(), n), rec_.front[i]) << i;
    packets.emplace_back(buf.begin(), buf.begin() + n);
  }
  EXPECT_EQ(AVI_read_frame(avi, buf.data(), static_cast<long>(buf.size())), 0);  // past the last
  Decoded d;
  decode_h264(packets, &d);
  EXPECT_EQ(d.errors, "");
  EXPECT_EQ(d.frames.size(), static_cast<size_t>(frames));

  long len = 0;
  ASSERT_EQ(AVI_set_video_position(avi, 7, &len), 0);
  EXPECT_EQ(len, static_cast<long>(rec_.front[7].size()));
  // A buffer too small: refused, and the position stays.
  EXPECT_EQ(AVI_read_frame(avi, buf.data(), len - 1), -1);
  EXPECT_EQ(AVI_errno, AVI_ERR_READ);
  EXPECT_EQ(avi->video_pos, 7);
  EXPECT_EQ(AVI_read_frame(avi, buf.data(), len), len);
  EXPECT_EQ(avi->video_pos, 8);
  EXPECT_EQ(AVI_set_video_position(avi, frames, &len), -1);
  EXPECT_EQ(AVI_errno, AVI_ERR_READ);
  ASSERT_EQ(AVI_set_video_position(avi, -3, nullptr), 0);
  EXPECT_EQ(avi->video_pos, 0);
}

TEST_F(AviRead, AudioReadsAcrossChunks) {
  avi_file_t* avi = open(rec_.closed, 1);
  ASSERT_NE(avi, nullptr);
  const std::string& pcm = rec_.pcm;
  std::string buf(pcm.size() + 100, '\0');
  EXPECT_EQ(AVI_read_audio(avi, buf.data(), static_cast<long>(buf.size())), static_cast<long>(pcm.size()));
  EXPECT_EQ(buf.substr(0, pcm.size()), pcm);
  EXPECT_EQ(AVI_read_audio(avi, buf.data(), 100), 0);  // all read

  struct Case {
    long at, bytes;
  } cases[] = {{0, 10}, {2939, 2}, {1000, 7000}, {-5, 3}, {static_cast<long>(pcm.size()) - 1, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    ASSERT_EQ(AVI_set_audio_position(avi, c.at), 0);
    const size_t from = static_cast<size_t>(c.at < 0 ? 0 : c.at);
    const std::string want = pcm.substr(from, static_cast<size_t>(c.bytes));
    EXPECT_EQ(AVI_read_audio(avi, buf.data(), c.bytes), static_cast<long>(want.size()));
    EXPECT_EQ(buf.substr(0, want.size()), want);
  }
  ASSERT_EQ(AVI_set_audio_position(avi, static_cast<long>(pcm.size()) + 5000), 0);
  EXPECT_EQ(AVI_read_audio(avi, buf.data(), 10), 0);

  ASSERT_EQ(AVI_seek_start(avi), 0);
  long len = 0;
  ASSERT_EQ(AVI_set_audio_frame(avi, 3, &len), 0);
  EXPECT_EQ(len, 2940);
  EXPECT_EQ(AVI_read_audio(avi, buf.data(), 4), 4);
  EXPECT_EQ(buf.substr(0, 4), pcm.substr(3 * 2940, 4));
  EXPECT_EQ(AVI_set_audio_frame(avi, rec_.audio_chunks, &len), -1);
  EXPECT_EQ(AVI_errno, AVI_ERR_READ);
  ASSERT_EQ(AVI_set_audio_frame(avi, rec_.audio_chunks - 1, &len), 0);
  EXPECT_EQ(AVI_set_audio_frame(avi, 0, &len), -1);  // already at the last chunk
}

TEST_F(AviRead, ChunksInFileOrder) {
  avi_file_t* avi = open(rec_.closed, 0);
  ASSERT_NE(avi, nullptr);
  std::vector<char> video(200000), audio(10000);
  std::string pcm;
  size_t front = 0;
  long len = 0;
  for (;;) {
    const int kind = AVI_read_data(avi, video.data(), static_cast<long>(video.size()), audio.data(),
                                   static_cast<long>(audio.size()), &len);
    if (kind == 0) break;
    if (kind == 1) {
      ASSERT_LT(front, rec_.front.size());
      const std::string& f = rec_.front[front++];
      EXPECT_EQ(len, static_cast<long>(f.size() + f.size() % 2));  // rounded up to even
      EXPECT_EQ(std::string(video.data(), f.size()), f);
    } else {
      ASSERT_EQ(kind, 2);
      pcm.append(audio.data(), static_cast<size_t>(len));
    }
  }
  EXPECT_EQ(front, rec_.front.size());
  EXPECT_EQ(avi->video_pos, static_cast<long>(front));
  EXPECT_EQ(pcm, rec_.pcm);

  // Buffers too small: each chunk is passed over with its length.
  ASSERT_EQ(AVI_seek_start(avi), 0);
  EXPECT_EQ(AVI_read_data(avi, video.data(), 10, audio.data(), 10, &len), -1);
  EXPECT_EQ(len, static_cast<long>(rec_.front[0].size() + rec_.front[0].size() % 2));
  int kind;
  while ((kind = AVI_read_data(avi, video.data(), 10, audio.data(), 10, &len)) == -1) {
  }
  EXPECT_EQ(kind, -2);
  EXPECT_EQ(len, 2940);
}

// However the index is found, the reader serves the same frames: the file's
// idx1 with either kind of offset, or a rebuilt one when the file has none
// or its idx1 does not describe this file.
TEST_F(AviRead, IndexIsTakenWhenItFitsTheFileAndRebuiltWhenNot) {
  const std::string& c = rec_.closed;
  const uint32_t idx1 = 2044 + AviBytes(c).u32(2040);
  const uint32_t entries = AviBytes(c).u32(idx1 + 4) / 16;
  auto edit = [&](auto change) {
    std::string b = c;
    for (uint32_t i = 0; i < entries; ++i) change(b, idx1 + 8 + 16 * i, i);
    return b;
  };
  const std::string relative =
      edit([](std::string& b, size_t e, uint32_t) { put32(b, e + 8, AviBytes(b).u32(e + 8) - 2044); });
  const std::string outside = edit([](std::string& b, size_t e, uint32_t i) {
    if (i == 10) put32(b, e + 8, 0x7FFFFF00);  // an audio chunk
  });
  const std::string too_long = edit([](std::string& b, size_t e, uint32_t i) {
    if (i == 4) put32(b, e + 12, 0x00FFFFFF);  // the second front frame
  });
  const std::string mismatched =
      edit([](std::string& b, size_t e, uint32_t) { put32(b, e + 8, AviBytes(b).u32(e + 8) + 2); });
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"absolute offsets", c},
      {"offsets from the movi list", relative},
      {"an entry pointing outside the file", outside},
      {"an entry longer than the file", too_long},
      {"offsets that match no chunk", mismatched},
      {"an index cut short", c.substr(0, c.size() - 10)},
      {"no index", rec_.unclosed},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    put_file(host(kFile), k.bytes);
    avi_file_t* avi = AVI_open_input_file(kFile, 1, 0);
    ASSERT_NE(avi, nullptr) << AVI_strerror();
    EXPECT_EQ(AVI_video_frames(avi), static_cast<long>(rec_.front.size()));
    EXPECT_EQ(avi->ch2_video_frames, static_cast<long>(rec_.rear.size()));
    EXPECT_EQ(avi->audio_chunks, rec_.audio_chunks);
    EXPECT_EQ(AVI_audio_bytes(avi), static_cast<long>(rec_.pcm.size()));
    std::vector<char> buf(200000);
    for (size_t i = 0; i < rec_.front.size(); ++i) {
      const long n = AVI_read_frame(avi, buf.data(), static_cast<long>(buf.size()));
      ASSERT_EQ(std::string(buf.data(), n > 0 ? static_cast<size_t>(n) : 0), rec_.front[i]) << i;
    }
    std::string pcm(rec_.pcm.size(), '\0');
    EXPECT_EQ(AVI_read_audio(avi, pcm.data(), static_cast<long>(pcm.size())), static_cast<long>(pcm.size()));
    EXPECT_TRUE(pcm == rec_.pcm);
    AVI_close(avi);
  }
}

TEST_F(AviRead, KeyFrameIndexListsTheKeyFramesOfBothCameras) {
  put_file(host(kFile), rec_.closed);
  long count = -1;
  avi_index_entry_t* keys = AVI_get_keyframe_index(kFile, &count);
  ASSERT_NE(keys, nullptr);
  ASSERT_EQ(count, 5);  // front frames 0, 10, 20; rear frames 0, 10 (with front frame 20)
  const char* tags[] = {"00dc", "01dc", "00dc", "00dc", "01dc"};
  const std::vector<AviIndexEntry> idx = AviBytes(rec_.closed).index();
  size_t from = 0;
  for (long i = 0; i < count; ++i) {
    EXPECT_EQ(std::string(keys[i].tag, 4), tags[i]) << i;
    EXPECT_EQ(keys[i].flags, 0x10u);
    while (from < idx.size() && !(idx[from].tag.substr(2) == "dc" && idx[from].flags)) ++from;
    ASSERT_LT(from, idx.size());
    EXPECT_EQ(keys[i].offset, idx[from++].offset) << i;
  }
  std::free(keys);

  // No index, no entries: the count stays as it was.
  put_file(host(kFile), rec_.unclosed);
  count = -1;
  EXPECT_EQ(AVI_get_keyframe_index(kFile, &count), nullptr);
  EXPECT_EQ(count, -1);
  put_file(host(kFile), std::string(3000, '\0'));
  EXPECT_EQ(AVI_get_keyframe_index(kFile, &count), nullptr);
  EXPECT_EQ(AVI_errno, AVI_ERR_NO_AVI);
}

TEST_F(AviRead, ReadersRefuseAWritingHandle) {
  put_file(host(kFile), rec_.unclosed);
  avi_file_t* avi = AVI_open_input_file(kFile, 1, 1);
  ASSERT_NE(avi, nullptr);
  std::vector<char> buf(100);
  long len = 0;
  EXPECT_EQ(AVI_read_frame(avi, buf.data(), 100), -1);
  EXPECT_EQ(AVI_errno, AVI_ERR_NOT_PERM);
  EXPECT_EQ(AVI_seek_start(avi), -1);
  EXPECT_EQ(AVI_read_audio(avi, buf.data(), 100), -1);
  EXPECT_EQ(AVI_read_data(avi, buf.data(), 100, buf.data(), 100, &len), 0);
  EXPECT_EQ(AVI_set_video_position(avi, 0, &len), -1);
  EXPECT_EQ(AVI_errno, AVI_ERR_NOT_PERM);
  ASSERT_EQ(AVI_close(avi), 0);
}

// Header fields edited in a header list, for files that are not the
// writer's. offset: from the start of the file.
std::string with_u32(std::string b, size_t at, uint32_t v) {
  put32(b, at, v);
  return b;
}

// Truncated, garbage and foreign files fail with their code in every open
// mode and leave the file as it was.
TEST_F(AviRead, BrokenFilesFailCleanly) {
  const std::string& u = rec_.unclosed;
  const size_t front = AviBytes(u).stream_list(0);
  // 120 tiny stream headers in front of the video's: its number would
  // need three digits.
  std::string many = u;
  {
    std::string strh("strh\0\0\0\0", 8);
    std::string pad;
    for (int i = 0; i < 120; ++i) pad += strh;
    many.insert(88, pad);
    put32(many, 16, AviBytes(many).u32(16) + static_cast<uint32_t>(pad.size()));
    // The JUNK gives the room back.
    const size_t junk = 616 + pad.size();
    many.erase(junk + 8, pad.size());
    put32(many, junk + 4, AviBytes(u).u32(620) - static_cast<uint32_t>(pad.size()));
  }
  // The header list ends 6 bytes into the user stream's format (its event
  // type lies beyond); a JUNK chunk takes the walk on to the movi list.
  std::string short_list = with_u32(u, 16, 552 + 6 - 20);
  short_list.replace(558, 4, "JUNK");
  put32(short_list, 562, 2036 - 566);
  struct Case {
    const char* what;
    std::string bytes;
    long code;  // 0: opens, with these two fields
    int rear_strn = 0;
    int user_type = 0;
  } cases[] = {
      {"an empty file", "", AVI_ERR_READ},
      {"shorter than the RIFF header", u.substr(0, 11), AVI_ERR_READ},
      {"a header never written", std::string(2048, '\0'), AVI_ERR_NO_AVI},
      {"a RIFF of another form", with_u32(u, 8, 0x45564157), AVI_ERR_NO_AVI},
      {"signature only", u.substr(0, 12), AVI_ERR_NO_HDRL},
      {"a header list of absurd length", with_u32(u, 16, 0xFFFFFFF0), AVI_ERR_NO_HDRL},
      {"a header list past the file's end", with_u32(u.substr(0, 3000), 16, 60000), AVI_ERR_READ},
      {"no movi list", u.substr(0, 2040), AVI_ERR_NO_MOVI},
      {"a front stream header shorter than its fields", with_u32(u, front + 16, 8), AVI_ERR_NO_VIDS},
      {"stream numbers past two digits", many, AVI_ERR_NO_VIDS},
      // The front format runs past the header list: its fields are read
      // as far as they are in it, and the list ends there.
      {"a stream format longer than its list", with_u32(u, front + 88, 0xFFFFFF00), 0},
      {"a header list ending inside a stream format", short_list, 0, 1, 0},
  };
  for (const Case& c : cases) {
    for (int mode = 0; mode < 3; ++mode) {
      const int want_index = mode >= 1, update = mode == 2;
      SCOPED_TRACE(std::string(c.what) + (update ? ", update" : want_index ? ", with index" : ""));
      put_file(host(kFile), c.bytes);
      avi_file_t* avi = AVI_open_input_file(kFile, want_index, update);
      if (c.code) {
        EXPECT_EQ(avi, nullptr);
        EXPECT_EQ(AVI_errno, c.code);
        EXPECT_TRUE(slurp(host(kFile)) == c.bytes);
      } else {
        ASSERT_NE(avi, nullptr) << AVI_strerror();
        EXPECT_EQ(avi->ch2_video_strn, c.rear_strn);
        EXPECT_EQ(avi->user_type, c.user_type);
        AVI_close(avi);
      }
    }
  }
  EXPECT_EQ(AVI_open_input_file("/mnt/SD0/NORMAL/missing.avi", 0, 0), nullptr);
  EXPECT_EQ(AVI_errno, AVI_ERR_OPEN);
}

}  // namespace
