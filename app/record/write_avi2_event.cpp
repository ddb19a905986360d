/*
 * Binds the shared per-camera AVI writer to one file-local state: the init starts it on the EVENT
 * folder, set path may choose another before an open, and every slot passes the same g_writer on.
 */
#include "record/write_avi2_event.h"

#include "plat/board_paths.h"
#include "record/camera_avi_writer.h"

namespace {

constexpr camera_avi_kind_t kKind = {CameraAviBackend::kAviLibrary, true, false};
camera_avi_writer_t g_writer{&kKind, nullptr, 0};

}  // namespace

int write_avi2_event_init(void) { return camera_avi_init(&g_writer, board_paths::kSdEventDir); }
int write_avi2_event_set_path(uint32_t event_bits) { return camera_avi_set_path(&g_writer, event_bits); }
int write_avi2_event_msg_open(void) { return camera_avi_open(&g_writer); }
int write_avi2_event_msg_close(void) { return camera_avi_close(&g_writer); }
int write_avi2_event_data(qv_fsh_t fsh, uint8_t* record) { return camera_avi_data(&g_writer, fsh, record); }
int write_avi2_event_check_ready(void) { return camera_avi_check_ready(&g_writer); }
