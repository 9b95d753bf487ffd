/*
 * Makes a uniquely named folder with mkdtemp and removes its tree on destruction.
 */
#include "testing/test_support/temp_folder.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace test_support {

TempFolder::TempFolder() {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  // mkdtemp writes the chosen letters over the six X's, so the pattern is a mutable string.
  std::string pattern = ((error ? std::filesystem::path("/tmp") : base) / "corvel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data())) path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace test_support
