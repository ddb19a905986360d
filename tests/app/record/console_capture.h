// Holds the console output of its scope (also when an assertion leaves the
// scope early); once the test has failed it goes to the error stream, with
// the failure messages that were printed meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

class ConsoleCapture {
 public:
  ConsoleCapture() { testing::internal::CaptureStdout(); }
  ~ConsoleCapture() {
    if (!taken_) text();
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  std::string text() {
    taken_ = true;
    std::fflush(stdout);
    std::string s = testing::internal::GetCapturedStdout();
    if (::testing::Test::HasFailure()) std::fputs(s.c_str(), stderr);
    return s;
  }

 private:
  bool taken_ = false;
};
