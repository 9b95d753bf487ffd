// Bitstream: the SPS value of H.264 and H.265 headers, the first slice's kind and reference, and
// the in-place rewrite of an H.265 P slice's reference, on streams made by a small bit writer.
#include "console_link/core/stream/bitstream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "console_link/tests/bitstream_writer.h"
#include "testing/console_sim/log_capture.h"

namespace core {
namespace {

using namespace test;

// Feeds hand-built H.264 and H.265 byte streams to the parser and checks its return values, output
// fields, log text and, after a rewrite, the bytes of the buffer. A test first calls use(), which
// resets the shared bs and then plants log2_max_minus4 as if a header had been read, because the
// slice functions take the width of frame_num or of the H.265 lsb from it. header(), slice() and
// rewrite() then work on that same bs. Parser state and captured messages carry over between the
// cases of a test until use() and logs.clear() reset them.
class BitstreamTest : public ::testing::Test {
 protected:
  void SetUp() override { log_init(&log, kLogAll, sim::LogCapture::callback, &logs); }
  void use(uint32_t codec, uint32_t log2_max_minus4) {
    // The init comes first so that it cannot overwrite the value planted below. That value is the
    // field width minus 4: 4 means an 8-bit lsb, 12 a 16-bit one, and it must agree with the width
    // the builder wrote.
    bitstream_init(&bs, &log, codec);
    bs.log2_max_minus4 = log2_max_minus4;
  }
  bool header(const Bytes& b) {
    return bitstream_parse_header(&bs, b.data(), static_cast<uint32_t>(b.size()));
  }
  bool slice(const Bytes& b, SliceInfo* info) {
    *info = SliceInfo{static_cast<SliceKind>(-1), 1000};  // neither value: shows what is written
    return bitstream_parse_slice(&bs, b.data(), static_cast<uint32_t>(b.size()), info);
  }
  bool rewrite(Bytes* b, uint32_t n) {
    return bitstream_set_reference_frame(&bs, b->data(), static_cast<uint32_t>(b->size()), n);
  }
  // Warnings and errors only: the verbose "No ref frame found" is not a failure.
  std::string warnings() const {
    std::string out;
    for (const auto& line : logs.lines()) {
      // Lower levels are more severe, so this keeps warnings and whatever ranks above them.
      if (line.level <= kLogWarning) out += line.text + "\n";
    }
    return out;
  }

  // SetUp and use() hand out the addresses of logs and log, so all three live in the fixture and
  // last as long as each other.
  sim::LogCapture logs;
  Log log{};
  Bitstream bs{};
};

TEST_F(BitstreamTest, StartCodeSearch) {
  struct Case {
    const char* name;
    // The start code may begin at offsets 0 to 64. With 64 filler bytes it begins at offset 64 and
    // is found; one more byte puts it out of reach.
    size_t other_bytes;  // before the header's start code
    bool three_byte;     // the start code without its first zero
    bool found;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"at the start", 0, false, true},
           {"after 64 other bytes", 64, false, true},
           {"after 65 other bytes", 65, false, false},
           {"three-byte start code", 0, true, false},
       }) {
    SCOPED_TRACE(c.name);
    for (uint32_t codec : {0u, 1u}) {
      SCOPED_TRACE(codec);
      logs.clear();
      use(codec, 0);
      Bytes data = Bytes(c.other_bytes, 0x11) +
                   (codec == 0 ? h264_sps({.log2_max_frame_num_minus4 = 3}) : h265_sps({}));
      // Leaves 00 00 01 at the front, which the search does not take for a start code.
      if (c.three_byte) data.erase(data.begin());
      EXPECT_EQ(header(data), c.found);
      // The message must appear exactly when the search fails, so a successful case also proves
      // that it stays out of the log.
      EXPECT_EQ(logs.contains(codec == 0 ? "parse_sps_h264: No startcode found"
                                         : "parse_sps_h265: No startcode found"),
                !c.found);
    }
  }
  // Empty data, and a slice behind a three-byte start code, for every operation.
  const BuiltSlice built = h265_slice({.used = {true}});
  // Skipping one byte removes the first zero. The rest is a complete slice, so the failures below
  // come from the start code alone.
  Bytes three_byte(built.bytes.begin() + 1, built.bytes.end());
  for (Bytes data : {Bytes{}, three_byte}) {
    logs.clear();
    SliceInfo info;
    // The H.265 bytes serve for codec 0 too, since the search fails before anything specific to
    // the codec is read.
    use(0, 0);
    EXPECT_FALSE(header(data));
    EXPECT_FALSE(slice(data, &info));
    EXPECT_TRUE(logs.contains("parse_slice_h264: No startcode found"));
    use(1, 4);
    EXPECT_FALSE(header(data));
    EXPECT_FALSE(slice(data, &info));
    EXPECT_TRUE(logs.contains("parse_slice_h265: No startcode found"));
    EXPECT_FALSE(rewrite(&data, 0));
    EXPECT_TRUE(logs.contains("slice_set_reference_frame_h265: No startcode found"));
  }
}

