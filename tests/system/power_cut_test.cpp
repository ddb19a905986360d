// Power cuts on the whole board, at instants a seed picks: in the middle of
// a normal recording, just after a file was closed and renamed, during an
// event recording and during its flush, and during a format; each followed
// by a boot on the same sandbox. What the board's page cache had written
// back is all the card keeps, so after each cut: every recording closed
// before it is there and decodes whole, the one that was open is finished
// by the repair and reaches to within the write-back window of the cut, no
// temporary file is left, and the card's system log is intact.
//
// DRVCAP_POWERCUT_SEED picks other instants (the seed in use is printed).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "avi_file.h"
#include "board_process.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBootMs = 90000;
// The recorder's write-back settings: data waits up to its expiry (5 s) and
// one period of the flusher (5 s) more; a second for the frames in flight.
constexpr double kWriteBackWindowS = 11;
constexpr const char* kFolders[] = {"NORMAL", "EVENT", "MANUAL", "PARK"};
constexpr const char* kOpened = "[FILE  OPEN] ";
constexpr const char* kClosed = "[FILE CLOSE] ";

enum class Instant { kRecording, kJustClosed, kEvent, kEventFlush, kFormat };

const char* name_of(Instant i) {
  switch (i) {
    case Instant::kRecording: return "during a normal recording";
    case Instant::kJustClosed: return "just after a file was closed and renamed";
    case Instant::kEvent: return "during an event recording";
    case Instant::kEventFlush: return "during an event's flush";
    case Instant::kFormat: return "during a format";
  }
  return "";
}

double now_s() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The board path a close or open line names.
std::string path_in(const std::string& line, const char* marker) {
  const size_t at = line.find(marker);
  if (at == std::string::npos) return "";
  std::string p = line.substr(at + std::strlen(marker));
  const size_t end = p.find_first_of(" \033");
  return end == std::string::npos ? p : p.substr(0, end);
}

bool temporary(const std::string& name) { return std::regex_match(name, std::regex(R"(ch1_\d{4}\.avi)")); }

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The recording decodes whole: both cameras' pictures, no error.
::testing::AssertionResult decodes_whole(const std::string& file) {
  if (!fs::exists(file)) return ::testing::AssertionFailure() << file << " is not on the card";
  if (probe_streams(file).size() != 4) return ::testing::AssertionFailure() << file << ": not four streams";
  const Output d = run("ffmpeg -v error -i " + shell_quoted(file) + " -map 0:v:0 -map 0:v:1 -f null - 2>&1");
  if (d.status != 0 || !d.text.empty()) return ::testing::AssertionFailure() << file << ": " << d.text;
  return ::testing::AssertionSuccess();
}

// The capture time (s) of the front camera's last picture.
double last_picture_s(const std::string& file) {
  Recording r{file, {}};
  read_chunks(&r);
  return r.cam[0].headers.empty() ? 0 : double(stamp(r.cam[0].headers.back())) / 1000;
}

