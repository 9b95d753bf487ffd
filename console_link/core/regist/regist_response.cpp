// Parsing of the console's registration answer.
#include "console_link/core/regist/regist_response.h"

#include <cstdlib>
#include <cstring>

#include "common/hex_digit.h"
#include "console_link/core/base/http_message.h"

namespace core {
namespace {

// Decodes the hexadecimal text into out (out_size bytes, zeroed first). With exact, the text must
// fill out completely; otherwise any even number of digits up to that size (none included).
bool parse_hex(const char* text, uint8_t* out, size_t out_size, bool exact) {
  std::memset(out, 0, out_size);
  const size_t length = strlen(text);
  if (length % 2 != 0 || length > 2 * out_size || (exact && length != 2 * out_size)) return false;
  for (size_t i = 0; i < length; i += 2) {
    const int high = hex::digitValue(text[i]);
    const int low = hex::digitValue(text[i + 1]);
    if (high < 0 || low < 0) {
      std::memset(out, 0, out_size);
      return false;
    }
    out[i / 2] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

// Copies a text field with its terminating zero, or leaves it empty when it does not fit.
void copy_text(char* field, size_t field_size, const char* key, const char* value, const Log* log) {
  const size_t length = strlen(value);
  if (length < field_size) {
    std::memcpy(field, value, length + 1);
  } else {
    field[0] = '\0';
    log_printf(log, kLogError, "Regist value for %s in response is too long", key);
  }
}

}  // namespace

ErrorCode regist_parse_response(RegisteredHost* host, int32_t target, char* buf, size_t length,
                                const Log* log) {
  HttpHeader* headers = nullptr;
  const ErrorCode err = http_header_parse(&headers, buf, length);
  if (err != ErrorCode::Success) {
    log_printf(log, kLogError, "Regist failed to parse response payload HTTP header");
    return err;
  }

  std::memset(host, 0, sizeof *host);
  host->target = target;
  const bool ps5 = target > 999999;
  const char* nickname_key = ps5 ? "PS5-Nickname" : "PS4-Nickname";
  const char* regist_key_key = ps5 ? "PS5-RegistKey" : "PS4-RegistKey";
  const char* mac_key = ps5 ? "PS5-Mac" : "PS4-Mac";
  bool have_regist_key = false;
  bool have_rp_key = false;
  bool have_mac = false;

  // The list runs from the last line to the first: for a repeated key the first occurrence is
  // visited last and decides both the value and whether it counts as present.
  for (const HttpHeader* header = headers; header != nullptr; header = header->next) {
    const char* key = header->key;
    const char* value = header->value;
    log_printf(log, kLogVerbose, "Regist response carries %s", key);
    if (strcmp(key, "AP-Ssid") == 0) {
      copy_text(host->ap_ssid, sizeof host->ap_ssid, key, value, log);
    } else if (strcmp(key, "AP-Bssid") == 0) {
      copy_text(host->ap_bssid, sizeof host->ap_bssid, key, value, log);
    } else if (strcmp(key, "AP-Key") == 0) {
      copy_text(host->ap_key, sizeof host->ap_key, key, value, log);
    } else if (strcmp(key, "AP-Name") == 0) {
      copy_text(host->ap_name, sizeof host->ap_name, key, value, log);
    } else if (strcmp(key, nickname_key) == 0) {
      copy_text(host->console_nickname, sizeof host->console_nickname, key, value, log);
    } else if (strcmp(key, regist_key_key) == 0) {
      have_regist_key = parse_hex(value, host->regist_key, sizeof host->regist_key, false);
      if (!have_regist_key) log_printf(log, kLogError, "Regist received invalid RegistKey in response");
    } else if (strcmp(key, "RP-KeyType") == 0) {
      host->rp_key_type = static_cast<uint32_t>(strtoul(value, nullptr, 0));
    } else if (strcmp(key, "RP-Key") == 0) {
      have_rp_key = parse_hex(value, host->rp_key, sizeof host->rp_key, true);
      if (!have_rp_key) log_printf(log, kLogError, "Regist received invalid key in response");
    } else if (strcmp(key, mac_key) == 0) {
      have_mac = parse_hex(value, host->console_mac, sizeof host->console_mac, true);
      if (!have_mac) log_printf(log, kLogError, "Regist received invalid MAC Address in response");
    } else if (strcmp(key, "RP-SupportCmd") == 0) {
      log_printf(log, kLogInfo, "RP-Support Cmd: %u", static_cast<unsigned>(strtoul(value, nullptr, 0)));
    } else {
      log_printf(log, kLogInfo, "Regist received unknown key %s in response payload", key);
    }
  }
  http_header_free(headers);

  if (!have_regist_key) {
    log_printf(log, kLogError, "Regist response is missing RegistKey (or it was invalid)");
    return ErrorCode::InvalidResponse;
  }
  if (!have_rp_key) {
    log_printf(log, kLogError, "Regist response is missing key (or it was invalid)");
    return ErrorCode::InvalidResponse;
  }
  if (!have_mac) {
    log_printf(log, kLogError, "Regist response is missing MAC Adress (or it was invalid)");
    return ErrorCode::InvalidResponse;
  }
  return ErrorCode::Success;
}

}  // namespace core
