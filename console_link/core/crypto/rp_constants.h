// The protocol's constant material (payload-cipher tables, keys, addends and XOR constants, and
// the registration's client-type identifier). None of it is compiled in: it is read from the JSON
// file named by CORVEL_RP_CONSTANTS, whose fields are lowercase hexadecimal strings of fixed
// length. Without a valid file every operation that needs the constants fails with Uninitialized.
#pragma once

#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/base/log.h"

namespace core {

inline constexpr const char* kRpConstantsEnv = "CORVEL_RP_CONSTANTS";

struct RpConstants {
  // 16 rows of 32 columns: byte 32 * i + k for output position i and key position k.
  uint8_t iv_seed_encoding_table_ps4[512];
  uint8_t iv_seed_encoding_table_ps5[512];
  uint8_t regist_key_table_ps4[512];
  uint8_t regist_key_table_ps5[512];
  // 32 rows of 112 bytes, a row chosen by a nonce byte divided by 8.
  uint8_t session_iv_seed_table_ps4[3584];
  uint8_t session_iv_seed_table_ps5[3584];
  uint8_t session_key_table_ps4[3584];
  uint8_t session_key_table_ps5[3584];
  uint8_t regist_base_key[16];        // registration with a PS4 of protocol 8.0 or 9.0
  uint8_t iv_hmac_key_ps5[16];        // target 1000100
  uint8_t iv_hmac_key_ps4_pre10[16];  // targets 800 and 900
  uint8_t iv_hmac_key_other[16];      // every other target
  uint8_t session_pre10_iv_addends[16];
  uint8_t session_pre10_iv_xors[16];
  uint8_t session_pre10_key_addends[16];
  uint8_t session_pre10_key_xors[16];
  uint8_t session_ps4_iv_addend;
  uint8_t session_ps4_key_addend;
  uint8_t session_ps5_iv_addend;
  uint8_t session_ps5_key_addend;
  uint8_t iv_seed_encoding_addend_ps4;
  uint8_t iv_seed_encoding_addend_ps5;
  uint8_t iv_seed_encoding_psn_addend_ps4;
  uint8_t iv_seed_encoding_psn_addend_ps5;
  uint8_t iv_seed_encoding_pre10_addends[16];
  uint8_t iv_seed_encoding_pre10_xors[16];
  uint8_t client_type_id[32];  // sent as its 64 lowercase hexadecimal digits
};

// Reads one constants file into *out. Any problem (unreadable file, not a JSON object, a field
// missing, not a string, of the wrong length or not lowercase hexadecimal) is logged as one error
// line that names the file and the field, and gives Uninitialized; *out is then unspecified.
ErrorCode rp_constants_read_file(const char* path, RpConstants* out, const Log* log);

// (Re)reads the file named by CORVEL_RP_CONSTANTS into the process-wide set, logging a failure
// once through `log`. On failure the process-wide set is absent. Sets handed out earlier stay
// valid for the life of the process.
ErrorCode rp_constants_load(const Log* log);

// The process-wide set, read on first use when rp_constants_load has not run; null when it could
// not be read.
const RpConstants* rp_constants();

}  // namespace core
