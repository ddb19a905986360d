// The card's storage behind plat: which question each call on a card file
// asks it, and that mount, umount and statfs reach it (never the host).
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "plat/host.h"
#include "plat/plat.h"
#include "sandbox_fixture.h"

namespace {

namespace fs = std::filesystem;
using plat::host::StorageCall;

// Records every question and fails the calls of one kind.
class FakeStorage : public plat::host::Storage {
 public:
  // The defaulted comparison lets a test compare whole lists of questions, order included.
  struct Asked {
    std::string path;
    StorageCall call;
    bool operator==(const Asked&) const = default;
  };
  // Keeps the arguments as one line for comparison and returns an error number, with 0 for
  // success; the caller of plat::mount sees -1 and that number in errno.
  int mount(const std::string& source, const std::string& target, const std::string& fstype,
            unsigned long flags) override {
    mounted = source + " " + target + " " + fstype + " " + std::to_string(flags);
    return mount_error;
  }
  int umount(const std::string& target, int flags) override {
    unmounted = target + " " + std::to_string(flags);
    return 0;
  }
  // Records the question before answering, so refused calls are listed too. Only the kind named in
  // failing gets the error, and an error of 0 lets everything pass.
  int check(const std::string& path, StorageCall call) override {
    std::lock_guard<std::mutex> g(lock);
    asked.push_back({path, call});
    return call == failing ? error : 0;
  }
  // The return value says whether the path belongs to this storage; false leaves the question to
  // the host. For its own paths the outcome goes through e, so a true return can still carry
  // ENOENT. The block size and count are marks by which the test recognises this answer.
  bool statfs(const std::string& path, struct ::statfs* st, int* e) override {
    if (path.rfind("/mnt/SD0", 0) != 0) return false;
    std::memset(st, 0, sizeof *st);
    st->f_bsize = 65536;
    st->f_blocks = 7;
    *e = path == "/mnt/SD0/gone" ? ENOENT : 0;
    return true;
  }

  // Guards the list of questions only; the tests set the other fields directly between calls.
  std::mutex lock;
  std::vector<Asked> asked;
  StorageCall failing = StorageCall::kLook;
  int error = 0;
  int mount_error = 0;
  std::string mounted, unmounted;
};

class PlatStorage : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    fs::create_directories(host("/mnt/SD0/NORMAL"));
    // Created through the host's own fopen and before the storage is installed, so the setup
    // leaves no questions in the list.
    std::FILE* f = std::fopen(host("/mnt/SD0/NORMAL/a.avi").c_str(), "w");
    std::fclose(f);
    plat::host::set_storage(storage_);
  }
  void TearDown() override {
    // Detached first, so the base class tears down without the fake being asked.
    plat::host::set_storage(nullptr);
    SandboxTest::TearDown();
  }
  // Returns the questions gathered so far and empties the list, so each comparison covers only
  // what happened since the previous call.
  std::vector<FakeStorage::Asked> asked() {
    std::lock_guard<std::mutex> g(storage_->lock);
    auto a = storage_->asked;
    storage_->asked.clear();
    return a;
  }
  std::shared_ptr<FakeStorage> storage_ = std::make_shared<FakeStorage>();
};

