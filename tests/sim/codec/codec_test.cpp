// The codec kit driven through its kernel entry as the encoder module
// drives it: open, frame buffers, headers, pictures, close; with both
// encoders the board configuration can choose.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "bsp/bsp.h"
#include "h264_decode.h"
#include "hostk/hostk.h"
#include "sandbox_fixture.h"

// The board's exports under their host names (hostk_...).
#define HOSTK_IMPL 1
#include "linux/types.h"
#include "linux/wait.h"
#include <mach/ost_vpu.h>

using ::testing::HasSubstr;

namespace {

using Bytes = std::vector<uint8_t>;

// Gives a test failure and 0 for an unknown name. An ASSERT cannot be used here, because it would
// return without a value.
uint32_t region(const char* name) {
  for (const auto& r : hostk::bsp::regions())
    if (std::strcmp(r.name, name) == 0) return r.base;
  ADD_FAILURE() << "no region " << name;
  return 0;
}
// Turns a board address into a host pointer without a range check, so the address must lie between
// kRamBase and the end of the RAM.
uint8_t* at(uint32_t phys) { return hostk::ram() + (phys - hostk::kRamBase); }

// Gradients with a square moving across them; `scene` changes everything at once.
void draw(uint32_t phys, int w, int h, int frame, int scene = 0) {
  uint8_t* y = at(phys);
  uint8_t* cb = y + w * h;
  uint8_t* cr = cb + w * h / 4;
  // The square moves 6 pixels a picture and starts again at w - 40, so its 32 columns always fit:
  // at w = 160 the last start is 119 and the square ends before 151. The width must be above 40.
  const int sx = (8 + 6 * frame) % (w - 40), sy = h / 3;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      // The gradient stays below the square's 235: at 320 by 240 its largest value is 16 + 159 +
      // 59 = 234.
      int v = 16 + i * 160 / w + j * 60 / h;
      if (i >= sx && i < sx + 32 && j >= sy && j < sy + 32) v = 235;
      y[j * w + i] = static_cast<uint8_t>(scene ? 255 - v : v);
    }
  for (int j = 0; j < h / 2; ++j)
    for (int i = 0; i < w / 2; ++i) {
      // Chroma depends on neither the picture number nor the scene, so motion and scene changes
      // are in the luminance alone.
      cb[j * w / 2 + i] = static_cast<uint8_t>(64 + i * 128 / (w / 2));
      cr[j * w / 2 + i] = static_cast<uint8_t>(192 - j * 128 / (h / 2));
    }
}

// nal_unit_type of each NAL unit of an Annex B stream; -1 when the stream
// does not start with a start code.
std::vector<int> nal_types(const Bytes& b) {
  std::vector<int> types;
  // Both the three-byte and the four-byte start code are accepted at the beginning. Fewer than
  // four bytes count as no stream.
  if (b.size() < 4 || !(b[0] == 0 && b[1] == 0 && (b[2] == 1 || (b[2] == 0 && b[3] == 1)))) return {-1};
  for (size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      // The type is the low five bits of the byte after the start code, so 0x67 gives 7. The
      // loop's bound guarantees that this byte exists.
      types.push_back(b[i + 3] & 0x1f);
      i += 2;
    }
  return types;
}

// The module's interrupt wait: the codec must have raised its interrupt,
// with the picture in place, before it waits.
struct Wait {
  // Keeps the result of the latest wait only. A test that checks one particular call clears it
  // beforehand.
  bool raised = false;
  // 0 turns the look at the output off, so that only the interrupt's own state is checked.
  uint32_t expect_at = 0;  // the output's physical address
} g_wait;
void on_interrupt() {
  // Five bytes are enough for a four-byte start code and the NAL header. The helpers overwrite the
  // output with 0xCC before each call, so a start code found here was written by the codec before
  // it waited.
  g_wait.raised = hostk_encoder_done == 1 && hostk_encoder_interrupt_count > 0 &&
                  (g_wait.expect_at == 0 || nal_types(Bytes(at(g_wait.expect_at), at(g_wait.expect_at) + 5))[0] != -1);
  // Takes one interrupt, as the module's wait does. Without this the count would grow with each
  // picture and the test for 0 would fail.
  hostk_encoder_interrupt_count = hostk_encoder_interrupt_count - 1;
}


