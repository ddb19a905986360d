/*
 * Ties the shared AVS writer functions to one file-local writer, so the slots, the index senders
 * and the thread all work on the same g_writer. The init hands over t_writing_avx as the thread's
 * body, and the other calls rely on that init having run.
 */
#include "record/write_avx.h"

#include <unistd.h>

#include <cstdio>

#include "plat/board_paths.h"
#include "record/avs_writer.h"
#include "record/write_avx_event.h"
#include "system/msg_queue.h"

namespace {

constexpr avs_writer_kind_t kKind = {false, MSGTYPE_AVX_WRITER};
avs_writer_t g_writer{&kKind, nullptr, {}, false, {}, false, 0};

}  // namespace

int write_avx_init(void) { return avs_init(&g_writer, board_paths::kSdNormalDir, t_writing_avx); }
int write_avx_msg_open(void) { return avs_open(&g_writer); }
int write_avx_msg_close(void) { return avs_close(&g_writer); }
int write_avx_data(qv_fsh_t fsh, uint8_t* record) { return avs_data(&g_writer, fsh, record); }
void write_avx_msg_next_file(void) { avs_next_file(&g_writer); }
int write_avx_check_ready(void) { return avs_check_ready(&g_writer); }
int write_avx_send_time_index(const TI* ti) { return avs_send_time_index(&g_writer, ti); }
int write_avx_send_iframe_index(const IFI* ifi) { return avs_send_iframe_index(&g_writer, ifi); }

void* t_writing_avx(void*) {
  std::printf("[%s:%s] >>>>>>>>>>> thread id : %d <<<<<<<<<<<<<<\n", __FILE__, __func__, static_cast<int>(::gettid()));
  // The state must exist before the loop runs on it; without it the thread ends at once.
  if (!g_writer.s) return nullptr;
  std::printf("Start t_writing_avx() ... OK\n");
  avs_thread_loop(&g_writer);
  return nullptr;
}

record_writer_set_t write_avx_writer_set(void) {
  // The values are matched by position: both inits, then the normal open, close and data, then the
  // event open, close, data and set path. Open and close share a signature, so a swap would still
  // compile.
  return {write_avx_init,          write_avx_event_init,     write_avx_msg_open,        write_avx_msg_close,
          write_avx_data,          write_avx_event_msg_open, write_avx_event_msg_close, write_avx_event_data,
          write_avx_event_set_path};
}
