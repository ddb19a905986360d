// What recording costs on a whole board, in real time.
//
// Headline, once with the model codec and once with x264: the host drvcap
// boots on a fresh sandbox as a person runs it (its own configuration: the
// cameras' sizes, rates and bit rates, the sound), cameras paced in real
// time, and records for N minutes. From outside, the benchmark takes per
// thread its CPU time (the kernel's count of the thread's own clock),
// wake-ups (sleeps) and write calls, and through a probe loaded into the
// process (thread_probe.cpp) where each thread started and the heap it
// holds. It reports per recorded minute the CPU of the recorder's chain,
// the recorder's other threads, the encoder module, the multiplexer and the
// simulated board; the wake-ups per second; the card's bytes and write calls;
// the recorder's own peak memory apart from the board's; minute by minute,
// so that growth shows. Beside it, in the same run, ffmpeg copies the run's
// own recordings into AVI (`ffmpeg -c copy`), and the ratio follows.
//
// Second line, "batch": the recording chain alone in this process, its
// cameras stepped (a second of frames at a time), as the earlier benchmark
// measured it.
//
//   build/host/bench/recording_bench [--minutes N] [--codec model|x264] [--batch-minutes M]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "batch_chain.h"
#include "board_run.h"
#include "child.h"
#include "sandbox_dir.h"
#include "symbols.h"

namespace {

using bench::Group;
using bench::kGroups;

constexpr double kSettleSeconds = 5;  // after the first file appears, before the window opens

// Targets, met in this benchmark.
constexpr double kChainTarget = 0.5;        // s of CPU per recorded minute
constexpr double kChainToCopyTarget = 1.5;  // x ffmpeg -c copy
constexpr double kBoardModelTarget = 4.0;   // s per recorded minute, whole process, model codec
constexpr double kWakeupTarget = 600;       // per second, whole process
constexpr double kMuxQueueTarget = 1.0;     // s per recorded minute, qv_mux_thread2

// Defaults for a run without arguments: both codecs, three minutes each, then the batch. A
// `--codec` argument replaces the whole list, and `batch_minutes` of 0 leaves the batch out.
struct Options {
  int minutes = 3;
  std::vector<std::string> codecs = {"model", "x264"};
  int batch_minutes = 2;
};

// ---- ffmpeg beside it ---------------------------------------------------------------------------
struct Copy {
  // `files`, `minutes` and `cpu` count just the files ffmpeg copied with status 0, so that cpu /
  // minutes compares like with like. One failure clears `ok`, whatever the other files do.
  int files = 0;
  double minutes = 0;  // recorded in the files copied
  double cpu = 0;      // ffmpeg's, seconds
  std::string errors;  // what ffmpeg said
  bool ok = true;
};

// Asks ffprobe for the container's duration; `csv=p=0` drops the section name, so the output is a
// bare number that atof can read ("60.5" gives 60.5). Returns 0 when ffprobe fails or prints no
// number.
double duration_s(const std::string& file) {
  const bench::Child c = bench::run_child(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file}, bench::Output::kCapture);
  return c.status == 0 ? std::atof(c.out.c_str()) : 0;
}

// Copies the recordings one after another onto the same scratch file, which `-y` lets ffmpeg
// overwrite, so the disk holds one copy at a time however many recordings there are.
Copy copy_with_ffmpeg(const std::vector<std::string>& files) {
  Copy copy;
  bench::ScratchDir scratch("copy");
  for (const auto& in : files) {
    const std::string out = scratch.path() + "/copy.avi";
    // `0:v` takes all the video streams, where ffmpeg would pick a single one by default. The
    // question mark in `0:a?` lets a recording without sound through instead of failing it.
    const bench::Child c = bench::run_child(
        {"ffmpeg", "-v", "error", "-y", "-i", in, "-map", "0:v", "-map", "0:a?", "-c", "copy", "-f", "avi", out},
        bench::Output::kDiscard);
    // Messages are kept even when ffmpeg succeeds. With no slash in the name, rfind gives npos,
    // and npos + 1 wraps to 0, so the whole name is used.
    if (!c.err.empty()) copy.errors += in.substr(in.rfind('/') + 1) + ": " + c.err;
    if (c.status != 0) {
      copy.ok = false;
      copy.errors += in.substr(in.rfind('/') + 1) + ": ffmpeg ended with status " + std::to_string(c.status) + "\n";
      // A failed file adds neither CPU nor minutes, and the remaining files are still copied.
      continue;
    }
    copy.cpu += c.cpu;
    // The length comes from the source recording, not from the copy, because the cost is given per
    // recorded minute.
    copy.minutes += duration_s(in) / 60;
    ++copy.files;
  }
  return copy;
}

