/*
 * Derives AES-128 keys and IV seeds for sessions and registrations, and encrypts or decrypts
 * payloads with them. An init function fills an RpCrypt record, and the encrypt and decrypt calls
 * then read that record without changing it. The target stored in the record matters after setup
 * too, since it selects the HMAC key for each message's IV. The caller supplies the counter, so
 * both ends must use the same value for the same message. The encode functions work without a
 * record and turn a registration's IV seed into the form that is sent.
 */
#include "console_link/core/crypto/rpcrypt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "console_link/core/crypto/rp_constants.h"

namespace core {

namespace {

constexpr size_t kN = kRpCryptKeySize;
constexpr size_t kRegistTableColumns = 32;
constexpr size_t kSessionTableRow = 112;

// Splits the targets at 1000000, so 800, 900 and 1000 count as PS4. So does the 0 that
// rp_version_parse returns for unknown PS4 text, which is why callers check for a supported target
// before relying on this.
bool isPs4Family(int32_t target) { return target < kTargetPs5Unknown; }

// Byte of a 16 x 32 registration table for output position i and key position k.
uint8_t registCell(const uint8_t* table, size_t i, size_t k) { return table[kRegistTableColumns * i + k]; }

// The first 16 bytes of the session-table row that a nonce byte selects.
const uint8_t* sessionRow(const uint8_t* table, uint8_t nonce_byte) {
  // A byte divided by 8 gives 0 to 31, so the row stays inside the 32-row table. For example,
  // nonce byte 90 selects row 11 at offset 1232. Callers read only the first 16 of the row's 112
  // bytes.
  return table + kSessionTableRow * (nonce_byte / 8);
}

// Target 1000000 uses the PS5 tables elsewhere but gets the general key here, because only 1000100
// matches the PS5 test. Changing a record's target therefore changes the IVs even when its key and
// seed stay the same.
const uint8_t* hmacKeyFor(const RpConstants& c, int32_t target) {
  if (target == kTargetPs5V1) return c.iv_hmac_key_ps5;
  if (target == kTargetPs4V8 || target == kTargetPs4V9) return c.iv_hmac_key_ps4_pre10;
  return c.iv_hmac_key_other;
}

// The IV-seed encoding table and family addend of a registration target (PIN or PSN variant).
struct IvSeedEncoding {
  const uint8_t* table;
  uint8_t addend;
};

// Checks the arguments before loading the constants, so a bad target or key position gives
// InvalidData even when the constants are absent. On failure enc is left unset and must not be
// read.
ErrorCode ivSeedEncoding(int32_t target, size_t key_pos, bool psn, IvSeedEncoding* enc) {
  if (target < kTargetPs4V10 || key_pos >= kRpCryptKeyPositions) return ErrorCode::InvalidData;
  const RpConstants* c = rp_constants();
  if (!c) return ErrorCode::Uninitialized;
  if (isPs4Family(target)) {
    enc->table = c->iv_seed_encoding_table_ps4;
    enc->addend = psn ? c->iv_seed_encoding_psn_addend_ps4 : c->iv_seed_encoding_addend_ps4;
  } else {
    enc->table = c->iv_seed_encoding_table_ps5;
    enc->addend = psn ? c->iv_seed_encoding_psn_addend_ps5 : c->iv_seed_encoding_addend_ps5;
  }
  return ErrorCode::Success;
}

// Runs one message through AES-128-CFB. The IV is the first 16 bytes of HMAC-SHA256 over the IV
// seed followed by the counter. Nothing carries over between calls, so the same record and counter
// always give the same keystream start, and messages can be processed in any order.
ErrorCode crypt(const RpCrypt* rpcrypt, uint64_t counter, const uint8_t* in, uint8_t* out, size_t length,
                bool encrypt) {
  const RpConstants* c = rp_constants();
  if (!c) return ErrorCode::Uninitialized;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return ErrorCode::Unknown;

  uint8_t hmacInput[kN + 8];
  std::memcpy(hmacInput, rpcrypt->iv_seed, kN);
  // Appends the counter with its highest byte first, whatever the host's byte order. Counter
  // 0x0102 gives six zero bytes, then 01 and 02.
  for (int i = 0; i < 8; i++) hmacInput[kN + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  // From here on, ok carries any failure forward, so later steps are skipped but the context is
  // still freed at the single exit below.
  bool ok = HMAC(EVP_sha256(), hmacKeyFor(*c, rpcrypt->target), kN, hmacInput, sizeof(hmacInput), digest,
                 &digestLen) != nullptr &&
            digestLen >= kN;
  ok = ok &&
       EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, rpcrypt->key, digest, encrypt ? 1 : 0) == 1 &&
       EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  // One stream over the whole input, fed in pieces that fit the API's int lengths.
  size_t done = 0;
  // With a length of zero the loop never runs and the call succeeds without touching out. The
  // context keeps its CFB state between pieces, so splitting the input does not change the result.
  while (ok && done < length) {
    const int piece = static_cast<int>(length - done < (size_t{1} << 30) ? length - done : size_t{1} << 30);
    int produced = 0;
    // CFB produces as many bytes as it is given, so a different count is treated as a failure and
    // no finalising call is needed.
    ok = EVP_CipherUpdate(ctx, out + done, &produced, in + done, piece) == 1 && produced == piece;
    done += static_cast<size_t>(piece);
  }
  EVP_CIPHER_CTX_free(ctx);
  return ok ? ErrorCode::Success : ErrorCode::Unknown;
}

}  // namespace

ErrorCode rpcrypt_derive_auth_keys(int32_t target, uint8_t* key_out, uint8_t* iv_seed_out,
                                   const uint8_t* nonce, const uint8_t* rp_key) {
  // Targets 800 and 900 share one derivation that uses fixed addends and XORs instead of the
  // session tables. Any other target below 1000 is refused.
  const bool pre10 = target == kTargetPs4V8 || target == kTargetPs4V9;
  if (target < kTargetPs4V10 && !pre10) return ErrorCode::InvalidData;
  const RpConstants* c = rp_constants();
  if (!c) return ErrorCode::Uninitialized;
  uint8_t key[kN];
  uint8_t iv[kN];
  if (pre10) {
    for (size_t i = 0; i < kN; i++) {
      // The arithmetic runs in int and the cast keeps the low byte, so subtraction wraps modulo
      // 256: 0x05 minus 0x10 becomes 0xF5 before the XOR.
      iv[i] = static_cast<uint8_t>((nonce[i] - c->session_pre10_iv_addends[i]) ^ c->session_pre10_iv_xors[i]);
      key[i] =
          static_cast<uint8_t>(nonce[i] ^ static_cast<uint8_t>(rp_key[i] + c->session_pre10_key_addends[i]) ^
                               c->session_pre10_key_xors[i]);
    }
  } else if (isPs4Family(target)) {
    // Nonce byte 0 picks the row for the IV seed and nonce byte 7 the row for the key. The PS5
    // branch uses the same two bytes with its own tables.
    const uint8_t* r0 = sessionRow(c->session_iv_seed_table_ps4, nonce[0]);
    const uint8_t* r7 = sessionRow(c->session_key_table_ps4, nonce[7]);
    for (size_t i = 0; i < kN; i++) {
      iv[i] = static_cast<uint8_t>((nonce[i] + i + c->session_ps4_iv_addend) ^ r0[i]);
      // Here the table byte is XORed into the RP key before the addition, while the PS5 branch
      // adds first and XORs the table byte afterwards. Carries make the two orders give different
      // keys, so the branches cannot be merged.
      key[i] = static_cast<uint8_t>(
          static_cast<uint8_t>((r7[i] ^ rp_key[i]) + i + c->session_ps4_key_addend) ^ nonce[i]);
    }
  } else {
    const uint8_t* r0 = sessionRow(c->session_iv_seed_table_ps5, nonce[0]);
    const uint8_t* r7 = sessionRow(c->session_key_table_ps5, nonce[7]);
    for (size_t i = 0; i < kN; i++) {
      // The index is subtracted for PS5 but added for PS4. The unsigned wrap is harmless because
      // only the low byte is kept.
      iv[i] = static_cast<uint8_t>(static_cast<uint8_t>(nonce[i] - i - c->session_ps5_iv_addend) ^ r0[i]);
      key[i] = static_cast<uint8_t>(static_cast<uint8_t>(rp_key[i] + i + c->session_ps5_key_addend) ^
                                    nonce[i] ^ r7[i]);
    }
  }
  // The outputs are written only after both inputs have been fully read, so they may overlap nonce
  // or rp_key.
  std::memcpy(key_out, key, kN);
  std::memcpy(iv_seed_out, iv, kN);
  return ErrorCode::Success;
}

ErrorCode rpcrypt_init_auth(RpCrypt* rpcrypt, int32_t target, const uint8_t* nonce, const uint8_t* rp_key) {
  uint8_t key[kN];
  uint8_t iv[kN];
  const ErrorCode err = rpcrypt_derive_auth_keys(target, key, iv, nonce, rp_key);
  if (err != ErrorCode::Success) return err;
  rpcrypt->target = target;
  std::memcpy(rpcrypt->key, key, kN);
  std::memcpy(rpcrypt->iv_seed, iv, kN);
  return ErrorCode::Success;
}

// Takes column key_pos of the family's table as the key, one byte per row, then mixes the PIN into
// the last four bytes.
ErrorCode rpcrypt_init_regist(RpCrypt* rpcrypt, int32_t target, const uint8_t* iv_seed, size_t key_pos,
                              uint32_t pin) {
  if (target < kTargetPs4V10 || key_pos >= kRpCryptKeyPositions) return ErrorCode::InvalidData;
  const RpConstants* c = rp_constants();
  if (!c) return ErrorCode::Uninitialized;
  const uint8_t* table = isPs4Family(target) ? c->regist_key_table_ps4 : c->regist_key_table_ps5;
  rpcrypt->target = target;
  std::memcpy(rpcrypt->iv_seed, iv_seed, kN);
  for (size_t i = 0; i < kN; i++) rpcrypt->key[i] = registCell(table, i, key_pos);
  // The PIN goes in as a number, highest byte first. PIN 12345678 is 0x00BC614E, so key bytes 12
  // to 15 are XORed with 00, BC, 61 and 4E.
  for (size_t i = 0; i < 4; i++) rpcrypt->key[12 + i] ^= static_cast<uint8_t>(pin >> (24 - 8 * i));
  return ErrorCode::Success;
}

// Encrypts psn_block with the PSN key and seed, then XORs the result over the whole table column,
// so all 16 key bytes depend on it rather than just four.
ErrorCode rpcrypt_init_regist_psn(RpCrypt* rpcrypt, int32_t target, const uint8_t* iv_seed, size_t key_pos,
                                  const uint8_t* psn_block, const uint8_t* psn_key,
                                  const uint8_t* psn_iv_seed) {
  if (target < kTargetPs4V10 || key_pos >= kRpCryptKeyPositions) return ErrorCode::InvalidData;
  const RpConstants* c = rp_constants();
  if (!c) return ErrorCode::Uninitialized;
  RpCrypt inner{target, {}, {}};
  std::memcpy(inner.key, psn_key, kN);
  std::memcpy(inner.iv_seed, psn_iv_seed, kN);
  uint8_t block[kN];
  // The inner cipher uses counter 0 and the same target, which also decides its HMAC key. The
  // caller's record is written only after this succeeds.
  if (rpcrypt_encrypt(&inner, 0, psn_block, block, kN) != ErrorCode::Success) return ErrorCode::Unknown;
  const uint8_t* table = isPs4Family(target) ? c->regist_key_table_ps4 : c->regist_key_table_ps5;
  rpcrypt->target = target;
  std::memcpy(rpcrypt->iv_seed, iv_seed, kN);
  for (size_t i = 0; i < kN; i++) rpcrypt->key[i] = registCell(table, i, key_pos) ^ block[i];
  return ErrorCode::Success;
}

// Starts from a fixed base key instead of a table column, so there is no key position. Storing 900
// also suits an 8.0 console, because both targets select the same HMAC key.
ErrorCode rpcrypt_init_regist_ps4_pre10(RpCrypt* rpcrypt, const uint8_t* iv_seed, uint32_t pin) {
  const RpConstants* c = rp_constants();
  if (!c) return ErrorCode::Uninitialized;
  rpcrypt->target = kTargetPs4V9;
  std::memcpy(rpcrypt->iv_seed, iv_seed, kN);
  std::memcpy(rpcrypt->key, c->regist_base_key, kN);
  // The PIN lands in the first four key bytes here, not the last four as in rpcrypt_init_regist.
  for (size_t i = 0; i < 4; i++) rpcrypt->key[i] ^= static_cast<uint8_t>(pin >> (24 - 8 * i));
  return ErrorCode::Success;
}

ErrorCode rpcrypt_encode_iv_seed(int32_t target, size_t key_pos, uint8_t* out, const uint8_t* iv_seed) {
  IvSeedEncoding enc;
  const ErrorCode err = ivSeedEncoding(target, key_pos, false, &enc);
  if (err != ErrorCode::Success) return err;
  for (size_t i = 0; i < kN; i++) {
    // XOR comes first, then the additions modulo 256. With a table byte of 0xF0, a seed byte of
    // 0x0F, i of 3 and an addend of 2, 0xFF plus 5 is stored as 0x04.
    out[i] = static_cast<uint8_t>((registCell(enc.table, i, key_pos) ^ iv_seed[i]) + i + enc.addend);
  }
  return ErrorCode::Success;
}

ErrorCode rpcrypt_encode_iv_seed_psn(int32_t target, size_t key_pos, uint8_t* out, const uint8_t* iv_seed) {
  IvSeedEncoding enc;
  const ErrorCode err = ivSeedEncoding(target, key_pos, true, &enc);
  if (err != ErrorCode::Success) return err;
  for (size_t i = 0; i < kN; i++) {
    // The PSN form adds first, subtracts the index and XORs last, so its output cannot be swapped
    // with the PIN form's even for equal constants.
    out[i] = static_cast<uint8_t>(static_cast<uint8_t>(iv_seed[i] + enc.addend - i) ^
                                  registCell(enc.table, i, key_pos));
  }
  return ErrorCode::Success;
}

ErrorCode rpcrypt_encode_iv_seed_ps4_pre10(uint8_t* out, const uint8_t* iv_seed) {
  const RpConstants* c = rp_constants();
  if (!c) return ErrorCode::Uninitialized;
  const uint8_t* add = c->iv_seed_encoding_pre10_addends;
  const uint8_t* xr = c->iv_seed_encoding_pre10_xors;
  // The bound stops at byte 14, because byte 15 applies the same two operations in the opposite
  // order.
  for (size_t i = 0; i + 1 < kN; i++) out[i] = static_cast<uint8_t>((iv_seed[i] - add[i]) ^ xr[i]);
  // The last byte is XORed first, then reduced.
  out[kN - 1] = static_cast<uint8_t>((iv_seed[kN - 1] ^ xr[kN - 1]) - add[kN - 1]);
  return ErrorCode::Success;
}

ErrorCode rpcrypt_encrypt(const RpCrypt* rpcrypt, uint64_t counter, const uint8_t* in, uint8_t* out,
                          size_t length) {
  return crypt(rpcrypt, counter, in, out, length, true);
}

ErrorCode rpcrypt_decrypt(const RpCrypt* rpcrypt, uint64_t counter, const uint8_t* in, uint8_t* out,
                          size_t length) {
  return crypt(rpcrypt, counter, in, out, length, false);
}

}  // namespace core
