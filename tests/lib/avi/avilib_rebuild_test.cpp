// The index rebuild that finishes a recording left open by a power loss:
// the update open scans the movi chunks, AVI_close writes the index and the
// final header. A recording is cut at many points as a power loss would
// leave it; the finished file must hold every complete chunk up to the cut
// and nothing past it, index them as the writer would have, count them in
// its header, and play in an outside player.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "avi/avilib.h"
#include "avi_file.h"
#include "recording.h"
#include "sandbox_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kFile = "/mnt/SD0/NORMAL/ch1_0000.avi";

// What the finished file must say about the chunks that survived a cut.
struct Expected {
  std::vector<AviChunk> chunks;  // the complete ones, in file order
  long front = 0, rear = 0, audio_chunks = 0, audio_bytes = 0, user = 0;
  avi_time_t start_t{0, 0}, end_t{0, 0};
  uint32_t data_end = 2048;  // end of the last complete chunk's data
  uint32_t index_at = 2048;  // ... and of its pad byte: where idx1 goes
};

Expected expect_after_cut(const std::string& unclosed, size_t cut) {
  Expected e;
  bool timed = false;
  for (const AviChunk& c : AviBytes(unclosed).movi(unclosed.size())) {
    if (c.offset + 8 + c.length > cut) break;
    e.chunks.push_back(c);
    e.data_end = c.offset + 8 + c.length;
    e.index_at = e.data_end + (c.length & 1);
    if (c.tag == "00dc") e.front++;
    if (c.tag == "01dc") e.rear++;
    if (c.tag == "02wb") {
      e.audio_chunks++;
      e.audio_bytes += c.length;
    }
    if (c.tag == "03tx") e.user++;
    if (c.tag == "03tx" || c.tag == "04tx") {
      const AviBytes h(c.data);
      const avi_time_t t{h.u32(12), h.u16(26)};
      if (!timed) e.start_t = t;
      e.end_t = t;
      timed = true;
    }
  }
  return e;
}

