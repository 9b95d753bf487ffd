// Formatting of the registration request.
#include "console_link/core/regist/regist_request.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "console_link/core/base/base64.h"
#include "console_link/core/crypto/rp_constants.h"
#include "console_link/core/crypto/rp_version.h"

namespace core {
namespace {

// Builds the two parts of a registration request in caller-supplied buffers. The body comes first:
// a filled block supplies the key positions, the cipher is keyed, the encoded seed goes into the
// block, and the identity text behind it is encrypted in place. The header is formatted separately
// because it states the finished body's size. Both parts depend on the target, which selects key
// derivation, identity fields, request path and version line. Nothing is kept between calls; the
// keyed cipher stays with the caller.
constexpr uint8_t kBlockFill = 'A';
constexpr size_t kIvSeedOffsetPre10 = 284;
constexpr size_t kIvSeedHighOffset = 199;  // bytes 8..15 of the encoded seed
constexpr size_t kIvSeedLowOffset = 401;   // bytes 0..7
// 1024 - 480 = 544 bytes including the terminating zero, so the identity text can have at most 543
// characters.
constexpr size_t kIdentityMax = kRegistPayloadMax - kRegistBlockSize;

// Keys the cipher and writes the encoded IV seed into the block.
ErrorCode key_block(const RegistInfo* info, const uint8_t* ambassador, RpCrypt* crypt, uint8_t* block) {
  uint8_t encoded[16];
  ErrorCode err;
  // This test comes before the one for PSN values, so a target below kTargetPs4V10 is keyed from
  // the PIN even when holepunch_regist_info is set.
  if (info->target < kTargetPs4V10) {
    err = rpcrypt_init_regist_ps4_pre10(crypt, ambassador, info->pin);
    if (err == ErrorCode::Success) err = rpcrypt_encode_iv_seed_ps4_pre10(encoded, ambassador);
    if (err != ErrorCode::Success) return err;
    std::memcpy(block + kIvSeedOffsetPre10, encoded, sizeof encoded);
    return ErrorCode::Success;
  }

  // The key positions come from the filled block itself.
  const size_t key_pos_key = block[397] & 0x1f;
  // With the fill 'A' (0x41) the key position is 0x41 & 0x1f = 1 and the seed position is 0x41 >>
  // 3 = 8. Another fill byte changes both.
  const size_t key_pos_seed = block[0] >> 3;
  const HolepunchRegistInfo* psn = info->holepunch_regist_info;
  if (psn != nullptr) {
    err = rpcrypt_init_regist_psn(crypt, info->target, ambassador, key_pos_key, psn->custom_data1,
                                  psn->value_a, psn->value_b);
    if (err == ErrorCode::Success)
      err = rpcrypt_encode_iv_seed_psn(info->target, key_pos_seed, encoded, ambassador);
  } else {
    err = rpcrypt_init_regist(crypt, info->target, ambassador, key_pos_key, info->pin);
    if (err == ErrorCode::Success)
      err = rpcrypt_encode_iv_seed(info->target, key_pos_seed, encoded, ambassador);
  }
  if (err != ErrorCode::Success) return err;
  // The two halves cover bytes 199..206 and 401..408. Neither touches byte 0 or 397, so the
  // finished block still yields the positions used here; keep that when moving an offset.
  std::memcpy(block + kIvSeedHighOffset, encoded + 8, 8);
  std::memcpy(block + kIvSeedLowOffset, encoded, 8);
  return ErrorCode::Success;
}

// The client's identity: its type and the PSN online id (older PS4 protocols) or account id.
ErrorCode format_identity(const RegistInfo* info, char* out, size_t* length) {
  int written;
  if (info->target < kTargetPs4V10 && info->psn_online_id != nullptr) {
    written =
        snprintf(out, kIdentityMax, "Client-Type: Windows\r\nNp-Online-Id: %s\r\n", info->psn_online_id);
  } else {
    // Room for 64 hex digits and the zero, that is, an id of up to 32 bytes. The plain text
    // remains for older targets that have no online id.
    char client_type[65] = "Windows";
    if (info->target >= kTargetPs4V10) {
      const RpConstants* constants = rp_constants();
      if (constants == nullptr) return ErrorCode::Uninitialized;
      for (size_t i = 0; i < sizeof constants->client_type_id; i++) {
        // Each pass writes two digits and a zero; the next pass overwrites that zero, and the last
        // one ends the string.
        snprintf(client_type + 2 * i, 3, "%02x", constants->client_type_id[i]);
      }
    }
    // Eight bytes encode to 12 base64 characters, 13 with the zero.
    char account_id[16];
    const ErrorCode err =
        base64_encode(info->psn_account_id, sizeof info->psn_account_id, account_id, sizeof account_id);
    if (err != ErrorCode::Success) return err;
    written = snprintf(out, kIdentityMax, "Client-Type: %s\r\nNp-AccountId: %s\r\n", client_type, account_id);
    OPENSSL_cleanse(account_id, sizeof account_id);
  }
  if (written < 0) return ErrorCode::Unknown;
  // snprintf returns the length the full text needs, so a result equal to the limit already means
  // a cut text.
  if (static_cast<size_t>(written) >= kIdentityMax) return ErrorCode::BufTooSmall;
  *length = static_cast<size_t>(written);
  return ErrorCode::Success;
}

const char* request_path(int32_t target) {
  switch (target) {
    case kTargetPs4V8:
    case kTargetPs4V9:
      return "/sce/rp/regist";
    case kTargetPs5Unknown:
    case kTargetPs5V1:
      return "/sie/ps5/rp/sess/rgst";
    // Reached by PS4 targets from kTargetPs4V10 on, and by any value not listed above.
    default:
      return "/sie/ps4/rp/sess/rgst";
  }
}

}  // namespace

ErrorCode regist_format_payload(const RegistInfo* info, const uint8_t* ambassador, RpCrypt* crypt,
                                uint8_t* payload, size_t* payload_size) {
  // Must precede key_block, which reads its key positions from the filled bytes.
  std::memset(payload, kBlockFill, kRegistBlockSize);
  ErrorCode err = key_block(info, ambassador, crypt, payload);
  if (err != ErrorCode::Success) return err;

  char* identity = reinterpret_cast<char*>(payload + kRegistBlockSize);
  size_t identity_length = 0;
  err = format_identity(info, identity, &identity_length);
  if (err != ErrorCode::Success) return err;
  // Only the identity is encrypted, in place and from offset 0 of the key stream; the block before
  // it stays as it is, with the encoded seed readable.
  err = rpcrypt_encrypt(crypt, 0, payload + kRegistBlockSize, payload + kRegistBlockSize, identity_length);
  if (err != ErrorCode::Success) return err;
  *payload_size = kRegistBlockSize + identity_length;
  return ErrorCode::Success;
}

ErrorCode regist_format_header(const RegistInfo* info, size_t payload_size, char* header,
                               size_t* header_size) {
  const char* host =
      info->holepunch_regist_info != nullptr ? info->holepunch_regist_info->local_addr : "10.0.2.15";
  // The precision limits how much of the address is read to kHolepunchLocalAddrSize - 1
  // characters.
  int written = snprintf(header, kRegistHeaderMax,
                         "POST %s HTTP/1.1\r\n HTTP/1.1\r\nHOST: %.*s\r\nUser-Agent: remoteplay Windows\r\n"
                         "Connection: close\r\nContent-Length: %llu\r\n",
                         request_path(info->target), static_cast<int>(kHolepunchLocalAddrSize - 1), host,
                         static_cast<unsigned long long>(payload_size));
  if (written < 0) return ErrorCode::Unknown;
  size_t length = static_cast<size_t>(written);
  // Also keeps the remaining size passed to the next snprintf at 1 or more; without it the
  // unsigned subtraction could wrap.
  if (length >= kRegistHeaderMax) return ErrorCode::BufTooSmall;

  // Targets below kTargetPs4V9 send no version line.
  if (info->target >= kTargetPs4V9) {
    const char* version = rp_version_string(info->target);
    if (version == nullptr) return ErrorCode::Unknown;
    written = snprintf(header + length, kRegistHeaderMax - length, "RP-Version: %s\r\n", version);
    if (written < 0) return ErrorCode::Unknown;
    length += static_cast<size_t>(written);
    if (length >= kRegistHeaderMax) return ErrorCode::BufTooSmall;
  }
  // The empty line ends the header. The reported size leaves out the terminating zero.
  written = snprintf(header + length, kRegistHeaderMax - length, "\r\n");
  if (written < 0) return ErrorCode::Unknown;
  length += static_cast<size_t>(written);
  if (length >= kRegistHeaderMax) return ErrorCode::BufTooSmall;
  *header_size = length;
  return ErrorCode::Success;
}

}  // namespace core
