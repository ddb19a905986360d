/*
 * Controls the camera nodes through V4L2 and, along with node 0, the framebuffer, overlay,
 * composite and multiplexer devices. Initialisation copies the stream table, fills one record per
 * node and opens the descriptors; starting a node sets its format, queues its buffers and turns
 * streaming on, and termination stops the streams and closes the nodes. Camera frames are not
 * mapped here, so what passes through is control, not pictures. Start, stop, deinit and
 * termination share one binary semaphore that callers can also take from outside. A device that
 * cannot be opened ends the process, while a failed format or stream-on request is logged and
 * leaves the node not streaming.
 */
#include "hal/quince/hal_capture.h"

#include <fcntl.h>
#include <linux/fb.h>
#include <semaphore.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hal/quince/hal_display_mux.h"
#include "io/view_state.h"
#include "not_yet_built.h"
#include "plat/board_paths.h"
#include "plat/plat.h"
#include "uapi/qv_capture.h"
#include "uapi/qv_output.h"

namespace {

// The number asked for; the driver may grant another, so the loops below run to the count it
// returns.
constexpr unsigned kBufferCount = 14;
constexpr uint32_t kPixelFormatYV12 = 0x32315659;

// The stream set-up table as the initialisation took it, and the camera count.
enc_stream_param s_enc_param[ENC_STREAM_RECORDS];
int s_camera_count = 0;
std::atomic<bool> s_initialized{false};
// Records that a start was requested, even if the node was skipped or its set-up failed; whether
// frames really flow is in the record's state.
bool s_started[HAL_CAPTURE_NODES] = {};
std::atomic<bool> s_lcd_initialized{false};
// Chosen by rsc_init_cvbs and reused whenever the composite output is switched on or off.
int s_ispal = 0;

// POSIX semaphores of value 1, set up on first use.
struct NamedLock {
  // The second argument 0 keeps the semaphore within this process; the value 1 lets one holder in
  // at a time.
  NamedLock() { sem_init(&sem, 0, 1); }
  sem_t sem;
};
NamedLock& _XApp_Capture_Mutex() {
  // A function-local static is constructed once, even when several threads make the first call
  // together.
  static NamedLock lock;
  return lock;
}
NamedLock& _XApp_CaptureReady_Mutex() {
  static NamedLock lock;
  return lock;
}
void take(NamedLock& lock) {
  // A signal can interrupt the wait without the semaphore being taken, so the wait is repeated.
  while (sem_wait(&lock.sem) != 0 && errno == EINTR) {
  }
}
void give(NamedLock& lock) { sem_post(&lock.sem); }

// Releases the semaphore on each way out of a function, including early returns. It is not
// recursive: a holder that locks again waits for itself.
struct CaptureLock {
  CaptureLock() { take(_XApp_Capture_Mutex()); }
  ~CaptureLock() { give(_XApp_Capture_Mutex()); }
  CaptureLock(const CaptureLock&) = delete;
  CaptureLock& operator=(const CaptureLock&) = delete;
};

// Must pass before a caller's node number indexes g_dev or the stream table.
bool valid_node(int node) { return node >= 0 && node < HAL_CAPTURE_NODES; }

int open_video(int node) {
  char path[32];
  std::snprintf(path, sizeof path, "%s%d", board_paths::kVideoNodePrefix, node);
  return plat::open(path, O_RDWR);
}

// The output devices and the multiplexer, opened with node 0.
void open_outputs() {
  hal_capture_dev& d = g_dev[0];
  d.fb_fd = plat::open("/dev/fb0", O_RDWR);
  if (d.fb_fd < 0) {
    std::fprintf(stderr, "[%s:%d] ERROR ::  LCD Driver Open : fd[%d]\n", __func__, __LINE__, d.fb_fd);
    std::exit(1);
  }
  d.overlay_fd = plat::open("/dev/overlay", O_RDWR);
  if (d.overlay_fd < 0) {
    std::fprintf(stderr, "[%s:%d] ERROR ::  Overlay Driver Open : fd[%d]\n", __func__, __LINE__, d.overlay_fd);
    std::exit(1);
  }
  d.composite_fd = plat::open("/dev/composite", O_RDWR);
  if (d.composite_fd < 0) {
    // Saved at once, because the first print may change errno before its text is asked for.
    const int e = errno;
    std::fprintf(stderr, "ERROR ::  COMPOSITE Driver Open : fd[%d]\n", d.composite_fd);
    std::fprintf(stderr, "ERROR : %s\n", std::strerror(e));
    std::exit(1);
  }
  d.mux_fd = plat::open("/dev/qv_mux", O_RDWR);
  if (d.mux_fd < 0) {
    const int e = errno;
    std::fprintf(stderr, "ERROR ::  QV_MUX Driver Open : device path=%s, fd[%d]\n", "/dev/qv_mux", d.mux_fd);
    std::fprintf(stderr, "ERROR : %s\n", std::strerror(e));
    std::exit(1);
  }
  d.spare_fd = -1;
  // The mapping and the first multiplexer set-up are done while g_mux_fd is still -1; a later pass
  // keeps the first descriptor and map.
  if (g_mux_fd != -1) return;
  g_mux_fd = d.mux_fd;
  // Shared, so that both sides of the mapping see the same snapshot bytes.
  void* map = plat::mmap(nullptr, HAL_SNAPSHOT_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, d.mux_fd, 0);
  if (map == MAP_FAILED) {
    std::fprintf(stderr, "[%s:%d] snapshot mmap failed\n", __func__, __LINE__);
    std::exit(1);
  }
  psnapshot_buf = static_cast<uint8_t*>(map);
  std::printf("[%s:%d] snapshot mmap ok, size:%d\n", __func__, __LINE__, static_cast<int>(HAL_SNAPSHOT_MAP_SIZE));
  hal_display_mux_set_lcd_res(480, 320);
  sw_motiondetect_stop();
  // Set after the snapshot pointer is valid, so a thread that reads 1 here can rely on the map.
  gMuxInitialized = 1;
}

void open_node(int node) {
  hal_capture_dev& d = g_dev[node];
  d.fd = open_video(node);
  if (d.fd < 0) {
    std::fprintf(stderr, "[%s:%d] ERROR ::  CAMERA Driver Open : fd[%d]\n", __func__, __LINE__, d.fd);
    std::exit(1);
  }
  // The output devices exist once, not per camera, so they are kept in record 0.
  if (node == 0) open_outputs();
}

// A record cleared and sized from its stream record, its descriptors closed.
void setup_record(int node) {
  hal_capture_dev& d = g_dev[node];
  // The descriptors are only overwritten with -1, not closed, so this has to run before open_node
  // and not on a record that is in use.
  d.fd = d.fb_fd = d.overlay_fd = d.composite_fd = d.mux_fd = d.spare_fd = -1;
  d.width = s_enc_param[node].width;
  d.height = s_enc_param[node].height;
  d.state = CAPTURE_STATE_INIT;
  d.id = node;
  d.fmt = {};
  // A zero buffer count makes the buffer loop in termination do nothing for a node that was never
  // started.
  d.req = {};
  d.overlay = {};
}

// The node's descriptor for one request, opened for it when the node is
// not open (*opened then tells to close it afterwards). The caller's name
// and line go into the lines; a null name logs only a failure.
int request_fd(int node, bool* opened, const char* func, int line) {
  // Both 0 and -1 count as not open. The caller then gets a temporary descriptor and must close
  // it, while a descriptor from the record must be left open.
  const int fd = g_dev[node].fd;
  *opened = fd == 0 || fd == -1;
  if (!*opened) {
    if (func) std::printf(">>>>> [%s:%d] already open device g_dev[%d]:%d\n", func, line, node, fd);
    return fd;
  }
  if (func) std::printf(">>>>> [%s:%d] open device file, g_dev[%d]:%d\n", func, line, node, fd);
  const int opened_fd = open_video(node);
  if (opened_fd < 0) {
    std::fprintf(stderr, "[%s:%d] ERROR ::  CAMERA Driver Open : ID:%d, fd[%d]\n", func ? func : __func__, line, node,
                 opened_fd);
    std::exit(1);
  }
  return opened_fd;
}

void start_streaming(hal_capture_dev& d, int width, int height) {
  // V4L2 expects unused and reserved fields to be zero, and the record may still hold values from
  // an earlier start.
  std::memset(&d.fmt, 0, sizeof d.fmt);
  d.fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  d.fmt.fmt.pix.width = static_cast<uint32_t>(width);
  d.fmt.fmt.pix.height = static_cast<uint32_t>(height);
  d.fmt.fmt.pix.pixelformat = kPixelFormatYV12;
  d.fmt.fmt.pix.field = V4L2_FIELD_INTERLACED;
  // Twelve bits per pixel, a full luma plane and two quarter-size chroma planes: 1280 x 720 x 3 /
  // 2 = 1382400 bytes.
  d.fmt.fmt.pix.sizeimage = static_cast<uint32_t>(width * height * 3 / 2);
  if (plat::ioctl(d.fd, VIDIOC_S_FMT, &d.fmt) < 0) {
    std::fprintf(stderr, ">>>>> [%s:%d] ERROR :: cam ioctl() in function VIDIOC_S_FMT failed!\n", __func__, __LINE__);
    return;
  }
  std::memset(&d.req, 0, sizeof d.req);
  d.req.count = kBufferCount;
  d.req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  d.req.memory = V4L2_MEMORY_MMAP;
  if (plat::ioctl(d.fd, VIDIOC_REQBUFS, &d.req) < 0) {
    std::fprintf(stderr, " ERROR :: cam ioctl() in function VIDIOC_REQBUFS failed!\n");
    std::exit(1);
  }
  // The request can succeed and still grant no buffers, and streaming cannot work without them.
  if (d.req.count == 0) {
    std::fprintf(stderr, "ERROR :: Insufficient buffer memory on camera\n");
    std::exit(1);
  }
  std::printf(">>>>> [%s:%d] ID(%d) Buffer Count : %d \n", "_camif_init_buffer", __LINE__, d.id,
              static_cast<int>(d.req.count));
  std::printf(">>>>> app[%s:%d]end \n", "_camif_init_buffer", __LINE__);
  // The buffers stay unmapped: the frames go to the encoder and the
  // multiplexer inside the kernel.
  for (uint32_t i = 0; i < d.req.count; ++i) {
    // The answers are not kept; the pass checks that the driver knows each granted index before
    // any buffer is queued.
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if (plat::ioctl(d.fd, VIDIOC_QUERYBUF, &b) < 0) {
      std::fprintf(stderr, ">>>>> [%s:%d] ERROR :: cam ioctl() in function VIDIOC_QUERYBUF failed!\n", __func__,
                   __LINE__);
      return;
    }
  }
  // All buffers are handed to the driver before streaming is turned on, so it has somewhere to put
  // the first frames.
  for (uint32_t i = 0; i < d.req.count; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if (plat::ioctl(d.fd, VIDIOC_QBUF, &b) < 0) {
      std::fprintf(stderr, ">>>>> [%s:%d] VIDIOC_QBUF\n", __func__, __LINE__);
      return;
    }
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (plat::ioctl(d.fd, VIDIOC_STREAMON, &type) < 0) {
    std::fprintf(stderr, ">>>>> [%s:%d] ERROR :: Can't VIDIOC_STREAMON\n", __func__, __LINE__);
    return;
  }
  // Reached only when each step has succeeded. After a failure the old state stays, and
  // stop_streaming then leaves a node that never streamed alone.
  d.state = CAPTURE_STATE_STREAMING;
}

void stop_streaming(hal_capture_dev& d) {
  // Makes stopping repeatable: a node that is not streaming is passed over. Turning a stream off
  // also takes its buffers out of the queue, which is why a start queues them anew.
  if (d.state != CAPTURE_STATE_STREAMING) return;
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (plat::ioctl(d.fd, VIDIOC_STREAMOFF, &type) < 0) {
    std::fprintf(stderr, ">>>>> [%s:%d] ERROR :: Can't VIDIOC_STREAMOFF\n", __func__, __LINE__);
    std::exit(1);
  }
  d.state = CAPTURE_STATE_STOPPED;
}

// The framebuffer's visible size becomes record 0's; the overlay window
// covers it.
void init_lcd_channel() {
  hal_capture_dev& d = g_dev[0];
  fb_fix_screeninfo fix{};
  fb_var_screeninfo var{};
  // Failures here are only logged; the structures were zeroed, so a failed size query yields a 0 x
  // 0 screen.
  if (plat::ioctl(d.fb_fd, FBIOGET_FSCREENINFO, &fix) < 0)
    std::fprintf(stderr, "[%s:%d] FBIOGET_FSCREENINFO failed\n", __func__, __LINE__);
  if (plat::ioctl(d.fb_fd, FBIOGET_VSCREENINFO, &var) < 0)
    std::fprintf(stderr, "[%s:%d] FBIOGET_VSCREENINFO failed\n", __func__, __LINE__);
  // Replaces the stream size that setup_record stored, so from here on record 0 describes the
  // screen. The capture size of node 0 must be taken from the stream table.
  d.width = static_cast<int>(var.xres);
  d.height = static_cast<int>(var.yres);
  d.overlay = {0, 0, var.xres, var.yres, d.fmt.fmt.pix.pixelformat};
  overlay_window w{d.overlay.x, d.overlay.y, d.overlay.width, d.overlay.height, d.overlay.format};
  plat::ioctl(d.overlay_fd, OVERLAY_SET_WINDOW, &w);
  // From now on hal_capture_get_lcd_res reports the size instead of leaving its outputs untouched.
  s_lcd_initialized = true;
}

// The 51 '>' in front of the LCD layer lines.
constexpr const char* kLcdMark = ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>";
static_assert(std::char_traits<char>::length(kLcdMark) == 51);
// The 62 'X' around a capture-window request.
constexpr const char* kWindowMark = "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";
static_assert(std::char_traits<char>::length(kWindowMark) == 62);

int send_window(int node, const camera_frame_rect& r, const char* func, int line) {
  bool opened = false;
  const int fd = request_fd(node, &opened, func, line);
  // A local copy, because the request takes a pointer to data it may write and the argument is
  // const.
  camera_frame_rect rect = r;
  std::printf("%s\n", kWindowMark);
  plat::ioctl(fd, VIDIOC_USER_CAMERA_FRAME, &rect);
  std::printf("%s\n", kWindowMark);
  // Closes only a descriptor opened for this request; closing the record's own would break a
  // running stream.
  if (opened) plat::close(fd);
  return 0;
}

}  // namespace

hal_capture_dev g_dev[HAL_CAPTURE_NODES];
// -1 means that the multiplexer has not been opened yet; open_outputs uses this to do its set-up
// once.
std::atomic<int> g_mux_fd{-1};
uint8_t* psnapshot_buf = nullptr;
std::atomic<int32_t> gMuxInitialized{0};

int hal_capture_init(int camera_count, const enc_stream_param* table) {
  s_camera_count = camera_count;
  // Comes before the initialised check, so a repeated call opens nothing but still changes the
  // sizes that the next start uses. The table must hold ENC_STREAM_RECORDS records, as the whole
  // array is copied.
  if (table) std::memcpy(s_enc_param, table, sizeof s_enc_param);
  if (s_initialized) return 0;
  // Each camera's main node is followed by its sub node two places on, giving the order 0, 2, 1,
  // 3.
  for (int i = 0; i < 2; ++i) {
    setup_record(i);
    open_node(i);
    const int sub = i + 2;
    setup_record(sub);
    // The record of node 2 stays set up with its descriptors at -1. hal_capture_set_start makes
    // the same test, so the unopened node is not started.
    if (sub == 2 && _XApp_IsFullHD_to_HD_Scaled()) {
      std::printf(">>>>> app(capture init) : NOT init:idx:%d, width:%d, height:%d\n", sub, g_dev[0].width,
                  g_dev[0].height);
      continue;
    }
    open_node(sub);
  }
  // Needs the framebuffer and overlay descriptors that opening node 0 has just filled in.
  init_lcd_channel();
  // The result is not used: a composite output that fails to start is logged and initialisation
  // goes on.
  rsc_init_cvbs(s_enc_param[0].video_std);
  rsc_set_lcd_ch0(0);
  std::printf("\033[1;32m ## Capture Initialized ## \033[0m \n");
  s_initialized = true;
  return 0;
}

int hal_capture_initialized(void) { return s_initialized ? 1 : 0; }

int hal_capture_set_start(int node) {
  if (!valid_node(node)) return 0;
  CaptureLock lock;
  s_started[node] = true;
  // Read from the stream table and not from the record, since record 0 holds the screen size by
  // now.
  const int width = s_enc_param[node].width, height = s_enc_param[node].height;
  if (node == 2 && _XApp_IsFullHD_to_HD_Scaled()) {
    std::printf("[ %s:%d][NOT capture start:%d, %dx%d]\n", __func__, __LINE__, node, width, height);
    return 0;
  }
  start_streaming(g_dev[node], width, height);
  return 0;
}

int hal_capture_set_tmp_start(int node) { return hal_capture_set_start(node); }

int hal_capture_set_stop(int node) {
  if (!valid_node(node)) return 0;
  CaptureLock lock;
  // A stop without an earlier start request does nothing.
  if (s_started[node]) {
    s_started[node] = false;
    stop_streaming(g_dev[node]);
  }
  return 0;
}

int hal_capture_deinit(void) {
  CaptureLock lock;
  // The descriptors stay open, unlike in hal_capture_termination, so the nodes can be started
  // again.
  for (auto& d : g_dev) stop_streaming(d);
  return 0;
}

int hal_capture_termination(void) {
  CaptureLock lock;
  for (int node = 0; node < HAL_CAPTURE_NODES; ++node) {
    hal_capture_dev& d = g_dev[node];
    stop_streaming(d);
    for (uint32_t i = 0; i < d.req.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      plat::ioctl(d.fd, VIDIOC_QUERYBUF, &b);
    }
    if (d.fd >= 0) {
      std::printf(">>>>> [%s:%d] ID:%d close capture fd(%d)\n", __func__, __LINE__, node, d.fd);
      plat::close(d.fd);
      // Back to -1, so that a second termination skips the node and request_fd opens a temporary
      // descriptor for later requests.
      d.fd = -1;
    }
    // The output descriptors live in record 0 alone. The multiplexer's descriptor and the snapshot
    // map are left as they are.
    if (node != 0) continue;
    if (d.fb_fd >= 0) {
      std::printf(">>>>> app[%s:%d] ID:%d close LDC fd(%d)\n", __func__, __LINE__, node, d.fb_fd);
      plat::close(d.fb_fd);
      d.fb_fd = -1;
    }
    if (d.overlay_fd >= 0) {
      std::printf(">>>>> app[%s:%d] ID:%d close overlay fd(%d)\n", __func__, __LINE__, node, d.overlay_fd);
      plat::close(d.overlay_fd);
      d.overlay_fd = -1;
    }
    if (d.composite_fd >= 0) {
      std::printf(">>>>> app[%s:%d] ID:%d close composite fd(%d)\n", __func__, __LINE__, node, d.composite_fd);
      plat::close(d.composite_fd);
      d.composite_fd = -1;
    }
  }
  return 0;
}

int XAppHal_capture_Enable_EncoderPath(int node, int on) {
  if (!valid_node(node)) return -1;
  CaptureLock lock;
  // Any non-zero argument becomes 1 before it reaches the driver.
  int value = on ? 1 : 0;
  plat::ioctl(g_dev[node].fd, VIDIOC_USER_ENCODER_PATH, &value);
  std::printf("## Enable Capture Encoder Path : (id:%d)(%d) \n", node, value);
  return 0;
}

int hal_capture_get_fps(int node) {
  if (!valid_node(node)) return -1;
  CaptureLock lock;
  int fps = 0;
  // Uses the record's descriptor under the lock and opens nothing; if the request fails, the rate
  // stays 0.
  plat::ioctl(g_dev[node].fd, VIDIOC_USER_GET_FPS, &fps);
  return fps;
}

int XAppHal_Get_CamCapture_Fps(int node) {
  if (!valid_node(node)) return -1;
  bool opened = false;
  // Unlike hal_capture_get_fps, this takes no lock and works on a node that is not open, through a
  // temporary descriptor.
  const int fd = request_fd(node, &opened, nullptr, __LINE__);
  int fps = 0;
  plat::ioctl(fd, VIDIOC_USER_GET_FPS, &fps);
  if (opened) plat::close(fd);
  std::printf("## Get_CamCapture_Fps : %d \n", fps);
  return fps;
}

int hal_capture_set_camera_frame(int node, int sensor_width, int sensor_height, int width, int height) {
  if (!valid_node(node)) return -1;
  // A sensor smaller than the target gives negative offsets; they go out
  // as they are and the driver judges the window.
  const int x = (sensor_width - width) / 2, y = (sensor_height - height) / 2;
  std::printf("############################ hal_capture_set_camera_frame(%d) (%d,%d,%d,%d)\n", node, x, y, width,
              height);
  return send_window(node,
                     {static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height)},
                     __func__, __LINE__);
}

