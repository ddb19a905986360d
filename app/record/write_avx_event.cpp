/*
 * Runs the shared AVS writer functions on a second file-local writer for event recordings, with
 * its own message type and thread, so it shares no g_writer with the normal one. The init names a
 * starting folder, and set path chooses the real one before an open.
 */
#include "record/write_avx_event.h"

#include <unistd.h>

#include <cstdio>

#include "plat/board_paths.h"
#include "record/avs_writer.h"
#include "system/msg_queue.h"

namespace {

constexpr avs_writer_kind_t kKind = {true, MSGTYPE_AVX_EVENT_WRITER};
avs_writer_t g_writer{&kKind, nullptr, {}, false, {}, false, 0};

}  // namespace

int write_avx_event_init(void) {
  char folder[64];
  std::snprintf(folder, sizeof folder, "%s/event", board_paths::kSdMountPoint);
  return avs_init(&g_writer, folder, t_writing_avx_event);
}
int write_avx_event_set_path(uint32_t event_bits) { return avs_set_path(&g_writer, event_bits); }
int write_avx_event_msg_open(void) { return avs_open(&g_writer); }
int write_avx_event_msg_close(void) {
  // The result is dropped and 0 returned whether or not a recording was open, so callers cannot
  // learn it from here as they can from the normal twin.
  avs_close(&g_writer);
  return 0;
}
int write_avx_event_data(qv_fsh_t fsh, uint8_t* record) { return avs_data(&g_writer, fsh, record); }
void write_avx_event_msg_next_file(void) { avs_next_file(&g_writer); }
int write_avx_event_check_ready(void) { return avs_check_ready(&g_writer); }
int write_avx_event_send_time_index(const TI* ti) { return avs_send_time_index(&g_writer, ti); }
int write_avx_event_send_iframe_index(const IFI* ifi) { return avs_send_iframe_index(&g_writer, ifi); }

void* t_writing_avx_event(void*) {
  std::printf("[%s:%s] >>>>>>>>>>> thread id : %d <<<<<<<<<<<<<<\n", __FILE__, __func__, static_cast<int>(::gettid()));
  // A call before the init finds no state and returns without entering the loop.
  if (!g_writer.s) return nullptr;
  std::printf("Start t_writing_avx_event() ... OK\n");
  avs_thread_loop(&g_writer);
  return nullptr;
}