// a has rows of a_stride bytes, as the decoder pads them, while b is packed. Equal pictures give
// 99 instead of a division by zero. A mean squared error of 65.025 gives 10 * log10(65025 /
// 65.025) = 30 dB.
double psnr(const uint8_t* a, int a_stride, const uint8_t* b, int w, int h) {
  double sse = 0;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      const double d = double(a[j * a_stride + i]) - b[j * w + i];
      sse += d * d;
    }
  return sse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * w * h / sse);
}

// open() chooses the codec, starts an instance and registers its frame buffers, request() draws a
// picture, and encode() passes it on and copies the result out. handle_ is non-zero exactly while
// TearDown has an instance to close, so a test that closes it itself sets it to 0.
class CodecTest : public SandboxTest {
 protected:
  static constexpr int kRoom = 0x100000;

  void SetUp() override {
    SandboxTest::SetUp();
    std::string error;
    // The board must be set up before region() can find its areas. The console is cleared
    // afterwards, so a failing test prints only its own messages.
    ASSERT_EQ(hostk::bsp::init(&error), 0) << error;
    hostk::printk_clear();
    pic_ = region("fb_scale");
    stream_ = region("enc_stream");
    // The wait state is global and would otherwise carry over from the test before.
    g_wait = {};
  }
  void TearDown() override {
    if (handle_) {
      EXPECT_EQ(hostk_OST_VPU_ENC(VPU_ENC_CLOSE, &handle_, nullptr, nullptr), 0);
    }
    SandboxTest::TearDown();
  }

  // Replaces the whole file. The choice is read when an instance is opened, so this has to come
  // before VPU_ENC_INIT.
  void configure(const std::string& text) {
    std::ofstream(host("/state/board.conf")) << text;
  }

  int open(const std::string& codec, int w, int h) {
    // An empty name leaves board.conf as the test wrote it, or absent.
    if (!codec.empty()) configure("codec=" + codec + "\n");
    w_ = w;
    h_ = h;
    VENC_INIT_t init{};
    init.m_Input.m_BitWorkAddr[0] = hostk_bit_work_addr_phys;
    init.m_Input.m_BitWorkAddr[1] = hostk_bit_work_addr_virt;
    init.m_Input.m_RegBaseVirtualAddr = 0xF6000000u;
    init.m_Input.m_iPicWidth = w;
    init.m_Input.m_iPicHeight = h;
    init.m_Input.m_iFrameRate = 30;
    init.m_Input.m_iKeyInterval = 30;
    init.m_Input.m_iUseSpecificRcOption = 1;
    init.m_Input.m_stRcInit.m_iPicQpY = -1;
    init.m_Input.m_BitstreamBufferAddr = stream_;
    init.m_Input.m_iBitstreamBufferSize = kRoom;
    init.m_Input.m_Interrupt = on_interrupt;
    // Applied last, so a test can spoil any single field of a request that is otherwise valid.
    if (tweak_init_) tweak_init_(init.m_Input);
    init.m_Handle = 0;
    const int r = hostk_OST_VPU_ENC(VPU_ENC_INIT, &init.m_Handle, &init.m_Input, &init.m_Output);
    if (r == 0) {
      // Taken over only on success, so TearDown never closes a refused instance. The frame buffers
      // follow at once, because encoding without them gives VPU_RET_NOT_READY.
      handle_ = init.m_Handle;
      VENC_SET_BUFFER_t fb{{hostk_reg_frame_buffer_phys[0], hostk_reg_frame_buffer_virt[0]}};
      EXPECT_EQ(hostk_OST_VPU_ENC(VPU_ENC_REG_FRAME_BUFFER, &handle_, &fb, nullptr), 0);
    }
    return r;
  }

