// The console's decrypted registration answer: the header-line parser and every key's reader on
// arbitrary text, for PS4 and PS5 key names, with every log level on so the logged key names are
// formatted too. Text fields must stay terminated inside their arrays.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console_link/core/base/log.h"
#include "console_link/core/regist/regist_response.h"

namespace {

void discard(uint32_t, const char* text, void*) { (void)std::strlen(text); }

template <size_t N>
void checkTerminated(const char (&field)[N]) {
  if (std::memchr(field, '\0', N) == nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t target = (data[0] & 1) ? 1000100 : 10000;  // PS5 or PS4 key names
  core::Log log;
  core::log_init(&log, core::kLogAll, discard, nullptr);

  std::vector<char> buf(data + 1, data + size);
  buf.push_back('\0');
  core::RegisteredHost host;
  if (core::regist_parse_response(&host, target, buf.data(), size - 1, &log) != core::ErrorCode::Success)
    return 0;
  if (host.target != target) std::abort();
  checkTerminated(host.ap_ssid);
  checkTerminated(host.ap_bssid);
  checkTerminated(host.ap_key);
  checkTerminated(host.ap_name);
  checkTerminated(host.console_nickname);
  return 0;
}
