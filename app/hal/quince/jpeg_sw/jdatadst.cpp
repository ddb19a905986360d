// The memory destination of the software JPEG encoder: libjpeg's output,
// 4 KiB at a time, appended to the JPEG buffer.
#include <cstring>
#include <thread>

#include "hal/quince/jpeg_sw/hal_jpeg.h"

namespace {

constexpr size_t kChunk = 4096;

// Static storage, so the default target needs no allocation and outlives each compressor.
unsigned char jpeg_enc_file_buffer[kJpegEncFileBufferSize];

unsigned char* gp_jpeg_enc_buffer = jpeg_enc_file_buffer;
size_t gn_jpeg_enc_buffer_size = kJpegEncFileBufferSize;
size_t gn_jpeg_enc_offset = 0;
int gn_jpeg_enc_loop_count = 0;
bool gb_jpeg_enc_overflow = false;

// libjpeg knows only the jpeg_destination_mgr part, and the callbacks cast its pointer back to
// this type, so pub has to stay the first member.
struct BufferDest {
  jpeg_destination_mgr pub;
  FILE* outfile;  // kept, not used
  JOCTET* chunk;
};

// Appends n bytes of the chunk; past the buffer's end nothing is written
// and the encoding is marked as not fitting.
void append(const JOCTET* data, size_t n) {
  // The offset grows only by pieces that fitted, so the subtraction gives the room left. With a
  // 10000-byte buffer two chunks fit (8192 bytes) and the third is dropped, as 1808 bytes remain.
  // Testing the flag first also drops later, smaller pieces, which keeps the stored output an
  // unbroken beginning of the JPEG.
  if (gb_jpeg_enc_overflow || n > gn_jpeg_enc_buffer_size - gn_jpeg_enc_offset) {
    gb_jpeg_enc_overflow = true;
    return;
  }
  std::memcpy(gp_jpeg_enc_buffer + gn_jpeg_enc_offset, data, n);
  gn_jpeg_enc_offset += n;
}

void init_destination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<BufferDest*>(cinfo->dest);
  gn_jpeg_enc_offset = 0;
  gn_jpeg_enc_loop_count = 0;
  gb_jpeg_enc_overflow = false;
  // Taken from the image pool, which libjpeg empties at the end of each picture, so every encoding
  // needs a new chunk.
  dest->chunk = static_cast<JOCTET*>((*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                                                kChunk * sizeof(JOCTET)));
  dest->pub.next_output_byte = dest->chunk;
  dest->pub.free_in_buffer = kChunk;
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<BufferDest*>(cinfo->dest);
  // libjpeg calls this with the chunk full, so the whole of it counts whatever free_in_buffer
  // says.
  append(dest->chunk, kChunk);
  std::this_thread::yield();
  ++gn_jpeg_enc_loop_count;
  dest->pub.next_output_byte = dest->chunk;
  dest->pub.free_in_buffer = kChunk;
  // TRUE even after an overflow: the compressor runs to its end, and the caller learns of the cut
  // from jpeg_enc_overflowed().
  return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<BufferDest*>(cinfo->dest);
  // The unfilled part is not output: with 1000 bytes still free, 3096 are appended.
  const size_t left = kChunk - dest->pub.free_in_buffer;
  if (left > 0) {
    append(dest->chunk, left);
    std::this_thread::yield();
    ++gn_jpeg_enc_loop_count;
  }
  std::printf("[%s:%d] OK. jpeg encoding end : %d\n", "jdatadst.c", 153, gn_jpeg_enc_loop_count);
}

}  // namespace

void jpeg_buffer_dest(j_compress_ptr cinfo, FILE* file) {
  // The permanent pool lasts until the compressor is destroyed, so one compressor can encode
  // several pictures with the same manager.
  if (!cinfo->dest)
    cinfo->dest = static_cast<jpeg_destination_mgr*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(BufferDest)));
  auto* dest = reinterpret_cast<BufferDest*>(cinfo->dest);
  dest->pub.init_destination = init_destination;
  dest->pub.empty_output_buffer = empty_output_buffer;
  dest->pub.term_destination = term_destination;
  dest->outfile = file;
  gn_jpeg_enc_loop_count = 0;
}

void jpeg_set_enc_file_buffer(unsigned char* buffer, size_t size) {
  // Call it between encodings, because the offset is not reset here but in init_destination.
  gp_jpeg_enc_buffer = buffer ? buffer : jpeg_enc_file_buffer;
  gn_jpeg_enc_buffer_size = buffer ? size : kJpegEncFileBufferSize;
}

unsigned char* jpeg_get_enc_file_buffer() { return gp_jpeg_enc_buffer; }

size_t jpeg_get_enc_file_size() { return gn_jpeg_enc_offset; }

bool jpeg_enc_overflowed() { return gb_jpeg_enc_overflow; }
