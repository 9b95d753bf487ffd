/*
 * Feeds hand-built Annex B access units to convertAccessUnit and compares the output bytes and the
 * scan result with expected values. The cases cover unit types of both codecs, changed and
 * unchanged parameter sets, broken framing and output growth. A last test checks
 * holdsOnlyParameterSets, which tells codec headers from units that carry pictures. The inputs are
 * assembled with concat from start codes and short NAL units.
 */
#include "console_link/bridge/annexb_access_unit.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using bridge::AccessUnitScan;
using bridge::convertAccessUnit;
using bridge::ParameterSets;
using Bytes = std::vector<uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const Bytes kStart3 = {0, 0, 1};
const Bytes kStart4 = {0, 0, 0, 1};

// Builds the expected output form: a 4-byte big-endian length, then the unit. The 3-byte kSlice
// becomes 0, 0, 0, 3, 0x41, 0x9A, 0x02.
Bytes lengthPrefixed(const Bytes& nal) {
  const auto n = uint32_t(nal.size());
  return concat({{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}, nal});
}

// Copies the reported set into Bytes so it can be compared by content; nullopt means the scan
// reported no change for that kind.
std::optional<Bytes> changed(const AccessUnitScan& scan, bridge::ParameterSetKind kind) {
  if (!scan.changedSets[kind]) return std::nullopt;
  return Bytes(scan.changedSets[kind]->begin(), scan.changedSets[kind]->end());
}

// H.264 NAL units: delimiter, SPS, PPS, SEI, IDR slice, non-IDR slice.
const Bytes kAud = {0x09, 0xF0};
// Unqualified, kSps and kPps are these test bytes; bridge::kSps and bridge::kPps are the indices
// into the parameter set arrays.
const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC};
const Bytes kPps = {0x68, 0xEE, 0x3C, 0x80};
const Bytes kSei = {0x06, 0x05, 0x01, 0xAA};
// The low five bits of the first byte give the H.264 type: 0x65 & 0x1F is 5. The single zero
// inside the unit is payload and must survive conversion.
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x21};
const Bytes kSlice = {0x41, 0x9A, 0x02};

TEST(AnnexBAccessUnit, H264KeepsPicturesLengthPrefixedAndReportsNewParameterSets) {
  // 4-byte start codes, trailing zeros behind the slices, SEI and a delimiter to drop.
  const Bytes au = concat({kStart4,
                           kAud,
                           kStart4,
                           kSps,
                           kStart4,
                           kPps,
                           {0, 0},
                           kStart3,
                           kSei,
                           kStart4,
                           kIdr,
                           {0, 0, 0},
                           kStart3,
                           kIdr,
                           kStart3,
                           kSlice,
                           {0}});
  Bytes out;
  const AccessUnitScan scan = convertAccessUnit(false, au, ParameterSets{}, out);
  // Only the three slices remain, in input order and without the zeros behind them: 9 + 9 + 7 = 25
  // bytes.
  EXPECT_EQ(out, concat({lengthPrefixed(kIdr), lengthPrefixed(kIdr), lengthPrefixed(kSlice)}));
  EXPECT_EQ(scan.pictureUnits, 3u);
  EXPECT_TRUE(scan.keyFrame);
  EXPECT_EQ(changed(scan, bridge::kSps), kSps);
  // Two zeros follow the PPS in the input, so this also checks that padding is not taken as part
  // of a parameter set.
  EXPECT_EQ(changed(scan, bridge::kPps), kPps);
  EXPECT_FALSE(changed(scan, bridge::kVps));
}