int hal_capture_set_camera_frame2(int node, int x, int y, int width, int height) {
  if (!valid_node(node)) return -1;
  // The caller chooses the offset here; nothing is centred or limited to the sensor's size.
  return send_window(node,
                     {static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height)},
                     __func__, __LINE__);
}

int hal_capture_isconnected_camera(int node, int* width, int* height) {
  if (!valid_node(node)) return -1;
  bool opened = false;
  const int fd = request_fd(node, &opened, nullptr, __LINE__);
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  int w = 0, h = 0;
  // Asks for the node's current format. A failure is logged and leaves 0 x 0, which is then
  // replaced below, so the return value 0 does not tell a present camera from an absent one.
  if (plat::ioctl(fd, VIDIOC_G_FMT, &f) < 0) {
    std::fprintf(stderr, ">>>>> [%s:%d] ERROR :: cam ioctl() in function VIDIOC_S_FMT failed!\n", __func__, __LINE__);
  } else {
    w = static_cast<int>(f.fmt.pix.width);
    h = static_cast<int>(f.fmt.pix.height);
  }
  if (opened) plat::close(fd);
  // Callers get a usable size even when the driver reports none; if just one dimension is 0, it is
  // passed on unchanged.
  if (w == 0 && h == 0) {
    w = 1280;
    h = 720;
  }
  if (width) *width = w;
  if (height) *height = h;
  return 0;
}