std::string run(const std::string& cmd, int* status) {
  std::string out;
  std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char line[512];
  while (std::fgets(line, sizeof line, p)) out += line;
  const int rc = ::pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

bool have_ffmpeg() {
  return std::system("command -v ffprobe >/dev/null 2>&1 && command -v ffmpeg >/dev/null 2>&1") == 0;
}

class AviRebuild : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    fs::create_directories(host("/mnt/SD0/NORMAL"));
    rec_ = write_recording(kFile);
    ASSERT_FALSE(rec_.closed.empty());
    chunks_ = AviBytes(rec_.unclosed).movi(rec_.unclosed.size());
    closed_index_ = AviBytes(rec_.closed).index();
    ASSERT_EQ(closed_index_.size(), chunks_.size());
  }

  std::string bytes() const { return slurp(host(kFile)); }

  // The n-th chunk (from 0) with this tag.
  const AviChunk& nth(const std::string& tag, int n) const {
    for (const AviChunk& c : chunks_)
      if (c.tag == tag && n-- == 0) return c;
    ADD_FAILURE() << "no such chunk " << tag;
    return chunks_.front();
  }

  // The update open and the close, with the handle's counts checked in
  // between.
  void finish(const Expected& e) {
    avi_file_t* avi = AVI_open_input_file(kFile, 1, 1);
    ASSERT_NE(avi, nullptr) << AVI_strerror();
    EXPECT_EQ(avi->mode, AVI_MODE_WRITE);
    EXPECT_EQ(AVI_video_frames(avi), e.front);
    EXPECT_EQ(avi->ch2_video_frames, e.rear);
    EXPECT_EQ(avi->audio_chunks, e.audio_chunks);
    EXPECT_EQ(AVI_audio_bytes(avi), e.audio_bytes);
    EXPECT_EQ(avi->user_frames, e.user);
    EXPECT_EQ(avi->start_t.sec, e.start_t.sec);
    EXPECT_EQ(avi->start_t.msec, e.start_t.msec);
    EXPECT_EQ(avi->end_t.sec, e.end_t.sec);
    EXPECT_EQ(avi->end_t.msec, e.end_t.msec);
    EXPECT_EQ(avi->n_idx, static_cast<long>(e.chunks.size()));
    EXPECT_EQ(AVI_video_width(avi), kFrontWidth);
    EXPECT_EQ(avi->ch2_width, kRearWidth);
    EXPECT_EQ(AVI_audio_rate(avi), 22050);
    EXPECT_EQ(avi->user_type, 1);
    ASSERT_EQ(AVI_close(avi), 0) << AVI_strerror();
  }

  // The finished file: the chunks that survived, untouched, then the index
  // of exactly those (as the writer had made it) and nothing else; a
  // final header that counts them.
  void check_finished(const Expected& e) {
    const std::string b = bytes();
    const AviBytes f(b);
    const size_t k = e.chunks.size();
    ASSERT_EQ(f.size(), e.index_at + 8 + 16 * k);
    EXPECT_EQ(b.compare(2048, e.data_end - 2048, rec_.unclosed, 2048, e.data_end - 2048), 0);
    if (e.index_at > e.data_end) {
      EXPECT_EQ(b[e.data_end], '\0') << "pad byte";
    }
    EXPECT_EQ(f.u32(2040), e.index_at - 2044);
    const std::vector<AviIndexEntry> idx = f.index();
    ASSERT_EQ(idx.size(), k);
    for (size_t i = 0; i < k; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(idx[i].tag, closed_index_[i].tag);
      EXPECT_EQ(idx[i].flags, closed_index_[i].flags);
      EXPECT_EQ(idx[i].offset, closed_index_[i].offset);
      EXPECT_EQ(idx[i].length, closed_index_[i].length);
    }
    EXPECT_EQ(f.u32(4), f.size() - 8);
    EXPECT_EQ(f.u32(44), 0x10010u);  // capture file with an index
    EXPECT_EQ(f.u32(48), static_cast<uint32_t>(e.front));
    EXPECT_EQ(f.u32(56), 4u);
    EXPECT_EQ(f.u32(f.stream_list(0) + 20 + 32), static_cast<uint32_t>(e.front));
    EXPECT_EQ(f.u32(f.stream_list(1) + 20 + 32), static_cast<uint32_t>(e.rear));
    EXPECT_EQ(f.u32(f.stream_list(2) + 20 + 32), static_cast<uint32_t>(e.audio_bytes / 2));
    EXPECT_EQ(f.u32(f.stream_list(3) + 20 + 32), static_cast<uint32_t>(e.user));
    EXPECT_EQ(f.u32(f.stream_list(1) + 92 + 4), static_cast<uint32_t>(kRearWidth));
  }

  // An outside demuxer finds the counted frames and frame headers in their
  // streams and all the audio bytes (it cuts audio chunks into packets of
  // its own), and both video streams decode without an error.
  void check_plays(const Expected& e) {
    if (!have_ffmpeg()) return;
    const std::string file = "'" + host(kFile) + "'";
    auto count = [](long n) { return n ? std::to_string(n) : std::string("N/A"); };
    int status = 0;
    const std::string probe = run(
        "ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets -of csv=p=0 " + file, &status);
    EXPECT_EQ(status, 0) << probe;
    const std::string want_video = "video," + count(e.front) + "\nvideo," + count(e.rear) + "\naudio,";
    EXPECT_EQ(probe.substr(0, want_video.size()), want_video) << probe;
    EXPECT_NE(probe.find("\nsubtitle," + count(e.user) + "\n"), std::string::npos) << probe;

    const std::string sizes =
        run("ffprobe -v error -select_streams a -show_entries packet=size -of csv=p=0 " + file, &status);
    EXPECT_EQ(status, 0) << sizes;
    long audio = 0;
    for (size_t at = 0; at < sizes.size();) {
      const size_t nl = sizes.find('\n', at);
      audio += std::atol(sizes.substr(at, nl - at).c_str());
      at = nl == std::string::npos ? sizes.size() : nl + 1;
    }
    EXPECT_EQ(audio, e.audio_bytes);

    for (int stream = 0; stream < (e.rear ? 2 : 1); ++stream) {
      const std::string out =
          run("ffmpeg -nostdin -v error -xerror -i " + file + " -map 0:v:" + std::to_string(stream) + " -f null -",
              &status);
      EXPECT_EQ(status, 0) << "video " << stream << ": " << out;
      EXPECT_EQ(out, "") << "video " << stream;
    }
  }

  Recording rec_;
  std::vector<AviChunk> chunks_;
  std::vector<AviIndexEntry> closed_index_;
};

