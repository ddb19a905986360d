// The boot-time repair of AV2 files left open, on files cut at the places a
// power cut leaves them (in a frame header, in a payload, at a record's
// end, with nothing but the header), on the open file of a running writer
// as it stands on the card, and on files that are no AV2 recording: read
// back by their bytes, each camera's H.264 decoded by ffmpeg.
#include "disk/disk_repair_av2.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "av2_walk.h"
#include "plat/host.h"
#include "record/write_avx2.h"
#include "runner/runner.h"
#include "sandbox_fixture.h"
#include "system/device_table.h"
#include "system/msg_queue.h"
#include "x264_records.h"

namespace {

namespace fs = std::filesystem;

std::vector<qv_fsh_t> headers(const std::vector<Av2Record>& records) {
  std::vector<qv_fsh_t> out;
  for (const auto& r : records) out.push_back(r.h);
  return out;
}

std::vector<Av2Record> as_file_records(const std::vector<FrameRecord>& in) {
  std::vector<Av2Record> out;
  for (const auto& r : in) out.push_back({0, r.h, std::vector<uint8_t>(r.bytes.begin() + 72, r.bytes.end())});
  return out;
}

bool same_record(const Av2Record& a, const Av2Record& b) {
  return std::memcmp(&a.h, &b.h, sizeof a.h) == 0 && a.payload == b.payload;
}

// The bytes of a closed file of those records: records, index, header.
std::string closed_file_bytes(const std::vector<Av2Record>& records, uint32_t id) {
  std::string b = av2_open_file_bytes(records);
  const uint64_t index_offset = b.size();
  std::string index;
  uint64_t pos = 16;
  uint32_t n = 0;
  for (const auto& r : records) {
    if (r.iframe()) {
      const uint32_t e[5] = {r.h.time, id, static_cast<uint32_t>(pos - 16), 0, r.h.v_ch_id_l};
      index.append(reinterpret_cast<const char*>(e), sizeof e);
      ++n;
    }
    pos += 72 + r.payload.size();
  }
  const uint32_t header[3] = {0x05033230, 0, n};
  b.append(reinterpret_cast<const char*>(header), sizeof header);
  b += index;
  std::memcpy(&b[8], &index_offset, 8);
  return b;
}

class Av2Repair : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    static int counter = 0;
    key_ = static_cast<key_t>(0x43000000 + ::getpid() * 64 + (counter++ % 64));
    plat::host::set_msg_queue_key(key_);
    std::string error;
    ASSERT_EQ(sim::runner::start(&error), 0) << error;
    for (const char* d : {"/mnt/SD0/NORMAL", "/mnt/SD0/EVENT"}) fs::create_directories(host(d));
    MAX_CAMERA_CHANNEL = 2;
  }
  void TearDown() override {
    sim::runner::stop();
    SystemMsgQueueRemove();
    plat::host::set_msg_queue_key(-1);
    SandboxTest::TearDown();
  }

  std::vector<std::string> files(const std::string& folder) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(host(folder))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  void put(const std::string& board, const std::string& bytes) const {
    std::ofstream(host(board), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // The repaired file is the one named after its content, it holds the
  // records given, its index lists their I-frames and each camera decodes.
  void expect_repaired(const std::string& folder, const std::string& name, int id, char letter,
                       const std::vector<Av2Record>& want) {
    SCOPED_TRACE(name);
    const Av2Walk w = walk_av2(host(folder + "/" + name));
    EXPECT_EQ(w.error, "");
    ASSERT_TRUE(w.indexed);
    EXPECT_EQ(name, av2_final_name(id, av2_headers(w), letter));
    EXPECT_EQ(w.flags, 0x00009025u);
    EXPECT_EQ(av2_index_problems(w, static_cast<uint32_t>(id)), "");
    ASSERT_EQ(w.records.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(same_record(w.records[i], want[i])) << "record " << i;
    for (unsigned ch = 0; ch < 2; ++ch) {
      size_t pictures = 0;
      const auto h264 = av2_camera_stream(w, ch, &pictures);
      if (pictures == 0) continue;
      const FfmpegDecode d = ffmpeg_decode_h264(h264, root_ + "/camera.h264");
      EXPECT_EQ(d.status, 0) << "camera " << ch;
      EXPECT_EQ(d.errors, "") << "camera " << ch;
      EXPECT_EQ(d.pictures, pictures) << "camera " << ch;
    }
  }

  key_t key_ = -1;
};

// The index goes right after the last complete record and the file ends
// there; a file without an I-frame is deleted; one that is no AV2 file, or
// empty, is left as it is.
TEST_F(Av2Repair, CutFilesGetTheirIndexAfterTheLastCompleteRecord) {
  StreamPlan plan;
  plan.seconds = 4;
  const std::vector<Av2Record> all = as_file_records(two_camera_stream(plan));
  ASSERT_FALSE(all.empty());
  const std::vector<Av2Record> but_last(all.begin(), all.end() - 1);
  const std::string whole = av2_open_file_bytes(all);
  const size_t last_size = 72 + all.back().payload.size();
  const size_t last_start = whole.size() - last_size;
  ASSERT_GT(last_size, 74u);
  std::vector<Av2Record> no_iframe;
  for (const auto& r : all)
    if (!r.iframe()) no_iframe.push_back(r);
  // A stream that begins in the middle of both cameras' pictures.
  const std::vector<Av2Record> late(all.begin() + 10, all.end());
  ASSERT_FALSE(late.front().iframe());
  // The clock went back between the first I-frame and the last record.
  std::vector<Av2Record> back = all;
  StreamPlan earlier = plan;
  earlier.seconds = 1;
  earlier.t0_ms -= 100000;
  for (auto& r : as_file_records(two_camera_stream(earlier))) back.push_back(r);

  enum Outcome { kNamed, kDeleted, kLeft };
  struct Case {
    const char* what;
    std::string bytes;
    Outcome outcome;
    std::vector<Av2Record> kept;
  } cases[] = {
      {"cut at the end of a record", whole, kNamed, all},
      {"cut in a frame header", whole.substr(0, last_start + 30), kNamed, but_last},
      {"cut right after a frame header", whole.substr(0, last_start + 72), kNamed, but_last},
      {"cut in a payload", whole.substr(0, last_start + 72 + (last_size - 72) / 2), kNamed, but_last},
      {"bytes that are no record after the records", whole + std::string(500, '\xEE'), kNamed, all},
      {"closed, but not renamed", closed_file_bytes(all, 42), kNamed, all},
      {"the first I-frame after other records", av2_open_file_bytes(late), kNamed, late},
      {"the clock set back inside the file", av2_open_file_bytes(back), kNamed, back},
      {"no I-frame", av2_open_file_bytes(no_iframe), kDeleted, {}},
      {"nothing but the header", whole.substr(0, 16), kDeleted, {}},
      {"empty", "", kLeft, {}},
      {"part of a header", whole.substr(0, 10), kLeft, {}},
      {"not an AV2 file", "RIFF" + std::string(200, '\0'), kLeft, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(host("/mnt/SD0/NORMAL"));
    fs::create_directories(host("/mnt/SD0/NORMAL"));
    put("/mnt/SD0/NORMAL/zeb_0042.av2", c.bytes);
    EXPECT_EQ(DiskRecoveryAVS2RebuildIndex("/mnt/SD0/NORMAL", "zeb_0042.av2"), 0);
    const std::vector<std::string> left = files("/mnt/SD0/NORMAL");
    switch (c.outcome) {
      case kNamed:
        ASSERT_EQ(left.size(), 1u);
        expect_repaired("/mnt/SD0/NORMAL", left[0], 42, 'I', c.kept);
        break;
      case kDeleted:
        EXPECT_TRUE(left.empty());
        break;
      case kLeft:
        EXPECT_EQ(left, std::vector<std::string>{"zeb_0042.av2"});
        EXPECT_EQ(slurp(host("/mnt/SD0/NORMAL/zeb_0042.av2")), c.bytes);
        break;
    }
  }
  // Each repair ends with a cache drop through the command runner.
  const std::string trace = slurp(sim::runner::trace_path());
  EXPECT_NE(trace.find(" echo 1 > /proc/sys/vm/drop_caches"), std::string::npos) << trace;
}

// The final name that is taken, and its first suffix, stay as they are.
TEST_F(Av2Repair, RenameNeverReplacesAFile) {
  StreamPlan plan;
  const std::vector<Av2Record> all = as_file_records(two_camera_stream(plan));
  const std::string taken = av2_final_name(7, headers(all), 'E');
  ASSERT_FALSE(taken.empty());
  const std::string stem = taken.substr(0, taken.size() - 4);
  for (const std::string& name : {taken, stem + "_1.av2"}) put("/mnt/SD0/EVENT/" + name, name);
  put("/mnt/SD0/EVENT/zeb_0007.av2", av2_open_file_bytes(all));
  DiskRecoveryAVS2RebuildIndex("/mnt/SD0/EVENT", "zeb_0007.av2");
  EXPECT_EQ(files("/mnt/SD0/EVENT"), (std::vector<std::string>{taken, stem + "_1.av2", stem + "_2.av2"}));
  EXPECT_EQ(slurp(host("/mnt/SD0/EVENT/" + taken)), taken);
  EXPECT_EQ(slurp(host("/mnt/SD0/EVENT/" + stem + "_1.av2")), stem + "_1.av2");
  const Av2Walk w = walk_av2(host("/mnt/SD0/EVENT/" + stem + "_2.av2"));
  EXPECT_EQ(w.error, "");
  EXPECT_EQ(av2_index_problems(w, 7), "");
  EXPECT_EQ(w.records.size(), all.size());
}

// The index holds the first 600 I-frames; every record stays.
TEST_F(Av2Repair, IndexHoldsAtMost600Entries) {
  StreamPlan plan;
  plan.seconds = 12;
  plan.idr_every = 1;
  plan.audio_every = 0;
  const std::vector<Av2Record> all = as_file_records(two_camera_stream(plan));
  ASSERT_EQ(all.size(), 720u);
  put("/mnt/SD0/NORMAL/zeb_0003.av2", av2_open_file_bytes(all));
  DiskRecoveryAVS2RebuildIndex("/mnt/SD0/NORMAL", "zeb_0003.av2");
  const std::vector<std::string> left = files("/mnt/SD0/NORMAL");
  ASSERT_EQ(left.size(), 1u);
  expect_repaired("/mnt/SD0/NORMAL", left[0], 3, 'I', all);
  EXPECT_EQ(walk_av2(host("/mnt/SD0/NORMAL/" + left[0])).index.size(), 600u);
}

// What a power cut leaves of a running writer's file: its header, the
// records that reached the card, the last one maybe in part.
TEST_F(Av2Repair, RunningWritersFileIsFinishedFromWhatReachedTheCard) {
  ASSERT_EQ(write_avx2_init(), 1);
  StreamPlan plan;
  plan.seconds = 5;
  std::vector<FrameRecord> records = two_camera_stream(plan);
  ASSERT_EQ(write_avx2_msg_open(), 1);
  for (auto& r : records) write_avx2_data(r.h, r.bytes.data());
  // The card's bytes now, copied away as the board would find them.
  const std::string on_card = slurp(host("/mnt/SD0/NORMAL/zeb_0000.av2"));
  write_avx2_msg_close();
  ASSERT_GT(on_card.size(), 16u);
  const Av2Walk cut = walk_av2_bytes(on_card);
  EXPECT_EQ(cut.index_offset, 0u);
  ASSERT_FALSE(cut.records.empty());
  put("/mnt/SD0/EVENT/zeb_0000.av2", on_card);

  DiskRecoveryAVS2RebuildIndex("/mnt/SD0/EVENT", "zeb_0000.av2");
  const std::vector<std::string> left = files("/mnt/SD0/EVENT");
  ASSERT_EQ(left.size(), 1u);
  const std::vector<Av2Record> all = as_file_records(records);
  expect_repaired("/mnt/SD0/EVENT", left[0], 0, 'E',
                  std::vector<Av2Record>(all.begin(), all.begin() + static_cast<long>(cut.records.size())));
}

}  // namespace
