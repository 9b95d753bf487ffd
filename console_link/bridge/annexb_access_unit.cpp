/*
 * Splits an Annex-B access unit at its start codes and sorts the NAL units by type. Both public
 * functions walk the data through forEachNalUnit(), which relies on nextStartCodeEnd() for the
 * boundaries; one converts pictures and reports changed parameter sets, the other only tells which
 * sets are present.
 */
#include "console_link/bridge/annexb_access_unit.h"

#include <algorithm>
#include <cstring>

namespace bridge {

namespace {

// Position just behind the next 00 00 01 at or after `from`, or npos.
constexpr size_t npos = size_t(-1);

// Searches for the rarer 0x01 byte and then looks back for two zeros. Since i starts at from + 2,
// the look-back never reads before `from`.
size_t nextStartCodeEnd(std::span<const uint8_t> data, size_t from) {
  const uint8_t* base = data.data();
  size_t i = from + 2;  // the 0x01 of a start code beginning at `from`
  while (i < data.size()) {
    const void* found = std::memchr(base + i, 0x01, data.size() - i);
    if (!found) return npos;
    const size_t one = size_t(static_cast<const uint8_t*>(found) - base);
    if (base[one - 1] == 0 && base[one - 2] == 0) return one + 1;
    i = one + 1;
  }
  return npos;
}

// The length excludes its own four bytes: a 5-byte unit becomes 00 00 00 05 and then the unit.
void appendLengthPrefixed(std::vector<uint8_t>& out, std::span<const uint8_t> nal) {
  const size_t at = out.size();
  out.resize(at + 4 + nal.size());
  const auto length = uint32_t(nal.size());
  out[at] = uint8_t(length >> 24);
  out[at + 1] = uint8_t(length >> 16);
  out[at + 2] = uint8_t(length >> 8);
  out[at + 3] = uint8_t(length);
  std::memcpy(out.data() + at + 4, nal.data(), nal.size());
}

bool sameBytes(std::span<const uint8_t> a, const std::vector<uint8_t>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Calls `visit` with each non-empty NAL unit (HEVC units have their two-byte header).
template <typename Visit>
void forEachNalUnit(bool hevc, std::span<const uint8_t> accessUnit, Visit&& visit) {
  if (accessUnit.size() < 3) return;
  size_t start = nextStartCodeEnd(accessUnit, 0);
  while (start != npos) {
    // In 00 00 01 41 9A 00 00 00 01 65, start is 3 and next is 9; end begins at 6 and is trimmed
    // to 5, leaving 41 9A.
    const size_t next = nextStartCodeEnd(accessUnit, start);
    size_t end = next == npos ? accessUnit.size() : next - 3;
    while (end > start && accessUnit[end - 1] == 0) --end;  // trailing zeros (and a 4-byte code's lead)
    const std::span<const uint8_t> nal = accessUnit.subspan(start, end - start);
    // Advanced before the skip below, so an empty unit cannot stall the loop.
    start = next;
    if (nal.empty() || (hevc && nal.size() < 2)) continue;
    visit(nal);
  }
}

}  // namespace

AccessUnitScan convertAccessUnit(bool hevc, std::span<const uint8_t> accessUnit, const ParameterSets& stored,
                                 std::vector<uint8_t>& out) {
  AccessUnitScan scan;
  forEachNalUnit(hevc, accessUnit, [&](std::span<const uint8_t> nal) {
    std::optional<ParameterSetKind> setKind;
    bool picture = false;
    bool key = false;
    if (hevc) {
      const unsigned type = (nal[0] >> 1) & 0x3F;
      // Types 32, 33 and 34 map to kVps, kSps and kPps, so the enum order matters here.
      if (type >= 32 && type <= 34) setKind = ParameterSetKind(type - 32);
      picture = type <= 21;
      key = type >= 16 && type <= 21;
    } else {
      const unsigned type = nal[0] & 0x1F;
      if (type == 7) setKind = kSps;
      if (type == 8) setKind = kPps;
      picture = type >= 1 && type <= 5;
      key = type == 5;
    }
    if (setKind) {
      // `stored` is not updated here, so a changed set is reported again until the caller stores
      // it.
      if (!sameBytes(nal, stored[*setKind])) scan.changedSets[*setKind] = nal;
    } else if (picture) {
      appendLengthPrefixed(out, nal);
      ++scan.pictureUnits;
      scan.keyFrame = scan.keyFrame || key;
    }
  });
  return scan;
}

unsigned parameterSetKindsOnly(bool hevc, std::span<const uint8_t> accessUnit) {
  unsigned kinds = 0;
  bool other = false;
  forEachNalUnit(hevc, accessUnit, [&](std::span<const uint8_t> nal) {
    const unsigned type = hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
    if (hevc && type >= 32 && type <= 34) kinds |= 1u << (type - 32);
    if (!hevc && type == 7) kinds |= 1u << kSps;
    if (!hevc && type == 8) kinds |= 1u << kPps;
    // Wider than the picture test in convertAccessUnit(): HEVC types 22 to 31 also rule out a bare
    // header.
    const bool picture = hevc ? type <= 31 : type >= 1 && type <= 5;
    other = other || picture;
  });
  return other ? 0 : kinds;
}

}  // namespace bridge
