// Whole-board runs of the card's life: folders kept within their shares,
// a power cut in the middle of a recording and the repair at the next boot,
// a card pulled while an event file is flushed and put back (each restarts
// the system), a format on request (the system restarts and records again),
// and a card the boot must format first.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "avi_file.h"
#include "board_process.h"
#include "card/fat.h"
#include "uapi/qv_stream.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBootMs = 90000;
constexpr const char* kRecordingStarts = "FIRST NORMAL RECORD";
constexpr const char* kNormal = "/mnt/SD0/NORMAL";

// The codec type and name of each stream ffprobe finds, in order.
std::vector<std::string> stream_kinds(const std::string& file) {
  std::vector<std::string> out;
  for (Fields f : probe_streams(file)) out.push_back(f["codec_name"] + "," + f["codec_type"]);
  return out;
}

// The capture times (seconds) of the front camera's frame headers, in file order.
std::vector<uint32_t> front_header_times(const std::string& file) {
  Recording r{file, {}};
  read_chunks(&r);
  std::vector<uint32_t> out;
  for (const qv_fsh_t& h : r.cam[0].headers) out.push_back(h.time);
  return out;
}

// ---- the card ------------------------------------------------------------------------------------
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// What the disk manager counts for a folder: every entry's size, the folder's own included.
uint64_t folder_bytes(const std::string& dir) {
  struct ::stat st;
  uint64_t total = ::lstat(dir.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (::lstat(e.path().c_str(), &st) == 0) total += uint64_t(st.st_size);
  return total;
}

void sparse(const std::string& path, uint64_t size) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary).flush();
  fs::resize_file(path, size);
}