TEST_F(AviRebuild, PowerCutFileKeepsEveryCompleteChunkUpToTheCut) {
  const std::string& u = rec_.unclosed;
  ASSERT_EQ(chunks_.size(), 30u * 2 + 15 * 2 + static_cast<size_t>(rec_.audio_chunks));
  const AviChunk* odd = nullptr;
  for (const AviChunk& c : chunks_)
    if (!odd && c.length % 2 && c.offset > 4000) odd = &c;
  ASSERT_NE(odd, nullptr) << "the pictures came out all even";
  auto inside = [](const AviChunk& c, uint32_t into) { return c.offset + 8 + into; };
  auto after = [](const AviChunk& c) { return c.offset + 8 + c.length; };

  struct Cut {
    const char* what;
    size_t at;
  } cuts[] = {
      {"nothing cut", u.size()},
      {"after the first I-frame and its header", after(nth("03tx", 0))},
      {"at a chunk boundary", chunks_[40].offset},
      {"inside a chunk header", chunks_[40].offset + 5},
      {"inside a front frame", inside(nth("00dc", 12), nth("00dc", 12).length / 2)},
      {"inside a front I-frame's parameter sets", inside(nth("00dc", 20), 6)},
      {"inside a rear frame", inside(nth("01dc", 7), nth("01dc", 7).length - 1)},
      {"inside an audio chunk", inside(nth("02wb", 4), 1000)},
      {"inside a frame header, before its times", inside(nth("03tx", 17), 20)},
      {"inside a frame header, after its times", inside(nth("03tx", 17), 40)},
      {"after a rear frame header", after(nth("04tx", 9))},
      {"an odd chunk without its pad byte", after(*odd)},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.what);
    put_file(host(kFile), u.substr(0, cut.at));
    const Expected e = expect_after_cut(u, cut.at);
    ASSERT_FALSE(e.chunks.empty());
    finish(e);
    check_finished(e);
    check_plays(e);
  }
}

// Whatever follows the last good chunk (the tail of a card that wrote
// garbage, a chunk whose length is garbage) is cut away: the index goes
// right behind the good chunks, never out past the file's end.
TEST_F(AviRebuild, BrokenTailIsCutAway) {
  const std::string& u = rec_.unclosed;
  const uint32_t boundary = chunks_[50].offset;
  auto head = [](const char* tag, uint32_t len) {
    std::string h(tag, 4);
    h.resize(8);
    put32(h, 4, len);
    return h;
  };
  std::string bad_fsh = frame_header(1, 2);
  put32(bad_fsh, 0, 0x1EE);
  struct Tail {
    const char* what;
    std::string bytes;
  } tails[] = {
      {"an audio chunk whose length passes the end", head("02wb", 0x7FFFFFF0) + std::string(100, '\x05')},
      {"a video chunk whose length passes the end", head("00dc", 5000) + std::string(100, '\x05')},
      {"a frame header without its start code", head("03tx", 72) + bad_fsh},
      {"a frame header too short to be one", head("03tx", 20) + std::string(20, '\0')},
      {"a foreign chunk", head("JUNK", 16) + std::string(16, '\0')},
      {"zeros", std::string(4096, '\0')},
      {"a half chunk header", std::string("00d")},
  };
  for (const Tail& t : tails) {
    SCOPED_TRACE(t.what);
    put_file(host(kFile), u.substr(0, boundary) + t.bytes);
    const Expected e = expect_after_cut(u, boundary);
    finish(e);
    check_finished(e);
  }
}

// A list inside the movi list (as other writers group chunks) is stepped
// into: the chunks in it are indexed.
TEST_F(AviRebuild, ChunksInsideAListAreIndexed) {
  const std::string& u = rec_.unclosed;
  const uint32_t boundary = chunks_[50].offset;
  std::string list("LIST\0\0\0\0rec ", 12);
  put32(list, 4, 4 + 8 + 4);
  std::string audio("02wb\0\0\0\0abcd", 12);
  put32(audio, 4, 4);
  put_file(host(kFile), u.substr(0, boundary) + list + audio);
  avi_file_t* avi = AVI_open_input_file(kFile, 1, 1);
  ASSERT_NE(avi, nullptr) << AVI_strerror();
  ASSERT_EQ(avi->n_idx, 51);
  EXPECT_EQ(std::string(avi->idx[50].tag, 4), "02wb");
  EXPECT_EQ(avi->idx[50].offset, boundary + 12);
  EXPECT_EQ(avi->pos, boundary + 24);
  ASSERT_EQ(AVI_close(avi), 0);
  EXPECT_EQ(bytes().size(), boundary + 24 + 8 + 16 * 51u);
}

