/*
 * Turns the configuration and the UI's rate tables into encoder settings. build_table writes four
 * stream records, two main and two sub, which OpenEncoderVideo gives to encoder and capture at
 * start-up. Later changes go out as an encoder_change_param: the Apply functions start from the sX
 * tables, EncoderVideoSetInformation from the configuration, and both rebuild enc_temp_param first
 * for its quantiser bounds. The setters just store values, so nothing reaches the device until one
 * of these runs.
 */
#include "encoder/encoder_video.h"

#include <algorithm>
#include <cstdio>

#include "hal/quince/hal_audio_input.h"
#include "hal/quince/hal_capture.h"
#include "hal/quince/hal_codec.h"
#include "hal/quince/hal_display_mux.h"
#include "io/view_state.h"
#include "io/xapp_thread.h"
#include "not_yet_built.h"
#include "qva/qva_sleep.h"
#include "system/config.h"
#include "system/device_table.h"

// A zero entry makes change_record fall back to the configured record rate.
uint32_t sX_VideoFPS[2][2] = {{30, 30}, {30, 30}};
uint32_t sX_VideoMaxFPS[2] = {30, 30};
uint32_t sX_VideoBitrateMbps[2][2] = {{0, 0}, {0, 0}};
uint32_t s_XAppBitRateTbl[3] = {2048, 4096, 7168};
std::atomic<int32_t> _XAppVideoQuality_Normal{1};
std::atomic<int32_t> _XAppVideoQuality_Parking{1};
std::atomic<int32_t> g_v_enc_start{0};
std::atomic<int32_t> encoder_init_F{0};

// Records 0 and 1 are the cameras' main streams, 2 and 3 their sub-streams. Start-up and rate
// changes share this table and rewrite it.
enc_stream_param enc_temp_param[ENC_STREAM_RECORDS];

namespace {

constexpr int kPalMaxFps = 25;

struct Size {
  uint16_t width, height;
};
// Indexed by resolution code. The two tables differ at codes 2, 3 and 4: code 2 is 720x480 here
// and 720x576 for PAL.
constexpr Size kNtscSizes[9] = {{1920, 1080}, {1280, 720}, {720, 480}, {720, 240}, {360, 360},
                                {800, 480},   {640, 480},  {728, 480}, {704, 480}};
constexpr Size kPalSizes[9] = {{1920, 1080}, {1280, 720}, {720, 576}, {720, 288}, {360, 288},
                               {800, 480},   {640, 480},  {728, 480}, {704, 480}};

uint32_t quality_rate(int q) { return s_XAppBitRateTbl[q >= 0 && q <= 2 ? q : 1]; }

// The stream set-up of both cameras (always both; the camera count decides
// only how many records the devices read).
void build_table(enc_stream_param* t) {
  const int pal = CfgReadSystemVideoFormat();
  const DeviceConfig* dev = SystemDeviceGetDeviceConfig();
  // A resolution code without a size keeps the previous camera's size.
  uint16_t size[2] = {0, 0};
  for (int c = 0; c < 2; ++c) {
    enc_stream_param& m = t[c];
    const CfgCamera* cam = CfgReadCamera(c);
    const int res = CfgReadRecordResolution(c);
    const int fps = EncoderVideoLimitFPS(cam ? cam->Record.nFPS : 0);
    m.sd_standard = res == 2 ? pal : 0;
    m.fps = fps;
    m.resolution = res;
    m.video_std = pal;
    m.sub_stream = CfgReadRecordSubStream();
    m.bitrate = static_cast<int32_t>(quality_rate(_XAppVideoQuality_Normal));
    EncoderVideoGetEncSize(size, res, pal);
    m.width = m.width2 = size[0];
    m.height = m.height2 = size[1];
    m.fps2 = fps;
    m.snapshot = dev ? dev->snapShot : 0;
    EncoderVideoGetQuant(res, &m.init_quant, &m.min_quant, &m.max_quant);
    // The small codes have no quantisers of their own; the encoder refuses
    // a set-up without bounds, so they take those of the other SD codes.
    if (res >= 3 && res <= 5) {
      m.init_quant = m.min_quant = 20;
      m.max_quant = 50;
    }

    enc_stream_param& s = t[2 + c];
    // Cleared first because the lines below set just some fields; the main record above is written
    // field by field and keeps whatever is not assigned.
    s = enc_stream_param{};
    s.fps = EncoderVideoLimitFPS(30);
    s.bitrate = 1024;
    int w = 0, h = 0;
    SystemDeviceGetSubRes(2 + c, &w, &h);
    s.width = s.width2 = static_cast<uint16_t>(w);
    s.height = s.height2 = static_cast<uint16_t>(h);
  }
}

// The change record of mode row `row`; with limit_to_max each rate stays
// within its channel's maximum.
encoder_change_param change_record(int row, bool limit_to_max) {
  const int r = row ? 1 : 0;
  build_table(enc_temp_param);
  encoder_change_param p{};  // record mode 0
  const int cams = std::min<int>(MAX_CAMERA_CHANNEL, 2);
  for (int c = 0; c < cams; ++c) {
    // The table's rate wins over the configured one, then the channel maximum and the PAL limit
    // cut it. With a table entry of 0, a configured 30 and a maximum of 28, the result is 28, or
    // 25 under PAL.
    uint32_t fps = sX_VideoFPS[r][c] ? sX_VideoFPS[r][c] : static_cast<uint32_t>(CfgReadRecordFPS(c));
    if (limit_to_max) fps = std::min(fps, sX_VideoMaxFPS[c]);
    fps = static_cast<uint32_t>(EncoderVideoLimitFPS(static_cast<int>(fps)));
    p.enable[c] = 1;
    // A group of pictures as long as the frame rate gives a key frame about once a second.
    p.fps[c] = p.gop[c] = fps;
    // The table holds Mbit/s and the encoder record kbit/s: 8 becomes 8192, and 0 takes the
    // quality rate.
    p.bitrate[c] = sX_VideoBitrateMbps[r][c] ? sX_VideoBitrateMbps[r][c] * 1024 : quality_rate(_XAppVideoQuality_Normal);
    p.max_quant[c] = static_cast<uint32_t>(enc_temp_param[c].max_quant);
    p.min_quant[c] = static_cast<uint32_t>(enc_temp_param[c].min_quant);
  }
  return p;
}

}  // namespace