class PowerCuts : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* seed = std::getenv("DRVCAP_POWERCUT_SEED");
    seed_ = seed ? static_cast<unsigned>(std::strtoul(seed, nullptr, 0)) : 20;
    seed_ += static_cast<unsigned>(std::hash<std::string>{}(::testing::UnitTest::GetInstance()->current_test_info()->name()) % 1000);
    std::printf("power cuts: seed %u\n", seed_);
    random_.seed(seed_);
  }

  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random_); }

  std::string card(const std::string& board_path) const { return board_.root() + board_path; }

  // Boots and waits until the normal recording writes its file.
  void boot() {
    from_ = board_.line_count();
    ASSERT_TRUE(board_.start());
    const int at = board_.wait_for(std::string(kOpened) + "/mnt/SD0/NORMAL/", kBootMs, from_);
    ASSERT_GE(at, 0) << tail();
  }

  // Takes the board to the instant and cuts its power there.
  void cut_at(Instant instant, int number) {
    switch (instant) {
      case Instant::kRecording:
        sleep_s(uniform(3, 14));
        break;
      case Instant::kJustClosed: {
        // A manual event closes the normal file (one of 8 s at least, else
        // the event takes it over); the cut comes once its final name is on
        // the card.
        sleep_s(10);
        ASSERT_EQ(board_.control("key 32"), "ok");
        const int at = board_.wait_for(std::string(kClosed) + "/mnt/SD0/NORMAL/", 30000, from_);
        ASSERT_GE(at, 0) << tail();
        const std::string closed = card(path_in(board_.lines()[size_t(at)], kClosed));
        for (int waited = 0; !fs::exists(closed) && waited < 1000; ++waited) sleep_s(0.01);
        sleep_s(uniform(0, 0.4));
        break;
      }
      case Instant::kEvent:
        ASSERT_EQ(board_.control("key 32"), "ok");
        ASSERT_GE(board_.wait_for(std::string(kOpened) + "/mnt/SD0/MANUAL/", 30000, from_), 0) << tail();
        sleep_s(uniform(0.5, 8));
        break;
      case Instant::kEventFlush:
        ASSERT_EQ(board_.control("key 32"), "ok");
        ASSERT_GE(board_.wait_for("EVENT FLUSH WAIT IN", 60000, from_), 0) << tail();
        sleep_s(uniform(0, 1.5));
        break;
      case Instant::kFormat:
        sleep_s(2);
        ASSERT_EQ(board_.control("card format"), "ok") << tail();
        sleep_s(uniform(0, 3));
        break;
    }
    // Half the cuts by the control's power cut, half by a kill.
    cut_s_ = now_s();
    if (number % 2 == 0) {
      board_.control("power cut");
      ASSERT_GE(board_.wait_exit(10000), 0);
    } else {
      board_.power_cut();
    }
  }

  // What the cut left: the recordings closed before it, the temporary files
  // on the card and when each was opened.
  void take_stock(Instant instant) {
    closed_.clear();
    opened_at_.clear();
    temps_.clear();
    const std::vector<std::string> lines = board_.lines();
    for (size_t i = size_t(from_); i < lines.size(); ++i) {
      if (std::string p = path_in(lines[i], kClosed); !p.empty() && instant != Instant::kFormat) {
        // The writer counts the front camera's frames just before it closes.
        long frames = -1;
        for (size_t j = i; j-- > size_t(from_) && frames < 0;)
          if (const size_t at = lines[j].find("CH1 Duration:"); at != std::string::npos)
            if (const size_t v = lines[j].find("vframe:", at); v != std::string::npos)
              frames = std::strtol(lines[j].c_str() + v + 7, nullptr, 10);
        closed_.push_back({p, frames});
      }
      if (std::string p = path_in(lines[i], kOpened); !p.empty()) opened_at_[p] = board_.line_time(int(i));
    }
    for (const char* folder : kFolders)
      for (const std::string& f : files_in(card(std::string("/mnt/SD0/") + folder)))
        if (temporary(fs::path(f).filename().string())) temps_.push_back(f.substr(board_.root().size()));
  }

  // After the boot that followed the cut.
  void check_after_boot(Instant instant, int number) {
    SCOPED_TRACE(std::string("cut ") + std::to_string(number) + " " + name_of(instant));
    ASSERT_EQ(board_.control("card sync"), "ok");
    for (const auto& [c, frames] : closed_) {
      EXPECT_TRUE(decodes_whole(card(c))) << "closed before the cut";
      Recording r{card(c), {}};
      read_chunks(&r);
      EXPECT_EQ(r.cam[0].pictures, frames) << c << ": every frame the writer closed it with";
    }

    const std::vector<std::string> lines = board_.lines();
    auto find = [&](const std::string& text, size_t start) {
      for (size_t i = start; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
      return lines.size();
    };
    for (const std::string& t : temps_) {
      SCOPED_TRACE(t);
      const size_t info = find(" AVI RECOVERY INFO : " + t, size_t(from_));
      ASSERT_LT(info, lines.size()) << "the open recording was not repaired\n" << tail();
      const size_t done = find(" AVI RECOVERY DONE : ", info), gone = find("Delete file : " + t, info),
                   next = find(" AVI RECOVERY INFO : ", info + 1);
      if (done < next && done < gone) {
        const std::string repaired = card(path_in(lines[done], " AVI RECOVERY DONE : "));
        EXPECT_TRUE(decodes_whole(repaired));
        const double distance = cut_s_ - last_picture_s(repaired);
        std::printf("power cut %d %s: %s repaired, its last picture %.1f s before the cut\n", number,
                    name_of(instant), t.c_str(), distance);
        EXPECT_LE(distance, kWriteBackWindowS) << repaired;
      } else {
        ASSERT_LT(gone, next) << "neither finished nor deleted\n" << lines_between(cut_from_, int(next));
        // Nothing of a second's length had reached the card: it was opened
        // within the write-back window.
        ASSERT_TRUE(opened_at_.count(t)) << "a file from before this boot";
        EXPECT_LE(cut_s_ - opened_at_[t], kWriteBackWindowS) << "a file that long must come back";
        std::printf("power cut %d %s: %s opened %.1f s before the cut, deleted\n", number, name_of(instant),
                    t.c_str(), cut_s_ - opened_at_[t]);
      }
      // No temporary file of the cut is left (this boot may use the name anew).
      EXPECT_TRUE(!fs::exists(card(t)) || find(kOpened + t, size_t(from_)) < lines.size());
    }

    // The system log: whole lines only, and all it held before.
    const std::string log = read_text(card("/mnt/SD0/SYSTEM/syslog.txt"));
    static const std::regex line(R"(\[\d{4}:\d{2}:\d{2}_\d{2}:\d{2}:\d{2} -?\d{3,4}\][^\r\n]*\r)");
    std::istringstream in(log);
    for (std::string text; std::getline(in, text, '\n');) EXPECT_TRUE(std::regex_match(text, line)) << text;
    if (instant != Instant::kFormat) {
      EXPECT_EQ(log.compare(0, log_.size(), log_), 0) << "the log lost lines";
    }
    log_ = log;
  }

  void run_cuts(const std::vector<Instant>& instants) {
    boot();
    if (HasFatalFailure()) return;
    for (size_t i = 0; i < instants.size(); ++i) {
      const int number = int(i) + 1;
      cut_at(instants[i], number);
      if (HasFatalFailure()) return;
      take_stock(instants[i]);
      cut_from_ = from_;
      boot();
      if (HasFatalFailure()) return;
      check_after_boot(instants[i], number);
      if (HasFatalFailure()) return;
    }
    board_.control("supply off");
    EXPECT_EQ(board_.wait_exit(60000), 0) << tail();
  }

  std::string lines_between(int a, int b) {
    const std::vector<std::string> l = board_.lines();
    std::string out;
    for (int i = std::max(a, 0); i < b && size_t(i) < l.size(); ++i) out += l[size_t(i)] + "\n";
    return out;
  }

  std::string tail() {
    const std::vector<std::string> l = board_.lines();
    std::string out;
    for (size_t i = l.size() > 120 ? l.size() - 120 : 0; i < l.size(); ++i) out += l[i] + "\n";
    return out;
  }

  BoardProcess board_;
  unsigned seed_ = 0;
  std::mt19937 random_;
  int from_ = 0;       // the first console line of the boot
  int cut_from_ = 0;   // ... of the boot that was cut
  double cut_s_ = 0;
  std::vector<std::pair<std::string, long>> closed_;  // board path, front frames
  std::vector<std::string> temps_;
  std::map<std::string, double> opened_at_;
  std::string log_;
};

TEST_F(PowerCuts, DuringRecordingsAndEvents) {
  run_cuts({Instant::kRecording, Instant::kJustClosed, Instant::kEvent, Instant::kEventFlush});
}

TEST_F(PowerCuts, AroundAFormatAndTheRecordingsAfterIt) {
  run_cuts({Instant::kEventFlush, Instant::kFormat, Instant::kRecording, Instant::kJustClosed});
}

}  // namespace
