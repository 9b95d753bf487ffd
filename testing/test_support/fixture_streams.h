#pragma once
// The media fixtures of testing/fixtures: whole streams read from disk and split into access
// units at their access-unit delimiters (every fixture carries them).

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// The path of fixture `name` in the source tree at `sourceDir`.
std::string fixturePath(const std::string& sourceDir, const std::string& name);

// The whole file; empty when it cannot be read.
std::vector<uint8_t> readFile(const std::string& path);

// Cuts before every delimiter's start code (its leading zero included for a 4-byte code).
std::vector<std::vector<uint8_t>> splitAccessUnits(const std::vector<uint8_t>& stream, bool hevc);

}  // namespace test_support