int EncoderVideoLimitFPS(int fps) { return CfgReadSystemVideoFormat() == 1 && fps > kPalMaxFps ? kPalMaxFps : fps; }

int OpenEncoderVideo(void) {
  build_table(enc_temp_param);
  const int fd = hal_encoder_init(MAX_CAMERA_CHANNEL, enc_temp_param);
  hal_encoder_set_start();
  // Descriptor 0 means failure. The capture and display steps still run, and the caller decides
  // from the returned value.
  if (fd != 0) encoder_init_F = 1;

  _XAppIf_Profiling_Start("Capture Init");
  hal_capture_init(MAX_CAMERA_CHANNEL, enc_temp_param);
  for (int ch = 0; ch < 4; ++ch) XAppHal_capture_Enable_EncoderPath(ch, 0);
  _XAppIf_Profiling_End();

  _XAppIf_Profiling_Start("Capture Start");
  XApp_Capture_Start(0, 1);
  XApp_Capture_Start(1, 1);
  _XAppIf_Profiling_End();

  hal_capture_onoff_debug_message(0);
  hal_encoder_onoff_debug_message(0);
  _XApp_LogoProgress_AddStep(0);

  const int packet = NUM_CHANNELS * BIT_PER_SAMPLE * 2048;
  hal_encoder_audio_adjust_onepacketsize_Ofdriverbuffer(packet);
  std::printf(">>>>> [%s:%d] 22050HZ:one packet audio size : %d <<<<<\n", __func__, __LINE__, packet);

  hal_display_select_mode(0);
  const DeviceConfig* dev = SystemDeviceGetDeviceConfig();
  if (dev && dev->liveDisplay == 4) {
    hal_display_onoff_display(1);
    hal_display_change_mode(1, MAX_CAMERA_CHANNEL == 1 ? 1 : 0);
  } else {
    hal_display_onoff_display(0);
    int width = 0, height = 0;
    hal_capture_get_lcd_res(0, &width, &height);
    // A portrait panel such as 480x800 is turned by code 3, logged as 270 degrees. Sizes still at
    // 0 after the query count as landscape.
    if (width >= height) {
      std::printf(">>>>> LCD image and OSD(in case of using H/W Accelator of GUI) : rotate 0\n");
      hal_display_mux_rotate(0);
    } else {
      std::printf(">>>>> LCD image and OSD(in case of using H/W Accelator of GUI) : rotation=270, width:%d, height:%d\n",
                  width, height);
      hal_display_mux_rotate(3);
    }
  }
  _XApp_LogoProgress_AddStep(0);
  return fd;
}

int CloseEncoderVideo(void) {
  hal_capture_deinit();
  hal_encoder_set_stop();
  return 1;
}

int EncoderVideoStart(void) {
  hal_encoder_set_start();
  return 1;
}
int EncoderVideoStop(void) { return 1; }
int EncoderVideoForceIntra(void) { return 1; }