int _ResetCap(void) {
  // Nothing is reset: a running node 2 is logged with its table size and the streams go on.
  if (g_dev[2].state == CAPTURE_STATE_STREAMING)
    std::printf(">>>>> [%s:%d] front sub stream %dx%d\n", __func__, __LINE__, s_enc_param[2].width,
                s_enc_param[2].height);
  return 0;
}

// The state is atomic, so it is read without the capture lock. An invalid node gives 0.
int hal_capture_get_status(int node) { return valid_node(node) ? g_dev[node].state.load() : 0; }

int hal_capture_onoff_debug_message(int on) {
  for (const auto& d : g_dev) {
    // A fresh copy per node, so whatever a driver writes back does not reach the next one. Nodes
    // that are not open are skipped.
    int value = on;
    if (d.fd >= 0) plat::ioctl(d.fd, VIDIOC_USER_DEBUG_MSG, &value);
  }
  return 0;
}

int hal_capture_get_lcd_res(int, int* width, int* height) {
  std::printf(">>>>> LCDC : width(%d) x height(%d) <<<<<\n", g_dev[0].width, g_dev[0].height);
  // Before the screen set-up the outputs are left untouched and the result is still 0, so a caller
  // should give them starting values.
  if (s_lcd_initialized) {
    if (width) *width = g_dev[0].width;
    if (height) *height = g_dev[0].height;
  }
  return 0;
}

