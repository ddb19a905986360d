// The older repair of single-camera AVI files on the camera files of
// write_avi (the recorder's muxer) left unfinished: copies taken before the
// close, so without "idx1" and with the header's placeholder sizes. The
// chunks walked in order into the index, the file cut behind it and named
// as the AV2 repair names, never over an existing file, and read by
// ffprobe and ffmpeg; the ends of the walk; files it deletes or leaves.
#include "disk/disk_repair_avi_single.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../record/avi_probe.h"
#include "../record/console_capture.h"
#include "audio_record.h"
#include "encoder/encoder_video.h"
#include "not_yet_built.h"
#include "record/write_avi.h"
#include "record/write_avi_event.h"
#include "sandbox_fixture.h"
#include "system/config.h"
#include "system/device_table.h"
#include "x264_records.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDir = "/mnt/SD0/EVENT";

std::string bytes_of(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void put(const std::string& host_path, const std::string& bytes) {
  std::ofstream(host_path, std::ios::binary | std::ios::trunc) << bytes;
}

// The index the repair must write for the chunks of an unfinished file:
// one entry per chunk in order, flags 16 on key pictures, the chunk's
// position and its size field.
std::vector<RiffIndexEntry> index_of(const std::vector<RiffChunk>& chunks) {
  std::vector<RiffIndexEntry> out;
  for (const auto& c : chunks) {
    const bool key = c.fcc == "00dc" && c.data.size() > 4 && c.data.compare(0, 4, std::string("\0\0\0\1", 4)) == 0 &&
                     ((c.data[4] & 0x1F) == 7 || (c.data[4] & 0x1F) == 5);
    out.push_back({c.fcc, key ? 16u : 0u, static_cast<uint32_t>(c.offset), c.size});
  }
  return out;
}

bool same_index(const std::vector<RiffIndexEntry>& a, const std::vector<RiffIndexEntry>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.fcc == y.fcc && x.flags == y.flags && x.offset == y.offset && x.size == y.size;
         });
}

qv_fsh_t header_in(const RiffChunk& c) {
  qv_fsh_t h{};
  std::memcpy(&h, c.data.data(), std::min(c.data.size(), sizeof h));
  return h;
}

// "<name without .avi>_YYYYMMDD_hhmmss_mmm_<duration ms>_E.avi" of the
// first and last frame headers.
std::string repaired_name(const std::string& name, const std::vector<RiffChunk>& chunks) {
  std::vector<qv_fsh_t> headers;
  for (const auto& c : chunks)
    if (c.fcc == "02tx") headers.push_back(header_in(c));
  const qv_fsh_t& a = headers.front();
  const qv_fsh_t& z = headers.back();
  const time_t s = a.time;
  struct tm t {};
  gmtime_r(&s, &t);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &t);
  const long long duration = (int64_t{z.time} - a.time) * 1000 + z.msec - a.msec;
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s_%s_%03d_%lld_E.avi", name.substr(0, name.size() - 4).c_str(), stamp,
                static_cast<int>(a.msec), duration);
  return buf;
}

class SingleCameraRepair : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    LoadSystemConfig(0, nullptr);
    CfgSetRecordResolution(0, 1);
    CfgSetRecordResolution(1, 6);
    for (auto& row : sX_VideoFPS) row[0] = row[1] = kRecordsFps;
    MAX_CAMERA_CHANNEL = 2;
    XAppIf_SupportRearCam = 1;
    audio_record_.emplace();
    fs::create_directories(host(kDir));
  }
  void TearDown() override {
    audio_record_.reset();
    SandboxTest::TearDown();
  }

  // The camera files write_avi leaves after seconds of both cameras, as a
  // power cut leaves them: copied before the close.
  std::vector<std::string> unfinished(int seconds) {
    StreamPlan plan;
    plan.seconds = seconds;
    std::vector<FrameRecord> records = two_camera_stream(plan);
    ConsoleCapture quiet;
    EXPECT_EQ(write_avi_init(), 1);
    EXPECT_EQ(write_avi_msg_open(), 1);
    for (auto& r : records) write_avi_data(r.h, r.bytes.data());
    std::vector<std::string> out;
    for (const char* name : {"ch1_0000.avi", "ch2_0000.avi"})
      out.push_back(bytes_of(host(std::string("/mnt/SD0/NORMAL/") + name)));
    write_avi_msg_close();
    return out;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(host(kDir))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  static void repair(const std::string& name) {
    ConsoleCapture quiet;
    EXPECT_EQ(DiskRecoveryAVIRebuildIndex(kDir, name.c_str()), 0);
  }

  std::optional<AudioRecord> audio_record_;
};

