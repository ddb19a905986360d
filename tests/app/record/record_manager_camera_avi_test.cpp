// The record manager with the per-camera AVI writer set of the AVI library
// installed through init_recoding_with, on the encoder module's queue (x264
// behind it, stepped capture, sound): normal recording and a manual event
// leave one file per camera in NORMAL and in MANUAL.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../encoder/encoder_board.h"
#include "avi_probe.h"
#include "card_status.h"
#include "encoder/encoder_data_queue.h"
#include "encoder/encoder_video.h"
#include "event/event_manager.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "record/record_manager.h"
#include "record/write_avi2.h"
#include "system/config.h"
#include "system/msg_ack.h"
#include "system/msg_queue.h"

namespace {

bool eventually(const std::function<bool()>& done, int limit_ms = 30000) {
  for (int waited = 0; !done() && waited < limit_ms; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

class CameraAviRecording : public EncoderBoardTest {
 protected:
  void SetUp() override {
    EncoderBoardTest::SetUp();
    static int counter = 0;
    key_ = static_cast<key_t>(0x47000000 + ::getpid() * 64 + (counter++ % 64));
    if (int q = plat::msgget(key_, 0); q >= 0) plat::msgctl(q, IPC_RMID, nullptr);
    plat::host::set_msg_queue_key(key_);
    audio_record_.emplace(false);
    conf_ = plat::host::root() + "/state/board.conf";
    std::ofstream(conf_) << "codec=x264\n";
    card_ = plat::host::root() + "/mnt/SD0";
  }
  void TearDown() override {
    deinit_recoding();
    event_manager = nullptr;
    audio_record_.reset();
    SystemMsgQueueRemove();
    plat::host::set_msg_queue_key(-1);
    std::remove(conf_.c_str());
    EncoderBoardTest::TearDown();
  }
  void command(int cmd, int arg = 0) {
    ASSERT_EQ(_XApp_SendRecordMsg(cmd, arg), 0);
    ASSERT_TRUE(eventually([&] { return MsgQueueAckBuf[cmd] != MSG_ACK_PENDING; })) << "no acknowledgement of " << cmd;
    EXPECT_EQ(MsgQueueAckBuf[cmd], MSG_ACK_DONE);
  }
  // The reader has handed out everything the queue holds.
  void drained(int reader) {
    ASSERT_TRUE(eventually([&] { return (data_queue_get_popid(reader) + 1u) % QV_QUEUE_ENTRIES == q_->push_id; }));
  }
  std::vector<std::string> names(const std::string& folder) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(card_ + "/" + folder, ec))
      out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  key_t key_ = -1;
  std::string conf_, card_;
  CardStatus card_status_;
};

TEST_F(CameraAviRecording, NormalAndManualFilesPerCamera) {
  GetConfigRunTime()->RecMan.ReocrdMode = 0x30;
  for (auto& row : sX_VideoFPS) row[0] = row[1] = 30;
  const int fd = start_encoder(320, 180, 176, 144);
  {
    StdoutCapture quiet;
    ASSERT_EQ(data_queue_init(0, fd, 10), 1);
    ASSERT_EQ(init_recoding_with(write_avi2_writer_set()), 1);
  }
  event_manager_t events;
  event_manager = &events;
  StdoutCapture quiet;
  command(MSG_RECORD_READY);
  const int normal = record_manager->normal_pop_id, event = record_manager->event_pop_id;
  feed(300, 3);  // ten seconds, with sound
  drained(normal);
  events.status = QV_EVENT_TYPE_MANUAL;
  ASSERT_EQ(_XApp_SendRecordMsg(MSG_RECORD_EVENT_START, 0), 0);
  ASSERT_TRUE(eventually([] { return (XApp_GetRecordMode() & RECORD_STATUS_EVENT) != 0; }));
  // The event reader replays the pre-event seconds at its first pop.
  feed(30, 3);
  drained(event);
  ASSERT_EQ(_XApp_SendRecordMsg(MSG_RECORD_EVENT_STOP, 1), 0);
  for (int i = 0; i < 1000 && MsgQueueAckBuf[MSG_RECORD_EVENT_STOP] == MSG_ACK_PENDING; ++i) feed(6, 3);
  ASSERT_EQ(MsgQueueAckBuf[MSG_RECORD_EVENT_STOP], MSG_ACK_DONE);
  events.status = 0;
  // The normal reader goes back a second at its first pop after the event.
  feed(6, 3);
  drained(normal);
  feed(90, 3);
  drained(normal);
  command(MSG_RECORD_CLOSE);
  quiet.text();

  // NORMAL: the file before the event and the one after it, per camera;
  // MANUAL: the event's, per camera (it begins with the pre-event part).
  for (const auto& [folder, letter, per_camera] :
       {std::tuple<const char*, char, size_t>{"NORMAL", 'I', 2}, {"MANUAL", 'A', 1}}) {
    SCOPED_TRACE(folder);
    const std::vector<std::string> got = names(folder);
    ASSERT_EQ(got.size(), 2 * per_camera) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) {
      const std::string& n = got[i];
      SCOPED_TRACE(n);
      const int cam = i < per_camera ? 1 : 2;
      EXPECT_EQ(n.rfind("ch" + std::to_string(cam) + "_", 0), 0u);
      EXPECT_EQ(n.substr(n.size() - 6), std::string("_") + letter + ".avi");
      int c = 0, id = 0, date = 0, time = 0, ms = 0;
      unsigned duration = 0;
      char l = 0;
      EXPECT_EQ(std::sscanf(n.c_str(), "ch%d_%4d_%8d_%6d_%3d_%u_%c.avi", &c, &id, &date, &time, &ms, &duration, &l), 7);
      if (have_ffmpeg()) {
        EXPECT_EQ(ffprobe_streams(card_ + "/" + folder + "/" + n).size(), 3u);
      }
    }
  }
}

}  // namespace
