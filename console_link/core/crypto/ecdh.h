// The stream's key exchange on secp256k1: our key pair, its public half with an HMAC-SHA256
// signature made with the session's handshake key, and the 32-byte shared secret with the
// console's public key.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

namespace core {

inline constexpr size_t kEcdhPubKeySize = 65;  // uncompressed point: 0x04, X, Y
inline constexpr size_t kEcdhSigSize = 32;
inline constexpr size_t kEcdhSecretSize = 32;
inline constexpr size_t kEcdhHandshakeKeySize = 16;

struct Ecdh {
  EVP_PKEY* key;  // the key pair on secp256k1 (it carries its group); null after a failed init
};

// Generates a key pair; 1 (nothing kept) on any failure.
int ecdh_init(Ecdh* ecdh);
void ecdh_fini(Ecdh* ecdh);

// Writes the uncompressed public key (65 bytes) and its signature, HMAC-SHA256 keyed with the
// 16-byte handshake key over the key. *key_len and *sig_len are capacities in and lengths out.
// 1 on any failure.
int ecdh_get_local_pub_key(const Ecdh* ecdh, uint8_t* key, size_t* key_len, const uint8_t* handshake_key,
                           uint8_t* sig, size_t* sig_len);

// The 32-byte ECDH secret with the console's public key (no key-derivation function). The
// console's signature must be present; it is not verified. 1 when the key is not a point on the
// curve or the secret is not exactly 32 bytes.
int ecdh_derive_secret(const Ecdh* ecdh, uint8_t* secret, const uint8_t* remote_key, size_t remote_key_len,
                       const uint8_t* handshake_key, const uint8_t* remote_sig, size_t remote_sig_len);

}  // namespace core
