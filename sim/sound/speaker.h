// What the board's speaker plays, kept in the sandbox:
//   state/speaker.raw    the sound, headerless signed 16-bit little-endian
//                        mono at kCardRate, every write appended
//   state/speaker.index  one line per write: "<sec>.<usec> <offset> <frames>",
//                        the board-clock time its first frame plays, where it
//                        starts in speaker.raw (in frames) and its length
// Both persist across boots, like the rest of state/. Sound handed to the
// card that never played (a stream dropped with data queued) is taken back.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::sound {

class SpeakerLog {
 public:
  explicit SpeakerLog(const std::string& root);
  ~SpeakerLog();
  SpeakerLog(const SpeakerLog&) = delete;
  SpeakerLog& operator=(const SpeakerLog&) = delete;

  // Appends n frames that sit at stream position pos and start playing at
  // board time board_us. Returns 0 or a negative errno.
  int append(uint64_t pos, int64_t board_us, const int16_t* frames, size_t n);
  // Writes up to stream position played have been played out.
  void played(uint64_t pos);
  // The stream stopped at position pos: what was written from there on is
  // taken back out of both files.
  void retract(uint64_t pos);

  // One line of the index.
  static std::string index_line(int64_t board_us, uint64_t offset, size_t frames);

 private:
  struct Write {
    uint64_t pos;
    size_t frames;
    int64_t board_us;
    off_t raw_at;    // bytes
    off_t index_at;  // bytes
  };
  int raw_fd_ = -1;
  int index_fd_ = -1;
  std::vector<Write> unplayed_;
  off_t raw_end_ = 0;    // both files' sizes after this card's last write
  off_t index_end_ = 0;
};

}  // namespace sim::sound