// A closed file run through the repair again: the scan stops at its idx1,
// which the new one replaces with the same entries. Only the frame periods
// differ: they are worked out again from the rates the header gives.
TEST_F(AviRebuild, ClosedFileFinishedAgainIsUnchangedButForThePeriods) {
  const std::string& c = rec_.closed;
  const Expected e = expect_after_cut(rec_.unclosed, rec_.unclosed.size());
  finish(e);
  std::string b = bytes();
  ASSERT_EQ(b.size(), c.size());
  const AviBytes f(c);
  for (size_t at : {size_t{32}, f.stream_list(0) + 40, f.stream_list(1) + 40, f.stream_list(3) + 40}) {
    EXPECT_NEAR(AviBytes(b).u32(at), f.u32(at), 1.0) << at;
    b.replace(at, 4, c, at, 4);
  }
  EXPECT_TRUE(b == c);
}

// A power loss after the header rewrite of the open and before the one of
// the first I-frame: the header counts no front frame, yet the file holds
// some. The repair takes the scan's count; reading the header alone still
// finds no video.
TEST_F(AviRebuild, FileWhoseHeaderCountsNoFrameIsFinishedByTheScan) {
  const char* path = "/mnt/SD0/NORMAL/ch1_0001.avi";
  avi_file_t* w = AVI_open_output_file(path);
  ASSERT_NE(w, nullptr);
  AVI_set_video(w, kFrontWidth, kFrontHeight, 30, "H264");
  AVI_set_audio(w, 1, 22050, 16, 1);
  AVI_set_user(w, 0);
  ASSERT_EQ(AVI_update_header(w), 0);
  for (int i = 0; i < 3; ++i) {
    const std::string& f = rec_.front[static_cast<size_t>(i)];
    ASSERT_EQ(AVI_write_frame(w, f.data(), static_cast<long>(f.size()), i == 0), 0);
    const std::string fsh = frame_header(100 + static_cast<uint32_t>(i), 0);
    ASSERT_EQ(AVI_write_data(w, fsh.data(), 72), 0);
  }
  const std::string unclosed = slurp(host(path));
  ASSERT_EQ(AVI_close(w), 0);
  put_file(host(path), unclosed);

  EXPECT_EQ(AVI_open_input_file(path, 0, 0), nullptr);
  EXPECT_EQ(AVI_errno, AVI_ERR_NO_VIDS);
  avi_file_t* avi = AVI_open_input_file(path, 1, 1);
  ASSERT_NE(avi, nullptr) << AVI_strerror();
  EXPECT_EQ(AVI_video_frames(avi), 3);
  EXPECT_EQ(avi->user_frames, 3);  // one camera: the headers are "02tx"
  EXPECT_EQ(avi->end_t.sec, 102u);
  ASSERT_EQ(AVI_close(avi), 0);
  const AviBytes f(slurp(host(path)));
  EXPECT_EQ(f.u32(48), 3u);
  EXPECT_EQ(f.index().size(), 6u);
}

// The repair cannot finish these files; it fails and leaves them as they
// are.
TEST_F(AviRebuild, FileThatCannotBeFinishedIsLeftUnchanged) {
  const std::string& u = rec_.unclosed;
  std::string moved = u;  // a movi list the fixed header would overwrite
  moved.replace(2036, 12, std::string("JUNK\x04\0\0\0\0\0\0\0", 12));
  moved.insert(2048, std::string("LIST\0\0\0\0movi", 12));
  put32(moved, 2052, static_cast<uint32_t>(moved.size() - 2056));
  struct Case {
    const char* what;
    std::string bytes;
    long code;
  } cases[] = {
      {"cut inside the header list", u.substr(0, 300), AVI_ERR_READ},
      {"cut before the movi list", u.substr(0, 2030), AVI_ERR_NO_MOVI},
      {"cut right after the movi list's start", u.substr(0, 2048), AVI_ERR_NO_VIDS},
      {"cut inside the first chunk header", u.substr(0, 2052), AVI_ERR_NO_VIDS},
      {"cut inside the first frame", u.substr(0, 2048 + 8 + 100), AVI_ERR_NO_VIDS},
      {"the header was never written", std::string(4096, '\0'), AVI_ERR_NO_AVI},
      {"movi data away from offset 2048", moved, AVI_ERR_NO_MOVI},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_file(host(kFile), c.bytes);
    EXPECT_EQ(AVI_open_input_file(kFile, 1, 1), nullptr);
    EXPECT_EQ(AVI_errno, c.code);
    EXPECT_TRUE(bytes() == c.bytes);
  }
  // Without the index the close would have nothing to write.
  put_file(host(kFile), u);
  EXPECT_EQ(AVI_open_input_file(kFile, 0, 1), nullptr);
  EXPECT_EQ(AVI_errno, AVI_ERR_NO_IDX);
  EXPECT_TRUE(bytes() == u);
}

}  // namespace
