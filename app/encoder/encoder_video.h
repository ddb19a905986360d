// The recording video parameters: the rate tables the UI sets, the stream
// set-up table built from the configuration, the encoder and capture
// start-up and the rate changes applied to the running encoder.
#pragma once

#include <atomic>
#include <cstdint>

#include "hal/quince/enc_stream_param.h"

// Frame rate by mode row (0 normal, 1 parking) and camera channel; each
// channel's maximum; bit rate in Mbit/s by row and channel (0: the quality
// table's rate).
extern uint32_t sX_VideoFPS[2][2];
extern uint32_t sX_VideoMaxFPS[2];
extern uint32_t sX_VideoBitrateMbps[2][2];
// Bit rate in kbit/s by quality index 0-2.
extern uint32_t s_XAppBitRateTbl[3];
extern std::atomic<int32_t> _XAppVideoQuality_Normal;
extern std::atomic<int32_t> _XAppVideoQuality_Parking;
// 1 while the encoder chain is open.
extern std::atomic<int32_t> g_v_enc_start;
// 1 once the encoder device has been set up.
extern std::atomic<int32_t> encoder_init_F;

extern enc_stream_param enc_temp_param[ENC_STREAM_RECORDS];

// Sets up and starts the encoder, then capture and display; the encoder
// descriptor from hal_encoder_init (0 when the encoder could not be set up).
int OpenEncoderVideo(void);
// Capture off, then the encoder. 1.
int CloseEncoderVideo(void);
int EncoderVideoStart(void);  // 1
int EncoderVideoStop(void);   // 1, nothing else
int EncoderVideoForceIntra(void);  // 1, nothing else

void ChangeEncoderVideoStatus(int v);
int IsitpossibleEncoderFunctions(void);  // 1 while the chain is open
int GetEncoderStatus(void);  // 1 while capture node 0 streams

// Writes the picture size of resolution code res (0-8) as two u16, width
// then height, into size. 1, or 0 for another code (size untouched).
int EncoderVideoGetEncSize(uint16_t* size, int res, int pal);
// Quantisers of resolution code res; codes without a set leave the outputs
// untouched. 0.
int EncoderVideoGetQuant(int res, int* init_quant, int* min_quant, int* max_quant);
// The frame rate as the encoder takes it: PAL's decimation table ends at
// 25 frames per second, so a PAL rate above that becomes 25.
int EncoderVideoLimitFPS(int fps);

// Cameras present: front always, rear while its capture is on.
int _XApp_GetNumOfCaptureChannel(void);

// Rate appliers: the rates of mode row 0 or 1 to the running encoder. 0.
int Apply_EncoderVideoSetBitrate(int row, int camera_state);
int Apply_EncoderVideoSetFps(int row);
// mode 1 the recording rates, 0 the parking rates, with bit rates scaled
// to the frame rate. 0.
int EncoderVideoSetInformation(int mode);
// Fills table like the start-up set-up. 30.
int GetEncoderVideoInfo(enc_stream_param* table);

// UI setters; they take effect at the next rate application.
void _XApp_SetRecordVideoFPS(int row, int ch, int fps);
void _XApp_SetRecordVideoBitrateMbps(int row, int ch, int mbps);
void _XApp_SetRecordMaxFPS(int ch, int fps);
// 0 and 2 as given, anything else 1; both modes.
void _XApp_SetRecordVideoQuality(int q);
