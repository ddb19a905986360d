/*
 * Puts simulated codec devices behind board paths. Opening a path creates a NodeFile, which
 * forwards its requests to the CodecNode that owns the log, the record sizes and the answers,
 * three tables guarded by one lock. A request is logged first and answered second. The test
 * environment opens the sandbox before its codec_nodes() call, because constructing a node
 * registers its path.
 */
#include "codec_nodes.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "plat/host.h"
#include "sandbox_fixture.h"
#include "uapi/qv_stream.h"

namespace {

// Holds a plain pointer, so the node must outlive its open files; codec_nodes() ensures this by
// never deleting the three nodes.
class NodeFile : public plat::host::DeviceFile {
 public:
  explicit NodeFile(CodecNode* node) : node_(node) {}
  ~NodeFile() override { ++node_->releases; }
  int ioctl(unsigned long request, uintptr_t arg) override { return node_->ioctl(request, arg); }
  void* mmap(size_t len, int, int, off_t offset) override {
    // A node built with size 0 has no memory, so mapping it fails with EINVAL.
    if (offset != 0 || len > node_->memory_size() || !node_->memory()) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    return node_->memory();
  }
  // Nothing is unmapped, because the block belongs to the node and its mappings share it.
  int munmap(void*, size_t) override { return 0; }

 private:
  CodecNode* node_;
};

}  // namespace

CodecNode::CodecNode(std::string path, size_t map_size) : path_(std::move(path)), map_size_(map_size) {
  if (map_size_) {
    void* p = ::mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    memory_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  plat::host::register_device(path_, [this](int) -> std::shared_ptr<plat::host::DeviceFile> {
    if (fail_open) {
      errno = ENODEV;
      return nullptr;
    }
    ++opens;
    return std::make_shared<NodeFile>(this);
  });
}

void CodecNode::record_size(unsigned long cmd, size_t bytes) {
  std::lock_guard<std::mutex> g(lock_);
  sizes_[cmd] = bytes;
}

void CodecNode::answer(unsigned long cmd, std::function<int(uintptr_t)> fn) {
  std::lock_guard<std::mutex> g(lock_);
  answers_[cmd] = std::move(fn);
}

void CodecNode::answer(unsigned long cmd, int result) {
  answer(cmd, [result](uintptr_t) {
    if (result < 0) errno = EINVAL;
    return result;
  });
}

std::vector<NodeRequest> CodecNode::requests() {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

std::vector<NodeRequest> CodecNode::requests(unsigned long cmd) {
  std::vector<NodeRequest> out;
  for (auto& r : requests())
    if (r.cmd == cmd) out.push_back(r);
  return out;
}

void CodecNode::clear() {
  std::lock_guard<std::mutex> g(lock_);
  // The record sizes and the open and release counters survive a clear.
  requests_.clear();
  answers_.clear();
}

int CodecNode::ioctl(unsigned long cmd, uintptr_t arg) {
  std::function<int(uintptr_t)> fn;
  {
    std::lock_guard<std::mutex> g(lock_);
    NodeRequest r{cmd, {}, arg};
    auto s = sizes_.find(cmd);
    if (s != sizes_.end() && arg) {
      const auto* p = reinterpret_cast<const uint8_t*>(arg);
      // Copied before the answer runs, so the log keeps the bytes as sent even if the answer
      // overwrites them. The recorded size must not exceed the caller's record.
      r.arg.assign(p, p + s->second);
    }
    requests_.push_back(std::move(r));
    auto a = answers_.find(cmd);
    if (a != answers_.end()) fn = a->second;
  }
  // Called on a copy and outside the lock, so an answer may itself use requests() or answer()
  // without deadlock.
  return fn ? fn(arg) : 0;
}

namespace {

// One sandbox root and the three nodes for the whole program.
class CodecNodesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    root_ = open_sandbox(&error);
    ASSERT_FALSE(root_.empty()) << error;
    codec_nodes();
  }
  void TearDown() override { remove_sandbox(root_); }

 private:
  std::string root_;
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new CodecNodesEnvironment);

}  // namespace

CodecNodes& codec_nodes() {
  // Never released: the codec layer keeps its descriptors to the end.
  static CodecNodes nodes{new CodecNode("/dev/vpu_mgr", 0), new CodecNode("/dev/vpu_enc", 0x2D00000),
                          new CodecNode("/dev/vpu_dec", 0x500000)};
  return nodes;
}