// Counts all the lines but prints the first eight: eleven lines of text give eight lines and "(3
// more lines)".
void print_errors(const std::string& who, const std::string& text) {
  std::istringstream in(text);
  int n = 0, shown = 0;
  for (std::string line; std::getline(in, line); ++n)
    if (shown < 8) {
      std::fprintf(stderr, "  %s: %s\n", who.c_str(), line.c_str());
      ++shown;
    }
  if (n > shown) std::fprintf(stderr, "  %s: (%d more lines)\n", who.c_str(), n - shown);
}

// ---- one whole-board run ---------------------------------------------------------------------------
struct Summary {
  std::string codec;
  // `chain`, `copy`, `process` and `mux_queue` are seconds of CPU per recorded minute; `wakeups`
  // is per second. `copy` stays 0 when there is no copy to compare with.
  double chain = 0, copy = 0, process = 0, wakeups = 0, mux_queue = 0;
  bool copy_ok = false;
  double first_minute = 0, last_minute = 0;  // whole process CPU
  double memory_growth = 0;                  // recorder's own, bytes, first to last minute
  int minutes = 0;
};

// The recorder's configured streams, as its encoder set-up printed them.
std::string streams_of(const std::string& console) {
  // Takes the text between "res:" and ", gop" after each "enc[" and joins the pieces with "; ".
  // For example "enc[0] res:1280x720 30fps, gop 30" would give "1280x720 30fps". The scan ends at
  // the first entry that lacks either mark.
  std::string out;
  for (size_t at = 0; (at = console.find("enc[", at)) != std::string::npos; ++at) {
    const size_t res = console.find("res:", at), end = console.find(", gop", at);
    if (res == std::string::npos || end == std::string::npos || end < res) break;
    out += (out.empty() ? "" : "; ") + console.substr(res + 4, end - res - 4);
  }
  return out.empty() ? "as configured" : out;
}

// Scales a total over the window to one minute: 1.5 s of CPU over 180 s gives 0.5. An empty window
// gives 0 instead of a division by zero.
double per_minute(double v, double seconds) { return seconds > 0 ? v * 60 / seconds : 0; }

