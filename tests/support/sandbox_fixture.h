// A fresh sandbox root for each test, with the seam pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <string>

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The host path of a board path inside this test's sandbox.
  std::string host(const std::string& board_path) const { return root_ + board_path; }
  // Whole contents of a host file ("" when missing).
  static std::string slurp(const std::string& host_path);

  std::string root_;
};
