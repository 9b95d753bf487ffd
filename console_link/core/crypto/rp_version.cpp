/*
 * Maps between numeric protocol targets and version text in both directions, and turns application
 * reason codes into messages. All three functions are stateless lookups that return string
 * literals or integers, so callers never free a result.
 */
#include "console_link/core/crypto/rp_version.h"

#include <cstring>

namespace core {

const char* rp_version_string(int32_t target) {
  switch (target) {
    case kTargetPs4V8:
      return "8.0";
    case kTargetPs4V9:
      return "9.0";
    case kTargetPs4V10:
      return "10.0";
    case kTargetPs5V1:
      return "1.0";
    default:
      return nullptr;
  }
}

// The lambda treats a null text as matching nothing, so null takes the same fallback as an
// unrecognised text. The PS5 test comes first because its fallback is 1000000, whereas the PS4
// path falls back to 0.
int32_t rp_version_parse(const char* text, bool is_ps5) {
  const auto is = [text](const char* version) { return text && std::strcmp(text, version) == 0; };
  if (is_ps5) return is("1.0") ? kTargetPs5V1 : kTargetPs5Unknown;
  if (is("8.0")) return kTargetPs4V8;
  if (is("9.0")) return kTargetPs4V9;
  if (is("10.0")) return kTargetPs4V10;
  return 0;
}

const char* app_reason_string(uint32_t code) {
  switch (code) {
    case 0x80108b02:
      return "Invalid PSN ID";
    case 0x80108b09:
      return "Regist failed, probably invalid PIN";
    case 0x80108b10:
      return "Remote is already in use";
    case 0x80108b11:
      return "RP-Version mismatch";
    case 0x80108b15:
      return "Remote Play on Console crashed";
    default:
      return "unknown";
  }
}

}  // namespace core