  int header(int type, Bytes* out, int room = 0x200000) {
    VENC_PUT_HEADER_t req{};
    req.m_Input.m_iHeaderType = type;
    req.m_Input.m_HeaderAddr = hostk_enc_spspps_buf_addr_phys;
    req.m_Input.m_iHeaderSize = room;
    // Removes the start code of an earlier header from the shared buffer, so that it cannot pass
    // for the new one.
    std::memset(at(hostk_enc_spspps_buf_addr_phys), 0xCC, 8);
    const int r = hostk_OST_VPU_ENC(VPU_ENC_PUT_HEADER, &handle_, &req.m_Input, &req.m_Output);
    // A refused request may leave the address at 0, which at() cannot convert, so the known buffer
    // stands in. With a size of 0 the result is then empty.
    const uint8_t* p = at(req.m_Output.m_HeaderAddr ? req.m_Output.m_HeaderAddr : hostk_enc_spspps_buf_addr_phys);
    out->assign(p, p + req.m_Output.m_iHeaderSize);
    return r;
  }

  // Draws into the one picture buffer, so a request must be encoded before the next one is made.
  // Cb and Cr follow the luminance directly, a quarter of its size each.
  VENC_ENCODE_INPUT_t request(int frame, bool intra, int qp, int scene = 0) {
    draw(pic_, w_, h_, frame, scene);
    VENC_ENCODE_INPUT_t in{};
    in.m_PicYAddr = pic_;
    in.m_PicCbAddr = pic_ + w_ * h_;
    in.m_PicCrAddr = in.m_PicCbAddr + w_ * h_ / 4;
    in.m_iForceIPicture = intra;
    in.m_iQuantParam = qp;
    in.m_BitstreamBufferAddr = stream_;
    in.m_iBitstreamBufferSize = kRoom;
    in.m_iChangeRcParamFlag = 17;
    return in;
  }

  int encode(VENC_ENCODE_INPUT_t in, Bytes* out, int* type = nullptr) {
    VENC_ENCODE_OUTPUT_t o;
    // Filled with a pattern so that a field the codec forgot to set is noticed: after a refusal
    // the size must have been written as 0.
    std::memset(&o, 0x5A, sizeof o);
    g_wait.expect_at = in.m_BitstreamBufferAddr;
    std::memset(at(in.m_BitstreamBufferAddr), 0xCC, 8);  // no start code until the codec writes one
    const int r = hostk_OST_VPU_ENC(VPU_ENC_ENCODE, &handle_, &in, &o);
    out->clear();
    if (r == 0) {
      EXPECT_EQ(o.m_BitstreamOut[0], in.m_BitstreamBufferAddr);
      // The second address is the buffer's host address cut to its low 32 bits.
      EXPECT_EQ(o.m_BitstreamOut[1], static_cast<u32>(reinterpret_cast<uintptr_t>(at(in.m_BitstreamBufferAddr))));
      // Copied, because the next picture is written to the same place.
      out->assign(at(o.m_BitstreamOut[0]), at(o.m_BitstreamOut[0]) + o.m_iBitstreamOutSize);
    } else {
      EXPECT_EQ(o.m_iBitstreamOutSize, 0);
    }
    if (type) *type = o.m_iPicType;
    return r;
  }
  int encode(int frame, bool intra, int qp, Bytes* out, int* type = nullptr) {
    return encode(request(frame, intra, qp), out, type);
  }

  codec_handle_t handle_ = 0;
  int w_ = 0, h_ = 0;
  uint32_t pic_ = 0, stream_ = 0;
  // Stays set for every later open() of the same test.
  std::function<void(VENC_INIT_INPUT_t&)> tweak_init_;
};

// ---- both encoders ---------------------------------------------------------
struct Encoder {
  const char* codec;
  size_t sps_size, pps_size;  // 0: the encoder's own
};
// Makes the test framework print the codec's name instead of the parameter's raw bytes.
void PrintTo(const Encoder& e, std::ostream* os) { *os << e.codec; }
class BothEncoders : public CodecTest, public ::testing::WithParamInterface<Encoder> {};
INSTANTIATE_TEST_SUITE_P(Codec, BothEncoders, ::testing::Values(Encoder{"model", 15, 8}, Encoder{"x264", 0, 0}),
                         [](const auto& info) { return std::string(info.param.codec); });

