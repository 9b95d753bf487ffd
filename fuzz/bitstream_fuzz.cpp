// Access units and stream headers into the bitstream parser: the header parse, the slice parse
// and the H.265 reference rewrite, for either codec and any kept header value (also the rejected
// ones above 12). The first two input bytes choose codec, kept value and requested reference.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "console_link/core/stream/bitstream.h"

using namespace core;

namespace {

// Positions of 00 00 followed by 00 to 03 (start codes and emulation prevention).
std::vector<size_t> patterns(const std::vector<uint8_t>& bytes) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 2 < bytes.size(); i++) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] <= 3) at.push_back(i);
  }
  return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Log log{};
  log_init(&log, 0, nullptr, nullptr);
  Bitstream bitstream{};
  bitstream_init(&bitstream, &log, data[0] & 1);
  const uint32_t reference = data[1] & 0x1f;
  // Exactly sized copies, so any access beyond the data is caught.
  std::vector<uint8_t> bytes(data + 2, data + size);
  const uint32_t n = static_cast<uint32_t>(bytes.size());

  if (data[0] & 2) {
    bitstream_parse_header(&bitstream, bytes.data(), n);
  } else {
    bitstream.log2_max_minus4 = data[0] >> 2;  // 0 to 63
  }
  SliceInfo info{SLICE_KIND_OTHER, REFERENCE_FRAME_NONE};
  bitstream_parse_slice(&bitstream, bytes.data(), n, &info);
  const std::vector<uint8_t> before = bytes;
  bitstream_set_reference_frame(&bitstream, bytes.data(), n, reference);
  // A rewrite, also a failed one, never makes or breaks a start code or emulation-prevention
  // pattern.
  if (patterns(before) != patterns(bytes)) __builtin_trap();
  bitstream_parse_slice(&bitstream, bytes.data(), n, &info);
  return 0;
}