// Boots the board, lets it settle, samples it at the end of each minute, stops it, and then does
// the copying and the arithmetic. Returns 1 with `summary` untouched when the start or the stop
// fails, so the caller must not use it then.
int whole_board(const std::string& codec, int minutes, const bench::Symbols& symbols, Summary* summary) {
  bench::BoardRun run(codec, &symbols);
  std::string error;
  std::printf("\nwhole board, %s codec: booting...\n", codec.c_str());
  std::fflush(stdout);
  if (!run.start(&error)) {
    std::fprintf(stderr, "whole board (%s): %s\n", codec.c_str(), error.c_str());
    // Shows the last 2000 characters of the console at most; the min keeps the start position from
    // wrapping below zero when there are fewer.
    print_errors("console", run.console().substr(run.console().size() - std::min<size_t>(run.console().size(), 2000)));
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  int64_t recorder_peak = 0, board_peak = 0;
  long rss_peak = 0;
  bench::Memory at_peak;
  // Waits until the given time and meanwhile polls the memory about once a second. The peaks are
  // the highest values polled, so a shorter spike between two polls does not show.
  const auto watch = [&](Clock::time_point until) {
    while (Clock::now() < until) {
      const bench::Memory m = run.memory();
      // The recorder's own memory is the chain plus its other threads; encoder, multiplexer, board
      // and kernel heap are summed apart from it. The two peaks may come from different moments.
      const int64_t rec = m.group_heap[int(Group::kChain)] + m.group_heap[int(Group::kRecorder)];
      const int64_t board = m.group_heap[int(Group::kEncoder)] + m.group_heap[int(Group::kMux)] +
                            m.group_heap[int(Group::kBoard)] + m.kernel_heap;
      if (rec > recorder_peak) recorder_peak = rec;
      board_peak = std::max(board_peak, board);
      if (m.rss_kb > rss_peak) {
        rss_peak = m.rss_kb;
        // Keeps the whole snapshot, so that the anonymous, shared and file parts printed later
        // belong to the same moment as the resident peak.
        at_peak = m;
      }
      // The last sleep is cut to the time left, so a wait does not overrun its end by up to a
      // second.
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::seconds(1), until - Clock::now()));
    }
  };
  // The settling time goes through `watch` too, so the memory peaks include it, while CPU,
  // wake-ups and card bytes start after it.
  watch(Clock::now() + std::chrono::milliseconds(int(kSettleSeconds * 1000)));

  // The window: minute by minute.
  std::vector<bench::ThreadStats> samples{run.threads()};
  std::vector<int64_t> recorder_at{};
  const uintmax_t card0 = run.card_bytes();
  const auto t0 = Clock::now();
  std::vector<double> at_s{0};
  for (int m = 1; m <= minutes; ++m) {
    // Deadlines are counted from `t0`, not from the previous sample, so the time the sampling
    // takes does not add up over the minutes.
    watch(t0 + std::chrono::seconds(60 * m));
    samples.push_back(run.threads());
    // The time really passed is stored and used as the divisor, since a sample comes slightly
    // after its full minute.
    at_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    const bench::Memory mem = run.memory();
    recorder_at.push_back(mem.group_heap[int(Group::kChain)] + mem.group_heap[int(Group::kRecorder)]);
    std::printf("  minute %d of %d recorded\n", m, minutes);
    std::fflush(stdout);
  }
  // Card size, memory and console are read before the stop, so what the shutdown writes or frees
  // does not enter the figures.
  const uintmax_t card1 = run.card_bytes();
  const bench::Memory last_memory = run.memory();
  const double window = at_s.back();
  const std::string console = run.console();
  if (!run.stop(&error)) {
    std::fprintf(stderr, "whole board (%s): %s\n", codec.c_str(), error.c_str());
    return 1;
  }
  // Copying waits until the board has stopped, so ffmpeg's load stays out of the measured window.
  const Copy copy = copy_with_ffmpeg(run.recordings());

  // Per thread over the window, and per group.
  struct Row {
    int tid;
    bench::ThreadStat d;
    Group g;
  };
  // Subtracts two samples of running totals, thread by thread: 2.0 s of CPU at `from` and 3.5 s at
  // `to` give 1.5 s. A thread missing from the earlier sample started in between and keeps its
  // full count.
  const auto delta = [&](size_t from, size_t to) {
    std::vector<Row> rows;
    for (const auto& [tid, b] : samples[to]) {
      auto it = samples[from].find(tid);
      bench::ThreadStat d = b;
      if (it != samples[from].end()) {
        d.cpu -= it->second.cpu;
        d.voluntary -= it->second.voluntary;
        d.involuntary -= it->second.involuntary;
        d.write_calls -= it->second.write_calls;
        d.written -= it->second.written;
      }
      rows.push_back({tid, d, run.group_of(tid, b.comm)});
    }
    return rows;
  };
  std::vector<Row> rows = delta(0, samples.size() - 1);
  // `mux_queue` is a part of `total_cpu` picked out by thread name, not an addition to it.
  double cpu[kGroups] = {}, wakes[kGroups] = {}, total_cpu = 0, total_wakes = 0, mux_queue = 0;
  uint64_t write_calls = 0, written = 0;
  for (const Row& r : rows) {
    cpu[int(r.g)] += r.d.cpu;
    // Wake-ups are the voluntary switches, where a thread went to sleep by itself. Involuntary
    // ones are preemptions and appear just in the thread table.
    wakes[int(r.g)] += double(r.d.voluntary);
    total_cpu += r.d.cpu;
    total_wakes += double(r.d.voluntary);
    if (r.d.comm == "qv_mux_thread2") mux_queue += r.d.cpu;
    // Write calls of the encoder, multiplexer and board threads are left out, so the card line
    // shows the recorder's writing alone.
    if (r.g == Group::kChain || r.g == Group::kRecorder) {
      write_calls += r.d.write_calls;
      written += r.d.written;
    }
  }
  const double recorded = window / 60;
  std::printf("whole board, %s codec, cameras paced in real time: %.2f recorded minutes (streams %s; with sound)\n",
              codec.c_str(), recorded, streams_of(console).c_str());
  std::printf("  CPU per recorded minute, from each thread's own clock:\n");
  for (int g = 0; g < kGroups; ++g)
    std::printf("    %-66s %8.3f s  %7.1f wake-ups/s\n", bench::group_name(Group(g)), per_minute(cpu[g], window),
                wakes[g] / window);
  std::printf("    %-66s %8.3f s  %7.1f wake-ups/s\n", "whole process", per_minute(total_cpu, window),
              total_wakes / window);
  std::printf("    %-66s %8.3f s\n", "of the multiplexer: its queue thread (qv_mux_thread2)",
              per_minute(mux_queue, window));
  if (copy.files)
    std::printf(
        "  ffmpeg -c copy into AVI, the run's %d recordings (%.2f minutes)         %8.3f s per recorded minute\n",
        copy.files, copy.minutes, copy.cpu / copy.minutes);
  else
    std::printf("  ffmpeg -c copy: no recording could be copied\n");
  if (!copy.errors.empty()) print_errors("ffmpeg", copy.errors);
  const double chain_pm = per_minute(cpu[int(Group::kChain)], window);
  // 0 stands for "no copy measured"; the ratio here and in `targets` tests for it before dividing.
  const double copy_pm = copy.minutes > 0 ? copy.cpu / copy.minutes : 0;
  if (copy_pm > 0)
    std::printf("  ratio chain / ffmpeg                                                       %8.2f\n",
                chain_pm / copy_pm);
  std::printf(
      "  card: %.1f MB in %.0f write calls per recorded minute (the recorder's threads' write system calls);"
      " %.1f MB stored\n",
      per_minute(double(written), window) / 1e6, per_minute(double(write_calls), window),
      per_minute(double(card1 - card0), window) / 1e6);
  std::printf(
      "  memory: the recorder's own peak %.2f MB (heap and anonymous mappings of its threads);"
      " the kernel's, the modules' and the board's heap peak %.1f MB;\n"
      "          process peak resident %.1f MB (%.1f MB anonymous, %.1f MB simulated memory, %.1f MB files)\n",
      double(recorder_peak) / 1e6, double(board_peak) / 1e6, double(rss_peak) / 1024, double(at_peak.anon_kb) / 1024,
      double(at_peak.shmem_kb) / 1024, double(at_peak.file_kb) / 1024);
  std::printf("  minute by minute (whole process CPU, chain CPU, the recorder's own memory at the minute's end):\n");
  double first = 0, last = 0;
  for (size_t m = 1; m < samples.size(); ++m) {
    double chain = 0, all = 0;
    for (const Row& r : delta(m - 1, m)) {
      all += r.d.cpu;
      if (r.g == Group::kChain) chain += r.d.cpu;
    }
    const double secs = at_s[m] - at_s[m - 1];
    // `first` is set once and `last` by every pass, so it ends as the final minute. In a
    // one-minute run both are equal.
    if (m == 1) first = per_minute(all, secs);
    last = per_minute(all, secs);
    std::printf("    %2zu: %7.3f s  %7.3f s  %7.2f MB\n", m, per_minute(all, secs), per_minute(chain, secs),
                double(recorder_at[m - 1]) / 1e6);
  }
  std::printf(
      "  threads (CPU per recorded minute, wake-ups and preemptions per second, heap its own code holds at the "
      "end):\n");
  // Busiest threads first. The sums above are already taken, so reordering `rows` changes the
  // table alone.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.d.cpu > b.d.cpu; });
  for (const Row& r : rows) {
    // Hides a thread that is quiet on both counts: under 0.03 s of CPU per recorded minute and
    // under one wake-up a second. For a 180 s window that means below 0.09 s and below 180
    // wake-ups.
    if (r.d.cpu < 0.0005 * window && r.d.voluntary < window) continue;
    const auto held = last_memory.thread_heap.find(r.tid);
    std::printf("    %-16s %-44.44s %-9s %8.3f s %7.1f %6.1f %8.2f MB\n", r.d.comm.c_str(), run.start_of(r.tid).c_str(),
                r.g == Group::kChain      ? "chain"
                : r.g == Group::kRecorder ? "recorder"
                : r.g == Group::kEncoder  ? "encoder"
                : r.g == Group::kMux      ? "mux"
                                          : "board",
                per_minute(r.d.cpu, window), double(r.d.voluntary) / window, double(r.d.involuntary) / window,
                held == last_memory.thread_heap.end() ? 0.0 : double(held->second) / 1e6);
  }
  summary->codec = codec;
  summary->chain = chain_pm;
  summary->copy = copy_pm;
  // The file count is tested too, because with no recordings at all `ok` would still be true.
  summary->copy_ok = copy.ok && copy.files > 0;
  summary->process = per_minute(total_cpu, window);
  summary->wakeups = total_wakes / window;
  summary->mux_queue = per_minute(mux_queue, window);
  summary->first_minute = first;
  summary->last_minute = last;
  // Compares the end of the first minute with the end of the last, so a one-minute run gives 0.
  summary->memory_growth = recorder_at.empty() ? 0 : double(recorder_at.back() - recorder_at.front());
  summary->minutes = minutes;
  return 0;
}