TEST_P(BothEncoders, HeadersAreOneNalUnitEachBehindAStartCode) {
  ASSERT_EQ(open(GetParam().codec, 320, 180), 0) << hostk::printk_text();
  Bytes sps, pps;
  // header() does not set this itself, so the test names the place where the wait has to find the
  // SPS.
  g_wait.expect_at = hostk_enc_spspps_buf_addr_phys;
  ASSERT_EQ(header(VPU_ENC_HEADER_SPS, &sps), 0);
  EXPECT_TRUE(g_wait.raised) << "the SPS came without the codec's interrupt";
  ASSERT_EQ(header(VPU_ENC_HEADER_PPS, &pps), 0);
  EXPECT_EQ(hostk_encoder_interrupt_count, 0);  // each interrupt taken by its wait
  EXPECT_THAT(nal_types(sps), ::testing::ElementsAre(7));
  EXPECT_THAT(nal_types(pps), ::testing::ElementsAre(8));
  ASSERT_GE(sps.size(), 5u);
  // Index 4 is the first byte behind a four-byte start code, so this also rules out the three-byte
  // form.
  EXPECT_EQ(sps[4], 0x67);  // the start the recorder looks for in front of a key frame
  if (GetParam().sps_size) {
    EXPECT_EQ(sps.size(), GetParam().sps_size);
    EXPECT_EQ(pps.size(), GetParam().pps_size);
  }

  // Room for less than the header: refused, nothing written.
  uint8_t* buf = at(hostk_enc_spspps_buf_addr_phys);
  std::memset(buf, 0xCC, 64);
  Bytes none;
  // One byte short of the SPS just received, the tightest room that still has to be refused.
  EXPECT_EQ(header(VPU_ENC_HEADER_SPS, &none, static_cast<int>(sps.size()) - 1), VPU_RET_BUFFER_FULL);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(std::count(buf, buf + 64, 0xCC), 64);
  EXPECT_EQ(header(12, &none), VPU_RET_INVALID_PARAM);
}

TEST_P(BothEncoders, IdrPictureExactlyWhenAskedOneSliceEach) {
  ASSERT_EQ(open(GetParam().codec, 160, 120), 0) << hostk::printk_text();
  // Runs of P-pictures longer than any usual key interval, and across
  // complete changes of scene, stay P.
  std::string asked(400, 'P');
  // 9 and 10 ask for two key pictures in a row. From 11 to 329 come 319 P-pictures, far more than
  // the key interval of 30 given at open.
  for (int n : {0, 9, 10, 330}) asked[n] = 'I';
  for (size_t n = 0; n < asked.size(); ++n) {
    SCOPED_TRACE("picture " + std::to_string(n));
    const bool intra = asked[n] == 'I';
    Bytes out;
    int type = -1;
    g_wait.raised = false;
    // The luminance is inverted at pictures 100, 200 and 300, each of them asked for as P, where
    // an encoder with scene detection would want a key picture.
    const int scene = (n / 100) % 2;
    ASSERT_EQ(encode(request(static_cast<int>(n), intra, 30, scene), &out, &type), 0) << hostk::printk_text();
    EXPECT_TRUE(g_wait.raised) << "the picture came without the codec's interrupt";
    // Exactly one NAL unit: no parameter sets or other units may come with the picture, not even
    // with a key picture. Type 5 is an IDR slice, type 1 any other.
    EXPECT_THAT(nal_types(out), ::testing::ElementsAre(intra ? 5 : 1));
    EXPECT_EQ(type, intra ? VPU_PIC_TYPE_I : VPU_PIC_TYPE_P);
  }
}

TEST_P(BothEncoders, PicturesShrinkAsTheQuantiserGrows) {
  ASSERT_EQ(open(GetParam().codec, 320, 240), 0) << hostk::printk_text();
  size_t last_i = SIZE_MAX, last_p = SIZE_MAX;
  for (int qp : {12, 20, 28, 36, 44}) {
    SCOPED_TRACE("qp " + std::to_string(qp));
    Bytes i, p;
    // Each round encodes the same two pictures and starts with a key picture, so the sizes differ
    // only through the quantiser.
    ASSERT_EQ(encode(0, true, qp, &i), 0);
    ASSERT_EQ(encode(1, false, qp, &p), 0);
    EXPECT_LT(i.size(), last_i);
    EXPECT_LT(p.size(), last_p);
    EXPECT_LT(p.size(), i.size());
    last_i = i.size();
    last_p = p.size();
  }
}