TEST_F(BitstreamTest, Headers) {
  struct Case {
    const char* name;
    Bytes data;
    uint32_t codec;
    bool ok;
    // Expected log2_max_minus4 after the call, checked on failure as well. A header that stops
    // before the field leaves 0, while an out-of-range value is stored before it is refused: 13
    // fails, yet 13 remains.
    uint32_t kept;
    const char* message;
  };
  // The two vps payload rows show that the search starts afresh behind a skipped unit. With 64
  // payload bytes the SPS start code lies at offset 70 of the data, beyond the first window, but
  // 64 bytes after the VPS header, so it is still found.
  for (const Case& c : std::initializer_list<Case>{
           {"H.264 baseline", h264_sps({.log2_max_frame_num_minus4 = 5}), 0, true, 5, nullptr},
           {"H.264 12 is the largest", h264_sps({.log2_max_frame_num_minus4 = 12}), 0, true, 12, nullptr},
           {"H.264 13 is refused but kept", h264_sps({.log2_max_frame_num_minus4 = 13}), 0, false, 13,
            "parse_sps_h264: Unexpected log2_max_frame_num_minus4 value 13"},
           {"H.264 high profile", h264_sps({.profile_idc = 100, .log2_max_frame_num_minus4 = 7}), 0, true, 7,
            nullptr},
           {"H.264 scaling matrix: refused silently",
            h264_sps({.profile_idc = 100, .scaling_matrix = true, .log2_max_frame_num_minus4 = 7}), 0, false,
            0, nullptr},
           {"H.264 profile 244 with chroma 3",
            h264_sps({.profile_idc = 244, .chroma_format_idc = 3, .log2_max_frame_num_minus4 = 2}), 0, true,
            2, nullptr},
           {"H.264 picture parameter set", nal({0x68}, BitWriter().ue(0).rbsp()), 0, false, 0,
            "parse_sps_h264: Unexpected NAL unit type 8"},
           {"sps alone", h265_sps({}), 1, true, 4, nullptr},
           {"two vps first",
            h265_vps(20) + h265_vps(30) + h265_sps({.log2_max_poc_lsb_minus4 = 6}) + h265_pps(), 1, true, 6,
            nullptr},
           {"vps payload of 64 bytes", h265_vps(64) + h265_sps({}), 1, true, 4, nullptr},
           {"vps payload of 65 bytes", h265_vps(65) + h265_sps({}), 1, false, 0,
            "parse_sps_h265: No startcode found"},
           {"pps first", h265_pps() + h265_sps({}), 1, false, 0,
            "parse_sps_h265: Unexpected NAL unit type 34"},
           {"conformance window", h265_sps({.conformance_window = true, .log2_max_poc_lsb_minus4 = 8}), 1,
            true, 8, nullptr},
           {"chroma 3", h265_sps({.chroma_format_idc = 3, .log2_max_poc_lsb_minus4 = 1}), 1, true, 1,
            nullptr},
           {"codec 2 reads the same", h265_sps({.conformance_window = true, .log2_max_poc_lsb_minus4 = 8}), 2,
            true, 8, nullptr},
           {"12 is the largest", h265_sps({.log2_max_poc_lsb_minus4 = 12}), 1, true, 12, nullptr},
           {"13 is refused but kept", h265_sps({.log2_max_poc_lsb_minus4 = 13}), 1, false, 13,
            "parse_sps_h265: Unexpected log2_max_pic_order_cnt_lsb_minus4 value 13"},
       }) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // 9 is expected in no row, so a kept value of 0 must have been written by the header parse
    // itself and cannot be left over from here.
    use(c.codec, 9);
    EXPECT_EQ(header(c.data), c.ok);
    EXPECT_EQ(bs.log2_max_minus4, c.kept);
    // A null message demands more than a missing text: no warning or error at all may be logged,
    // even where the header is refused.
    if (c.message == nullptr) {
      EXPECT_EQ(warnings(), "");
    } else {
      EXPECT_TRUE(logs.contains(c.message)) << logs.dump();
    }
  }
}