// ---- batch -------------------------------------------------------------------------------------------------
int batch(int minutes) {
  bench::ScratchDir dir("recbatch");
  bench::BatchResult r;
  std::string error;
  // `record_batch` is skipped when there is no scratch folder; `error` is then empty, hence the
  // separate message below.
  if (!dir.ok() || bench::record_batch(minutes, dir.path(), &r, &error) != 0) {
    std::fprintf(stderr, "batch: %s\n", dir.ok() ? error.c_str() : "no scratch folder");
    return 1;
  }
  const Copy copy = copy_with_ffmpeg(r.files);
  const double chain = r.chain_cpu / r.recorded_minutes, copy_pm = copy.minutes > 0 ? copy.cpu / copy.minutes : 0;
  std::printf(
      "\nbatch: the recording chain alone, cameras stepped (a second of frames at a time), model codec,"
      " 2 x 1280x720 at 30 fps with sound: %.2f recorded minutes in %.1f s\n"
      "  chain (reader, record manager, writers) %.3f s per recorded minute; ffmpeg -c copy %.3f s; ratio %.2f\n",
      r.recorded_minutes, r.wall, chain, copy_pm, copy_pm > 0 ? chain / copy_pm : 0.0);
  if (!copy.errors.empty()) print_errors("ffmpeg", copy.errors);
  // A failed copy fails the batch, whereas `whole_board` still returns 0 and leaves it to
  // `copy_ok`.
  return copy.ok ? 0 : 1;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Prints the verdicts without affecting the exit status: a missed target still ends the program
// with 0 if the runs themselves succeeded.
void targets(const std::vector<Summary>& runs) {
  std::printf("\ntargets (this run, this machine):\n");
  for (const Summary& s : runs) {
    // Without a copy the ratio prints as 0, and "no copy" takes the place of a verdict that 0
    // would otherwise meet.
    const double ratio = s.copy > 0 ? s.chain / s.copy : 0;
    std::printf("  %-5s chain %.3f s per recorded minute (<= %.1f): %s; %.2f x ffmpeg -c copy (<= %.1f): %s\n",
                s.codec.c_str(), s.chain, kChainTarget, verdict(s.chain <= kChainTarget), ratio, kChainToCopyTarget,
                s.copy_ok ? verdict(ratio <= kChainToCopyTarget) : "no copy");
    if (s.codec == "model")
      std::printf("  model whole board %.2f s per recorded minute (<= %.1f): %s\n", s.process, kBoardModelTarget,
                  verdict(s.process <= kBoardModelTarget));
    std::printf("  %-5s %.0f wake-ups a second, whole process (< %.0f): %s\n", s.codec.c_str(), s.wakeups,
                kWakeupTarget, verdict(s.wakeups < kWakeupTarget));
    std::printf("  %-5s multiplexer queue thread %.3f s per recorded minute (<= %.1f): %s\n", s.codec.c_str(),
                s.mux_queue, kMuxQueueTarget, verdict(s.mux_queue <= kMuxQueueTarget));
    std::printf(
        "  %-5s growth over %d minutes: whole process CPU %.3f -> %.3f s per minute, the recorder's memory"
        " %+.2f MB%s\n",
        s.codec.c_str(), s.minutes, s.first_minute, s.last_minute, s.memory_growth / 1e6,
        s.minutes < 10 ? " (--minutes 10 for the 10-minute check)" : "");
  }
  std::printf(
      "\nfixed waits the system keeps as specified (their cost is wall time, not CPU; the flushes show in the card's"
      " write calls):\n"
      "  the record start's 0.4 s before the first picture is written (each start)\n"
      "  the repair's 1 s after drop_caches (each boot that repairs a file)\n"
      "  the prompt and the sleep at power-off (each power-off)\n"
      "  the AVI library's flush after each chunk and its header rewrite each second (each file)\n");
}

}  // namespace

