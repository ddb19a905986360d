// The section and key reader on files in the sandbox.
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "sandbox_fixture.h"
#include "system/fcfg.h"

namespace {

// Keeps the one open handle of a test and closes it before the sandbox's own teardown. A test that
// opened nothing passes null to fcfg_close, which accepts it. Call Open once per test: a second
// call would replace the handle without closing the first.
class Fcfg : public SandboxTest {
 protected:
  void TearDown() override {
    fcfg_close(handle_);
    SandboxTest::TearDown();
  }
  fcfg_t* Open(const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before fcfg_open reads it. Binary mode keeps the line ends as given. The
    // file is written under its host path and opened under its sandbox path.
    std::ofstream(host("/tmpdir/test.cfg"), std::ios::binary) << text;
    handle_ = fcfg_open("/tmpdir/test.cfg", "r");
    return handle_;
  }
  fcfg_t* handle_ = nullptr;
};

TEST_F(Fcfg, FilesThatDoNotOpenGiveNoHandle) {
  EXPECT_EQ(fcfg_open("/tmpdir/none.cfg", "r"), nullptr);
  EXPECT_EQ(fcfg_open(nullptr, "r"), nullptr);
  fcfg_close(nullptr);
}

// result has three values: 1 when the key was found, -1 when the section exists but lacks the key,
// and 0 when the section is missing. value matters only with 1.
struct IntCase {
  const char* name;
  std::string text;
  const char* section;
  const char* key;
  int result;
  int value;
};

void PrintTo(const IntCase& k, std::ostream* os) { *os << k.name; }

class FcfgInt : public Fcfg, public ::testing::WithParamInterface<IntCase> {};

TEST_P(FcfgInt, Reads) {
  const IntCase& k = GetParam();
  ASSERT_NE(Open(k.text), nullptr);
  // A value that no case expects, so a reader that returns 1 without writing the output is caught.
  // After a failed lookup the content is not checked.
  int out = -12345;
  EXPECT_EQ(fcfg_getint(k.section, k.key, &out, handle_), k.result);
  if (k.result == 1) {
    EXPECT_EQ(out, k.value);
  }
  // A second lookup on the same handle, which must search from the start of the file again. It
  // returns 0 for a missing key, so a caller cannot tell that from a stored 0.
  EXPECT_EQ(fcfg_get_value(k.section, k.key, handle_), k.result == 1 ? k.value : 0);
}

const std::string kLong(300, 'z');

// Numbers follow the C prefixes: 0x1F is 31 and 017 is 1 * 8 + 7 = 15. Reading stops at the first
// character that does not fit, so "25 zzz" gives 25. A key must match whole and be followed by an
// equals sign, with blanks or a tab allowed before it: fpsmax is passed over and "fps 30" is no
// key.
INSTANTIATE_TEST_SUITE_P(
    Cases, FcfgInt,
    ::testing::Values(
        IntCase{"Decimal", "[video]\nfps = 30\n", "video", "fps", 1, 30},
        IntCase{"Hex", "[video]\nmask=0x1F\n", "video", "mask", 1, 31},
        IntCase{"Octal", "[video]\nmode=017\n", "video", "mode", 1, 15},
        IntCase{"LastLineWithoutLineEnd", "[video]\nfps=30\nbitrate=4096", "video", "bitrate", 1, 4096},
        IntCase{"ShortFile", "[a]\nk=1", "a", "k", 1, 1},
        IntCase{"LongLinesBefore", "[video]\n# " + kLong + "\nname=" + kLong + "\nfps=25\n", "video", "fps", 1, 25},
        IntCase{"LongLastLine", "[video]\nfps=25 " + kLong, "video", "fps", 1, 25},
        IntCase{"CrLf", "[video]\r\nfps=24\r\n", "video", "fps", 1, 24},
        IntCase{"CommentsCut", "[video] # main\nfps=20 // twenty\n# fps=99\n", "video", "fps", 1, 20},
        IntCase{"CommentedKeyIsNoKey", "[video]\n# fps=99\n", "video", "fps", -1, 0},
        IntCase{"SecondSection", "[a]\nfps=1\n[b]\nfps=2\n", "b", "fps", 1, 2},
        IntCase{"KeyEndsAtTheNextSection", "[a]\nx=1\n[b]\nfps=2\n", "a", "fps", -1, 0},
        IntCase{"LongerKeyIsNoMatch", "[a]\nfpsmax=60\nfps\t=5\n", "a", "fps", 1, 5},
        IntCase{"KeyWithoutEquals", "[a]\nfps 30\n", "a", "fps", -1, 0},
        IntCase{"NoSection", "[a]\nfps=1\n", "b", "fps", 0, 0},
        IntCase{"SectionNameMustMatchWhole", "[ab]\nfps=1\n", "a", "fps", 0, 0},
        IntCase{"EmptyFile", "", "a", "fps", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fcfg, StringsAreCutToTheBufferAndTerminated) {
  ASSERT_NE(Open("[ui]\ntitle =   FRONT CAM\nempty=\n"), nullptr);
  // Room for five characters and the terminator, so "FRONT CAM" is cut at the blank. The spaces
  // after the equals sign are skipped, while the one inside the text is kept.
  char buf[6];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(fcfg_getString("ui", "title", buf, sizeof buf, handle_), 1);
  EXPECT_STREQ(buf, "FRONT");
  char whole[32];
  EXPECT_EQ(fcfg_getString("ui", "title", whole, sizeof whole, handle_), 1);
  EXPECT_STREQ(whole, "FRONT CAM");
  std::memset(whole, 'x', sizeof whole);
  // An empty value still counts as found and gives 1, which sets it apart from the -1 of a missing
  // key.
  EXPECT_EQ(fcfg_getString("ui", "empty", whole, sizeof whole, handle_), 1);
  EXPECT_STREQ(whole, "");
  EXPECT_EQ(fcfg_getString("ui", "none", whole, sizeof whole, handle_), -1);
  EXPECT_EQ(fcfg_getString("other", "title", whole, sizeof whole, handle_), 0);
}

TEST_F(Fcfg, SectionSearchFromHereOrFromTheStart) {
  ASSERT_NE(Open("[a]\n[b]\n[a]\n"), nullptr);
  EXPECT_EQ(fcfg_find_section("b", handle_), 1);
  EXPECT_EQ(fcfg_find_section("a", handle_), 1);
  EXPECT_EQ(fcfg_find_section("a", handle_), 0) << "past the last one";
  EXPECT_EQ(fcfg_check_section("b", handle_), 1);
  EXPECT_EQ(fcfg_check_section("c", handle_), 0);
}

}  // namespace