TEST_F(BitstreamTest, H264Slices) {
  struct Case {
    const char* name;
    H264Slice slice;
    bool ok;
    int32_t kind;
    uint32_t reference;
  };
  using M = std::vector<std::pair<uint32_t, uint32_t>>;
  // The reference is the value of the last operation with idc 0: (0, 2), (0, 4) gives 4, and (2,
  // 1), (0, 6) gives 6. A list without such an operation, or no list, gives 0. Slice types 5 to 9
  // repeat 0 to 4, so 5 is P and 7 is I, while 8 and 9 count as other.
  for (const Case& c : std::initializer_list<Case>{
           {"P without modification", {.slice_type = 5}, true, SLICE_KIND_P, 0},
           {"P with override", {.slice_type = 0, .override = true}, true, SLICE_KIND_P, 0},
           {"(0, 2), (0, 4), end",
            {.modifications = M{{0, 2}, {0, 4}, {3, 0}}, .modification_flag = true},
            true,
            SLICE_KIND_P,
            4},
           {"(1, 3), end",
            {.modifications = M{{1, 3}, {3, 0}}, .modification_flag = true},
            true,
            SLICE_KIND_P,
            0},
           {"(2, 1), (0, 6), end",
            {.modifications = M{{2, 1}, {0, 6}, {3, 0}}, .modification_flag = true},
            true,
            SLICE_KIND_P,
            6},
           {"I in a non-IDR unit", {.slice_type = 7}, true, SLICE_KIND_I, 0},
           {"B", {.slice_type = 1}, true, SLICE_KIND_OTHER, 0},
           {"slice_type 8", {.slice_type = 8}, true, SLICE_KIND_OTHER, 0},
           {"slice_type 9", {.slice_type = 9}, true, SLICE_KIND_OTHER, 0},
           {"IDR: reference untouched", {.nal_unit_type = 5, .slice_type = 7}, true, SLICE_KIND_I, 1000},
       }) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // A planted 0 means a 4-bit frame_num, the builder's default width. Any other width would
    // shift every field behind it.
    use(0, 0);
    SliceInfo info;
    EXPECT_EQ(slice(h264_slice(c.slice), &info), c.ok);
    EXPECT_EQ(info.kind, c.kind);
    // For the IDR row this is still the 1000 that slice() put in beforehand, so callers must not
    // rely on the field being written for such a unit.
    EXPECT_EQ(info.reference_frame, c.reference);
    EXPECT_EQ(warnings(), "");
  }
}