TEST_F(PlatStorage, EachCallAsksItsQuestionAndFailsWithTheAnswer) {
  const char* a = "/mnt/SD0/NORMAL/a.avi";
  // The rows depend on their order: mkdir leaves the directory that rmdir removes. The rename row
  // moves the file away and back, so it asks four questions, one for the source and one for the
  // target of each move.
  struct Case {
    const char* what;
    std::function<bool()> call;  // true when it succeeded
    std::vector<FakeStorage::Asked> asks;
  } cases[] = {
      {"open for reading", [a] { int fd = plat::open(a, O_RDONLY); return fd >= 0 && plat::close(fd) == 0; },
       {{a, StorageCall::kLook}}},
      {"open to append", [a] { int fd = plat::open(a, O_WRONLY | O_APPEND); return fd >= 0 && plat::close(fd) == 0; },
       {{a, StorageCall::kOpenWrite}}},
      {"fopen r", [a] { FILE* f = plat::fopen(a, "r"); return f && std::fclose(f) == 0; }, {{a, StorageCall::kLook}}},
      {"fopen r+", [a] { FILE* f = plat::fopen(a, "r+"); return f && std::fclose(f) == 0; },
       {{a, StorageCall::kOpenWrite}}},
      {"stat", [a] { struct ::stat st; return plat::stat(a, &st) == 0; }, {{a, StorageCall::kLook}}},
      {"access", [a] { return plat::access(a, F_OK) == 0; }, {{a, StorageCall::kLook}}},
      {"opendir", [] { DIR* d = plat::opendir("/mnt/SD0/NORMAL/"); return d && ::closedir(d) == 0; },
       {{"/mnt/SD0/NORMAL", StorageCall::kLook}}},
      {"mkdir", [] { return plat::mkdir("/mnt/SD0/EVENT", 0755) == 0; }, {{"/mnt/SD0/EVENT", StorageCall::kChange}}},
      {"rmdir", [] { return plat::rmdir("/mnt/SD0/EVENT") == 0; }, {{"/mnt/SD0/EVENT", StorageCall::kChange}}},
      {"truncate", [a] { return plat::truncate(a, 0) == 0; }, {{a, StorageCall::kChange}}},
      {"rename", [a] { return plat::rename(a, "/mnt/SD0/b.avi") == 0 && plat::rename("/mnt/SD0/b.avi", a) == 0; },
       {{a, StorageCall::kChange}, {"/mnt/SD0/b.avi", StorageCall::kChange},
        {"/mnt/SD0/b.avi", StorageCall::kChange}, {a, StorageCall::kChange}}},
      {"a file off the card", [] { FILE* f = plat::fopen("/nand1/x", "w"); return f && std::fclose(f) == 0; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    storage_->error = 0;
    EXPECT_TRUE(c.call());
    EXPECT_EQ(asked(), c.asks);
    // A file off the card asks nothing, so there is no question whose answer could make it fail.
    if (c.asks.empty()) continue;
    // The same call fails with what the storage answers for its question.
    storage_->failing = c.asks[0].call;
    // The refusal must come from the storage and not from the host: the second mkdir finds its
    // directory already there, yet must report EROFS and not EEXIST.
    storage_->error = EROFS;
    errno = 0;
    EXPECT_FALSE(c.call());
    EXPECT_EQ(errno, EROFS);
    storage_->error = 0;
    // Throws away the questions of the refused call, which would otherwise show up in the next
    // row's comparison.
    asked();
  }
}

TEST_F(PlatStorage, ReadsAndWritesOnOpenCardFilesAskItUntilTheyClose) {
  const int fd = plat::open("/mnt/SD0/NORMAL/a.avi", O_RDWR);
  FILE* f = plat::fopen("/mnt/SD0/NORMAL/a.avi", "r+");
  ASSERT_GE(fd, 0);
  ASSERT_NE(f, nullptr);
  // Drops the questions asked by the two opens.
  asked();
  storage_->failing = StorageCall::kWrite;
  storage_->error = EIO;
  EXPECT_EQ(plat::write(fd, "x", 1), -1);
  EXPECT_EQ(errno, EIO);
  std::fputs("frame", f);
  // The fputs before only fills the stream's buffer; the write is asked about at the flush, so the
  // failure appears here.
  EXPECT_NE(std::fflush(f), 0);
  // The error is still EIO; changing the kind makes reads fail and lets writes pass again.
  storage_->failing = StorageCall::kRead;
  char c;
  EXPECT_EQ(plat::read(fd, &c, 1), -1);
  EXPECT_EQ(errno, EIO);
  // Both are listed as the card's open files until they close.
  std::vector<std::string> open;
  for (const auto& [n, path] : plat::host::open_card_files()) open.push_back(path);
  // The list has one entry for each open, not for each path, so the same file opened twice appears
  // twice.
  EXPECT_EQ(open, std::vector<std::string>(2, "/mnt/SD0/NORMAL/a.avi"));
  std::fclose(f);
  plat::close(fd);
  EXPECT_TRUE(plat::host::open_card_files().empty());
}

TEST_F(PlatStorage, MountUmountAndStatfsGoToTheStorage) {
  // The storage gets the target in its plain form: "/mnt//SD0/" arrives as "/mnt/SD0", while the
  // source and the flags pass unchanged.
  EXPECT_EQ(plat::mount("/dev/mmcblk0p1", "/mnt//SD0/", "vfat", MS_RDONLY), 0);
  EXPECT_EQ(storage_->mounted, "/dev/mmcblk0p1 /mnt/SD0 vfat " + std::to_string(MS_RDONLY));
  storage_->mount_error = EBUSY;
  EXPECT_EQ(plat::mount("/dev/mmcblk0p1", "/mnt/SD0", "vfat", 0), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(plat::umount2("/mnt/SD0", MNT_DETACH), 0);
  EXPECT_EQ(storage_->unmounted, "/mnt/SD0 " + std::to_string(MNT_DETACH));
  EXPECT_EQ(plat::umount("/etc"), -1) << "outside the board";
  // The record still shows the earlier unmount, so the refused path was turned away before it
  // reached the storage.
  EXPECT_EQ(storage_->unmounted, "/mnt/SD0 " + std::to_string(MNT_DETACH));

  struct ::statfs st;
  ASSERT_EQ(plat::statfs("/mnt/SD0/NORMAL", &st), 0);
  EXPECT_EQ(st.f_bsize, 65536);
  EXPECT_EQ(st.f_blocks, 7u);
  EXPECT_EQ(plat::statfs("/mnt/SD0/gone", &st), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(plat::statfs("/nand1", &st), 0) << "not the storage's: the host answers";
  EXPECT_NE(st.f_blocks, 7u);

  // Without a storage there is nothing to mount on, so both calls fail with ENODEV and do not fall
  // back to the host as statfs does.
  plat::host::set_storage(nullptr);
  EXPECT_EQ(plat::mount("/dev/mmcblk0p1", "/mnt/SD0", "vfat", 0), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(plat::umount("/mnt/SD0"), -1);
  EXPECT_EQ(errno, ENODEV);
}

}  // namespace
