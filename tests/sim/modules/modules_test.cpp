// The board's driver modules that start-up loads, taken from the program
// image with the boot's own command lines: their nodes, the capture paths
// they run, their requests, and the order the loader holds them to.
#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "boot_modules.h"
#include "bsp/bsp.h"
#include "camera/capture.h"
#include "card/card_model.h"
#include "hostk/hostk.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "sandbox_fixture.h"

namespace cam = hostk::bsp::camera;
using ::testing::HasSubstr;

namespace {

// "insmod /nand1/driver_files/back/x.ko a=1" -> "x"
std::string module_of(const std::string& line) {
  // The search for the slash runs backwards from ".ko", so a slash in the parameters cannot be
  // taken for the path's. In the example above the slash is at 31 and ".ko" at 33, so substr(32,
  // 1) gives "x".
  const size_t ko = line.find(".ko");
  const size_t slash = line.rfind('/', ko);
  return line.substr(slash + 1, ko - slash - 1);
}

// The boot's load line of a module.
std::string line_of(const std::string& name) {
  for (const char* line : kBootModuleLoads)
    if (module_of(line) == name) return line;
  // FAIL() returns from a void function only, so it cannot be used here; ADD_FAILURE() marks the
  // test as failed and the caller goes on with an empty line.
  ADD_FAILURE() << "the boot does not load " << name;
  return "";
}
std::string capture_module(int ch) { return "qv_capture" + std::to_string(ch) + "_drv"; }

// These must be absent before the boot's loads, open after them and be gone after the unload.
const char* const kNodes[] = {"/dev/video0", "/dev/video1", "/dev/video2", "/dev/video3",
                              "/dev/vpu_mgr", "/dev/vpu_enc", "/dev/vpu_dec", "/dev/qv_mux",
                              "/dev/qv_pmic"};

// A bad user pointer: the copy fails, nothing crashes.
void* const kBadPointer = reinterpret_cast<void*>(uintptr_t{16});

// An open node, closed at the end of the scope.
struct Node {
  // A failed open leaves fd negative for the test to check, and the destructor then closes
  // nothing.
  explicit Node(const char* path, int flags = O_RDWR) : fd(plat::open(path, flags)) {}
  ~Node() {
    if (fd >= 0) plat::close(fd);
  }
  // Each Node owns its descriptor; a copy would close the same number twice.
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // The request's result, or -errno.
  int ioctl(unsigned long request, const void* arg) const {
    errno = 0;
    // The cast lets const records from the case tables be passed. A request that writes its answer
    // must still be given an object that may be written.
    int r = plat::ioctl(fd, request, const_cast<void*>(arg));
    return r < 0 ? -errno : r;
  }
  int fd;
};

// Frames the paths other than ch have delivered.
uint64_t delivered_elsewhere(int ch) {
  uint64_t n = 0;
  for (int o = 0; o < cam::kPaths; ++o) n += o == ch ? 0 : cam::stats(o).delivered;
  return n;
}

// Polls until done holds (about 10 s at most): the paths run on their own threads.
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, for a condition that came true during the final sleep.
  return done();
}

class ModulesTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    std::string error;
    ASSERT_EQ(hostk::bsp::init(&error), 0) << error;
    hostk::printk_clear();
    std::error_code ec;
    // The boot's lines and module_of() both work on paths below /nand1/driver_files, which this
    // link provides inside the sandbox.
    std::filesystem::create_directory_symlink(DRIVER_FILES, host("/nand1/driver_files"), ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  void TearDown() override {
    // Modules are unloaded first, because each capture module stops its own path on the way out;
    // the paths are reset once no module runs them.
    unload_all();
    cam::reset();
    SandboxTest::TearDown();
  }

  static int run(const std::string& line, std::string* out = nullptr) {
    std::string ignored;
    return hostk::run_command(line, out ? out : &ignored);
  }

  // The boot's module loads, in their order.
  static void boot() {
    for (const char* line : kBootModuleLoads) {
      std::string out;
      const int status = run(line, &out);
      // A failure ends boot() at the first line that does not load, and callers use
      // ASSERT_NO_FATAL_FAILURE to end the test with it.
      ASSERT_EQ(status, 0) << line << ": " << out << hostk::printk_text();
    }
  }

  // Every loaded boot module, in the reverse order.
  static void unload_all() {
    // Going backwards removes a user before the module it uses: encunit holds the front sensor's
    // module, which is refused while encunit is loaded. Modules that are not loaded are skipped,
    // so this also works after a partial boot or a second time from TearDown.
    for (auto it = std::rbegin(kBootModuleLoads); it != std::rend(kBootModuleLoads); ++it) {
      const std::string name = module_of(*it);
      if (!hostk::module_loaded(name)) continue;
      std::string msg;
      EXPECT_EQ(hostk::rmmod(name, &msg), 0) << msg << hostk::printk_text();
    }
  }
};

