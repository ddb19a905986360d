// The index rebuild: a scan of the movi chunks from the movi start that
// reads only the chunk headers and the first bytes of the video and frame
// header chunks, and seeks over the rest. It ends at the first chunk that
// is not a recording's (an old idx1, a foreign tag, a frame header without
// its preamble) or whose data does not lie wholly inside the file (the
// chunk a power loss cut off, or a length that is garbage), so the index
// written at close covers exactly the complete chunks and sits right
// behind them. It also ends once the index holds AVI_MAX_REBUILD_ENTRIES
// entries: the index is held in memory until the close, and a crafted file
// of tiny chunks would otherwise take more memory than the board has.
#include <cstdio>

#include "avi/avilib.h"
#include "avi/avilib_internal.h"

namespace avilib {
namespace {

constexpr uint32_t kFshPreamble = 0x1FF;  // first word of every frame header
// An I-frame starts with its parameter sets: start code, then the SPS.
constexpr uint8_t kSpsByte = 0x67;
constexpr size_t kVideoPeek = 8;
constexpr size_t kFshPeek = 28;

bool ends_with(const uint8_t* tag, const char* two) { return tag[2] == two[0] && tag[3] == two[1]; }

}  // namespace

int rebuild_index(avi_file_t* avi) {
  avi->n_idx = 0;
  avi->video_frames = avi->ch2_video_frames = 0;
  avi->audio_chunks = avi->user_frames = 0;
  avi->start_t = avi->end_t = {0, 0};
  int64_t audio_bytes = 0;
  bool timed = false;

  int64_t at = avi->movi_start;
  avi->pos = at;
  for (;;) {
    uint8_t head[8];
    if (!read_at(avi, at, head, sizeof head)) break;
    if (same_tag(head, "LIST")) {  // step into it, over its type
      at += 12;
      continue;
    }
    const uint32_t len = le32(head + 4);
    const int64_t data = at + 8;
    const int64_t end = data + len + (len & 1);
    // Complete data only; a missing pad byte is the zero the close puts
    // there. The file with this chunk and its index must stay within the
    // size limit the writer keeps.
    if (data + len > avi->file_size) break;
    if (end + 8 + 16 * (static_cast<int64_t>(avi->n_idx) + 1) > AVI_MAX_LEN) break;
    if (avi->n_idx >= AVI_MAX_REBUILD_ENTRIES) {
      std::printf("[%s:%d] %ld chunks indexed: the rest is no recording's\n", __func__, __LINE__, avi->n_idx);
      break;
    }

    uint32_t flags = 0;
    if (ends_with(head, "dc")) {
      uint8_t peek[kVideoPeek] = {};
      const size_t n = len < kVideoPeek ? len : kVideoPeek;
      if (!read_at(avi, data, peek, n)) break;
      if (n >= 5 && peek[4] == kSpsByte) flags = kKeyFrame;
      if (head[1] == '0')
        avi->video_frames++;
      else
        avi->ch2_video_frames++;
    } else if (ends_with(head, "wb")) {
      flags = kKeyFrame;
      avi->audio_chunks++;
      audio_bytes += len;
    } else if (ends_with(head, "tx")) {
      uint8_t fsh[kFshPeek];
      // Shorter than the fields read here: no frame header.
      if (len < kFshPeek || !read_at(avi, data, fsh, sizeof fsh)) break;
      const uint32_t preamble = le32(fsh);
      if (preamble != kFshPreamble) {
        std::printf("PREMBLE ERROR:%#x, %#x\n", preamble, kFshPreamble);
        break;
      }
      if (head[1] == '2' || head[1] == '3') avi->user_frames++;
      const avi_time_t t{le32(fsh + 12), le16(fsh + 26)};
      if (!timed) avi->start_t = t;
      avi->end_t = t;
      timed = true;
    } else {
      break;
    }

    if (!reserve_index(avi)) return AVI_ERR_NO_MEM;
    add_index(avi, reinterpret_cast<const char*>(head), flags, at, len);
    at = avi->pos = end;
  }
  avi->audio_bytes = static_cast<long>(audio_bytes);
  return 0;
}

}  // namespace avilib
