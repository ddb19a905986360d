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
// The disabled RandomCuts (scripts/powercut.sh) makes DRVCAP_POWERCUT_N cuts
// of any kind and prints what they did.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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
// one period of the flusher (5 s) more; two seconds for the frames on
// their way to the writer on a loaded machine.
constexpr double kWriteBackWindowS = 12;
constexpr const char* kFolders[] = {"NORMAL", "EVENT", "MANUAL", "PARK"};
constexpr const char* kOpened = "[FILE  OPEN] ";
constexpr const char* kClosed = "[FILE CLOSE] ";

enum class Instant { kRecording, kJustClosed, kEvent, kEventFlush, kFormat };
constexpr Instant kEveryInstant[] = {Instant::kRecording, Instant::kJustClosed, Instant::kEvent, Instant::kEventFlush,
                                     Instant::kFormat};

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

// What the cuts did.
struct Tally {
  int cuts = 0;
  int closed = 0, closed_lost = 0;  // closed before a cut; not there whole after it
  int open = 0, recovered = 0, deleted = 0, unfinished = 0;
  double farthest = 0;  // from a cut to the last picture of a recovered file (s)
  int bad = 0;          // files that do not decode, deletions of long files, temporary files left, log lost
  int hangs = 0;        // a boot or a step that did not come
  std::vector<std::string> notes;
};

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