// Each camera's file: its chunks into the index in order, the file cut
// behind it with the sizes that lead there, named from its frame headers
// (a taken name gets "_1"); ffprobe reads it and ffmpeg decodes it.
TEST_F(SingleCameraRepair, ChunksIndexedInOrderAndTheFileNamed) {
  if (!have_ffmpeg()) GTEST_SKIP() << "no ffprobe or ffmpeg";
  const std::vector<std::string> copies = unfinished(4);
  const char* names[] = {"ch1_0000.avi", "ch2_0000.avi"};
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(names[c]);
    const RiffView before(copies[c]);
    ASSERT_EQ(before.u32(4), 0xFFFFFFFFu) << "a copy with the placeholder sizes";
    ASSERT_TRUE(before.index().empty());
    const std::vector<RiffChunk> chunks = before.movi();
    ASSERT_GT(chunks.size(), 100u);
    put(host(std::string(kDir) + "/" + names[c]), copies[c]);
    const std::string name = repaired_name(names[c], chunks);
    const std::string taken = c == 1 ? name : "";
    if (!taken.empty()) put(host(std::string(kDir) + "/" + taken), "taken");
    repair(names[c]);

    const std::string got = taken.empty() ? name : name.substr(0, name.size() - 4) + "_1.avi";
    const std::string path = host(std::string(kDir) + "/" + got);
    ASSERT_TRUE(fs::exists(path)) << ::testing::PrintToString(files());
    EXPECT_FALSE(fs::exists(host(std::string(kDir) + "/" + names[c])));
    if (!taken.empty()) {
      EXPECT_EQ(bytes_of(host(std::string(kDir) + "/" + taken)), "taken");
    }
    const RiffView after = RiffView::of_file(path);
    EXPECT_EQ(after.bytes().substr(kQvaAviHeaderBytes, copies[c].size() - kQvaAviHeaderBytes),
              copies[c].substr(kQvaAviHeaderBytes));
    EXPECT_TRUE(same_index(after.index(), index_of(chunks)));
    EXPECT_EQ(after.u32(4), after.bytes().size() - 8);
    EXPECT_EQ(after.movi_end(), copies[c].size());
    EXPECT_EQ(after.bytes().size(), copies[c].size() + 8 + 16 * chunks.size());
    EXPECT_EQ(ffprobe_streams(path).size(), 3u);
    size_t pictures = 0;
    for (const auto& ch : chunks) pictures += ch.fcc == "00dc";
    const VideoDecode d = ffmpeg_decode_video(path);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.errors, "");
    EXPECT_EQ(d.pictures, pictures);
  }
}

// The walk ends at a frame header of another start code, at a chunk that
// runs past the end of the file, and once the 65,536 entries its buffer
// holds are collected: the chunks before are indexed, the index goes where
// the walk ended and the file ends behind it.
TEST_F(SingleCameraRepair, WhereTheWalkEnds) {
  const std::string copy = unfinished(2)[0];
  const std::vector<RiffChunk> chunks = RiffView(copy).movi();
  ASSERT_GT(chunks.size(), 60u);
  size_t header = 0;  // a frame header in the middle
  for (size_t i = chunks.size() / 2; i < chunks.size() && !header; ++i)
    if (chunks[i].fcc == "02tx") header = i;
  ASSERT_GT(header, 0u);
  std::string bad_header = copy;
  bad_header[chunks[header].offset + 8] = 0x00;  // start code 0x000001FF no more
  // Cut in the middle of the last picture.
  size_t last_picture = chunks.size() - 1;
  while (chunks[last_picture].fcc != "00dc") --last_picture;
  const RiffChunk& last = chunks[last_picture];
  const std::string cut = copy.substr(0, last.offset + 8 + last.size / 2);

  // Many sound chunks after a sound packet, a picture and a frame header.
  ASSERT_EQ(chunks[2].fcc, "02tx");
  std::string many = copy.substr(0, chunks[3].offset);
  const size_t kMany = 70000;
  for (size_t i = 0; i < kMany; ++i) many += std::string("01wb\x02\0\0\0\x11\x22", 10);
  struct Case {
    const char* what;
    std::string bytes;
    size_t indexed;  // chunks before the end of the walk
  } cases[] = {
      {"a frame header of another start code", bad_header, header},
      {"a chunk that runs past the end of the file", cut, last_picture},
      {"a full index", many, kDiskRecoveryAviIndexEntries},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(host(kDir));
    fs::create_directories(host(kDir));
    put(host(std::string(kDir) + "/ch1_0007.avi"), c.bytes);
    repair("ch1_0007.avi");
    const std::vector<std::string> got = files();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].rfind("ch1_0007_", 0), 0u) << got[0];
    const RiffView after = RiffView::of_file(host(std::string(kDir) + "/" + got[0]));
    const RiffView before(c.bytes);
    std::vector<RiffChunk> walked = before.movi();
    walked.resize(std::min(walked.size(), c.indexed));
    EXPECT_TRUE(same_index(after.index(), index_of(walked)));
    const size_t end = walked.back().offset + 8 + walked.back().size;
    EXPECT_EQ(after.bytes().size(), end + 8 + 16 * walked.size());
    EXPECT_EQ(after.u32(4), after.bytes().size() - 8);
  }
}

// A file without a picture is deleted; one that is no RIFF AVI, or a name
// that is no AVI file's, is left as it is.
TEST_F(SingleCameraRepair, FilesDeletedOrLeftAlone) {
  const std::string copy = unfinished(1)[0];
  struct Case {
    const char* what;
    const char* name;
    std::string bytes;
    bool deleted;
  } cases[] = {
      {"only the header", "ch1_0001.avi", copy.substr(0, kQvaAviHeaderBytes), true},
      {"sound, no picture", "ch1_0002.avi",
       [&] {
         std::string b = copy.substr(0, kQvaAviHeaderBytes);
         b += std::string("01wb\x04\0\0\0\x01\x02\x03\x04", 12);
         return b;
       }(),
       true},
      {"no RIFF AVI", "ch1_0003.avi", "RIFX" + copy.substr(4), false},
      {"a name without .avi", "ch1_0004.av", copy, false},
      {"a name too short", ".avi", copy, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(host(kDir));
    fs::create_directories(host(kDir));
    put(host(std::string(kDir) + "/" + c.name), c.bytes);
    repair(c.name);
    if (c.deleted) {
      EXPECT_TRUE(files().empty());
    } else {
      EXPECT_EQ(files(), std::vector<std::string>{c.name});
      EXPECT_EQ(bytes_of(host(std::string(kDir) + "/" + c.name)), c.bytes);
    }
  }
}

}  // namespace