// The same semaphore that CaptureLock takes. Between IN and OUT the caller must not call start,
// stop, deinit, termination, hal_capture_get_fps or the encoder path switch, since they would wait
// forever.
void _CaptureDrv_Mutex_IN(void) { take(_XApp_Capture_Mutex()); }
void _CaptureDrv_Mutex_OUT(void) { give(_XApp_Capture_Mutex()); }
// A separate semaphore that no other function here takes, so holding it does not block capture
// control.
void _CaptureReady_Mutex_IN(void) { take(_XApp_CaptureReady_Mutex()); }
void _CaptureReady_Mutex_OUT(void) { give(_XApp_CaptureReady_Mutex()); }

int rsc_set_lcd_ch0(int on) {
  const hal_capture_dev& d = g_dev[0];
  int zero = 0;
  if (on) {
    // The overlay is started before the screen channel is turned on. The off branch switches the
    // channel and its vsync but leaves the overlay as it is.
    if (d.overlay_fd >= 0) plat::ioctl(d.overlay_fd, OVERLAY_START);
    if (d.fb_fd >= 0) {
      plat::ioctl(d.fb_fd, FB_LCD_CH_ON);
      plat::ioctl(d.fb_fd, FB_VSYNC_ON, &zero);
    }
    std::printf("%s [%s:%d] LCD vsync on\n", kLcdMark, __func__, __LINE__);
  } else {
    if (d.fb_fd >= 0) {
      plat::ioctl(d.fb_fd, FB_LCD_CH_OFF);
      plat::ioctl(d.fb_fd, FB_VSYNC_OFF, &zero);
    }
    std::printf("%s [%s:%d] LCD vsync off\n", kLcdMark, __func__, __LINE__);
  }
  return 0;
}

