// Simulated device nodes behind the plat:: descriptor calls.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "plat/host.h"
#include "plat/plat.h"
#include "sandbox_fixture.h"

namespace {

// A small character device: a byte FIFO, one ioctl that adds to a counter,
// and a mapping of one shared page whose unmap is recorded.
struct FakeDevice {
  // Guards the queue, the counters and the file list, because PollWaitsForTheDevice pushes from a
  // second thread while the main thread polls.
  std::mutex lock;
  std::vector<char> fifo;
  // A file object's constructor bumps opens and its destructor bumps releases, so releases tells a
  // test when the last holder of the object let go, not just when close was called.
  int opens = 0, releases = 0, unmaps = 0;
  uint32_t counter = 0;
  void* page = nullptr;
  // Non-owning pointers: FakeFile adds itself on construction and removes itself on destruction,
  // so an entry is valid for as long as it is listed.
  std::vector<plat::host::DeviceFile*> files;

  // Appends the text without its terminating zero, then notifies the files that were open at that
  // moment. The list is copied under the lock and used after it is released, because poll_events
  // takes the same non-recursive mutex. The copied pointers own nothing, so a file must stay open
  // until push returns; the poll test joins its thread before closing.
  void push(const char* text) {
    std::vector<plat::host::DeviceFile*> wake;
    {
      std::lock_guard<std::mutex> g(lock);
      fifo.insert(fifo.end(), text, text + std::strlen(text));
      wake = files;
    }
    for (auto* f : wake) f->notify();
  }
};

class FakeFile : public plat::host::DeviceFile {
 public:
  explicit FakeFile(FakeDevice* d) : d_(d) {
    std::lock_guard<std::mutex> g(d_->lock);
    ++d_->opens;
    d_->files.push_back(this);
  }
  ~FakeFile() override {
    std::lock_guard<std::mutex> g(d_->lock);
    ++d_->releases;
    std::erase(d_->files, this);
  }
  // Takes at most len bytes from the front of the queue and never waits: with 3 bytes queued and a
  // length of 8 it returns 3, and with an empty queue it returns 0.
  ssize_t read(void* buf, size_t len) override {
    std::lock_guard<std::mutex> g(d_->lock);
    size_t n = std::min(len, d_->fifo.size());
    std::memcpy(buf, d_->fifo.data(), n);
    d_->fifo.erase(d_->fifo.begin(), d_->fifo.begin() + n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const void* buf, size_t len) override {
    std::lock_guard<std::mutex> g(d_->lock);
    d_->fifo.insert(d_->fifo.end(), static_cast<const char*>(buf), static_cast<const char*>(buf) + len);
    return static_cast<ssize_t>(len);
  }
  // Request 7 uses its argument both ways: the value is added to the counter and the new total is
  // written back over it. Other requests go to the base class, which the test expects to end in
  // ENOTTY.
  int ioctl(unsigned long request, uintptr_t arg) override {
    if (request != 7) return plat::host::DeviceFile::ioctl(request, arg);
    std::lock_guard<std::mutex> g(d_->lock);
    d_->counter += *reinterpret_cast<uint32_t*>(arg);
    *reinterpret_cast<uint32_t*>(arg) = d_->counter;
    return 0;
  }
  // Hands out the device's one page itself, not a copy, so each mapping shows the same memory. A
  // length above 4096 is refused.
  void* mmap(size_t len, int, int, off_t) override { return len <= 4096 ? d_->page : MAP_FAILED; }
  // Only counts the call. The page belongs to the fixture, whose TearDown unmaps it, so it must
  // stay mapped here.
  int munmap(void*, size_t) override {
    std::lock_guard<std::mutex> g(d_->lock);
    ++d_->unmaps;
    return 0;
  }
  // Writing is possible at any time; reading is reported only while bytes are queued, which is
  // what makes a POLLIN wait depend on push.
  short poll_events() override {
    std::lock_guard<std::mutex> g(d_->lock);
    return static_cast<short>(POLLOUT | (d_->fifo.empty() ? 0 : POLLIN));
  }

 private:
  FakeDevice* d_;
};

class PlatDevices : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    dev_.page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    // The factory captures the fixture and passes out a pointer to dev_, so the registration must
    // end before the fixture does.
    plat::host::register_device("/dev/fake", [this](int) { return std::make_shared<FakeFile>(&dev_); });
  }
  void TearDown() override {
    // The name goes first, so that no new open can reach the page once it is unmapped.
    plat::host::unregister_device("/dev/fake");
    ::munmap(dev_.page, 4096);
    SandboxTest::TearDown();
  }
  FakeDevice dev_;
};

