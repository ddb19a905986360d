// A recorder cut short in the middle of an AV2 file: on the sandbox named
// by its argument it lays the board out as a boot does, leaves the run
// marker a running recorder leaves on the card, writes two cameras' records
// through the AV2 writer set and then waits to be killed, its file open.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "plat/host.h"
#include "plat/plat.h"
#include "record/record_manager.h"
#include "record/write_avx2.h"
#include "sandbox/sandbox.h"
#include "system/device_table.h"
#include "x264_records.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SANDBOX\n", argv[0]);
    return 2;
  }
  std::string error;
  if (sim::sandbox::prepare_boot({argv[1], ""}, &error) != 0) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  plat::host::set_root(argv[1]);
  const int marker = plat::open("/mnt/SD0/system_run", O_WRONLY | O_CREAT, 0644);
  if (marker < 0) return 1;
  plat::close(marker);

  MAX_CAMERA_CHANNEL = 2;
  record_manager = nullptr;
  if (write_avx2_init() != 1) return 1;
  write_avx2_msg_open();
  StreamPlan plan;
  plan.seconds = 6;
  std::vector<FrameRecord> records = two_camera_stream(plan);
  for (FrameRecord& r : records) write_avx2_data(r.h, r.bytes.data());
  std::printf("harness: %zu records written\n", records.size());
  std::fflush(stdout);
  for (;;) ::pause();
}
