// The software JPEG encoder and decoder on pictures of the synthetic
// scene: the files in the card's CAPTURE folder, their frame headers, what
// they decode to, the buffer bound and the card's faults.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include <jpeglib.h>

#include "camera/blockcode.h"
#include "hal/quince/hal_snapshot_time.h"
#include "hal/quince/jpeg_sw/hal_jpeg.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "sandbox_fixture.h"

namespace fs = std::filesystem;

namespace {

// 2014-03-05 10:15:02 UTC.
constexpr time_t kShotTime = 1394014502;

// A separate-block 4:2:0 picture: soft gradients, a little texture, the
// block code of camera cam, frame 77.
std::vector<unsigned char> scene(int w, int h, unsigned cam) {
  std::vector<unsigned char> p(size_t(w) * h * 3 / 2);
  // Luma runs from 40 to at most 40 + 119 + 59 + 12 = 230, so the sum never wraps the byte.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p[size_t(y) * w + x] = static_cast<unsigned char>(40 + (x * 120 / w) + (y * 60 / h) + ((x / 7 + y / 5) % 3) * 6);
  // The U plane starts at w * h and goes from 100 to 149 across; the V plane starts a quarter of w
  // * h later and goes from 150 down to 111 towards the bottom.
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      p[size_t(w) * h + size_t(y) * (w / 2) + x] = static_cast<unsigned char>(100 + x * 50 / (w / 2));
      p[size_t(w) * h * 5 / 4 + size_t(y) * (w / 2) + x] = static_cast<unsigned char>(150 - y * 40 / (h / 2));
    }
  blockcode::draw(p.data(), static_cast<unsigned>(w), static_cast<unsigned>(h), static_cast<unsigned>(w), cam, 77);
  return p;
}

struct Decoded {
  bool ok = false;
  unsigned width = 0, height = 0;
  bool progressive = false;
  std::vector<unsigned char> luma;
};
Decoded decode(const std::string& path) {
  Decoded d;
  FILE* fp = std::fopen(path.c_str(), "rb");
  if (!fp) return d;
  jpeg_decompress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_stdio_src(&c, fp);
  jpeg_read_header(&c, TRUE);
  c.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&c);
  d.width = c.output_width;
  d.height = c.output_height;
  d.progressive = c.progressive_mode;
  d.luma.resize(size_t(d.width) * d.height);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = d.luma.data() + size_t(c.output_scanline) * d.width;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  std::fclose(fp);
  d.ok = true;
  return d;
}