// Exit status 2 means wrong arguments, 1 that the symbols could not be read or a run failed, 0
// that the runs completed.
int main(int argc, char** argv) {
  bench::clean_up_on_signals();  // before any thread starts
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--minutes") && i + 1 < argc) {
      // atoi gives 0 for text that is no number, which becomes one minute here; for
      // `--batch-minutes` the same 0 turns the batch off.
      o.minutes = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--codec") && i + 1 < argc &&
               (!std::strcmp(argv[i + 1], "model") || !std::strcmp(argv[i + 1], "x264"))) {
      o.codecs = {argv[++i]};
    } else if (!std::strcmp(argv[i], "--batch-minutes") && i + 1 < argc) {
      o.batch_minutes = std::max(0, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--minutes N (3)] [--codec model|x264 (both)] [--batch-minutes M (2; 0: none)]\n",
                   argv[0]);
      return 2;
    }
  }
  // Loaded once and lent to each board run, so it has to outlive the loop below.
  bench::Symbols symbols;
  if (!symbols.load(DRVCAP_HOST_BINARY)) {
    std::fprintf(stderr, "cannot read the symbols of %s (nm)\n", DRVCAP_HOST_BINARY);
    return 1;
  }
  std::vector<Summary> runs;
  int failed = 0;
  for (const auto& codec : o.codecs) {
    Summary s;
    if (whole_board(codec, o.minutes, symbols, &s) != 0) {
      failed = 1;
      // A codec that failed is left out of the targets, but the next one still runs; `failed`
      // carries the result to the exit status.
      continue;
    }
    runs.push_back(s);
  }
  // Last: it runs a board inside this process.
  if (o.batch_minutes > 0 && batch(o.batch_minutes) != 0) failed = 1;
  targets(runs);
  return failed;
}