// Why the recording does not decode whole (both cameras' pictures, no
// error; frames, when not negative, the front frames it must hold), or "".
std::string not_whole(const std::string& file, long frames) {
  if (!fs::exists(file)) return file + " is not on the card";
  if (probe_streams(file).size() != 4) return file + ": not four streams";
  const Output d = run("ffmpeg -v error -i " + shell_quoted(file) + " -map 0:v:0 -map 0:v:1 -f null - 2>&1");
  if (d.status != 0 || !d.text.empty()) return file + ": " + d.text;
  if (frames >= 0) {
    Recording r{file, {}};
    read_chunks(&r);
    if (r.cam[0].pictures != frames)
      return file + ": " + std::to_string(r.cam[0].pictures) + " of the " + std::to_string(frames) +
             " frames it was closed with";
  }
  return "";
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
    seed_ += static_cast<unsigned>(
        std::hash<std::string>{}(::testing::UnitTest::GetInstance()->current_test_info()->name()) % 1000);
    std::printf("power cuts: seed %u\n", seed_);
    random_.seed(seed_);
  }

  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random_); }

  std::string card(const std::string& board_path) const { return board_.root() + board_path; }

  bool hang(const std::string& what) {
    ++tally_.hangs;
    tally_.notes.push_back("hang: " + what + "\n" + tail());
    return false;
  }

  // Boots and waits until the normal recording writes its file.
  bool boot() {
    from_ = board_.line_count();
    if (!board_.start()) return hang("the board did not start");
    if (board_.wait_for(std::string(kOpened) + "/mnt/SD0/NORMAL/", kBootMs, from_) < 0)
      return hang("no recording after the boot");
    return true;
  }

  // Takes the board to the instant and cuts its power there (or kills it
  // when the instant does not come).
  bool cut_at(Instant instant) {
    const bool reached = reach(instant);
    // Half the cuts by the control's power cut, half by a kill.
    cut_s_ = now_s();
    if (reached && tally_.cuts % 2 == 0) {
      board_.control("power cut");
      if (board_.wait_exit(10000) < 0) board_.power_cut();
    } else {
      board_.power_cut();
    }
    ++tally_.cuts;
    return reached;
  }

  bool reach(Instant instant) {
    switch (instant) {
      case Instant::kRecording:
        sleep_s(uniform(3, 14));
        return true;
      case Instant::kJustClosed: {
        // A manual event closes the normal file (one of 8 s at least, else
        // the event takes it over); the cut comes once its final name is on
        // the card.
        sleep_s(10);
        if (board_.control("key 32") != "ok") return hang("the manual key");
        const int at = board_.wait_for(std::string(kClosed) + "/mnt/SD0/NORMAL/", 30000, from_);
        if (at < 0) return hang("no normal file closed for the event");
        const std::string closed = card(path_in(board_.lines()[size_t(at)], kClosed));
        for (int waited = 0; !fs::exists(closed) && waited < 1000; ++waited) sleep_s(0.01);
        sleep_s(uniform(0, 0.4));
        return true;
      }
      case Instant::kEvent:
        if (board_.control("key 32") != "ok") return hang("the manual key");
        if (board_.wait_for(std::string(kOpened) + "/mnt/SD0/MANUAL/", 30000, from_) < 0)
          return hang("no event file");
        sleep_s(uniform(0.5, 8));
        return true;
      case Instant::kEventFlush:
        if (board_.control("key 32") != "ok") return hang("the manual key");
        if (board_.wait_for("EVENT FLUSH WAIT IN", 60000, from_) < 0) return hang("no event flush");
        sleep_s(uniform(0, 1.5));
        return true;
      case Instant::kFormat:
        sleep_s(2);
        if (board_.control("card format") != "ok") return hang("the format did not start");
        sleep_s(uniform(0, 3));
        return true;
    }
    return false;
  }

  // What the cut left: the recordings closed before it (with the front
  // frames the writer counted just before each close), the temporary files
  // on the card and when each was opened.
  void take_stock(Instant instant) {
    closed_.clear();
    opened_at_.clear();
    temps_.clear();
    const std::vector<std::string> lines = board_.lines();
    for (size_t i = size_t(from_); i < lines.size(); ++i) {
      if (std::string p = path_in(lines[i], kOpened); !p.empty()) opened_at_[p] = board_.line_time(int(i));
      const std::string p = path_in(lines[i], kClosed);
      if (p.empty() || instant == Instant::kFormat) continue;  // a format may take them away
      long frames = -1;
      for (size_t j = i; j-- > size_t(from_) && frames < 0;)
        if (const size_t at = lines[j].find("CH1 Duration:"); at != std::string::npos)
          if (const size_t v = lines[j].find("vframe:", at); v != std::string::npos)
            frames = std::strtol(lines[j].c_str() + v + 7, nullptr, 10);
      closed_.push_back({p, frames});
    }
    for (const char* folder : kFolders)
      for (const std::string& f : files_in(card(std::string("/mnt/SD0/") + folder)))
        if (temporary(fs::path(f).filename().string())) temps_.push_back(f.substr(board_.root().size()));
  }

  void bad(const std::string& why) {
    ++tally_.bad;
    tally_.notes.push_back(why);
  }

  // After the boot that followed the cut.
  void check_after_boot(Instant instant) {
    const std::string cut = "cut " + std::to_string(tally_.cuts) + " " + name_of(instant) + ": ";
    if (board_.control("card sync") != "ok") hang("card sync");
    for (const auto& [c, frames] : closed_) {
      ++tally_.closed;
      if (const std::string why = not_whole(card(c), frames); !why.empty()) {
        ++tally_.closed_lost;
        tally_.notes.push_back(cut + "closed before it: " + why);
      }
    }
    const std::vector<std::string> lines = board_.lines();
    auto find = [&](const std::string& text, size_t start) {
      for (size_t i = start; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
      return lines.size();
    };
    for (const std::string& t : temps_) {
      ++tally_.open;
      const size_t info = find(" AVI RECOVERY INFO : " + t, size_t(from_));
      const size_t done = find(" AVI RECOVERY DONE : ", info), gone = find("Delete file : " + t, info),
                   next = find(" AVI RECOVERY INFO : ", info + 1);
      if (info < lines.size() && done < next && done < gone) {
        ++tally_.recovered;
        const std::string repaired = card(path_in(lines[done], " AVI RECOVERY DONE : "));
        if (const std::string why = not_whole(repaired, -1); !why.empty()) bad(cut + "repaired: " + why);
        const double distance = cut_s_ - last_picture_s(repaired);
        tally_.farthest = std::max(tally_.farthest, distance);
        std::printf("%s%s repaired, its last picture %.1f s before the cut\n", cut.c_str(), t.c_str(), distance);
      } else if (info < lines.size() && gone < next) {
        ++tally_.deleted;
        // Nothing of a second's length had reached the card: it must have
        // been opened within the write-back window.
        const auto opened = opened_at_.find(t);
        const double age = opened == opened_at_.end() ? 1e9 : cut_s_ - opened->second;
        if (age > kWriteBackWindowS) bad(cut + t + " open for " + std::to_string(age) + " s was deleted");
        std::printf("%s%s opened %.1f s before the cut, deleted\n", cut.c_str(), t.c_str(), age);
      } else {
        ++tally_.unfinished;
        tally_.notes.push_back(cut + t + " neither finished nor deleted by the repair");
      }
      // No temporary file of the cut is left (this boot may use the name anew).
      if (fs::exists(card(t)) && find(kOpened + t, size_t(from_)) == lines.size()) bad(cut + t + " is left");
    }

    // The system log: whole lines only, and all it held before.
    const std::string log = read_text(card("/mnt/SD0/SYSTEM/syslog.txt"));
    static const std::regex line(R"(\[\d{4}:\d{2}:\d{2}_\d{2}:\d{2}:\d{2} -?\d{3,4}\][^\r\n]*\r)");
    std::istringstream in(log);
    for (std::string text; std::getline(in, text, '\n');)
      if (!std::regex_match(text, line)) bad(cut + "a broken line in the system log: " + text);
    if (instant != Instant::kFormat && log.compare(0, log_.size(), log_) != 0) bad(cut + "the system log lost lines");
    log_ = log;
  }

  // One cut and the boot after it; false when the board is not recording.
  bool cut_and_boot(Instant instant) {
    const bool reached = cut_at(instant);
    take_stock(instant);
    if (!boot()) return false;
    if (reached) check_after_boot(instant);
    return true;
  }

  void run_cuts(const std::vector<Instant>& instants) {
    ASSERT_TRUE(boot()) << tally_.notes.back();
    for (Instant i : instants)
      if (!cut_and_boot(i)) break;
    board_.control("supply off");
    if (board_.wait_exit(60000) != 0) hang("no orderly power-off at the end");
    for (const std::string& n : tally_.notes) ADD_FAILURE() << n;
    EXPECT_EQ(tally_.cuts, int(instants.size()));
    EXPECT_LE(tally_.farthest, kWriteBackWindowS);
  }

  std::string tail() {
    const std::vector<std::string> l = board_.lines();
    std::string out;
    for (size_t i = l.size() > 80 ? l.size() - 80 : 0; i < l.size(); ++i) out += l[i] + "\n";
    return out;
  }

  BoardProcess board_;
  unsigned seed_ = 0;
  std::mt19937 random_;
  int from_ = 0;  // the first console line of the boot
  double cut_s_ = 0;
  std::vector<std::pair<std::string, long>> closed_;  // board path, front frames
  std::vector<std::string> temps_;
  std::map<std::string, double> opened_at_;
  std::string log_;
  Tally tally_;
};