TEST_F(ModulesTest, TheBootLoadsBringEveryNodeAndUnloadingTakesThemAway) {
  for (const char* node : kNodes) EXPECT_FALSE(plat::host::device_registered(node)) << node;
  // Twice: an unload leaves nothing behind that would stop the next load.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(boot());
    for (const char* line : kBootModuleLoads)
      EXPECT_TRUE(hostk::module_loaded(module_of(line))) << line;
    for (const char* node : kNodes) {
      // The file closes at the end of each turn, so none is left open to keep its module from
      // unloading below.
      Node n(node);
      EXPECT_GE(n.fd, 0) << node << ": " << std::strerror(errno);
    }
    unload_all();
    EXPECT_TRUE(hostk::modules().empty());
    for (const char* node : kNodes) EXPECT_FALSE(plat::host::device_registered(node)) << node;
  }
}

TEST_F(ModulesTest, ACaptureModuleRunsItsPathWhileLoadedAndStopsItOnUnload) {
  for (int ch = 0; ch < cam::kPaths; ++ch) {
    SCOPED_TRACE(ch);
    const std::string node = "/dev/video" + std::to_string(ch);
    // Paths from earlier rounds have already delivered frames, so the check at the end compares
    // with the count at this point and not with zero.
    const uint64_t others_before = delivered_elsewhere(ch);
    ASSERT_EQ(run(line_of(capture_module(ch))), 0) << hostk::printk_text();
    ASSERT_TRUE(plat::host::device_registered(node));
    ASSERT_TRUE(wait_until([&] { return cam::stats(ch).delivered >= 3; })) << "the path delivers no frames";
    EXPECT_EQ(cam::step(ch, 1), -EBUSY) << "the path is not free-running";
    {
      // The node opens; a request it does not know is refused.
      Node n(node.c_str());
      ASSERT_GE(n.fd, 0) << std::strerror(errno);
      EXPECT_EQ(n.ioctl(0x5600, nullptr), -ENOTTY);
      EXPECT_THAT(hostk::printk_text(), HasSubstr("unsupported ioctl 0x5600"));
    }
    // The block above has closed the node by now, which the unload needs.
    ASSERT_EQ(hostk::rmmod(capture_module(ch), nullptr), 0);
    EXPECT_FALSE(plat::host::device_registered(node));
    // Stopped before rmmod returned: the path steps again, frame by frame,
    // and no buffer is left lent out.
    const cam::Stats after = cam::stats(ch);
    EXPECT_EQ(after.outstanding, 0u);
    EXPECT_EQ(cam::step(ch, 2), 2);
    EXPECT_EQ(cam::stats(ch).delivered, after.delivered + 2);
    EXPECT_EQ(delivered_elsewhere(ch), others_before) << "another path ran";
  }
}

TEST_F(ModulesTest, ACaptureModuleWhosePathIsTakenDoesNotLoad) {
  // The test takes path 1 itself, so the module finds it busy while loading; insmod then exits
  // with 1 and prints the text for EBUSY.
  ASSERT_EQ(cam::start(1), 0);
  std::string out;
  EXPECT_EQ(run(line_of(capture_module(1)), &out), 1);
  EXPECT_THAT(out, HasSubstr("Device or resource busy"));
  EXPECT_FALSE(hostk::module_loaded(capture_module(1)));
  EXPECT_FALSE(plat::host::device_registered("/dev/video1"));
  // With the path free again the same line loads, which shows that the failed attempt left nothing
  // registered that stands in its way.
  cam::stop(1);
  EXPECT_EQ(run(line_of(capture_module(1))), 0) << hostk::printk_text();
}

