/*
 * Makes a uniquely named folder, lays it out for a boot and only then points the host root at it,
 * so a failed preparation leaves that setting alone. The fixture opens one per test and, at the
 * end, resets the root before deleting the folder.
 */
#include "sandbox_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "plat/host.h"
#include "sandbox/sandbox.h"

std::string open_sandbox(std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/drvcap-test-XXXXXX";
  // mkdtemp replaces the X's in place, so from here on pattern is the real path.
  if (!::mkdtemp(pattern.data())) {
    *error = "cannot make a folder under " + pattern;
    return "";
  }
  if (sim::sandbox::prepare_boot({pattern, ""}, error) != 0) {
    remove_sandbox(pattern);
    return "";
  }
  plat::host::set_root(pattern);
  return pattern;
}

void remove_sandbox(const std::string& root) {
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

void SandboxTest::SetUp() {
  std::string error;
  root_ = open_sandbox(&error);
  ASSERT_FALSE(root_.empty()) << error;
}

void SandboxTest::TearDown() {
  plat::host::set_root("");
  remove_sandbox(root_);
}

std::string SandboxTest::slurp(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