TEST_F(PowerCuts, DuringRecordingsAndEvents) {
  run_cuts({Instant::kRecording, Instant::kJustClosed, Instant::kEvent, Instant::kEventFlush});
}

TEST_F(PowerCuts, AroundAFormatAndTheRecordingsAfterIt) {
  run_cuts({Instant::kEventFlush, Instant::kFormat, Instant::kRecording, Instant::kJustClosed});
}

// scripts/powercut.sh: N cuts of any kind on one sandbox, then the table.
TEST_F(PowerCuts, DISABLED_RandomCuts) {
  const char* n = std::getenv("DRVCAP_POWERCUT_N");
  const int cuts = n ? std::max(1, std::atoi(n)) : 100;
  ASSERT_TRUE(boot()) << tally_.notes.back();
  for (int i = 0; i < cuts; ++i) {
    const Instant instant = kEveryInstant[std::uniform_int_distribution<size_t>(0, std::size(kEveryInstant) - 1)(random_)];
    // A board that does not record again is killed and booted once more.
    if (!cut_and_boot(instant)) {
      board_.power_cut();
      if (!boot()) break;
    }
  }
  const Tally& t = tally_;
  std::printf("\npower cuts on one sandbox, seed %u\n", seed_);
  std::printf("  %-52s %d\n", "cuts", t.cuts);
  std::printf("  %-52s %d of %d\n", "closed recordings lost", t.closed_lost, t.closed);
  std::printf("  %-52s %d of %d (%d deleted, opened within the window; %d left)\n", "open recordings recovered",
              t.recovered, t.open, t.deleted, t.unfinished);
  std::printf("  %-52s %.1f s (window %.0f s)\n", "largest distance from a cut to its last picture", t.farthest,
              kWriteBackWindowS);
  std::printf("  %-52s %d\n", "bad files", t.bad);
  std::printf("  %-52s %d\n", "hangs", t.hangs);
  for (const std::string& note : t.notes) std::printf("\n%s\n", note.c_str());
  EXPECT_EQ(t.closed_lost + t.unfinished + t.bad + t.hangs, 0);
}

}  // namespace