TEST_F(BitstreamTest, H264SliceFailures) {
  using M = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    const char* name;
    Bytes data;
    const char* message;
  };
  // Two operations and the end code pass in the test above, so the first row is one entry too
  // long. In the damaged row, eight zero bytes make a prefix of 64 zero bits once the 03 bytes are
  // removed, longer than any 32-bit Exp-Golomb value can have.
  for (const Case& c : std::initializer_list<Case>{
           {"three operations before the end",
            h264_slice({.modifications = M{{0, 1}, {1, 2}, {2, 3}, {3, 0}}, .modification_flag = true}),
            "parse_slice_h264: Failed to parse ref_pic_list_modification"},
           {"idc above 3", h264_slice({.modifications = M{{4, 1}}, .modification_flag = true}),
            "parse_slice_h264: Failed to parse ref_pic_list_modification"},
           {"not a slice", h264_sps({}), "parse_slice_h264: Unexpected NAL unit type 7"},
           {"damaged Exp-Golomb code", nal({0x41}, Bytes(8, 0)) + Bytes{0, 0, 0, 1}, "parse_slice_h264"},
       }) {
    SCOPED_TRACE(c.name);
    logs.clear();
    use(0, 0);
    SliceInfo info;
    EXPECT_FALSE(slice(c.data, &info));
    EXPECT_TRUE(logs.contains(c.message)) << logs.dump();
  }
  // A rejected header value (13) never makes the slice parse read a 17-bit frame_num.
  use(0, 13);
  SliceInfo info;
  // The slice really carries 17 bits (13 + 4), so the refusal is due to the planted value and not
  // to a mismatch between stream and width.
  EXPECT_FALSE(slice(h264_slice({.frame_num_bits = 17}), &info));
  EXPECT_EQ(bs.log2_max_minus4, 13u);
}

TEST_F(BitstreamTest, H265Slices) {
  // 16 negative entries are the most the parser takes; 17 are refused further down.
  std::vector<bool> none16(16, false), none17(17, false);
  struct Case {
    const char* name;
    H265Slice slice;
    bool ok;
    int32_t kind;
    uint32_t reference;
    bool no_ref_message;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"flags 0, 0, 1",
            {.used = {false, false, true}, .deltas = {7, 0, 300}},
            true,
            SLICE_KIND_P,
            2,
            false},
           {"flags 1, 1", {.used = {true, true}}, true, SLICE_KIND_P, 0, false},
           {"sixteen unused", {.used = none16}, true, SLICE_KIND_P, REFERENCE_FRAME_NONE, true},
           {"set from the SPS", {.sps_set = true}, true, SLICE_KIND_P, REFERENCE_FRAME_NONE, true},
           {"I slice in a TRAIL_R unit", {.slice_type = 2, .used = {true}}, true, SLICE_KIND_I, 0, false},
           {"B slice", {.slice_type = 0, .used = {false, true}}, true, SLICE_KIND_OTHER, 1, false},
           {"IDR: reference untouched",
            {.nal_unit_type = 20, .slice_type = 2},
            true,
            SLICE_KIND_I,
            1000,
            false},
       }) {
    SCOPED_TRACE(c.name);
    logs.clear();
    use(1, 4);
    SliceInfo info;
    EXPECT_EQ(slice(h265_slice(c.slice).bytes, &info), c.ok);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.reference_frame, c.reference);
    EXPECT_EQ(warnings(), "");
    // Finding no reference is still a successful parse. It shows as REFERENCE_FRAME_NONE and this
    // message, which ranks below a warning.
    EXPECT_EQ(logs.contains("parse_slice_h265: No ref frame found"), c.no_ref_message);
  }

  logs.clear();
  SliceInfo info;
  // bs still holds the codec and the width of 8 bits from the last pass of the loop.
  EXPECT_FALSE(slice(h265_slice({.used = none17}).bytes, &info));
  EXPECT_TRUE(logs.contains("parse_slice_h265: Unexpected num_negative_pics 17"));
  EXPECT_FALSE(slice(h265_sps({}), &info));
  EXPECT_TRUE(logs.contains("parse_slice_h265: Unexpected NAL unit type 33"));
  // A rejected header value (13) never makes the slice parse read a 17-bit lsb.
  use(1, 13);
  EXPECT_FALSE(slice(h265_slice({.poc_lsb_bits = 17, .used = {true}}).bytes, &info));
}

