/*
 * Wraps OpenSSL handles so that callers see a key pair object and an HMAC function instead of raw
 * calls. The constructor makes the private key and stores its encoded public half once;
 * deriveSecret only reads that key and builds its own peer key and context on each call. Temporary
 * OpenSSL objects sit in unique_ptrs with the deleters below, while the pair's own key is a plain
 * pointer released by the destructor. Key generation and HMAC failures throw, but a bad peer key
 * gives an empty result with a reason.
 */
#include "testing/console_sim/stream_keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>

#include <memory>
#include <stdexcept>

namespace sim {
namespace {

constexpr char kCurve[] = "secp256k1";

struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeContext {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct FreeParamBuilder {
  void operator()(OSSL_PARAM_BLD* builder) const { OSSL_PARAM_BLD_free(builder); }
};
struct FreeParams {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;
using ContextPtr = std::unique_ptr<EVP_PKEY_CTX, FreeContext>;

// A public key object from the encoded point; the point is decoded (and so checked to lie on
// the curve) while the key is made.
KeyPtr publicKeyFrom(std::span<const uint8_t> point) {
  // The builder keeps pointers to the curve name and the point's bytes until
  // OSSL_PARAM_BLD_to_param copies them, so both must stay alive up to that call.
  std::unique_ptr<OSSL_PARAM_BLD, FreeParamBuilder> builder(OSSL_PARAM_BLD_new());
  if (!builder || !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
    return nullptr;
  std::unique_ptr<OSSL_PARAM, FreeParams> params(OSSL_PARAM_BLD_to_param(builder.get()));
  ContextPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return KeyPtr(key);
}

}  // namespace

std::array<uint8_t, 32> hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
            &length) ||
      length != out.size())
    throw std::runtime_error("HMAC-SHA256 failed");
  return out;
}

StreamKeyPair::StreamKeyPair() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurve);
  if (!key) throw std::runtime_error("secp256k1 key generation failed");
  key_ = key;
  publicKey_.resize(kEcPublicKeySize);
  size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, publicKey_.data(),
                                      publicKey_.size(), &length) != 1 ||
      length != kEcPublicKeySize) {
    // A throwing constructor never reaches the destructor, so the key has to be freed here.
    EVP_PKEY_free(key);
    throw std::runtime_error("secp256k1 public key encoding failed");
  }
}

StreamKeyPair::~StreamKeyPair() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::optional<Secret32> StreamKeyPair::deriveSecret(std::span<const uint8_t> peerKey,
                                                    std::string* error) const {
  const auto fail = [&](const char* why) -> std::optional<Secret32> {
    if (error) *error = why;
    return std::nullopt;
  };
  KeyPtr peer = publicKeyFrom(peerKey);
  if (!peer) return fail("not a secp256k1 point");
  ContextPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, static_cast<EVP_PKEY*>(key_), nullptr));
  if (!context || EVP_PKEY_derive_init(context.get()) != 1) return fail("derivation could not start");
  // The last argument asks OpenSSL to validate the peer key as well as attach it.
  if (EVP_PKEY_derive_set_peer_ex(context.get(), peer.get(), 1) != 1) return fail("peer key refused");
  Secret32 secret{};
  // In: the room in the buffer. Out: the bytes written, which must be the full 32, with leading
  // zeros of X kept.
  size_t length = secret.size();
  if (EVP_PKEY_derive(context.get(), secret.data(), &length) != 1 || length != secret.size())
    return fail("derivation failed");
  return secret;
}

}  // namespace sim
