// The console's half of the stream key exchange, on OpenSSL 3's EVP interface alone: its own
// secp256k1 key pair, the shared secret with a client's public key (plain ECDH: the X coordinate
// of the shared point, 32 bytes, no key-derivation function), and HMAC-SHA256 for the signatures
// each side makes of its public key with the session's handshake key.
//
//   sim::StreamKeyPair console;                       // a fresh pair
//   console.publicKey();                              // 04 || X || Y, 65 bytes
//   auto secret = console.deriveSecret(clientKey);    // none for a key that is not on the curve
//   auto sig = sim::hmacSha256(handshakeKey, clientKey);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

using Secret32 = std::array<uint8_t, 32>;

inline constexpr size_t kEcPublicKeySize = 65;  // uncompressed point

std::array<uint8_t, 32> hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

class StreamKeyPair {
 public:
  // Generates a pair; throws std::runtime_error when OpenSSL cannot.
  StreamKeyPair();
  ~StreamKeyPair();
  StreamKeyPair(const StreamKeyPair&) = delete;
  StreamKeyPair& operator=(const StreamKeyPair&) = delete;

  const std::vector<uint8_t>& publicKey() const { return publicKey_; }
  // The shared secret with a peer's uncompressed (or compressed) secp256k1 point; none, with the
  // reason, when the bytes are not a point on the curve or the derivation fails.
  std::optional<Secret32> deriveSecret(std::span<const uint8_t> peerKey, std::string* error = nullptr) const;

 private:
  void* key_ = nullptr;  // EVP_PKEY
  std::vector<uint8_t> publicKey_;
};

}  // namespace sim
