// Stand-in nodes for the codec devices: each records the requests it gets
// (with the bytes of the record behind the argument) and answers as told.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct NodeRequest {
  unsigned long cmd;
  std::vector<uint8_t> arg;  // the record behind the argument, as sent
  uintptr_t value;           // the argument itself
};

class CodecNode {
 public:
  // Registers board path `path`; map_size bytes of memory back its mapping.
  CodecNode(std::string path, size_t map_size);

  // Bytes of the argument's record to keep, by request (none by default).
  void record_size(unsigned long cmd, size_t bytes);
  // The result of a request (0 by default); fn may also write the argument.
  void answer(unsigned long cmd, std::function<int(uintptr_t arg)> fn);
  void answer(unsigned long cmd, int result);

  std::vector<NodeRequest> requests();
  std::vector<NodeRequest> requests(unsigned long cmd);
  void clear();

  std::atomic<bool> fail_open{false};
  std::atomic<int> opens{0};
  std::atomic<int> releases{0};
  uint8_t* memory() const { return memory_; }
  size_t memory_size() const { return map_size_; }

  int ioctl(unsigned long cmd, uintptr_t arg);

 private:
  std::string path_;
  size_t map_size_;
  uint8_t* memory_ = nullptr;
  std::mutex lock_;
  std::map<unsigned long, size_t> sizes_;
  std::map<unsigned long, std::function<int(uintptr_t)>> answers_;
  std::vector<NodeRequest> requests_;
};

// The three nodes, registered once for the whole test program (the codec
// layer keeps its descriptors for the life of the process).
struct CodecNodes {
  CodecNode* mgr;
  CodecNode* enc;
  CodecNode* dec;
};
CodecNodes& codec_nodes();
