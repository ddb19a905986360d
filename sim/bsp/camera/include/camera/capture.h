// Host side of the board's four camera capture paths (0 front main, 1 rear
// main, 2 front sub, 3 rear sub). Each path owns kBuffers frame buffers in
// the reserved region "cap_video", draws a synthetic scene into a free one
// per frame and hands the frame record, in interrupt context, to the live
// hook fcn_ost_live_pushN (which only looks) and to the encoder hook
// fcn_ost_enc_pushN. A hook result of 0 or more means the module took the
// buffer and gives it back exactly once through ost_free_queueN; with no
// hook, or a negative result (refused), the path takes it back itself.
// Giving back a buffer the path has not lent out, or lending it twice,
// aborts with a "BUG:" line. Used by the board, the capture modules and the
// tests; never by module code.
#pragma once

#include <chrono>
#include <cstdint>

namespace hostk::bsp::camera {

inline constexpr int kPaths = 4;
inline constexpr unsigned kBuffers = 14;
// The largest picture of each path (main and sub streams).
inline constexpr unsigned kMainMaxWidth = 1920, kMainMaxHeight = 1080;
inline constexpr unsigned kSubMaxWidth = 1280, kSubMaxHeight = 720;
inline constexpr unsigned kMaxFps = 60;
// How long step() waits for a buffer and drain() for the hand-backs before
// giving up, so a module that keeps buffers fails a test instead of hanging it.
inline constexpr std::chrono::milliseconds kGiveUp{10000};

// "FRONT MAIN", "REAR MAIN", "FRONT SUB", "REAR SUB".
const char* name(int ch);

// All paths stopped and plugged, default sizes (1920x1080, 1280x720,
// 640x360, 640x360) at 30 fps, frame numbers and capture clocks restarted,
// every buffer free, no side data, encoder paths on, and the paths' hand-back handlers
// installed. Call after hostk::bsp::init (which clears the handlers).
void reset();

// Size (even, within the path's largest) and rate (1..kMaxFps). 0, or
// -EINVAL, or -EBUSY while free-running. Buffers lent out at the old size
// still come back normally.
int configure(int ch, unsigned width, unsigned height, unsigned fps);
struct Config {
  unsigned width, height, fps;
};
Config config(int ch);

// Free-running: frames paced in real time, stamped with the board clock.
// start: 0, or -EBUSY when running, -EINVAL for a bad path.
int start(int ch);
void stop(int ch);  // waits until the path's pacing has ended
// A slower sensor (low light): frames at fps until slow(ch, 0), while the
// configured rate stays. 0 or -EINVAL (fps above the configured rate).
int slow(int ch, unsigned fps);
// Unplugged, a path delivers nothing; replugged, it goes on with the next
// frame number. Buffers lent out still come back.
void unplug(int ch);
void replug(int ch);

// Pushes n frames back to back; the capture clock advances one frame period
// per frame (seeded from the board clock on first use). Waits up to
// kGiveUp for a free buffer when all are lent out. Returns the frames
// delivered (fewer when the wait gave up; 0 unplugged), or -EBUSY while
// free-running, -EINVAL for a bad path.
int step(int ch, unsigned n);
// Waits until at most `keep` buffers are lent out. The encoder module keeps
// the newest frame until the next one arrives, so tests of it drain to 1.
bool drain(int ch, unsigned keep = 0, std::chrono::milliseconds limit = kGiveUp);

// The encoder path of a capture node: while off, the path hands no frame
// to the encoder hook (the live hook still gets every one). On after reset.
void set_encoder_path(int ch, bool on);
bool encoder_path(int ch);

// Frames per second the path delivers now: its rate (a slow sensor's while
// slowed) while free-running and plugged, else 0.
unsigned delivery_rate(int ch);

// Side data attached to every following frame (at most the record's room:
// 32 and 64 bytes). Null or 0 removes it.
void set_side_data(int ch, const void* gsensor, unsigned gsensor_length, const void* gps, unsigned gps_length);

// JPEG capture: the path's next frame is copied into the path's own JPEG
// buffer (in the reserved region "cap_jpeg", room for its largest picture)
// and handed, in interrupt context, to the JPEG hook fcn_ost_jpeg_pushN with
// the copy's addresses; the copy stays unchanged until the path's next JPEG
// capture. An unplugged path keeps the request and delivers nothing. 0, or
// -EINVAL, or the error fail_next_jpeg set (once).
int request_jpeg(int ch);
// Requests since reset (failed ones included).
unsigned jpeg_requests(int ch);
// The next request_jpeg of path ch fails with error (negative).
void fail_next_jpeg(int ch, int error);
// Physical address of the path's JPEG buffer.
uint32_t jpeg_buffer(int ch);

struct Stats {
  uint32_t next_frame;    // number the next captured frame carries
  uint64_t delivered;     // frames handed to the hooks
  uint64_t taken;         // of them, kept by the encoder module
  uint64_t no_buffer;     // captured while every buffer was lent out (lost)
  unsigned outstanding;   // buffers lent out now
};
Stats stats(int ch);

}  // namespace hostk::bsp::camera