void ChangeEncoderVideoStatus(int v) { g_v_enc_start = v; }
int IsitpossibleEncoderFunctions(void) { return g_v_enc_start == 1 ? 1 : 0; }
int GetEncoderStatus(void) { return hal_capture_get_status(0) == 1 ? 1 : 0; }

int EncoderVideoGetEncSize(uint16_t* size, int res, int pal) {
  if (!size || res < 0 || res > 8) return 0;
  const Size& s = pal ? kPalSizes[res] : kNtscSizes[res];
  size[0] = s.width;
  size[1] = s.height;
  return 1;
}

int EncoderVideoGetQuant(int res, int* init_quant, int* min_quant, int* max_quant) {
  int q = 0;
  if (res == 0)
    q = 24;
  else if (res == 1 || res == 2 || (res >= 6 && res <= 8))
    q = 20;
  if (q && init_quant && min_quant && max_quant) {
    *init_quant = *min_quant = q;
    *max_quant = 50;
  }
  return 0;
}

int _XApp_GetNumOfCaptureChannel(void) { return _XApp_IsCamChExist(0) + _XApp_IsCamChExist(1); }

int Apply_EncoderVideoSetBitrate(int row, int) {
  const encoder_change_param p = change_record(row, false);
  hal_encoder_change_info(&p);
  msleep(100);
  return 0;
}

int Apply_EncoderVideoSetFps(int row) {
  // Starts at 0, so the channel maximum applies unless the query reports 1.
  int state = 0;
  XAppIf_IN_Get_CamChStatus(&state);
  const encoder_change_param p = change_record(row, state != 1);
  hal_encoder_change_info(&p);
  msleep(100);
  return 0;
}

int EncoderVideoSetInformation(int mode) {
  std::printf("#####!!##### EncoderVideoSetInformation( %d) \n", _XAppVideoQuality_Normal.load());
  if (mode != 0 && mode != 1) return 0;
  build_table(enc_temp_param);
  encoder_change_param p{};
  const int cams = std::min<int>(MAX_CAMERA_CHANNEL, 2);
  int fps = 0;
  for (int c = 0; c < cams; ++c) {
    fps = EncoderVideoLimitFPS(mode == 1 ? CfgReadRecordFPS(c) : CfgReadParkingFPS(c));
    // A rate of 0 or above 30 keeps the full bit rate.
    const int divisor = fps > 0 && fps <= 30 ? 30 / fps : 1;
    p.enable[c] = 1;
    p.fps[c] = p.gop[c] = static_cast<uint32_t>(fps);
    // The divisor is a whole number: 4096 at 10 frames gives 4096 / 3 = 1365, while 16 to 30
    // frames divide by 1 and keep the full rate.
    p.bitrate[c] = quality_rate(_XAppVideoQuality_Normal) / static_cast<uint32_t>(divisor);
    p.max_quant[c] = static_cast<uint32_t>(enc_temp_param[c].max_quant);
    p.min_quant[c] = static_cast<uint32_t>(enc_temp_param[c].min_quant);
  }
  // Recording mode goes to clock 0. Parking mode goes to clock 1 when fps, left by the loop at the
  // last camera's rate, is below 6; from 6 up the clock stays as it was.
  if (mode == 1) {
    hal_encoder_set_vpu_clock(0);
    msleep(200);
  } else if (fps < 6) {
    hal_encoder_set_vpu_clock(1);
    msleep(200);
  }
  hal_encoder_change_info(&p);
  msleep(100);
  return 0;
}

// A null table skips the fill. Otherwise it needs room for four records, since build_table writes
// indexes 0 to 3.
int GetEncoderVideoInfo(enc_stream_param* table) {
  if (table) build_table(table);
  return 30;
}

void _XApp_SetRecordVideoFPS(int row, int ch, int fps) {
  // Rows and channels other than 0 and 1 are ignored, which keeps the write inside the table.
  if (row >= 0 && row < 2 && ch >= 0 && ch < 2) sX_VideoFPS[row][ch] = static_cast<uint32_t>(fps);
}

void _XApp_SetRecordVideoBitrateMbps(int row, int ch, int mbps) {
  if (row >= 0 && row < 2 && ch >= 0 && ch < 2) sX_VideoBitrateMbps[row][ch] = static_cast<uint32_t>(mbps);
}

void _XApp_SetRecordMaxFPS(int ch, int fps) {
  if (ch >= 0 && ch < 2) sX_VideoMaxFPS[ch] = static_cast<uint32_t>(fps);
}

void _XApp_SetRecordVideoQuality(int q) {
  const int v = q == 0 || q == 2 ? q : 1;
  _XAppVideoQuality_Normal = v;
  _XAppVideoQuality_Parking = v;
}
