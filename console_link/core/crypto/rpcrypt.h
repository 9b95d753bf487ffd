// The payload cipher of the control channel, the launch specification and the registration:
// AES-128-CFB with a per-message IV derived by HMAC-SHA256 from the IV seed and a counter, and the
// derivations of its key and IV seed. The constant material comes from rp_constants(); every
// operation that needs it fails with Uninitialized when it is absent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/crypto/rp_version.h"

namespace core {

inline constexpr size_t kRpCryptKeySize = 16;
// Key positions select a column of the 16 x 32 registration tables.
inline constexpr size_t kRpCryptKeyPositions = 32;

struct RpCrypt {
  int32_t target;
  uint8_t key[kRpCryptKeySize];      // AES-128 payload key
  uint8_t iv_seed[kRpCryptKeySize];  // input of every message's IV
};

// Session keys from the console's nonce and the client's RP key. 11 for a target it has no
// derivation for (below 1000 other than 800 and 900); both outputs are then left untouched.
ErrorCode rpcrypt_derive_auth_keys(int32_t target, uint8_t* key_out, uint8_t* iv_seed_out,
                                   const uint8_t* nonce, const uint8_t* rp_key);

// Sets the target and derives the session's key and IV seed; a failure leaves the record as it was.
ErrorCode rpcrypt_init_auth(RpCrypt* rpcrypt, int32_t target, const uint8_t* nonce, const uint8_t* rp_key);

// Registration with a PS4 of protocol 10.0 or a PS5, keyed by the PIN. 11 for a target below 1000
// or a key position above 31 (the record is then unchanged).
ErrorCode rpcrypt_init_regist(RpCrypt* rpcrypt, int32_t target, const uint8_t* iv_seed, size_t key_pos,
                              uint32_t pin);

// Registration through the internet path: the console's PSN data replaces the PIN. 11 as above,
// 1 when the inner encryption fails.
ErrorCode rpcrypt_init_regist_psn(RpCrypt* rpcrypt, int32_t target, const uint8_t* iv_seed, size_t key_pos,
                                  const uint8_t* psn_block, const uint8_t* psn_key,
                                  const uint8_t* psn_iv_seed);

// Registration with a PS4 of protocol 8.0 or 9.0; the target becomes 900.
ErrorCode rpcrypt_init_regist_ps4_pre10(RpCrypt* rpcrypt, const uint8_t* iv_seed, uint32_t pin);

// The 16 bytes that carry a registration's IV seed to the console. 11 for a target below 1000 or a
// key position above 31.
ErrorCode rpcrypt_encode_iv_seed(int32_t target, size_t key_pos, uint8_t* out, const uint8_t* iv_seed);
ErrorCode rpcrypt_encode_iv_seed_psn(int32_t target, size_t key_pos, uint8_t* out, const uint8_t* iv_seed);
ErrorCode rpcrypt_encode_iv_seed_ps4_pre10(uint8_t* out, const uint8_t* iv_seed);

// AES-128-CFB over `length` bytes with the IV for `counter`; each call starts a fresh stream.
// `in` and `out` may be the same buffer. 1 on any failure (the output is then undefined).
ErrorCode rpcrypt_encrypt(const RpCrypt* rpcrypt, uint64_t counter, const uint8_t* in, uint8_t* out,
                          size_t length);
ErrorCode rpcrypt_decrypt(const RpCrypt* rpcrypt, uint64_t counter, const uint8_t* in, uint8_t* out,
                          size_t length);

}  // namespace core
