/*
 * Converts absolute paths to file URLs and back, escaping and decoding byte by byte.
 */
#include "CorvelMacNative/platform/api/text/file_url.h"

#include <cctype>
#include <string_view>

#include "common/hex_digit.h"

namespace platform {

std::optional<Url> fileUrlForPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  static const char* const digits = "0123456789ABCDEF";
  std::string escaped = "file://";
  for (unsigned char c : path) {
    // '%' is not in the accepted set, so a literal one becomes "%25" and survives the round trip.
    // A space, 0x20, becomes "%20", and a multi-byte character gets one escape per byte.
    if (std::isalnum(c) != 0 ||
        std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      escaped += static_cast<char>(c);
    } else {
      escaped += '%';
      escaped += digits[c >> 4];
      escaped += digits[c & 15];
    }
  }
  return Url::parse(escaped);
}

std::optional<std::string> filePathOfUrl(const Url& url) {
  if (!url.scheme || (*url.scheme != "file" && *url.scheme != "FILE")) return std::nullopt;
  if (!url.host.empty() && url.host != "localhost") return std::nullopt;
  std::string out;
  const std::string& path = url.path;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // A '%' without two hex digits after it is kept as it is. Decoding is a single pass, so
    // "%2520" gives "%20", not a space.
    if (path[i] == '%' && i + 2 < path.size() && hex::digitValue(path[i + 1]) >= 0 &&
        hex::digitValue(path[i + 2]) >= 0) {
      out += static_cast<char>(hex::digitValue(path[i + 1]) * 16 + hex::digitValue(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

}  // namespace platform