TEST_P(BothEncoders, RefusedPicturesWriteNothing) {
  const uint32_t end_of_memory = hostk::kRamBase + hostk::kRamSize;
  struct Case {
    const char* what;
    std::function<void(VENC_ENCODE_INPUT_t&, codec_handle_t&)> change;
    int result;
  };
  const Case cases[] = {
      {"no room for the picture", [](auto& in, auto&) { in.m_iBitstreamBufferSize = 64; }, VPU_RET_BUFFER_FULL},
      {"no room at all", [](auto& in, auto&) { in.m_iBitstreamBufferSize = 0; }, VPU_RET_INVALID_ADDRESS},
      {"buffer past the end of memory",
       [&](auto& in, auto&) {
         in.m_BitstreamBufferAddr = end_of_memory - 256;
         in.m_iBitstreamBufferSize = kRoom;
       },
       VPU_RET_INVALID_ADDRESS},
      {"chroma past the end of memory", [&](auto& in, auto&) { in.m_PicCrAddr = end_of_memory - 64; },
       VPU_RET_INVALID_ADDRESS},
      {"luma below memory", [](auto& in, auto&) { in.m_PicYAddr = 0x1000; }, VPU_RET_INVALID_ADDRESS},
      {"quantiser 0", [](auto& in, auto&) { in.m_iQuantParam = 0; }, VPU_RET_INVALID_PARAM},
      {"quantiser 52", [](auto& in, auto&) { in.m_iQuantParam = 52; }, VPU_RET_INVALID_PARAM},
      {"skipped picture", [](auto& in, auto&) { in.m_iSkipPicture = 1; }, VPU_RET_INVALID_PARAM},
      {"unknown handle", [](auto&, auto& h) { h += 1000; }, VPU_RET_INVALID_HANDLE},
  };
  ASSERT_EQ(open(GetParam().codec, 320, 240), 0) << hostk::printk_text();
  Bytes out;
  // Shows that the instance works with this setup, so each refusal below comes from the one field
  // changed.
  ASSERT_EQ(encode(0, true, 24, &out), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VENC_ENCODE_INPUT_t in = request(1, true, 24);
    // A copy, so that the case with an unknown handle does not lose the real one, which later
    // cases and TearDown need.
    codec_handle_t handle = handle_;
    c.change(in, handle);
    // The whole output area is filled, not just its start, so a single byte written anywhere in it
    // shows in the count. The last 256 bytes of memory are guarded too, because one case points
    // its buffer there.
    std::memset(at(stream_), 0xCC, kRoom);
    std::memset(at(end_of_memory - 256), 0xCC, 256);
    VENC_ENCODE_OUTPUT_t o{};
    EXPECT_EQ(hostk_OST_VPU_ENC(VPU_ENC_ENCODE, &handle, &in, &o), c.result);
    EXPECT_EQ(o.m_iBitstreamOutSize, 0);
    EXPECT_EQ(std::count(at(stream_), at(stream_) + kRoom, 0xCC), kRoom);
    EXPECT_EQ(std::count(at(end_of_memory - 256), at(end_of_memory), 0xCC), 256);
  }
  // The instance goes on after every refusal.
  ASSERT_EQ(encode(2, true, 24, &out), 0);
  EXPECT_THAT(nal_types(out), ::testing::ElementsAre(5));
}