void write_text(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A command on the recorder's message queue, as one of its threads sends it.
bool post_command(const BoardProcess& b, long destination, int32_t cmd, int32_t arg) {
  struct {
    long type;
    int32_t cmd, arg1, arg2;
  } m = {destination, cmd, 0, arg};
  const int q = ::msgget(b.msg_key(), 0);
  return q >= 0 && ::msgsnd(q, &m, 12, IPC_NOWAIT) == 0;
}

class DiskBoard : public ::testing::Test {
 protected:
  // Waits for text after line from; its line index (a test failure and -1 when it does not come).
  int expect_line(const std::string& text, int from, int timeout_ms = kBootMs) {
    const int at = board_.wait_for(text, timeout_ms, from);
    EXPECT_GE(at, 0) << "no \"" << text << "\" after line " << from << "\n" << tail();
    return at;
  }
  std::string tail() {
    const std::vector<std::string> l = board_.lines();
    std::string out;
    for (size_t i = l.size() > 150 ? l.size() - 150 : 0; i < l.size(); ++i) out += l[i] + "\n";
    return out;
  }
  std::string card(const std::string& board_path) const { return board_.root() + board_path; }
  BoardProcess board_;
};

// ---- quotas and a power cut ---------------------------------------------------------------------
TEST_F(DiskBoard, FoldersStayWithinTheirSharesAndAPowerCutLosesNothingThatReachedTheCard) {
  // A 1 GiB card with the recorder's clusters; its size as the disk manager reads it.
  constexpr uint64_t kCardKib = 1048576;
  write_text(card("/state/card.conf"),
             "present=1\nread_only=0\nsize_kib=1048576\nmounted=1\ncluster_sectors=32\nlabel=K820VX\n"
             "volume_id=305419896\n");
  sim::card::fat::Layout layout;
  std::string why;
  ASSERT_TRUE(sim::card::fat::layout(uint32_t(kCardKib * 2), 32, &layout, &why)) << why;
  const uint64_t total_kib = uint64_t(layout.clusters) * layout.cluster_bytes() / 1024;
  auto limit = [&](int share) { return total_kib * uint64_t(share) / 100 * 1024; };

  // Recordings of 2014 in each folder: four of a quarter share and a byte
  // (just over), or three of a quarter share (just under); NORMAL four that
  // leave it 4 MiB under, so that the recording itself takes it over.
  struct Folder {
    const char* dir;
    const char* ext;
    int share;
    int files;
    uint64_t each;
  };
  const std::vector<Folder> folders = {
      {"/mnt/SD0/EVENT", "avi", 20, 4, limit(20) / 4 + 1}, {"/mnt/SD0/PARK", "avi", 20, 3, limit(20) / 4},
      {"/mnt/SD0/MANUAL", "avi", 5, 4, limit(5) / 4 + 1},  {"/mnt/SD0/CAPTURE", "jpg", 2, 4, limit(2) / 4 + 1},
      {kNormal, "avi", 50, 4, (limit(50) - (4u << 20)) / 4},
  };
  auto prefilled = [](const Folder& f, int i) {
    char name[64];
    std::snprintf(name, sizeof name, "/2014030%d_101500_I2.%s", i + 1, f.ext);  // i = 0 the oldest
    return std::string(f.dir) + name;
  };
  for (const Folder& f : folders)
    for (int i = 0; i < f.files; ++i) sparse(card(prefilled(f, i)), f.each);

  ASSERT_TRUE(board_.start());
  const int started = expect_line(kRecordingStarts, 0);
  ASSERT_GE(started, 0);
  // The clean-up at insertion took the oldest of each folder over its share.
  for (const Folder& f : folders) {
    SCOPED_TRACE(f.dir);
    const bool over = f.files == 4 && f.dir != std::string(kNormal);
    EXPECT_EQ(fs::exists(card(prefilled(f, 0))), !over);
    for (int i = 1; i < f.files; ++i) EXPECT_TRUE(fs::exists(card(prefilled(f, i))));
  }
  // The recording takes NORMAL over its share: its oldest goes, the open file stays.
  bool cleaned = false;
  for (int waited = 0; waited < 120 && !cleaned; ++waited) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cleaned = !fs::exists(card(prefilled(folders.back(), 0)));
  }
  ASSERT_TRUE(cleaned) << tail();
  std::this_thread::sleep_for(std::chrono::seconds(5));

  // The power goes in the middle of the recording.
  std::string open_file;
  for (const std::string& n : names(card(kNormal)))
    if (n.rfind("ch1_", 0) == 0) open_file = n;
  ASSERT_FALSE(open_file.empty()) << "a file is being written";
  const uint32_t cut = uint32_t(std::time(nullptr));
  board_.power_cut();
  ASSERT_TRUE(fs::exists(card(std::string(kNormal) + "/" + open_file)));
  EXPECT_TRUE(fs::exists(card("/mnt/SD0/system_run"))) << "the run did not end in order";

  // The next boot finds the marker and finishes the open file.
  const int second = board_.line_count();
  ASSERT_TRUE(board_.start());
  const int done = expect_line(" AVI RECOVERY DONE : /mnt/SD0/NORMAL/", second);
  ASSERT_GE(done, 0);
  const std::string line = board_.lines()[size_t(done)];
  const std::string repaired = card(line.substr(line.find("/mnt/SD0/")));
  ASSERT_GE(expect_line(kRecordingStarts, done), 0);
  EXPECT_TRUE(fs::exists(card("/mnt/SD0/system_run"))) << "the marker stays while the recorder runs";
  EXPECT_FALSE(fs::exists(card(std::string(kNormal) + "/" + open_file)));
  std::this_thread::sleep_for(std::chrono::seconds(8));
  board_.control("supply off");
  ASSERT_EQ(board_.wait_exit(60000), 0) << tail();
  EXPECT_FALSE(fs::exists(card("/mnt/SD0/system_run"))) << "an orderly shutdown removes it";

  // The repaired file plays: both cameras decode, up to about the last second before the cut.
  ASSERT_TRUE(std::regex_match(fs::path(repaired).filename().string(), std::regex(R"(\d{8}_\d{6}_I2(_\d+)?\.avi)")))
      << repaired;
  const std::vector<std::string> streams = stream_kinds(repaired);
  ASSERT_EQ(streams.size(), 4u) << repaired;
  EXPECT_EQ(streams[0], "h264,video");
  EXPECT_EQ(streams[1], "h264,video");
  EXPECT_EQ(streams[2], "pcm_s16le,audio");
  const Output decode = run("ffmpeg -v error -i " + shell_quoted(repaired) + " -map 0:v:0 -map 0:v:1 -f null - 2>&1");
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.text, "") << "decoding errors";
  const std::vector<uint32_t> times = front_header_times(repaired);
  ASSERT_FALSE(times.empty());
  // What the board's kernel had written back: under the recorder's
  // settings data waits up to its expiry (5 s) and one period (5 s) more,
  // and frames take a moment on their way to the writer.
  EXPECT_GE(times.back() + 12, cut) << "frames up to the write-back window before the cut";
  EXPECT_LE(times.back(), cut);

  // Every folder ended within its share, the oldest going first.
  for (const Folder& f : folders) {
    SCOPED_TRACE(f.dir);
    EXPECT_LE(folder_bytes(card(f.dir)), limit(f.share));
    bool kept_newer = true;
    for (int i = f.files - 1; i >= 0; --i) {
      const bool there = fs::exists(card(prefilled(f, i)));
      EXPECT_TRUE(!there || kept_newer) << prefilled(f, i) << " stayed while a newer one went";
      kept_newer = kept_newer && there;
    }
  }
  EXPECT_TRUE(fs::exists(repaired)) << "the newest recording stays";
}

