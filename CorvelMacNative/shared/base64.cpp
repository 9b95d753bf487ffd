// The daemon's face of the common Base64 codec: the padded encoding and the strict reading.
#include "CorvelMacNative/shared/base64.h"

#include "common/base64.h"

namespace shared {

std::string base64Encode(std::span<const std::uint8_t> bytes) { return base64::encode(bytes); }

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  return base64::decodeStrict(text);
}

}  // namespace shared