TEST_P(BothEncoders, EncodingNeedsRegisteredFrameBuffersAndAnOpenInstance) {
  configure(std::string("codec=") + GetParam().codec + "\n");
  w_ = 320;
  h_ = 240;
  // Built by hand because open() would register the frame buffers at once, and the state before
  // that is what is tested.
  VENC_INIT_t init{};
  init.m_Input.m_BitWorkAddr[0] = hostk_bit_work_addr_phys;
  init.m_Input.m_iPicWidth = w_;
  init.m_Input.m_iPicHeight = h_;
  init.m_Input.m_BitstreamBufferAddr = stream_;
  init.m_Input.m_iBitstreamBufferSize = kRoom;
  ASSERT_EQ(hostk_OST_VPU_ENC(VPU_ENC_INIT, &init.m_Handle, &init.m_Input, &init.m_Output), 0);
  EXPECT_NE(init.m_Handle, 0u);
  handle_ = init.m_Handle;
  Bytes out;
  EXPECT_EQ(encode(0, true, 24, &out), VPU_RET_NOT_READY);
  // Only 4096 bytes are left from this address to the end of memory, too few for the frame
  // buffers. The refusal must not prevent the valid registration after it.
  VENC_SET_BUFFER_t fb{{hostk::kRamBase + hostk::kRamSize - 4096, 0}};
  EXPECT_EQ(hostk_OST_VPU_ENC(VPU_ENC_REG_FRAME_BUFFER, &handle_, &fb, nullptr), VPU_RET_INVALID_ADDRESS);
  fb = {{hostk_reg_frame_buffer_phys[0], hostk_reg_frame_buffer_virt[0]}};
  ASSERT_EQ(hostk_OST_VPU_ENC(VPU_ENC_REG_FRAME_BUFFER, &handle_, &fb, nullptr), 0);
  EXPECT_EQ(encode(0, true, 24, &out), 0);  // no m_Interrupt: the codec does not wait

  // Kept so that the old handle can be used after the close, which must neither encode nor close
  // anything.
  codec_handle_t closed = handle_;
  ASSERT_EQ(hostk_OST_VPU_ENC(VPU_ENC_CLOSE, &handle_, nullptr, nullptr), 0);
  handle_ = 0;
  EXPECT_EQ(hostk_OST_VPU_ENC(VPU_ENC_CLOSE, &closed, nullptr, nullptr), VPU_RET_INVALID_HANDLE);
  VENC_ENCODE_INPUT_t in = request(1, false, 24);
  VENC_ENCODE_OUTPUT_t o{};
  EXPECT_EQ(hostk_OST_VPU_ENC(VPU_ENC_ENCODE, &closed, &in, &o), VPU_RET_INVALID_HANDLE);
  // A new instance never takes the closed one's handle.
  ASSERT_EQ(open("", 320, 240), 0);
  EXPECT_NE(handle_, closed);
}

// ---- opening ------------------------------------------------------------------
TEST_F(CodecTest, OpenRefusesWhatTheCodecCannotDo) {
  struct Case {
    const char* what;
    std::function<void(VENC_INIT_INPUT_t&)> change;
    int result;
  };
  const Case cases[] = {
      {"odd width", [](auto& in) { in.m_iPicWidth = 321; }, VPU_RET_INVALID_PARAM},
      {"no height", [](auto& in) { in.m_iPicHeight = 0; }, VPU_RET_INVALID_PARAM},
      {"another format", [](auto& in) { in.m_iBitstreamFormat = 1; }, VPU_RET_INVALID_PARAM},
      {"its own rate control", [](auto& in) { in.m_iTargetKbps = 4000; }, VPU_RET_INVALID_PARAM},
      {"interleaved chroma", [](auto& in) { in.m_bCbCrInterleaveMode = 1; }, VPU_RET_INVALID_PARAM},
      {"bitstream buffer outside memory", [](auto& in) { in.m_BitstreamBufferAddr = 0x1000; },
       VPU_RET_INVALID_ADDRESS},
  };
  // Every case changes one field of the 320 by 240 request that other tests open successfully, so
  // the result belongs to that field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tweak_init_ = c.change;
    EXPECT_EQ(open("model", 320, 240), c.result);
    EXPECT_EQ(handle_, 0u);
  }
}