// ---- pulled, put back, formatted -------------------------------------------------------------------
TEST_F(DiskBoard, ACardPulledDuringAnEventFlushAndPutBackRestartsTheSystemAndCanBeFormatted) {
  write_text(card("/mnt/SD0/__tilt.txt"), "flag");
  ASSERT_TRUE(board_.start());
  int at = expect_line(kRecordingStarts, 0);
  ASSERT_GE(at, 0);
  at = expect_line("MSG_RECORD_READY OUT", at);
  ASSERT_GE(at, 0);

  // A manual event (event command 303), stopped while its end time is
  // still ahead (record command 602 with 0): its file is flushed up to the
  // end time. The card goes in the middle of that.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(post_command(board_, 300, 303, 0));
  at = expect_line("MSG_RECORD_EVENT_START", at, 30000);
  ASSERT_GE(at, 0);
  ASSERT_TRUE(post_command(board_, 600, 602, 0));
  at = expect_line("EVENT FLUSH WAIT IN", at, 30000);
  ASSERT_GE(at, 0);
  EXPECT_EQ(board_.control("card out"), "ok");
  // The wait ends without the card, long before the end time, and the
  // system restarts.
  const int ended = expect_line("EVENT FLUSH WAIT OUT", at, 30000);
  const int eject = expect_line("MSG_SDCARD_EJECT!! SYSTEM RESTART", at, 30000);
  const int rebooted = expect_line("board: reset: booting again", at, 30000);
  ASSERT_GE(ended, 0);
  ASSERT_GE(eject, 0);
  ASSERT_GE(rebooted, 0);
  EXPECT_LT(ended, rebooted) << "the record manager got out of its wait before the restart";
  at = expect_line("FIRST SD CARD NOT FOUND", eject);
  ASSERT_GE(at, 0);
  at = expect_line("## DO NORMAL FAIL", at);
  ASSERT_GE(at, 0);

  // Put back: the system restarts again and records.
  EXPECT_EQ(board_.control("card in"), "ok");
  at = expect_line("MSG_SDCARD_INSERT_AFTER_INIT", at, 30000);
  ASSERT_GE(at, 0);
  at = expect_line(kRecordingStarts, at);
  ASSERT_GE(at, 0);
  at = expect_line("MSG_RECORD_READY OUT", at);
  ASSERT_GE(at, 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::vector<std::string> before_format = names(card(kNormal));
  EXPECT_FALSE(before_format.empty());

  // Formatted on request, with recording stopped first; then the system
  // restarts and records on the new file system.
  EXPECT_EQ(board_.control("card format"), "ok") << tail();
  at = expect_line(">>FORMAT DONE!", at, 60000);
  ASSERT_GE(at, 0);
  for (const char* dir : {"NORMAL", "EVENT", "PARK", "MANUAL", "CAPTURE", "SYSTEM"})
    EXPECT_TRUE(fs::is_directory(card(std::string("/mnt/SD0/") + dir))) << dir;
  for (const std::string& n : before_format)
    EXPECT_FALSE(fs::exists(card(std::string(kNormal) + "/" + n))) << n << ": the recordings went with the old file system";
  const int restarted = expect_line("board: reset: booting again", at, 60000);
  ASSERT_GE(restarted, 0);
  at = expect_line(kRecordingStarts, restarted);
  ASSERT_GE(at, 0);
  at = expect_line("MSG_RECORD_READY OUT", at);
  ASSERT_GE(at, 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  bool recording = false;
  for (const std::string& n : names(card(kNormal))) recording = recording || n.rfind("ch1_", 0) == 0;
  EXPECT_TRUE(recording) << "a new recording after the format";
  EXPECT_EQ(board_.control("card sync"), "ok");
  EXPECT_EQ(read_text(card("/mnt/SD0/__tilt.txt")), "flag");
  // The log of the three boots before the format came back.
  const std::string log = read_text(card("/mnt/SD0/SYSTEM/syslog.txt"));
  size_t boots = 0;
  for (size_t p = log.find("]SS\r\n"); p != std::string::npos; p = log.find("]SS\r\n", p + 1)) ++boots;
  EXPECT_GE(boots, 2u) << "the two boots with the card" << log;
  EXPECT_NE(read_text(card("/state/card.conf")).find("label=K820VX\n"), std::string::npos);

  board_.control("supply off");
  EXPECT_EQ(board_.wait_exit(60000), 0) << tail();
}

// ---- junk on the card ----------------------------------------------------------------------------
// A 1 GiB card with the recorder's clusters, written before the board boots.
void one_gib_card(const std::string& root) {
  write_text(root + "/state/card.conf",
             "present=1\nread_only=0\nsize_kib=1048576\nmounted=1\ncluster_sectors=32\nlabel=K820VX\n"
             "volume_id=305419896\n");
}

struct JunkCard {
  const char* name;
  std::function<void(const std::string& card_root)> make;  // the card folder on the host
  bool records;
};

TEST_F(DiskBoard, JunkOnTheCardIsPassedOverAndRecordingStartsUnlessNothingCanBeRecorded) {
  const std::string av2_oldest = "zeb_0000_20140301_101500_250_61980_I.av2";
  const std::vector<JunkCard> cards = {
      {"a file that is no recording over NORMAL's share",
       [](const std::string& c) { sparse(c + "/NORMAL/holiday.mkv", 600u << 20); }, true},
      {"more than 10,000 entries",
       [](const std::string& c) {
         fs::create_directories(c + "/NORMAL/photos");
         for (int i = 0; i <= 10000; ++i) std::ofstream(c + "/NORMAL/photos/p" + std::to_string(i)).flush();
       },
       true},
      {"a very deep tree",
       [](const std::string& c) {
         std::string d = c + "/EVENT";
         for (int i = 0; i < 80; ++i) d += "/d";
         write_text(d + "/bottom", "b");
       },
       true},
      {"NORMAL over its share in AV2 recordings",
       [&](const std::string& c) {
         for (int i = 0; i < 4; ++i)
           sparse(c + "/NORMAL/zeb_000" + std::to_string(i) + "_2014030" + std::to_string(i + 1) +
                      "_101500_250_61980_I.av2",
                  200u << 20);
       },
       true},
      {"NORMAL a plain file", [](const std::string& c) { write_text(c + "/NORMAL", "not a folder"); }, false},
  };
  for (const JunkCard& j : cards) {
    SCOPED_TRACE(j.name);
    BoardProcess board;
    one_gib_card(board.root());
    j.make(board.root() + "/mnt/SD0");
    ASSERT_TRUE(board.start());
    const int at = board.wait_for(j.records ? kRecordingStarts : "## DO NORMAL FAIL(4,2)", kBootMs);
    ASSERT_GE(at, 0) << board.console();
    if (j.records) {
      ASSERT_GE(board.wait_for("MSG_RECORD_READY OUT", kBootMs, at), 0) << board.console();
      std::this_thread::sleep_for(std::chrono::seconds(3));
      bool recording = false;
      for (const std::string& n : names(board.root() + kNormal)) recording = recording || n.rfind("ch1_", 0) == 0;
      EXPECT_TRUE(recording) << "a file is being written";
    } else {
      EXPECT_GE(board.wait_for("/mnt/SD0/NORMAL is not a folder", 1000), 0) << "said on the console";
    }
    if (std::string(j.name).find("AV2") != std::string::npos) {
      EXPECT_FALSE(fs::exists(board.root() + kNormal + "/" + av2_oldest)) << "the oldest AV2 recording went";
      EXPECT_TRUE(fs::exists(board.root() + kNormal + "/zeb_0003_20140304_101500_250_61980_I.av2"));
    }
    board.control("supply off");
    EXPECT_EQ(board.wait_exit(60000), 0);
  }
}

// ---- a crafted open file ------------------------------------------------------------------------------
TEST_F(DiskBoard, AnOpenAv2FileOfCountlessTinyRecordsIsFinishedAndRecordingStarts) {
  one_gib_card(board_.root());
  // The last run ended without its shutdown; it left an AV2 file open: its
  // header, one I-picture, then 300,000 records without payload.
  write_text(card("/mnt/SD0/system_run"), "");
  std::string bytes;
  const uint16_t sfh[8] = {0x3200, 0x0503, 0x9025, 0, 0, 0, 0, 0};
  bytes.append(reinterpret_cast<const char*>(sfh), sizeof sfh);
  auto record = [&](bool picture) {
    qv_fsh_t h{};
    h.startcode = QV_FSH_STARTCODE;
    h.time = 1700000000;
    h.v_length = picture ? 16 : 0;
    h.fshlength = 72 + h.v_length;
    h.vop_type = picture ? 1 : 0;
    bytes.append(reinterpret_cast<const char*>(&h), sizeof h);
    bytes.append(h.v_length, '\x01');
  };
  record(true);
  for (int i = 0; i < 300000; ++i) record(false);
  write_text(card("/mnt/SD0/NORMAL/zeb_0005.av2"), bytes);

  ASSERT_TRUE(board_.start());
  int at = expect_line("Disk Recovery Done", 0);
  ASSERT_GE(at, 0);
  at = expect_line(kRecordingStarts, at);
  ASSERT_GE(at, 0);
  const std::vector<std::string> left = names(card(kNormal));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(std::regex_match(left[0], std::regex(R"(zeb_0005_20231114_221320_000_0_I\.av2)"))) << left[0];
  // Every record kept, the index of its one I-picture behind them.
  EXPECT_EQ(fs::file_size(card(std::string(kNormal) + "/" + left[0])), bytes.size() + 12 + 20);
  board_.control("supply off");
  EXPECT_EQ(board_.wait_exit(60000), 0) << tail();
}

// ---- a card that needs a format at boot --------------------------------------------------------
TEST_F(DiskBoard, AFreshCardWithTooSmallClustersIsFormattedAtBootAndRecords) {
  write_text(card("/state/card.conf"),
             "present=1\nread_only=0\nsize_kib=1048576\nmounted=1\ncluster_sectors=1\nlabel=\nvolume_id=1\n");
  ASSERT_TRUE(board_.start());
  int at = expect_line("<DISK> ====== NEED TO FORMAT DISK", 0);
  ASSERT_GE(at, 0);
  at = expect_line(">>FORMAT DONE!", at, 60000);
  ASSERT_GE(at, 0);
  at = expect_line(kRecordingStarts, at);
  ASSERT_GE(at, 0);
  EXPECT_NE(read_text(card("/state/card.conf")).find("cluster_sectors=32\n"), std::string::npos);
  at = expect_line("MSG_RECORD_READY OUT", at);
  ASSERT_GE(at, 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  bool recording = false;
  for (const std::string& n : names(card(kNormal))) recording = recording || n.rfind("ch1_", 0) == 0;
  EXPECT_TRUE(recording) << "a file is being written";
  board_.control("supply off");
  EXPECT_EQ(board_.wait_exit(60000), 0) << tail();
}

}  // namespace
