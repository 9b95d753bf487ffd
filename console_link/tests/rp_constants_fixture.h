// Synthetic protocol constants for tests: runs scripts/make-rp-constants into a temporary folder
// and, on request, makes the result the process-wide set.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "console_link/core/rp_constants.h"

namespace test_support {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvel-test-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes the synthetic constants of `seed` to `path`; true when the script succeeded.
inline bool makeRpConstants(const std::string& seed, const std::string& path) {
  const std::string script = CORVEL_SOURCE_DIR "/scripts/make-rp-constants";
  const pid_t child = fork();
  if (child == 0) {
    execl(script.c_str(), script.c_str(), seed.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Generates the constants of `seed` and loads them as the process-wide set.
class SyntheticRpConstants {
 public:
  explicit SyntheticRpConstants(const std::string& seed = "tessavane-test")
      : path_(dir_.file("rp-constants.json")) {
    EXPECT_TRUE(makeRpConstants(seed, path_));
    setenv(core::kRpConstantsEnv, path_.c_str(), 1);
    EXPECT_EQ(core::rp_constants_load(nullptr), core::ErrorCode::Success);
  }
  const std::string& path() const { return path_; }
  const core::RpConstants& constants() const { return *core::rp_constants(); }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace test_support
