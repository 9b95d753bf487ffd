#pragma once
// One Annex-B access unit (NAL units behind 3- or 4-byte start codes) taken apart for the
// platform decoder: picture NAL units are appended in length-prefixed form (a 4-byte big-endian
// length before each), parameter sets that differ from the stored ones are reported, everything
// else (SEI, access-unit delimiters, filler, ...) is dropped.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bridge {

// Parameter-set kinds, in the order a format description takes them.
enum ParameterSetKind : size_t { kVps = 0, kSps = 1, kPps = 2 };

using ParameterSets = std::array<std::vector<uint8_t>, 3>;

struct AccessUnitScan {
  size_t pictureUnits = 0;  // picture NAL units appended
  bool keyFrame = false;    // an IDR (H.264 type 5) or IRAP (HEVC types 16 to 21) picture
  // Parameter sets of the access unit that differ from the stored ones (the last of each kind
  // wins); the spans point into the access unit.
  std::array<std::optional<std::span<const uint8_t>>, 3> changedSets;
};

// `hevc` selects HEVC NAL unit types, otherwise H.264. Appends to `out` (which grows as needed).
AccessUnitScan convertAccessUnit(bool hevc, std::span<const uint8_t> accessUnit, const ParameterSets& stored,
                                 std::vector<uint8_t>& out);

// The parameter-set kinds (bit 1 << ParameterSetKind each) of an access unit that carries
// parameter sets and no picture (a codec header on its own), else 0.
unsigned parameterSetKindsOnly(bool hevc, std::span<const uint8_t> accessUnit);

// True when the access unit carries parameter sets and no picture (a codec header on its own):
// losing it would leave the decoder without the sets until the next header.
inline bool holdsOnlyParameterSets(bool hevc, std::span<const uint8_t> accessUnit) {
  return parameterSetKindsOnly(hevc, accessUnit) != 0;
}

}  // namespace bridge
