// Base64 on arbitrary text: decoding never writes past the given capacity, and what it decodes
// encodes back to text that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console_link/core/base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the capacity, so short buffers are tried as often as long ones.
  const size_t capacity = data[0];
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t textLen = size - 1;
  std::vector<uint8_t> out(capacity);
  size_t len = capacity;
  if (core::base64_decode(text, textLen, out.data(), &len) != core::ErrorCode::Success) return 0;
  if (len > capacity) std::abort();

  std::vector<char> encoded(core::base64_encoded_size(len));
  if (core::base64_encode(out.data(), len, encoded.data(), encoded.size()) != core::ErrorCode::Success)
    std::abort();
  std::vector<uint8_t> again(len);
  size_t againLen = len;
  if (core::base64_decode(encoded.data(), encoded.size() - 1, again.data(), &againLen) !=
          core::ErrorCode::Success ||
      againLen != len || (len > 0 && std::memcmp(again.data(), out.data(), len) != 0)) {
    std::abort();
  }
  return 0;
}
