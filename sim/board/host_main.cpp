// The host drvcap: boots the simulated board in this process, then enters
// the recorder's own main with the board's arguments only. Host options
// travel in the environment (the run script sets them):
//   DRVCAP_ROOT       the sandbox folder (required)
//   DRVCAP_IMAGE_DIR  program files copied over nand1/ at every boot
//   DRVCAP_SECONDS    run for N seconds, then power the board off
//   DRVCAP_HEADLESS   1: no window; the panel's picture is left in
//                     state/panel.png when the run ends
//   DRVCAP_MSGKEY     the system message queue's key for this run; without
//                     it the sandbox root's own key

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bsp/bsp.h"
#include "bsp/display.h"
#include "board/control.h"
#include "board/power.h"
#include "card/card_model.h"
#include "devices/board_devices.h"
#include "disk/disk_format_request.h"
#include "drvcap_main.h"
#include "hostk/hostk.h"
#include "jpu/jpu.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "runner/runner.h"
#include "sandbox/sandbox.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// What the boot scripts do before the recorder starts: the system message
// queue of an earlier run is removed.
void remove_stale_queue() { plat::host::remove_msg_queue(plat::system_msg_queue_key()); }

// A headless run leaves what the panel showed last in the sandbox: when the
// board goes off (the power hold released with the supply off, before the
// power model ends the process) and when the recorder's main returns.
void write_panel_png() {
  const std::string path = plat::host::root() + "/state/panel.png";
  if (int r = hostk::bsp::display::write_png(hostk::bsp::display::panel_image(), path); r != 0)
    std::fprintf(stderr, "board: cannot write %s: %s\n", path.c_str(), std::strerror(-r));
}

void panel_png_at_end() {
  sim::board::at_power_down(write_panel_png);
  std::atexit(write_panel_png);
}

// The board leaves no message queue of its own behind when it goes off
// (a power cut leaves it to the next boot on the root); nothing makes it
// again in its last moments.
// What the card's page cache went through in this run, for whoever runs
// the board with a slow card.
void cache_summary() {
  const plat::host::PageCacheStats s = plat::host::page_cache_stats();
  std::printf("board: page cache: most dirty %.1f MiB, %llu writes waited (longest %lld ms), %llu card stalls\n",
              double(s.max_dirty_bytes) / (1 << 20), static_cast<unsigned long long>(s.blocked_writes),
              static_cast<long long>(s.longest_block_us / 1000), static_cast<unsigned long long>(s.stalls));
}

void remove_queue_at_end() {
  sim::runner::stop();
  plat::host::end_msg_queue();
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  // The board's console is a serial line: every line goes out as it is made.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Before any thread starts, so that all of them leave these to the board.
  sim::board::route_stop_signals();
  // Runs record real H.264: a new sandbox's board configuration names x264.
  sim::sandbox::Layout layout{env("DRVCAP_ROOT"), env("DRVCAP_IMAGE_DIR"), "x264"};
  if (layout.root.empty()) {
    std::fprintf(stderr, "drvcap (host): DRVCAP_ROOT must name the sandbox folder\n");
    return 2;
  }
  std::string error;
  if (sim::sandbox::prepare_boot(layout, &error) != 0) {
    std::fprintf(stderr, "drvcap (host): %s\n", error.c_str());
    return 1;
  }
  plat::host::set_root(layout.root);
  // libasound finds the board's sound card through the sandbox's configuration.
  ::setenv("ALSA_CONFIG_PATH", sim::sandbox::alsa_config_path(layout.root).c_str(), 1);
  // The kernel and its board support, as at power-on ("/proc/pmap" too).
  if (hostk::bsp::init(&error) != 0) {
    std::fprintf(stderr, "drvcap (host): %s\n", error.c_str());
    return 1;
  }
  remove_stale_queue();
  sim::devices::install_board_devices();
  // The JPEG codec library reads and writes the kernel's physical memory.
  sim::jpu::set_physical_memory(hostk::ram(), hostk::kRamBase, hostk::kRamSize);
  // The card's files answer as the card is: removed, unmounted, read-only.
  sim::card::install();
  // Card writes wait in the board's page cache until written back: a power
  // cut (this process killed) loses what did not go.
  plat::host::install_page_cache();
  if (env("DRVCAP_HEADLESS") == "1") panel_png_at_end();
  sim::board::at_power_down(cache_summary);
  sim::board::at_power_down(remove_queue_at_end);
  std::atexit(remove_queue_at_end);
  sim::board::power_init(argv, envp);
  sim::runner::start(&error);
  // The control's format runs the recorder's format path, as the settings
  // screens will (no wait to stop: the restart ends the process's run).
  sim::board::set_format_path([] { DiskFormatAndRestart(nullptr); });
  if (sim::board::control_start(layout.root, &error) != 0) std::fprintf(stderr, "board: %s\n", error.c_str());
  if (int seconds = std::atoi(env("DRVCAP_SECONDS").c_str()); seconds > 0) sim::board::cut_supply_after(seconds);
  // The boot scripts: the kernel boot is complete.
  if (FILE* f = plat::fopen("/tmpdir/bootend", "w")) std::fclose(f);
  std::printf("board: sandbox %s laid out, message queue key 0x%08x\n", layout.root.c_str(),
              static_cast<unsigned>(plat::system_msg_queue_key()));
  std::fflush(stdout);
  return drvcap_main(argc, argv);
}