// An unknown or empty choice is named on the console and gives the model,
// as a missing one does.
TEST_F(CodecTest, TheBoardConfigurationChoosesTheEncoder) {
  struct Case {
    const char* conf;  // nullptr: no file
    bool real;         // the picture decodes
    const char* console;
  };
  // The third row shows that comment lines, other keys and blanks around the name are passed over.
  // In the last row the later line wins, and names are case-sensitive, so x264 is not taken.
  const Case cases[] = {
      {nullptr, false, ""},
      {"codec=model\n", false, ""},
      {"# the codec of system runs\ncamera=synthetic\n codec = x264 \n", true, ""},
      {"codec=h265\n", false, "board: unknown codec \"h265\" in state/board.conf, taking model\n"},
      {"codec=\n", false, "board: unknown codec \"\" in state/board.conf, taking model\n"},
      {"codec=x264\ncodec=X264\n", false, "board: unknown codec \"X264\" in state/board.conf, taking model\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf ? c.conf : "no board.conf");
    // Removes the previous round's file, without which the case that has none would read the old
    // choice.
    std::remove(host("/state/board.conf").c_str());
    if (c.conf) configure(c.conf);
    ::testing::internal::CaptureStderr();
    const int opened = open("", 320, 240);
    // Ends the capture before the ASSERT below, which could otherwise leave the test with stderr
    // still redirected.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.console);
    ASSERT_EQ(opened, 0) << hostk::printk_text();
    Bytes sps, pps, pic;
    ASSERT_EQ(header(VPU_ENC_HEADER_SPS, &sps), 0);
    ASSERT_EQ(header(VPU_ENC_HEADER_PPS, &pps), 0);
    ASSERT_EQ(encode(0, true, 24, &pic), 0);
    // A decoder needs both parameter sets in front of the picture, so the three parts are joined
    // into one packet. Only the real encoder's packet gives a frame without errors.
    Bytes all = sps;
    all.insert(all.end(), pps.begin(), pps.end());
    all.insert(all.end(), pic.begin(), pic.end());
    Decoded d;
    decode_h264({all}, &d);
    EXPECT_EQ(!d.frames.empty() && d.errors.empty(), c.real) << d.errors;
    EXPECT_EQ(hostk_OST_VPU_ENC(VPU_ENC_CLOSE, &handle_, nullptr, nullptr), 0);
    // Closed in every round because the next open() overwrites handle_. Set to 0 so that TearDown
    // does not close the last one twice.
    handle_ = 0;
  }
}

// ---- x264 -------------------------------------------------------------------------
TEST_F(CodecTest, X264StreamDecodesCloseToItsPictures) {
  // 180 rows: the SPS crops the last macroblock row.
  constexpr int kW = 320, kH = 180;
  ASSERT_EQ(open("x264", kW, kH), 0) << hostk::printk_text();
  Bytes sps, pps;
  ASSERT_EQ(header(VPU_ENC_HEADER_SPS, &sps), 0);
  ASSERT_EQ(header(VPU_ENC_HEADER_PPS, &pps), 0);
  std::vector<Bytes> packets;
  std::vector<Bytes> inputs;
  for (int n = 0; n < 12; ++n) {
    Bytes pic;
    // Pictures 0 and 6 are key pictures, so the stream also covers a second IDR after a run of
    // P-pictures.
    ASSERT_EQ(encode(n, n % 6 == 0, 24, &pic), 0);
    // Copied at once, because the next request draws over the picture buffer.
    inputs.emplace_back(at(pic_), at(pic_) + kW * kH * 3 / 2);
    // The parameter sets go in front of the first picture only and must serve the second key
    // picture as well.
    if (n == 0) {
      Bytes first = sps;
      first.insert(first.end(), pps.begin(), pps.end());
      pic.insert(pic.begin(), first.begin(), first.end());
    }
    packets.push_back(std::move(pic));
  }
  Decoded d;
  decode_h264(packets, &d);
  EXPECT_EQ(d.errors, "");
  // One frame for each picture, so frame n can be compared with input n below.
  ASSERT_EQ(d.frames.size(), inputs.size());
  for (size_t n = 0; n < inputs.size(); ++n) {
    SCOPED_TRACE("picture " + std::to_string(n));
    const AVFrame* f = d.frames[n];
    ASSERT_EQ(f->width, kW);
    ASSERT_EQ(f->height, kH);
    const uint8_t* y = inputs[n].data();
    // The decoder's rows may be padded, so its line size is passed on while the input is packed.
    // Cb starts at 320 * 180 = 57600 and Cr at 57600 * 5 / 4 = 72000.
    EXPECT_GT(psnr(f->data[0], f->linesize[0], y, kW, kH), 30.0);
    EXPECT_GT(psnr(f->data[1], f->linesize[1], y + kW * kH, kW / 2, kH / 2), 30.0);
    EXPECT_GT(psnr(f->data[2], f->linesize[2], y + kW * kH * 5 / 4, kW / 2, kH / 2), 30.0);
  }
}

}  // namespace