// Peak signal-to-noise ratio in dB over n samples. A mean squared error of about 20.6 gives 10 *
// log10(65025 / 20.6) = 35, the tests' limit; identical data gets 99, since its error of 0 can't
// be divided by.
double psnr(const unsigned char* a, const unsigned char* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

class JpegSwTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // Just the card's root is made: the encoder has to make CAPTURE itself, and tests that need
    // the folder earlier create it.
    fs::create_directories(host("/mnt/SD0"));
    g_snapshot_time = kShotTime;
    jpeg_set_enc_file_buffer(nullptr);
  }
  void TearDown() override {
    plat::host::set_file_fault({});
    // One test hands the encoder a vector of its own; null here keeps that pointer from outliving
    // the test, even after a failed ASSERT.
    jpeg_set_enc_file_buffer(nullptr);
    SandboxTest::TearDown();
  }
  std::string capture(const std::string& name) const { return host("/mnt/SD0/CAPTURE/") + name; }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With ec a missing folder gives an empty list, not an exception; tests that delete CAPTURE
    // rely on that.
    for (const auto& e : fs::directory_iterator(host("/mnt/SD0/CAPTURE"), ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Encodes each size, decodes it with libjpeg and compares the luma with the source. The widths are
// multiples of 16, so nothing is cut and both planes have the same line length, which psnr needs
// because it walks them as one run.
TEST_F(JpegSwTest, SnapshotsDecodeAtTheirSizeWithTheSceneAndItsCode) {
  struct Case {
    int w, h, channel;
    unsigned coded_width;
    double min_psnr;
  } cases[] = {
      {1920, 1080, 0, 1920, 35}, {1280, 720, 1, 1280, 35}, {704, 480, 1, 704, 35}, {480, 320, 0, 480, 35},
  };
  ASSERT_FALSE(fs::exists(host("/mnt/SD0/CAPTURE")));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    // The whole folder goes, so each row shows again that it gets made, and the name is free
    // without a suffix.
    fs::remove_all(host("/mnt/SD0/CAPTURE"));
    const auto pic = scene(c.w, c.h, static_cast<unsigned>(c.channel));
    ASSERT_EQ(convert_yuv420_to_jpeg(pic.data(), c.channel, c.w, c.h), 1);
    const std::string name = "20140305_101502_USR" + std::to_string(c.channel + 1) + ".jpg";
    ASSERT_EQ(files(), std::vector<std::string>{name}) << "the folder is made when missing";
    const std::string bytes = slurp(capture(name));
    ASSERT_EQ(bytes.size(), jpeg_get_enc_file_size());
    const Decoded d = decode(capture(name));
    ASSERT_TRUE(d.ok);
    EXPECT_FALSE(d.progressive);
    EXPECT_EQ(d.width, c.coded_width);
    EXPECT_EQ(d.height, unsigned(c.h)) << "the padding lines are not shown";
    EXPECT_GE(psnr(d.luma.data(), pic.data(), size_t(c.w) * c.h), c.min_psnr);
    auto code = blockcode::read(d.luma.data(), d.width, d.height, d.width);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(code->camera, unsigned(c.channel));
    EXPECT_EQ(code->frame, 77u);
  }
}

// 1080 / 16 = 67.5, so the picture is coded as 68 rows of 16 lines, 1088 in all. The header has to
// carry 1080 for a decoder to cut off the extra 8.
TEST_F(JpegSwTest, AFullHdPictureIsCodedAs1088LinesAndItsHeaderSays1080) {
  const auto pic = scene(1920, 1080, 0);
  ASSERT_EQ(yuv420_to_jpeg_q50(pic.data(), 1920, 1080), 1);
  const unsigned char* j = jpeg_get_enc_file_buffer();
  ASSERT_EQ(j[158], 0xFF);
  ASSERT_EQ(j[159], 0xC0) << "the frame header follows the default headers";
  // After the two marker bytes come a two-byte length and one byte of precision, then lines and
  // width, high byte first: 1080 is 04 38, 1920 is 07 80.
  EXPECT_EQ((j[163] << 8 | j[164]), 1080) << "lines";
  EXPECT_EQ((j[165] << 8 | j[166]), 1920) << "samples per line";
}

TEST_F(JpegSwTest, AWidthThatIsNoMultipleOf16IsCutAndBadPicturesAreRefused) {
  const auto pic = scene(1000, 480, 0);
  ASSERT_EQ(convert_yuv420_to_jpeg(pic.data(), 0, 1000, 480), 1);
  // 1000 / 16 = 62 with 8 pixels left over, so 62 * 16 = 992 columns are kept.
  EXPECT_EQ(decode(capture("20140305_101502_USR1.jpg")).width, 992u);
  // Removes the good picture's file, so the empty list at the end speaks for the refused ones.
  fs::remove_all(host("/mnt/SD0/CAPTURE"));
  EXPECT_EQ(convert_yuv420_to_jpeg(pic.data(), 0, 1000, 0), 0);
  EXPECT_EQ(convert_yuv420_to_jpeg(nullptr, 0, 1000, 480), 0);
  EXPECT_EQ(yuv420_to_jpeg_q50(pic.data(), 0, 480), 0);
  // -16 is a multiple of 16, so cutting the width would leave it as it is; the sign itself has to
  // be refused.
  EXPECT_EQ(yuv420_to_jpeg_q50(pic.data(), -16, 480), 0);
  EXPECT_TRUE(files().empty());
}

TEST_F(JpegSwTest, ATakenNameGetsASuffixAndAJpegTheBufferCannotHoldLeavesNoFile) {
  const auto pic = scene(1280, 720, 1);
  ASSERT_EQ(convert_yuv420_to_jpeg(pic.data(), 1, 1280, 720), 1);
  ASSERT_EQ(convert_yuv420_to_jpeg(pic.data(), 1, 1280, 720), 1);
  EXPECT_EQ(files(), (std::vector<std::string>{"20140305_101502_USR2.jpg", "20140305_101502_USR2_1.jpg"}));
  fs::remove_all(host("/mnt/SD0/CAPTURE"));
  // The encoder is told of 1000 bytes, far too few for this picture. The other 1000 are a guard: a
  // write past the bound would change an 0xA5, which the loop below looks for.
  std::vector<unsigned char> small(2000, 0xA5);
  jpeg_set_enc_file_buffer(small.data(), 1000);
  EXPECT_EQ(convert_yuv420_to_jpeg(pic.data(), 1, 1280, 720), 0);
  EXPECT_TRUE(files().empty());
  for (size_t i = 1000; i < small.size(); ++i) ASSERT_EQ(small[i], 0xA5) << i;
}

TEST_F(JpegSwTest, AFullOrWriteProtectedCardLeavesNoFile) {
  const auto pic = scene(640, 480, 0);
  ASSERT_EQ(plat::mkdir("/mnt/SD0/CAPTURE", 0755), 0);
  struct Case {
    const char* what;
    plat::host::FileCall call;
    int error;
  } cases[] = {{"full", plat::host::FileCall::kWrite, ENOSPC}, {"read-only", plat::host::FileCall::kOpen, EROFS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plat::host::set_file_fault([&](const std::string&, plat::host::FileCall call) { return call == c.call ? c.error : 0; });
    testing::internal::CaptureStdout();
    EXPECT_EQ(convert_yuv420_to_jpeg(pic.data(), 0, 640, 480), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    plat::host::set_file_fault({});
    EXPECT_TRUE(files().empty());
    EXPECT_THAT(out, testing::HasSubstr(c.call == plat::host::FileCall::kOpen ? "FALSE. file open" : "FALSE. write jpeg"));
  }
}

TEST_F(JpegSwTest, CreateJpegTakesBothSamplingsAndRefusesOtherFormats) {
  const int w = 320, h = 240;
  auto p420 = scene(w, h, 2);
  // The 4:2:2 picture needs 2 * w * h bytes: the same luma and two half-width planes of neutral
  // 128. Sharing the luma lets both files be checked against p420.
  std::vector<unsigned char> p422(size_t(w) * h * 2, 128);
  std::memcpy(p422.data(), p420.data(), size_t(w) * h);
  ASSERT_EQ(plat::mkdir("/mnt/SD0/CAPTURE", 0755), 0);
  // Results: 0 for a written file, -1 for a format other than 0 or 1, 1 when the folder is
  // missing. A null picture gives 0 as well, so the list below is what shows that d.jpg was not
  // made.
  EXPECT_EQ(create_jpeg(p420.data(), w, h, "/mnt/SD0/CAPTURE/a.jpg", 0), 0);
  EXPECT_EQ(create_jpeg(p422.data(), w, h, "/mnt/SD0/CAPTURE/b.jpg", 1), 0);
  EXPECT_EQ(create_jpeg(p420.data(), w, h, "/mnt/SD0/CAPTURE/c.jpg", 2), -1);
  EXPECT_EQ(create_jpeg(nullptr, w, h, "/mnt/SD0/CAPTURE/d.jpg", 0), 0) << "the encoder's result";
  EXPECT_EQ(create_jpeg(p420.data(), w, h, "/mnt/SD0/NOFOLDER/e.jpg", 0), 1);
  EXPECT_EQ(files(), (std::vector<std::string>{"a.jpg", "b.jpg"}));
  for (const char* name : {"a.jpg", "b.jpg"}) {
    SCOPED_TRACE(name);
    const Decoded d = decode(capture(name));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, unsigned(w));
    EXPECT_EQ(d.height, unsigned(h));
    EXPECT_GE(psnr(d.luma.data(), p420.data(), size_t(w) * h), 35);
  }
  EXPECT_EQ(yuv422_to_jpeg(p422.data(), w, h, 50), 1);
}

TEST_F(JpegSwTest, TheDecoderGivesTheOddPixelsChromaAndRefusesWhatItCannotTake) {
  const int w = 320, h = 240;
  auto pic = scene(w, h, 1);
  ASSERT_EQ(plat::mkdir("/mnt/SD0/CAPTURE", 0755), 0);
  ASSERT_EQ(create_jpeg(pic.data(), w, h, "/mnt/SD0/CAPTURE/a.jpg", 0), 0);
  int dw = 0, dh = 0;
  unsigned char* yuv = convert_jpeg_to_yuv420("/mnt/SD0/CAPTURE/a.jpg", &dw, &dh);
  ASSERT_NE(yuv, nullptr);
  EXPECT_EQ(dw, w);
  EXPECT_EQ(dh, h);
  EXPECT_GE(psnr(yuv, pic.data(), size_t(w) * h), 35);
  // Each chroma sample is the decoder's sample at the odd pixel of the odd
  // line: compare with libjpeg's own full-size chroma.
  {
    FILE* fp = std::fopen(capture("a.jpg").c_str(), "rb");
    jpeg_decompress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_stdio_src(&c, fp);
    jpeg_read_header(&c, TRUE);
    c.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&c);
    std::vector<unsigned char> line(size_t(w) * 3);
    int mismatches = 0;
    while (c.output_scanline < c.output_height) {
      const int y = static_cast<int>(c.output_scanline);
      JSAMPROW row = line.data();
      jpeg_read_scanlines(&c, &row, 1);
      // libjpeg gives the lines in order, so the even ones are read and thrown away.
      if (!(y & 1)) continue;
      for (int x = 1; x < w; x += 2) {
        // For y = 3 and x = 5 this is row 1, column 2 of the 160-wide plane: 76800 + 160 + 2 =
        // 76962 in U, 96162 in V. line holds Y, Cb and Cr for each pixel, hence 3 * x + 1 and 3 *
        // x + 2.
        mismatches += yuv[size_t(w) * h + size_t(y / 2) * (w / 2) + x / 2] != line[3 * x + 1];
        mismatches += yuv[size_t(w) * h * 5 / 4 + size_t(y / 2) * (w / 2) + x / 2] != line[3 * x + 2];
      }
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    std::fclose(fp);
    EXPECT_EQ(mismatches, 0);
  }
  // The decoder's buffer belongs to the caller, who releases it with free().
  std::free(yuv);

  testing::internal::CaptureStderr();
  EXPECT_EQ(convert_jpeg_to_yuv420("/mnt/SD0/CAPTURE/missing.jpg", &dw, &dh), nullptr);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("can't open /mnt/SD0/CAPTURE/missing.jpg"));

  std::string bytes = slurp(capture("a.jpg"));
  {
    std::FILE* f = std::fopen(capture("cut.jpg").c_str(), "wb");
    std::fwrite(bytes.data(), 1, 200, f);
    std::fclose(f);
  }
  // The decoder has to come back with null on a broken file; what it prints on the way is caught
  // and dropped.
  testing::internal::CaptureStderr();
  EXPECT_EQ(convert_jpeg_to_yuv420("/mnt/SD0/CAPTURE/cut.jpg", &dw, &dh), nullptr) << "a cut file";
  testing::internal::GetCapturedStderr();

  // A header that says 2000 x 240.
  std::string wide = bytes;
  // Looks for the frame header's marker, FF C0; its width lies 7 bytes on, high byte first, so
  // 2000 becomes 07 D0. The casts matter where char is signed: 0xFF would compare as -1.
  for (size_t i = 0; i + 8 < wide.size(); ++i)
    if (uint8_t(wide[i]) == 0xFF && uint8_t(wide[i + 1]) == 0xC0) {
      wide[i + 7] = char(2000 >> 8);
      wide[i + 8] = char(2000 & 0xFF);
      break;
    }
  {
    std::FILE* f = std::fopen(capture("wide.jpg").c_str(), "wb");
    std::fwrite(wide.data(), 1, wide.size(), f);
    std::fclose(f);
  }
  EXPECT_EQ(convert_jpeg_to_yuv420("/mnt/SD0/CAPTURE/wide.jpg", &dw, &dh), nullptr) << "wider than 1920";
}

}  // namespace
