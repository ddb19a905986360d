// The two-camera AVI writers as the record manager installs them, on the
// queue the encoder module fills from stepped capture: the normal reader
// holds whatever slot the queue gave it, and the rotation sets back that
// reader, whatever took the slots before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../lib/avi/avi_file.h"
#include "../encoder/encoder_board.h"
#include "card_status.h"
#include "encoder/encoder_data_queue.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "record/record_manager.h"
#include "system/config.h"
#include "system/msg_ack.h"
#include "system/msg_queue.h"

namespace {

namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& done, int limit_ms = 30000) {
  for (int waited = 0; !done() && waited < limit_ms; waited += 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The capture times (ms) of each camera's frame headers in a file.
std::vector<uint64_t> header_times(const std::string& path, int camera) {
  std::ifstream in(path, std::ios::binary);
  const AviBytes b(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  std::vector<uint64_t> out;
  for (const AviChunk& c : b.movi()) {
    if (c.tag != (camera ? "04tx" : "03tx") || c.data.size() < sizeof(qv_fsh_t)) continue;
    qv_fsh_t h;
    std::memcpy(&h, c.data.data(), sizeof h);
    out.push_back(stamp(h));
  }
  return out;
}

class AviChain : public EncoderBoardTest {
 protected:
  void SetUp() override {
    EncoderBoardTest::SetUp();
    static int counter = 0;
    const key_t key = static_cast<key_t>(0x44000000 + ::getpid() * 64 + (counter++ % 64));
    if (int q = plat::msgget(key, 0); q >= 0) plat::msgctl(q, IPC_RMID, nullptr);
    plat::host::set_msg_queue_key(key);
    audio_record_.emplace(false);
    GetConfigRunTime()->RecMan.ReocrdMode = 0x30;
    GetConfigRunTime()->RecMan.bAVI = 1;
    fs::remove_all(plat::host::root() + "/mnt/SD0/NORMAL");
  }
  void TearDown() override {
    deinit_recoding();
    audio_record_.reset();
    SystemMsgQueueRemove();
    plat::host::set_msg_queue_key(-1);
    EncoderBoardTest::TearDown();
  }
  void command(int cmd) {
    ASSERT_EQ(_XApp_SendRecordMsg(cmd, 0), 0);
    ASSERT_TRUE(eventually([&] { return MsgQueueAckBuf[cmd] != MSG_ACK_PENDING; })) << "no acknowledgement of " << cmd;
  }
  CardStatus card_status_;  // no disk manager: the card reads as ready
};

// Another client's reader is made first and holds slot 0. A minute and a
// few seconds of both cameras go through the normal writer: the file
// changes once, and every frame of either camera from the first
// I-picture on is in one of the two files; the other reader's cursor is
// left where it was.
TEST_F(AviChain, RotationBehindAnotherReaderLosesNoFrameOfEitherCamera) {
  const int fd = start_encoder(320, 180);
  {
    StdoutCapture quiet;
    ASSERT_EQ(data_queue_init(0, fd, 10), 1);
  }
  const int foreign = data_queue_create_pop(3u);
  ASSERT_EQ(foreign, 0);
  const int foreign_cursor = data_queue_get_popid(foreign);
  StdoutCapture quiet;
  ASSERT_EQ(init_recoding(), 1);
  command(MSG_RECORD_READY);
  const int normal = record_manager->normal_pop_id;
  ASSERT_GT(normal, foreign);

  // A second at a time, the chain catching up as with real-time cameras.
  for (int s = 0; s < 64; ++s) {
    feed(30, 3);
    ASSERT_TRUE(eventually([&] { return (data_queue_get_popid(normal) + 1u) % QV_QUEUE_ENTRIES == q_->push_id; }));
  }
  const std::vector<QueueRecord> queued = records();
  command(MSG_RECORD_CLOSE);
  quiet.text();
  EXPECT_EQ(data_queue_get_popid(foreign), foreign_cursor);

  const std::vector<std::string> files = files_in(plat::host::root() + "/mnt/SD0/NORMAL");
  ASSERT_EQ(files.size(), 2u);
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE("camera " + std::to_string(c));
    const std::vector<uint64_t> first = header_times(files[0], c), second = header_times(files[1], c);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_LE(second.front(), first.back()) << "the next file starts at or before the last frame of the one before";
    std::set<uint64_t> written(first.begin(), first.end());
    written.insert(second.begin(), second.end());
    size_t missing = 0;
    for (const QueueRecord& r : queued)
      if (r.video() && int(r.h.v_ch_id_l) == c && stamp(r.h) >= first.front() && !written.count(stamp(r.h))) ++missing;
    EXPECT_EQ(missing, 0u);
  }
}

}  // namespace
