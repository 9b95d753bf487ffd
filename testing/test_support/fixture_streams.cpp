/*
 * Loads test streams into memory and cuts them wherever a start code is followed by a delimiter
 * header, so each unit begins with its own delimiter.
 */
#include "testing/test_support/fixture_streams.h"

#include <fstream>
#include <iterator>

namespace test_support {

std::string fixturePath(const std::string& sourceDir, const std::string& name) {
  return sourceDir + "/testing/fixtures/" + name;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::vector<uint8_t>> splitAccessUnits(const std::vector<uint8_t>& stream, bool hevc) {
  std::vector<size_t> cuts;
  for (size_t i = 0; i + 3 < stream.size(); ++i) {
    if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) continue;
    const uint8_t header = stream[i + 3];
    // The unit type sits in different bits: for HEVC 0x46 gives (0x46 >> 1) & 0x3F = 35, for H.264
    // 0x09 & 0x1F = 9.
    const bool delimiter = hevc ? ((header >> 1) & 0x3F) == 35 : (header & 0x1F) == 9;
    if (delimiter) cuts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
  }
  // Bytes before the first cut go into no unit, and a stream without delimiters gives no units.
  std::vector<std::vector<uint8_t>> units;
  for (size_t k = 0; k < cuts.size(); ++k) {
    const size_t end = k + 1 < cuts.size() ? cuts[k + 1] : stream.size();
    units.emplace_back(stream.begin() + long(cuts[k]), stream.begin() + long(end));
  }
  return units;
}

}  // namespace test_support