int rsc_init_cvbs(int standard) {
  const hal_capture_dev& d = g_dev[0];
  // Standard 1 selects 576 lines; any other value selects 480.
  s_ispal = standard == 1 ? 1 : 0;
  std::printf("[%s:%d] CVBS init mode : %d\n", __func__, __LINE__, standard);
  const int lines = s_ispal ? 576 : 480;
  // Zeroed first, so the words not set below go to the driver as 0.
  hdmi_display timing{};
  timing.word[0] = 2;
  timing.word[1] = 1;
  timing.word[2] = timing.word[4] = timing.word[16] = 720;
  timing.word[3] = timing.word[5] = timing.word[14] = lines;
  timing.word[11] = 24;
  plat::ioctl(d.composite_fd, COMPOSITE_INIT, &timing);
  std::printf(">>>>>>>>>>>>>>>>>>>>>>>>> composite value : 0x%x\n", static_cast<unsigned>(s_ispal));
  composite_mode mode{1, static_cast<uint8_t>(s_ispal)};
  int output = 2;
  // The order matters: the framebuffer is pointed at the composite output only once the composite
  // driver has accepted the mode, because a failure ends the test early.
  if (plat::ioctl(d.composite_fd, COMPOSITE_SET_MODE, &mode) < 0 || plat::ioctl(d.fb_fd, FB_SET_OUTPUT, &output) < 0) {
    std::fprintf(stderr, "can't start composite mode\n");
    return -1;
  }
  return 0;
}

