// A fresh sandbox root for each test, with the seam pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <string>

// A sandbox root laid out for a boot under $TMPDIR (or /tmp), the seam
// pointed at it: its host path, or "" with a message. For suites that keep
// one board for the whole program as well as for SandboxTest.
std::string open_sandbox(std::string* error);
// Removes the sandbox's files.
void remove_sandbox(const std::string& root);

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