TEST(AnnexBAccessUnit, H264TypeTable) {
  struct Case {
    uint8_t header;
    bool picture;
    bool key;
  };
  const Case cases[] = {
      {0x41, true, false},   // 1 non-IDR slice
      {0x02, true, false},   // 2 partition A
      {0x03, true, false},   // 3 partition B
      {0x04, true, false},   // 4 partition C
      {0x25, true, true},    // 5 IDR (nal_ref_idc bits ignored)
      {0x06, false, false},  // 6 SEI
      {0x09, false, false},  // 9 delimiter
      {0x0C, false, false},  // 12 filler
      {0x14, false, false},  // 20 slice extension: not a picture for this decoder
      {0x00, false, false},  // 0 unspecified
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.header & 0x1F));
    Bytes out;
    const AccessUnitScan scan =
        convertAccessUnit(false, concat({kStart3, {c.header, 0x80}}), ParameterSets{}, out);
    EXPECT_EQ(scan.pictureUnits, c.picture ? 1u : 0u);
    // Each unit is two bytes, the header and 0x80, so a kept one gives 4 + 2 = 6 bytes.
    EXPECT_EQ(out.size(), c.picture ? 6u : 0u);
    EXPECT_EQ(scan.keyFrame, c.key);
  }
}

TEST(AnnexBAccessUnit, HevcTypeTable) {
  struct Case {
    unsigned type;
    bool picture;
    bool key;
    int setKind;  // -1: none
  };
  const Case cases[] = {
      {0, true, false, -1},   {1, true, false, -1},   {9, true, false, -1},   {15, true, false, -1},
      {16, true, true, -1},   {19, true, true, -1},   {20, true, true, -1},   {21, true, true, -1},
      {22, false, false, -1}, {32, false, false, 0},  {33, false, false, 1},  {34, false, false, 2},
      {35, false, false, -1}, {39, false, false, -1}, {40, false, false, -1}, {63, false, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // HEVC keeps the type in bits 1 to 6 of the first byte, so type 19 gives 0x26 and type 32
    // gives 0x40. The second byte completes the two-byte header.
    const Bytes nal = {uint8_t(c.type << 1), 0x01, 0xAF};
    Bytes out;
    const AccessUnitScan scan = convertAccessUnit(true, concat({kStart4, nal}), ParameterSets{}, out);
    EXPECT_EQ(out, c.picture ? lengthPrefixed(nal) : Bytes{});
    EXPECT_EQ(scan.keyFrame, c.key);
    // Types 32, 33 and 34 must fill exactly their own slot. A setKind of -1 equals no index, so
    // all three slots must then be empty.
    for (int kind = 0; kind < 3; ++kind) EXPECT_EQ(scan.changedSets[kind].has_value(), kind == c.setKind);
  }
}

TEST(AnnexBAccessUnit, StoredParameterSetsAreNotReportedAgain) {
  ParameterSets stored;
  stored[bridge::kSps] = kSps;
  stored[bridge::kPps] = kPps;
  Bytes oneByteOff = kSps;
  // Turns the last byte from 0xAC into 0xAD. The length stays the same, so only a comparison of
  // the contents can notice the change.
  oneByteOff.back() ^= 1;
  Bytes out;
  AccessUnitScan scan =
      convertAccessUnit(false, concat({kStart3, kSps, kStart3, kPps, kStart3, kIdr}), stored, out);
  EXPECT_FALSE(changed(scan, bridge::kSps));
  EXPECT_FALSE(changed(scan, bridge::kPps));
  const Bytes changedAu = concat({kStart3, oneByteOff, kStart3, kPps});
  scan = convertAccessUnit(false, changedAu, stored, out);
  EXPECT_EQ(changed(scan, bridge::kSps), oneByteOff);
  // Each kind is compared on its own: a new SPS does not cause the unchanged PPS to be reported
  // with it.
  EXPECT_FALSE(changed(scan, bridge::kPps));
  // A longer set with the stored one as its prefix differs too.
  const Bytes longerAu = concat({kStart3, kSps, {0x11}});
  scan = convertAccessUnit(false, longerAu, stored, out);
  EXPECT_EQ(changed(scan, bridge::kSps), concat({kSps, {0x11}}));
}

TEST(AnnexBAccessUnit, MalformedFramingIsSkipped) {
  // Each case must give exactly the expected bytes; an empty list means that nothing is output.
  // Broken parts must not cost the valid units around them: the one-byte HEVC unit, too short for
  // its header, is dropped while the two-byte unit after it is kept.
  struct Case {
    const char* name;
    bool hevc;
    Bytes au;
    Bytes expected;
  };
  const Case cases[] = {
      {"no start code", false, {0x65, 0x88, 0x84}, {}},
      {"bytes before the first start code are not a NAL unit", false, concat({{0x65, 0x01}, kStart3, kSlice}),
       lengthPrefixed(kSlice)},
      {"empty NAL units between start codes", false,
       concat({kStart3, kStart3, {0, 0}, kStart4, kSlice, kStart3}), lengthPrefixed(kSlice)},
      {"start code at the very end", false, concat({kStart3, kSlice, kStart4}), lengthPrefixed(kSlice)},
      {"one-byte HEVC NAL unit", true, concat({kStart3, {0x02}, kStart3, {0x02, 0x01}}),
       lengthPrefixed({0x02, 0x01})},
      {"only zeros", false, Bytes(16, 0), {}},
      {"too short", false, {0, 1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    convertAccessUnit(c.hevc, c.au, ParameterSets{}, out);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(AnnexBAccessUnit, OutputGrowsBeyondTheInputSize) {
  // Every 3-byte start code becomes a 4-byte length: 1,000 one-byte slices grow by a third.
  Bytes au;
  for (int i = 0; i < 1000; ++i) au.insert(au.end(), {0, 0, 1, 0x41});
  Bytes out;
  // Reserves 4,000 bytes for an output of 5,000, so a converter that trusted the input size as an
  // upper bound would run past the capacity.
  out.reserve(au.size());
  const AccessUnitScan scan = convertAccessUnit(false, au, ParameterSets{}, out);
  EXPECT_EQ(scan.pictureUnits, 1000u);
  ASSERT_EQ(out.size(), 5000u);
  // The last unit must be intact after the growth: length 1, then its single byte.
  EXPECT_EQ(Bytes(out.end() - 5, out.end()), (Bytes{0, 0, 0, 1, 0x41}));
}

}  // namespace

// The expected rule is at least one parameter set and no picture. Delimiters and SEI units count
// neither way: they may accompany the sets, but a delimiter alone is not a header.
TEST(AnnexBAccessUnit, CodecHeaderOnlyUnits) {
  // The first bytes 0x40, 0x42 and 0x44 shifted right by one give types 32, 33 and 34; 0x26 gives
  // 19, a key picture, and 0x4E gives 39, an SEI.
  const Bytes hevcVps = {0x40, 0x01, 0x0C};
  const Bytes hevcSps = {0x42, 0x01, 0x01};
  const Bytes hevcPps = {0x44, 0x01, 0xC1};
  const Bytes hevcIdr = {0x26, 0x01, 0xAF};
  const Bytes hevcSei = {0x4E, 0x01, 0x05};
  struct Case {
    const char* name;
    bool hevc;
    Bytes unit;
    bool onlySets;
  };
  const Case cases[] = {
      {"H.264 SPS and PPS", false, concat({kStart4, kSps, kStart4, kPps}), true},
      {"H.264 header with delimiter and SEI", false,
       concat({kStart4, kAud, kStart3, kSps, kStart3, kPps, kStart3, kSei}), true},
      {"H.264 header with a key frame", false, concat({kStart4, kSps, kStart4, kPps, kStart4, kIdr}), false},
      {"H.264 slice", false, concat({kStart4, kSlice}), false},
      {"H.264 delimiter alone", false, concat({kStart4, kAud}), false},
      {"HEVC VPS, SPS and PPS", true,
       concat({kStart4, hevcVps, kStart4, hevcSps, kStart4, hevcPps, kStart4, hevcSei}), true},
      {"HEVC header with a key frame", true,
       concat({kStart4, hevcVps, kStart4, hevcSps, kStart4, hevcPps, kStart4, hevcIdr}), false},
      {"H.264 bytes read as HEVC", true, concat({kStart4, kSps, kStart4, kPps}), false},
      {"no start code", false, kSps, false},
      {"empty", false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The codec flag matters: read as HEVC, the H.264 bytes 0x67 and 0x68 give types 51 and 52,
    // which are not parameter sets, so that case expects false.
    EXPECT_EQ(bridge::holdsOnlyParameterSets(c.hevc, c.unit), c.onlySets);
  }
}
