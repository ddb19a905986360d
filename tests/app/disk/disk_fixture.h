// A sandbox with the card model behind plat's calls, the board's command
// runner on a message queue of the test's own, the card-slot node, and the
// disk manager's start-up names of the card.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "card/card_model.h"
#include "card_fixture.h"

class DiskTest : public CardSandboxTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Changes the card's state (its lines and nodes follow).
  void card(const std::function<void(sim::card::State&)>& change);
  // A card file with these bytes / of this size (sparse), folders made.
  void put(const std::string& board_path, const std::string& bytes = "x");
  void sparse(const std::string& board_path, uint64_t size);
  bool exists(const std::string& board_path) const;
  // The names in a card folder, sorted ("" entries for none).
  std::vector<std::string> names(const std::string& board_dir) const;
  // The command lines the runner ran since the test began.
  std::vector<std::string> runner_lines() const;

  key_t key_ = -1;
};

// An AVI recording as a power loss leaves it: front frames at fps (every
// tenth a key frame) with their frame headers from first_sec, with two
// cameras rear frames at half the rate, a header rewrite after each key
// frame, and no index. Written at the board path, which must not exist.
void write_open_avi(const std::string& board_path, int front_frames, double fps, uint32_t first_sec, int cameras = 2);
