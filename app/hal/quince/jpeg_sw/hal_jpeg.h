// The recorder's own JPEG encoder (libjpeg) for the snapshots the hardware
// encoder does not take, and a JPEG-to-YUV decoder nothing calls yet.
//
// One encoding runs at a time: the output goes through a memory destination
// of ours into the JPEG buffer (3 MiB unless set otherwise), in 4 KiB
// chunks, yielding the processor after each chunk and after every 16 lines
// so that recording goes on. Pictures are separate-block YUV: 4:2:0 is Y
// (width x height), then U and V (width/2 x height/2 each); 4:2:2 has U and
// V of width/2 x height. The 4:2:0 encoder reads up to 15 rows past each
// block (its height is rounded up to 16 lines).
#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

inline constexpr size_t kJpegEncFileBufferSize = 3 * 1024 * 1024;
inline constexpr int kJpegSwQuality = 50;
// The largest picture the decoder takes.
inline constexpr int kJpegDecMaxWidth = 1920, kJpegDecMaxHeight = 1088;

// The memory destination: installed in a compressor, it appends the output
// to the JPEG buffer. file is kept, not used.
void jpeg_buffer_dest(j_compress_ptr cinfo, FILE* file);
// Where the next encoding's output goes (size bytes); null: the recorder's
// own 3 MiB buffer.
void jpeg_set_enc_file_buffer(unsigned char* buffer, size_t size = kJpegEncFileBufferSize);
unsigned char* jpeg_get_enc_file_buffer();
// Bytes of the last encoding.
size_t jpeg_get_enc_file_size();
// Whether the last encoding did not fit the buffer (its output is cut).
bool jpeg_enc_overflowed();

// 1 with the JPEG in the buffer; 0 for a null source, a width below 1 or a
// height below 1, a table that cannot be allocated, or a JPEG that did not
// fit the buffer.
int yuv420_to_jpeg_q50(const unsigned char* source, int width, int height);
int yuv420_to_jpeg(const unsigned char* source, int width, int height, int quality);
int yuv422_to_jpeg(const unsigned char* source, int width, int height, int quality);

// The software snapshot of camera channel (0 front, 1 rear): the JPEG in
// "/mnt/SD0/CAPTURE" named from g_snapshot_time, "_1", "_2", ... added when
// the name is taken. 1 when the file was written whole; 0 otherwise (a
// partly written file is removed).
int convert_yuv420_to_jpeg(const unsigned char* picture, int channel, int width, int height);

// format 0: 4:2:0, 1: 4:2:2, at quality 50, into path. 0 written, -1 for
// another format, the encoder's result when it failed, 1 when the file
// could not be written.
int create_jpeg(const unsigned char* source, int width, int height, const char* path, int format);

// Decodes a JPEG file into a new separate-block 4:2:0 picture (Y, then U,
// then V), each chroma sample taken from the odd pixel of the odd line of
// its block. Null when the file cannot be opened or decoded, or is larger
// than 1920 x 1088. The caller frees the picture with free().
unsigned char* convert_jpeg_to_yuv420(const char* path, int* width, int* height);