// Byte index and bit mask in the escaped slice of flag i (its bit position in the payload as
// written, mapped past the emulation-prevention bytes; the payload starts at byte 6).
std::pair<size_t, uint8_t> flag_location(const BuiltSlice& built, size_t i) {
  // The index i must be below flag_bits.size(). The loop has no end check of its own and relies on
  // the flag lying inside the payload.
  const size_t bit = built.flag_bits[i];
  size_t raw = 6, count = 0;
  int zeros = 0;
  // raw walks the escaped bytes while count numbers the payload bytes. For payload 00 00 01 and
  // bit 17, the escaped bytes are 00 00 03 01: raw 6 and 7 raise count to 2, raw 8 is skipped as
  // an inserted 03, and raw 9 is the answer with mask 0x40.
  for (;; raw++) {
    const uint8_t b = built.bytes[raw];
    // This test must precede the count check; otherwise an inserted 03 directly before the wanted
    // byte would be returned in its place.
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    if (count == bit / 8) break;
    count++;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return {raw, static_cast<uint8_t>(0x80u >> (bit % 8))};
}

std::vector<bool> flags_of(const BuiltSlice& built, const Bytes& bytes) {
  std::vector<bool> flags;
  for (size_t i = 0; i < built.flag_bits.size(); i++) {
    // The position comes from the slice as built and the bit from the other buffer, so both must
    // have the same length and the same 03 bytes.
    auto [index, mask] = flag_location(built, i);
    flags.push_back((bytes[index] & mask) != 0);
  }
  return flags;
}

// The slice with its flags set to `flags` and no other change.
Bytes with_flags(const BuiltSlice& built, const std::vector<bool>& flags) {
  Bytes bytes = built.bytes;
  for (size_t i = 0; i < flags.size(); i++) {
    // Located in built.bytes and not in the copy, so flags already changed cannot disturb the zero
    // runs that the mapping depends on.
    auto [index, mask] = flag_location(built, i);
    bytes[index] = static_cast<uint8_t>(flags[i] ? bytes[index] | mask : bytes[index] & ~mask);
  }
  return bytes;
}

TEST_F(BitstreamTest, RewriteVectors) {
  struct Case {
    const char* name;
    std::vector<bool> before;
    uint32_t n;
    bool ok;
    std::vector<bool> after;
  };
  // A rewrite clears the flags before entry n, sets flag n and leaves later ones alone, which is
  // enough because the parser takes the first set flag. Asking for entry 1 of one entry returns
  // false, but flag 0 has been cleared by then, so false does not promise an unchanged slice.
  for (const Case& c : std::initializer_list<Case>{
           {"1, 0, 0 to entry 2", {true, false, false}, 2, true, {false, false, true}},
           {"1, 0, 0 to entry 0", {true, false, false}, 0, true, {true, false, false}},
           {"0, 1, 1 to entry 0: later entries untouched", {false, true, true}, 0, true, {true, true, true}},
           {"one entry, entry 1 asked", {true}, 1, false, {false}},
       }) {
    SCOPED_TRACE(c.name);
    use(1, 4);
    const BuiltSlice built = h265_slice({.used = c.before, .deltas = {0, 1, 2}});
    Bytes bytes = built.bytes;
    EXPECT_EQ(rewrite(&bytes, c.n), c.ok);
    EXPECT_EQ(bytes.size(), built.bytes.size());
    EXPECT_EQ(flags_of(built, bytes), c.after);
    EXPECT_EQ(bytes, with_flags(built, c.after));  // nothing else changed
    SliceInfo info;
    if (c.ok) {
      EXPECT_TRUE(slice(bytes, &info));
      EXPECT_EQ(info.reference_frame, c.n);
    }
  }
}

TEST_F(BitstreamTest, RewriteRefusals) {
  struct Case {
    const char* name;
    Bytes data;
    uint32_t codec;
    const char* message;  // null: refused silently
  };
  for (const Case& c : std::initializer_list<Case>{
           {"H.264", h264_slice({}), 0, nullptr},
           {"IDR unit", h265_slice({.nal_unit_type = 20, .slice_type = 2}).bytes, 1,
            "slice_set_reference_frame_h265: Unexpected NAL unit type 20"},
           {"I slice", h265_slice({.slice_type = 2, .used = {true, false}}).bytes, 1,
            "slice_set_reference_frame_h265: Not P slice"},
           {"set from the SPS", h265_slice({.sps_set = true}).bytes, 1, nullptr},
           {"no negative entries", h265_slice({.used = {}}).bytes, 1, nullptr},
           {"17 negative entries", h265_slice({.used = std::vector<bool>(17, true)}).bytes, 1,
            "slice_set_reference_frame_h265: Unexpected num_negative_pics 17"},
       }) {
    SCOPED_TRACE(c.name);
    logs.clear();
    use(c.codec, 4);
    Bytes bytes = c.data;
    EXPECT_FALSE(rewrite(&bytes, 1));
    EXPECT_EQ(bytes, c.data);
    if (c.message == nullptr) {
      EXPECT_EQ(warnings(), "");
    } else {
      EXPECT_TRUE(logs.contains(c.message)) << logs.dump();
    }
  }
}

TEST_F(BitstreamTest, RewriteAcrossAnEmulationPreventionByte) {
  // A 16-bit lsb of 0 and a first delta with 31 leading zeros: runs of zero bytes that the
  // escaping breaks with 03 bytes before the flags.
  use(1, 12);
  // Flag 0 is payload bit 91: byte 11, mask 0x10. Two 03 bytes come before it, which puts it at
  // index 19 (6 + 11 + 2). Flag 1 is bit 93 in the same byte, mask 0x04, so the rewrite turns 0x1A
  // into 0x0E.
  const BuiltSlice built = h265_slice(
      {.poc_lsb_bits = 16, .poc_lsb = 0, .used = {true, false, false}, .deltas = {0x7fffffff, 0, 0}});
  size_t epbs = 0;
  for (size_t i = 6; i + 2 < flag_location(built, 0).first; i++) {
    if (built.bytes[i] == 0 && built.bytes[i + 1] == 0 && built.bytes[i + 2] == 3) epbs++;
  }
  // Without an inserted byte ahead of the flags the test would prove nothing, so it stops here if
  // the layout ever changes.
  ASSERT_GT(epbs, 0u);
  SliceInfo info;
  ASSERT_TRUE(slice(built.bytes, &info));
  EXPECT_EQ(info.reference_frame, 0u);

  Bytes bytes = built.bytes;
  EXPECT_TRUE(rewrite(&bytes, 1));
  // Exactly the two flag bits changed; every 03 byte stays.
  EXPECT_EQ(bytes, with_flags(built, {false, true, false}));
  ASSERT_TRUE(slice(bytes, &info));
  EXPECT_EQ(info.reference_frame, 1u);
}

TEST_F(BitstreamTest, RewriteRefusesAFlipThatMakesAStartCodePattern) {
  // A layout where flag 0 is the only set bit of a byte after 00 00: clearing it would turn the
  // slice into 00 00 00.
  for (uint32_t log2 = 0; log2 <= 12; log2++) {
    for (uint32_t pps_id = 0; pps_id < 8; pps_id++) {
      use(1, log2);
      // The delta 0xffff is coded as 16 zeros, a 1 and 16 zeros, so two zero bytes precede flag 0
      // when it starts a byte. Its bit position is 46 + log2 + the length of the pps_id code. The
      // first hit is log2 1 with pps_id 0: 46 + 1 + 1 = 48, byte 6, mask 0x80.
      const BuiltSlice built = h265_slice(
          {.pps_id = pps_id, .poc_lsb_bits = log2 + 4, .used = {true, false}, .deltas = {0xffff, 0xffff}});
      auto [index, mask] = flag_location(built, 0);
      if (built.bytes[index] != mask || built.bytes[index - 1] != 0 || built.bytes[index - 2] != 0) continue;
      Bytes bytes = built.bytes;
      // Entry 1 exists, so only the byte pattern can cause the refusal, and flag 0 must still be
      // set afterwards.
      EXPECT_FALSE(rewrite(&bytes, 1));
      EXPECT_EQ(bytes, built.bytes);
      // The slice still reads as before.
      SliceInfo info;
      EXPECT_TRUE(slice(bytes, &info));
      EXPECT_EQ(info.reference_frame, 0u);
      return;
    }
  }
  // Keeps the test from passing without having tried a single rewrite.
  FAIL() << "no layout puts flag 0 alone after 00 00";
}

}  // namespace
}  // namespace core