TEST_F(PlatDevices, CallsReachTheOpenFile) {
  int fd = plat::open("/dev/fake", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(plat::write(fd, "abc", 3), 3);
  char buf[8] = {};
  EXPECT_EQ(plat::read(fd, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");

  uint32_t v = 5;
  EXPECT_EQ(plat::ioctl(fd, 7, &v), 0);
  v = 2;
  EXPECT_EQ(plat::ioctl(fd, 7, &v), 0);
  // The device returned its running total: 5 from the first call plus 2 from this one.
  EXPECT_EQ(v, 7u);
  errno = 0;
  EXPECT_EQ(plat::ioctl(fd, 99, &v), -1);
  EXPECT_EQ(errno, ENOTTY);

  struct ::stat st;
  ASSERT_EQ(plat::stat("/dev/fake", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(plat::close(fd), 0);
  EXPECT_EQ(dev_.releases, 1);
}

// A mapping keeps the file object alive by itself: close leaves releases at 0, and the munmap that
// follows brings both unmaps and releases to 1.
TEST_F(PlatDevices, MappingIsSharedAndOutlivesTheDescriptor) {
  int fd = plat::open("/dev/fake", O_RDWR);
  ASSERT_GE(fd, 0);
  auto* p = static_cast<uint32_t*>(plat::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(p, MAP_FAILED);
  static_cast<uint32_t*>(dev_.page)[3] = 0x1234;  // the driver writes ...
  EXPECT_EQ(p[3], 0x1234u);                       // ... the caller reads
  EXPECT_EQ(plat::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0), MAP_FAILED);

  ASSERT_EQ(plat::close(fd), 0);
  EXPECT_EQ(dev_.releases, 0) << "released while still mapped";
  EXPECT_EQ(plat::munmap(p, 4096), 0);
  EXPECT_EQ(dev_.unmaps, 1);
  EXPECT_EQ(dev_.releases, 1);
}

TEST_F(PlatDevices, PollWaitsForTheDevice) {
  int fd = plat::open("/dev/fake", O_RDWR);
  ASSERT_GE(fd, 0);
  struct pollfd p = {fd, POLLIN, 0};
  // With nothing queued, both an immediate poll and one with a 20 ms limit must return 0.
  EXPECT_EQ(plat::poll(&p, 1, 0), 0);
  EXPECT_EQ(plat::poll(&p, 1, 20), 0);

  std::thread later([this] {
    ::usleep(50 * 1000);
    dev_.push("x");
  });
  // The ten seconds are only an upper bound; the push after about 50 ms should end the wait.
  EXPECT_EQ(plat::poll(&p, 1, 10000), 1);
  EXPECT_TRUE(p.revents & POLLIN);
  later.join();

  // A real descriptor in the same set is watched too.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  char c;
  // Reads the "x" away so the device is no longer readable. Otherwise the mixed poll below would
  // count two ready entries instead of one.
  ASSERT_EQ(plat::read(fd, &c, 1), 1);
  struct pollfd set[2] = {{fd, POLLIN, 0}, {pipe_fds[0], POLLIN, 0}};
  ASSERT_EQ(::write(pipe_fds[1], "y", 1), 1);
  EXPECT_EQ(plat::poll(set, 2, 10000), 1);
  EXPECT_EQ(set[0].revents, 0);
  EXPECT_TRUE(set[1].revents & POLLIN);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  plat::close(fd);
}

TEST_F(PlatDevices, NodeExistsOnlyWhileRegistered) {
  // Removes what SetUp registered; TearDown then unregisters the same name a second time.
  plat::host::unregister_device("/dev/fake");
  errno = 0;
  EXPECT_EQ(plat::open("/dev/fake", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  struct ::stat st;
  EXPECT_EQ(plat::stat("/dev/fake", &st), -1);
}

TEST_F(PlatDevices, DriverRefusalReachesTheCaller) {
  // A driver refuses an open by setting errno and returning a null pointer; the caller must see -1
  // with that same errno.
  plat::host::register_device("/dev/busy", [](int) -> std::shared_ptr<plat::host::DeviceFile> {
    errno = EBUSY;
    return nullptr;
  });
  errno = 0;
  EXPECT_EQ(plat::open("/dev/busy", O_RDWR), -1);
  EXPECT_EQ(errno, EBUSY);
  plat::host::unregister_device("/dev/busy");
}

}  // namespace
