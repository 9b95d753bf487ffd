/*
 * Carries out the key exchange through OpenSSL's provider-based key objects. ecdh_init comes
 * first, as it creates the key pair that exporting and deriving both read, and ecdh_fini releases
 * it. The console's raw octets become a temporary key object that lives only for one derivation.
 * Functions with a result return 0 for success and 1 for failure.
 */
#include "console_link/core/crypto/ecdh.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>

namespace core {
namespace {

constexpr char kCurve[] = "secp256k1";

// The console's public key as a key object of the curve; null when it is not a point on it.
EVP_PKEY* remote_key_from_octets(const uint8_t* octets, size_t len) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return nullptr;
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  // The chain stops at the first failure and leaves the later pointers null. The free functions
  // below accept null, so one cleanup path serves every outcome.
  if (OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, octets, len) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) && (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)) &&
      EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

}  // namespace

int ecdh_init(Ecdh* ecdh) {
  ecdh->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurve);
  return ecdh->key ? 0 : 1;
}

void ecdh_fini(Ecdh* ecdh) {
  EVP_PKEY_free(ecdh->key);
  // With the pointer cleared, a second fini does nothing and the other calls return 1 instead of
  // using a freed key.
  ecdh->key = nullptr;
}

int ecdh_get_local_pub_key(const Ecdh* ecdh, uint8_t* key, size_t* key_len, const uint8_t* handshake_key,
                           uint8_t* sig, size_t* sig_len) {
  if (!ecdh->key) return 1;
  size_t written = 0;
  // *key_len passes the capacity in, and written receives the real length, which is also the
  // length the HMAC covers.
  if (EVP_PKEY_get_octet_string_param(ecdh->key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, key, *key_len,
                                      &written) != 1 ||
      written == 0)
    return 1;
  *key_len = written;
  // HMAC takes no output capacity, so the room must be checked before the call. A failure from
  // here on leaves the key and *key_len already written.
  if (*sig_len < kEcdhSigSize) return 1;
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha256(), handshake_key, static_cast<int>(kEcdhHandshakeKeySize), key, written, sig,
            &mac_len))
    return 1;
  *sig_len = mac_len;
  return 0;
}

int ecdh_derive_secret(const Ecdh* ecdh, uint8_t* secret, const uint8_t* remote_key, size_t remote_key_len,
                       const uint8_t*, const uint8_t* remote_sig, size_t remote_sig_len) {
  if (!ecdh->key || !remote_key || remote_key_len == 0 || !remote_sig || remote_sig_len == 0) return 1;
  EVP_PKEY* peer = remote_key_from_octets(remote_key, remote_key_len);
  if (!peer) return 1;
  int result = 1;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, ecdh->key, nullptr);
  size_t len = 0;
  // The final 1 asks OpenSSL to validate the peer key. The derive call with a null buffer only
  // reports the size, so a secret of unexpected size is refused before anything is written to the
  // 32-byte output.
  if (ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer_ex(ctx, peer, 1) == 1 &&
      EVP_PKEY_derive(ctx, nullptr, &len) == 1 && len == kEcdhSecretSize) {
    // The length is tested again because this call stores the actual size in len.
    if (EVP_PKEY_derive(ctx, secret, &len) == 1 && len == kEcdhSecretSize) result = 0;
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  return result;
}

}  // namespace core
