#include "sandbox_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "plat/host.h"
#include "sandbox/sandbox.h"

void SandboxTest::SetUp() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/drvcap-test-XXXXXX";
  char* dir = ::mkdtemp(pattern.data());
  ASSERT_NE(dir, nullptr);
  root_ = dir;
  std::string error;
  ASSERT_EQ(sim::sandbox::prepare_boot({root_, ""}, &error), 0) << error;
  plat::host::set_root(root_);
}

void SandboxTest::TearDown() {
  plat::host::set_root("");
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string SandboxTest::slurp(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
