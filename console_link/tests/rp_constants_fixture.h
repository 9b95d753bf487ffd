// Synthetic protocol constants for tests: runs scripts/make-rp-constants into a temporary folder
// and, on request, makes the result the process-wide set.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <iostream>
#include <string>

#include "console_link/core/crypto/rp_constants.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"

namespace test_support {

// Writes the synthetic constants of `seed` to `path`; true when the script succeeded.
inline bool makeRpConstants(const std::string& seed, const std::string& path) {
  const SubprocessResult result = runSubprocess(CORVEL_SOURCE_DIR "/scripts/make-rp-constants", {seed, path});
  if (result.status != 0) std::cerr << result.err;
  return result.status == 0;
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
  TempFolder dir_;
  std::string path_;
};

}  // namespace test_support