int __rsc_on_cvbs(void) {
  const hal_capture_dev& d = g_dev[0];
  std::printf("[%s:%d] mode : %d\n", __func__, __LINE__, s_ispal);
  // Uses the standard remembered by rsc_init_cvbs; without that call it is 0, the 480-line mode.
  composite_mode mode{1, static_cast<uint8_t>(s_ispal)};
  int output = 2;
  if (plat::ioctl(d.composite_fd, COMPOSITE_SET_MODE, &mode) < 0 || plat::ioctl(d.fb_fd, FB_SET_OUTPUT, &output) < 0 ||
      plat::ioctl(d.fb_fd, FB_VSYNC_ON, &output) < 0) {
    std::fprintf(stderr, "can't start composite mode\n");
    return -1;
  }
  return 0;
}

int __rsc_off_cvbs(void) {
  const hal_capture_dev& d = g_dev[0];
  std::printf("[%s:%d] mode : %d\n", __func__, __LINE__, s_ispal);
  composite_mode mode{0, static_cast<uint8_t>(s_ispal)};
  // The reverse of switching on: the composite output ends first, and only if that succeeds is the
  // framebuffer's output set back to 0 and its vsync turned off.
  if (plat::ioctl(d.composite_fd, COMPOSITE_END, &mode) < 0) {
    std::fprintf(stderr, "can't end composite mode\n");
    return -1;
  }
  int output = 0;
  if (plat::ioctl(d.fb_fd, FB_SET_OUTPUT, &output) < 0 || plat::ioctl(d.fb_fd, FB_VSYNC_OFF, &output) < 0) {
    std::fprintf(stderr, "can't start composite mode\n");
    return -1;
  }
  return 0;
}
