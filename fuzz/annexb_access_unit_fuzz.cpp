// Access units from the network taken apart for the decoder: any bytes, either codec. Checks
// that every appended NAL unit is a complete length-prefixed copy of bytes of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console_link/bridge/annexb_access_unit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool hevc : {false, true}) {
    std::vector<uint8_t> out;
    const bridge::AccessUnitScan scan =
        bridge::convertAccessUnit(hevc, {data, size}, bridge::ParameterSets{}, out);
    size_t at = 0;
    size_t units = 0;
    while (at < out.size()) {
      if (out.size() - at < 4) abort();
      const size_t length =
          size_t(out[at]) << 24 | size_t(out[at + 1]) << 16 | size_t(out[at + 2]) << 8 | out[at + 3];
      if (length == 0 || length > out.size() - at - 4 || length > size) abort();
      at += 4 + length;
      ++units;
    }
    if (units != scan.pictureUnits) abort();
    for (const auto& set : scan.changedSets) {
      if (set && (set->data() < data || set->data() + set->size() > data + size)) abort();
    }
  }
  return 0;
}