TEST_F(ModulesTest, TheCodecManagerTakesTheClockRecord) {
  ASSERT_NO_FATAL_FAILURE(boot());
  Node mgr("/dev/vpu_mgr");
  ASSERT_GE(mgr.fd, 0);
  struct Case {
    const char* who;
    int record[6];
    const char* logged;
  };
  // The log line shows the first five numbers of the record in order, the fourth in hexadecimal:
  // mode 2, 1920, 1080, 0x18000 and 30.
  const Case cases[] = {
      {"encoder side", {2, 1920, 1080, 0x18000, 30, 0}, "clock mode 2 1920x1080 setting 0x18000 fps 30"},
      {"decoder side", {0, 1920, 1080, 0, 30, 0}, "clock mode 0 1920x1080 setting 0x0 fps 30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mgr.ioctl(10, c.record), 0) << c.who;
    EXPECT_THAT(hostk::printk_text(), HasSubstr(c.logged)) << c.who;
  }
  EXPECT_EQ(mgr.ioctl(10, kBadPointer), -EFAULT);
  // The record is a good one, so -ENOTTY can only be about the request number.
  EXPECT_EQ(mgr.ioctl(11, cases[0].record), -ENOTTY);
}

TEST_F(ModulesTest, ThePowerChipAnswersItsRequests) {
  ASSERT_NO_FATAL_FAILURE(boot());
  Node pmic("/dev/qv_pmic", O_RDONLY);
  ASSERT_GE(pmic.fd, 0);
  // Writes: the backup battery switch.
  struct Write {
    int value, result;
    const char* logged;
  };
  for (const Write& w : {Write{1, 0, "backup battery on"}, Write{0, 0, "backup battery off"}, Write{2, -EINVAL, ""}}) {
    // Emptied for each write, so the text for "on" cannot be found again when "off" is checked.
    hostk::printk_clear();
    EXPECT_EQ(pmic.ioctl(0, &w.value), w.result) << w.value;
    EXPECT_THAT(hostk::printk_text(), HasSubstr(w.logged)) << w.value;
  }
  // Reads: the DC input as the board has it, the card slot (1: no card).
  struct Read {
    unsigned long request;
    bool dc_input, card_in_slot;
    int value;
  };
  // Request 1 gives the DC input as it is, request 3 the slot inverted: 0 with a card and 1
  // without. The slot goes in, out and in again, so an answer kept from an earlier read would
  // show.
  for (const Read& r : {Read{1, true, true, 1}, Read{1, false, true, 0}, Read{3, true, true, 0},
                        Read{3, true, false, 1}, Read{3, true, true, 0}}) {
    hostk::bsp::set_dc_input(r.dc_input);
    if (r.card_in_slot) sim::card::insert();
    else sim::card::remove();
    // Starting from -1 shows that the driver wrote the answer, as both valid ones are 0 or 1.
    int v = -1;
    EXPECT_EQ(pmic.ioctl(r.request, &v), 0) << r.request;
    EXPECT_EQ(v, r.value) << r.request << " dc input " << r.dc_input << " card " << r.card_in_slot;
  }
  for (unsigned long request : {0ul, 1ul, 3ul}) EXPECT_EQ(pmic.ioctl(request, kBadPointer), -EFAULT) << request;
  int v = 0;
  EXPECT_EQ(pmic.ioctl(2, &v), -ENOTTY);
}

TEST_F(ModulesTest, TheDecoderMapsItsStreamBufferAndTakesTheRecordersRequests) {
  ASSERT_NO_FATAL_FAILURE(boot());
  Node dec("/dev/vpu_dec");
  ASSERT_GE(dec.fd, 0);
  constexpr size_t kStreamBuffer = 0x500000;
  auto* map = static_cast<uint8_t*>(plat::mmap(nullptr, kStreamBuffer, PROT_READ | PROT_WRITE, MAP_SHARED, dec.fd, 0));
  ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
  // The mapping is the reserved region's memory, all of it.
  const hostk::bsp::Region* region = nullptr;
  for (const auto& r : hostk::bsp::regions())
    if (std::string(r.name) == "dec_stream") region = &r;
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(region->size, kStreamBuffer);
  map[0] = 0x5a;
  map[kStreamBuffer - 1] = 0xa5;
  // phys reaches the same bytes through the simulated RAM and not through the mapping, so finding
  // both marks shows that the first and the last byte are shared.
  const uint8_t* phys = hostk::ram() + (region->base - hostk::kRamBase);
  EXPECT_EQ(phys[0], 0x5a);
  EXPECT_EQ(phys[kStreamBuffer - 1], 0xa5);
  EXPECT_EQ(plat::munmap(map, kStreamBuffer), 0);
  // The first pair is one page longer than the buffer. The second would fit, ending at 8192, but
  // is refused because mappings must start at offset 0.
  for (const auto& [len, offset] : {std::pair<size_t, off_t>{kStreamBuffer + 4096, 0}, {4096, 4096}}) {
    errno = 0;
    EXPECT_EQ(plat::mmap(nullptr, len, PROT_READ, MAP_SHARED, dec.fd, offset), MAP_FAILED) << len << "@" << offset;
    EXPECT_EQ(errno, EINVAL);
  }

  // The requests as the recorder's playback sends them.
  int channel[24] = {};
  channel[2] = channel[5] = channel[6] = 5;
  const int start[17] = {640, 360, 0, 0, 640, 360, 30, 0, 0, 0, 0, 720, 480, 1, 30, 0, 0};
  const int chunk = 4000, debug_on = 1;
  int offset = -1;
  struct Case {
    unsigned long request;
    const void* arg;
    int result;
  };
  const Case cases[] = {
      {11, channel, 0},          {42, start, 0},           {40, &offset, 0},        {41, &chunk, 0},
      {45, &debug_on, 0},        {43, nullptr, 0},         {44, nullptr, 0},        {11, kBadPointer, -EFAULT},
      {40, kBadPointer, -EFAULT}, {41, kBadPointer, -EFAULT}, {42, kBadPointer, -EFAULT}, {46, nullptr, -ENOTTY},
  };
  for (const Case& c : cases) EXPECT_EQ(dec.ioctl(c.request, c.arg), c.result) << c.request;
  // Request 40 is sent before request 41 hands over its 4000 bytes, so the offset is still at the
  // start; the -1 it began with is overwritten.
  EXPECT_EQ(offset, 0) << "the write offset";
  // 5242881 bytes, one more than the whole stream buffer holds.
  const int too_long = int(kStreamBuffer) + 1;
  EXPECT_EQ(dec.ioctl(41, &too_long), -EINVAL);
}

TEST_F(ModulesTest, TheLoaderHoldsTheModulesToTheirOrder) {
  // encunit needs the front sensor's motion flag.
  std::string out;
  EXPECT_EQ(run(line_of("encunit"), &out), 1);
  EXPECT_THAT(hostk::printk_text(), HasSubstr("Unknown symbol sensor_motion_flag"));
  EXPECT_FALSE(hostk::module_loaded("encunit"));
  hostk::printk_clear();

  ASSERT_NO_FATAL_FAILURE(boot());
  EXPECT_EQ(run(line_of("qv_sensor_rear_DUMMY27_drv"), &out), 1) << "loaded twice";
  EXPECT_THAT(out, HasSubstr("File exists"));
  std::string msg;
  // encunit is bound to this module's sensor_motion_flag, so the module counts as in use until
  // encunit is gone.
  EXPECT_EQ(hostk::rmmod("qv_sensor_front_DUMMY27_drv", &msg), -EBUSY);
  EXPECT_THAT(msg, HasSubstr("used by encunit"));
  // The rear placeholder exports nothing: nothing holds it.
  EXPECT_EQ(hostk::rmmod("qv_sensor_rear_DUMMY27_drv", &msg), 0) << msg;
  {
    Node mgr("/dev/vpu_mgr");
    ASSERT_GE(mgr.fd, 0);
    EXPECT_EQ(hostk::rmmod("vpu_manager", &msg), -EBUSY) << "unloaded under an open file";
  }
  // The block above closed the node, so the same rmmod that was refused now goes through.
  EXPECT_EQ(hostk::rmmod("vpu_manager", &msg), 0) << msg;
  // encunit has to go before the front sensor's module, whose unload was refused earlier for its
  // sake.
  EXPECT_EQ(hostk::rmmod("encunit", &msg), 0) << msg;
  EXPECT_EQ(hostk::rmmod("qv_sensor_front_DUMMY27_drv", &msg), 0) << msg;
}

}  // namespace
