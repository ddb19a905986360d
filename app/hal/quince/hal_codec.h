// The hardware video codec: the encoder side (codec manager "/dev/vpu_mgr"
// and the encoder device "/dev/vpu_enc": set-up, start and stop, rate
// changes, the stream queue's mapping and wait, audio packets) and the
// decoder side ("/dev/vpu_dec" and its 5 MiB stream buffer). The two sides
// share no state. Descriptors are opened on first use and kept for the life
// of the process.
#pragma once

#include <cstddef>

#include "hal/quince/enc_stream_param.h"
#include "uapi/venc.h"

// ---- encoder side -----------------------------------------------------------------
// Sets the devices up if needed, sends the video mode (int 3 of stream
// record 0; above 1 counts as 0) and the channel set-up built from the
// 2 x camera_count stream records. The encoder descriptor, or 0 when the
// devices cannot be set up.
int hal_encoder_init(int camera_count, const enc_stream_param* table);
// 1 done, 0 failed. The stop waits 500 ms first, the reset 200 ms.
int hal_encoder_set_start(void);
int hal_encoder_set_stop(void);
int hal_data_queue_reset(void);
// Blocks until the encoder pushes its next record or the device's 1000 ms
// pass; the device's result.
int hal_data_queue_wait(void);
// 1 sent, 0 when the encoder is not open.
int hal_encoder_change_info(const struct encoder_change_param* record);
// 1 on, anything else off. 1.
int hal_encoder_onoff_debug_message(int on);
// Hands one PCM packet (the packet size set below; length is not sent) to
// the encoder: the device's result (-1 while it holds the previous one), or
// 0 when the packet was dropped because another push held the lock or the
// encoder is not open.
int hal_encoder_audio_transmit_to_device_driver(const void* pcm, int length);
// The device's result; 0 when the encoder is not open.
int hal_encoder_audio_adjust_onepacketsize_Ofdriverbuffer(int size);
// Class 0 1920x1080, 1 1280x1024, any other 0x0.
void hal_encoder_set_vpu_clock(int clock_class);
// The address of the mapping, or MAP_FAILED.
void* hal_data_queue_mmap(size_t length, int fd);
// Unmaps when the encoder is open and addr is not null. 1.
int hal_data_queue_unmmap(void* addr, size_t length);

// ---- decoder side ------------------------------------------------------------------
// Opens the decoder when it is not open yet (again after a failed attempt)
// and starts it. 0, or -1.
int hal_decoder_set_start(void);
int hal_decoder_init(void);  // the same
// Copies one chunk into the stream buffer at the offset the decoder gives
// and pushes its length. 1; -1 for a null chunk, a failed offset query or a
// chunk that does not fit the buffer (nothing pushed).
int hal_decoder_write_data(const void* chunk, int length, int unused);
// 0, or -1 when the decoder refuses.
int hal_decoder_set_stop(void);
// 1.
int hal_decoder_clear_buffer(void);
// 1 on, anything else off; nothing is sent while the decoder is closed. 1.
int hal_decoder_onoff_debug_message(int on);
// Unmaps the buffer and closes the decoder. 0.
int hal_decoder_deinit(void);
