// GKCrypt: key derivation, the counter-block key stream with its ring and thread, XOR and GMAC.
#include "console_link/core/takion/gkcrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/modes.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <atomic>

#include <immintrin.h>
#define CORE_GKCRYPT_AES_INSTRUCTIONS 1
#endif

#include "console_link/core/base/aligned_alloc.h"
#include "console_link/core/base/thread_start_hook.h"

namespace core {
namespace {

using u128 = unsigned __int128;

constexpr size_t kBlockSize = 16;
// Direct generation works through a stack buffer of this size, so XOR never allocates.
constexpr size_t kDirectChunk = 4096;
// EVP takes int lengths; larger requests are encrypted in pieces.
constexpr size_t kEvpPiece = size_t{1} << 20;

u128 load_le128(const uint8_t bytes[kBlockSize]) {
  u128 value = 0;
  for (size_t i = kBlockSize; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

void store_le128(u128 value, uint8_t bytes[kBlockSize]) {
  if constexpr (std::endian::native == std::endian::little) {
    memcpy(bytes, &value, kBlockSize);
  } else {
    for (size_t i = 0; i < kBlockSize; i++) {
      bytes[i] = static_cast<uint8_t>(value);
      value >>= 8;
    }
  }
}

// XOR 16 bytes at a time, then word-wide; the key stream never overlaps the buffer.
void xor_bytes(uint8_t* __restrict dst, const uint8_t* __restrict src, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(a, b));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t a;
    uint64_t b;
    memcpy(&a, dst + i, 8);
    memcpy(&b, src + i, 8);
    a ^= b;
    memcpy(dst + i, &a, 8);
  }
  for (; i < n; i++) dst[i] ^= src[i];
}

// Counter block IV + n, modulo 2^128.
void counter_block(const uint8_t iv[kBlockSize], u128 n, uint8_t out[kBlockSize]) {
  store_le128(load_le128(iv) + n, out);
}

#if CORE_GKCRYPT_AES_INSTRUCTIONS
std::atomic<bool> aes_instructions_allowed{true};
#endif

// AES-128 with the processor's AES instructions, where it has them: the round keys expanded once
// per key, the key stream made and applied in one pass, eight blocks in flight.
bool aes_instructions() {
#if CORE_GKCRYPT_AES_INSTRUCTIONS
  static const bool has = __builtin_cpu_supports("aes");
  return has && aes_instructions_allowed.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

#if CORE_GKCRYPT_AES_INSTRUCTIONS
namespace aes {

using Rounds = uint8_t[kGKCryptAesRoundKeysSize];

template <int kRcon>
[[gnu::target("aes"), gnu::always_inline]] inline __m128i next_round_key(__m128i key) {
  const __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(key, kRcon), 0xff);
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

[[gnu::target("aes")]] void expand(const uint8_t key[kGKCryptKeySize], Rounds out) {
  __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  const auto store = [out](int round, __m128i value) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + round * kBlockSize), value);
  };
  store(0, k);
  k = next_round_key<0x01>(k), store(1, k);
  k = next_round_key<0x02>(k), store(2, k);
  k = next_round_key<0x04>(k), store(3, k);
  k = next_round_key<0x08>(k), store(4, k);
  k = next_round_key<0x10>(k), store(5, k);
  k = next_round_key<0x20>(k), store(6, k);
  k = next_round_key<0x40>(k), store(7, k);
  k = next_round_key<0x80>(k), store(8, k);
  k = next_round_key<0x1b>(k), store(9, k);
  k = next_round_key<0x36>(k), store(10, k);
}

struct Keys {
  __m128i round[11];
  [[gnu::target("aes"), gnu::always_inline]] explicit Keys(const Rounds rounds) {
    for (int i = 0; i < 11; i++)
      round[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rounds + i * kBlockSize));
  }
  // Encrypts kWidth blocks side by side.
  template <int kWidth>
  [[gnu::target("aes"), gnu::always_inline]] void encrypt(__m128i* blocks) const {
#pragma GCC unroll 8
    for (int b = 0; b < kWidth; b++) blocks[b] = _mm_xor_si128(blocks[b], round[0]);
#pragma GCC unroll 9
    for (int r = 1; r < 10; r++) {
#pragma GCC unroll 8
      for (int b = 0; b < kWidth; b++) blocks[b] = _mm_aesenc_si128(blocks[b], round[r]);
    }
#pragma GCC unroll 8
    for (int b = 0; b < kWidth; b++) blocks[b] = _mm_aesenclast_si128(blocks[b], round[10]);
  }
};

[[gnu::target("aes"), gnu::always_inline]] inline __m128i counter_of(u128 counter) {
  static_assert(std::endian::native == std::endian::little);
  return _mm_set_epi64x(static_cast<int64_t>(counter >> 64),
                        static_cast<int64_t>(static_cast<uint64_t>(counter)));
}

// The key stream of `blocks` counter blocks from `counter` on: written to out, or with kXor XORed
// into it.
template <bool kXor, int kWidth>
[[gnu::target("aes"), gnu::always_inline]] inline void key_stream_blocks(const Keys& keys, u128 counter,
                                                                         uint8_t* out) {
  __m128i ks[kWidth];
#pragma GCC unroll 8
  for (int b = 0; b < kWidth; b++) ks[b] = counter_of(counter + b);
  keys.encrypt<kWidth>(ks);
#pragma GCC unroll 8
  for (int b = 0; b < kWidth; b++) {
    auto* at = reinterpret_cast<__m128i*>(out + b * kBlockSize);
    if constexpr (kXor) ks[b] = _mm_xor_si128(ks[b], _mm_loadu_si128(at));
    _mm_storeu_si128(at, ks[b]);
  }
}

template <bool kXor>
[[gnu::target("aes")]] void key_stream(const Rounds rounds, u128 counter, uint8_t* out, size_t blocks) {
  const Keys keys(rounds);
  size_t block = 0;
  for (; block + 8 <= blocks; block += 8)
    key_stream_blocks<kXor, 8>(keys, counter + block, out + block * kBlockSize);
  for (; block < blocks; block++) key_stream_blocks<kXor, 1>(keys, counter + block, out + block * kBlockSize);
}

[[gnu::target("aes")]] void encrypt_block(const Rounds rounds, const uint8_t in[kBlockSize],
                                          uint8_t out[kBlockSize]) {
  __m128i block[1] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))};
  Keys(rounds).encrypt<1>(block);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block[0]);
}

}  // namespace aes
#endif

// Fills buf with the counter blocks from IV + key_pos / 16 on and encrypts them in place with ECB,
// or with the AES instructions when `rounds` holds the key's round keys.
ErrorCode gen_key_stream_with(EVP_CIPHER_CTX* ecb, const uint8_t* rounds, const uint8_t iv[kBlockSize],
                              uint64_t key_pos, uint8_t* buf, size_t buf_size) {
  if (key_pos % kBlockSize != 0 || buf_size % kBlockSize != 0) return ErrorCode::InvalidData;
  u128 counter = load_le128(iv) + key_pos / kBlockSize;
#if CORE_GKCRYPT_AES_INSTRUCTIONS
  if (rounds != nullptr) {
    aes::key_stream<false>(rounds, counter, buf, buf_size / kBlockSize);
    return ErrorCode::Success;
  }
#else
  (void)rounds;
#endif
  const size_t blocks = buf_size / kBlockSize;
  size_t block = 0;
#if defined(__SSE2__)
  // The low 64 bits count up without a carry into the high ones: both halves of a block at once.
  if constexpr (std::endian::native == std::endian::little) {
    const auto low = static_cast<uint64_t>(counter);
    if (low <= UINT64_MAX - blocks) {
      __m128i next = _mm_set_epi64x(static_cast<int64_t>(counter >> 64), static_cast<int64_t>(low));
      const __m128i one = _mm_set_epi64x(0, 1);
      for (; block < blocks; block++, next = _mm_add_epi64(next, one)) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(buf + block * kBlockSize), next);
      }
    }
  }
#endif
  for (counter += block; block < blocks; block++) store_le128(counter++, buf + block * kBlockSize);
  for (size_t off = 0; off < buf_size; off += kEvpPiece) {
    const size_t piece = std::min(kEvpPiece, buf_size - off);
    int out_len = 0;
    if (EVP_EncryptUpdate(ecb, buf + off, &out_len, buf + off, static_cast<int>(piece)) != 1 ||
        static_cast<size_t>(out_len) != piece) {
      return ErrorCode::Unknown;
    }
  }
  return ErrorCode::Success;
}

EVP_CIPHER_CTX* new_ecb_ctx(const uint8_t key[kGKCryptKeySize]) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

// GMAC with OpenSSL's GCM mode on its own: the hash over the packet (the additional data) and the
// two block encryptions of a tag (the hash key, once per key, and the IV's counter block), each
// through a keyed ECB context, with no cipher layer set up for every tag.
struct GKCryptGmac {
  EVP_CIPHER_CTX* ecb = nullptr;
  GCM128_CONTEXT* gcm = nullptr;
  uint8_t rounds[kGKCryptAesRoundKeysSize] = {};  // with the AES instructions
  bool rounds_set = false;
  bool keyed = false;
  bool failed = false;  // a block encryption failed since the last check
};

namespace {

// The key's round keys for the AES instructions, where the processor has them.
bool set_rounds(const uint8_t key[kGKCryptKeySize], uint8_t rounds[kGKCryptAesRoundKeysSize]) {
#if CORE_GKCRYPT_AES_INSTRUCTIONS
  static const bool has = __builtin_cpu_supports("aes");
  if (has) aes::expand(key, rounds);
  return has;
#else
  (void)key, (void)rounds;
  return false;
#endif
}

// Round keys to use, or null for the library's ECB.
const uint8_t* rounds_in_use(const uint8_t* rounds, bool set) {
  return set && aes_instructions() ? rounds : nullptr;
}

void gmac_block(const unsigned char in[16], unsigned char out[16], const void* key) {
  auto* gmac = static_cast<GKCryptGmac*>(const_cast<void*>(key));
#if CORE_GKCRYPT_AES_INSTRUCTIONS
  if (const uint8_t* rounds = rounds_in_use(gmac->rounds, gmac->rounds_set)) {
    aes::encrypt_block(rounds, in, out);
    return;
  }
#endif
  int len = 0;
  if (EVP_EncryptUpdate(gmac->ecb, out, &len, in, kBlockSize) != 1 || len != kBlockSize) {
    memset(out, 0, kBlockSize);
    gmac->failed = true;
  }
}

GKCryptGmac* gmac_new() {
  auto* gmac = new (std::nothrow) GKCryptGmac;
  if (gmac == nullptr) return nullptr;
  gmac->ecb = EVP_CIPHER_CTX_new();
  if (gmac->ecb == nullptr) {
    delete gmac;
    return nullptr;
  }
  return gmac;
}

void gmac_free(GKCryptGmac* gmac) {
  if (gmac == nullptr) return;
  OPENSSL_cleanse(gmac->rounds, sizeof(gmac->rounds));
  CRYPTO_gcm128_release(gmac->gcm);
  EVP_CIPHER_CTX_free(gmac->ecb);
  delete gmac;
}

// Keys a GMAC context; the hash key is derived here, once.
bool gmac_set_key(GKCryptGmac* gmac, const uint8_t key[kGKCryptKeySize]) {
  gmac->keyed = false;
  if (EVP_EncryptInit_ex(gmac->ecb, EVP_aes_128_ecb(), nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(gmac->ecb, 0) != 1) {
    return false;
  }
  gmac->failed = false;
  gmac->rounds_set = set_rounds(key, gmac->rounds);
  if (gmac->gcm == nullptr) {
    gmac->gcm = CRYPTO_gcm128_new(gmac, gmac_block);
    if (gmac->gcm == nullptr) return false;
  } else {
    CRYPTO_gcm128_init(gmac->gcm, gmac, gmac_block);
  }
  gmac->keyed = !gmac->failed;
  return gmac->keyed;
}

// The 16-byte tag of buf with a 16-byte IV.
bool gmac_compute(GKCryptGmac* gmac, const uint8_t iv[kBlockSize], const uint8_t* buf, size_t buf_size,
                  uint8_t tag[kBlockSize]) {
  if (!gmac->keyed) return false;
  gmac->failed = false;
  CRYPTO_gcm128_setiv(gmac->gcm, iv, kBlockSize);
  if (buf_size > 0 && CRYPTO_gcm128_aad(gmac->gcm, buf, buf_size) != 0) return false;
  CRYPTO_gcm128_tag(gmac->gcm, tag, kBlockSize);
  return !gmac->failed;
}

// Serves a key-stream request [key_pos, key_pos + len) from the ring when it lies inside the
// buffered range, handing use(ring bytes, count, offset into the request) at most two pieces (the
// ring wraps). Also raises the last requested position and wakes the thread when the consumer has
// passed the middle of the buffered range. hit tells whether the ring served it.
template <typename Use>
ErrorCode ring_request(GKCrypt* gkcrypt, uint64_t key_pos, uint64_t len, bool* hit, Use&& use) {
  *hit = false;
  ErrorCode err = mutex_lock(&gkcrypt->key_buf_mutex);
  if (err != ErrorCode::Success) return err;
  const uint64_t end = key_pos + len;
  gkcrypt->last_key_pos = std::max(gkcrypt->last_key_pos, end);
  const uint64_t buf_end = gkcrypt->key_buf_key_pos_min + gkcrypt->key_buf_populated;
  if (key_pos >= gkcrypt->key_buf_key_pos_min && end < buf_end) {
    uint64_t at =
        (gkcrypt->key_buf_start_offset + (key_pos - gkcrypt->key_buf_key_pos_min)) % gkcrypt->key_buf_size;
    uint64_t done = 0;
    while (done < len) {
      const uint64_t piece = std::min(len - done, gkcrypt->key_buf_size - at);
      use(gkcrypt->key_buf + at, piece, done);
      done += piece;
      at = 0;
    }
    *hit = true;
    // Requests most likely follow each other: the bytes of the one after next, written by the
    // key-stream thread on another core, are fetched while the caller works on this one and the
    // next.
    const uint64_t from = std::min(end + len, buf_end);
    const uint64_t ahead = std::min(len, buf_end - from);
    at = (gkcrypt->key_buf_start_offset + (from - gkcrypt->key_buf_key_pos_min)) % gkcrypt->key_buf_size;
    for (uint64_t off = 0; off < ahead; off += 64, at += 64) {
      if (at >= gkcrypt->key_buf_size) at -= gkcrypt->key_buf_size;
      __builtin_prefetch(gkcrypt->key_buf + at);
    }
  } else {
    log_printf(gkcrypt->log, kLogWarning,
               "Requested key stream for key pos %#llx on GKCrypt %d, but it's not in the buffer: key buf "
               "size %#llx, "
               "start offset: %#llx, populated: %#llx, min key pos: %#llx, last key pos: %#llx",
               static_cast<unsigned long long>(key_pos), gkcrypt->index,
               static_cast<unsigned long long>(gkcrypt->key_buf_size),
               static_cast<unsigned long long>(gkcrypt->key_buf_start_offset),
               static_cast<unsigned long long>(gkcrypt->key_buf_populated),
               static_cast<unsigned long long>(gkcrypt->key_buf_key_pos_min),
               static_cast<unsigned long long>(gkcrypt->last_key_pos));
  }
  const bool wake = gkcrypt->last_key_pos > gkcrypt->key_buf_key_pos_min + gkcrypt->key_buf_populated / 2;
  if (wake) cond_signal(&gkcrypt->key_buf_cond);
  mutex_unlock(&gkcrypt->key_buf_mutex);
  return ErrorCode::Success;
}

// After a wake the thread moves the ring on, a chunk at a time, until the consumer is about a
// quarter of the way in; a move never takes the ring past that quarter behind the consumer.
bool key_buf_recentred(const GKCrypt* gkcrypt) {
  return gkcrypt->key_buf_populated == gkcrypt->key_buf_size &&
         gkcrypt->last_key_pos < gkcrypt->key_buf_key_pos_min + gkcrypt->key_buf_size / 4 + kGKCryptChunkSize;
}

bool key_buf_wanted(void* user) {
  auto* gkcrypt = static_cast<GKCrypt*>(user);
  if (gkcrypt->key_buf_thread_stop) return true;
  if (gkcrypt->key_buf_populated < gkcrypt->key_buf_size) return true;
  return gkcrypt->last_key_pos > gkcrypt->key_buf_key_pos_min + gkcrypt->key_buf_populated / 2;
}

// Keeps the ring filled ahead of the consumer, one 4096-byte chunk at a time; generation runs
// outside the mutex into the part of the ring that is not published yet.
void* gkcrypt_thread(void* arg) {
  thread_run_start_hook(CoreThreadType::GKCrypt);
  auto* gkcrypt = static_cast<GKCrypt*>(arg);
  log_printf(gkcrypt->log, kLogVerbose, "GKCrypt %d thread starting", gkcrypt->index);
  if (mutex_lock(&gkcrypt->key_buf_mutex) != ErrorCode::Success) return nullptr;
  bool busy = false;
  while (true) {
    ErrorCode err =
        busy ? ErrorCode::Success
             : cond_wait_pred(&gkcrypt->key_buf_cond, &gkcrypt->key_buf_mutex, key_buf_wanted, gkcrypt);
    if (err != ErrorCode::Success || gkcrypt->key_buf_thread_stop) break;

    if (gkcrypt->last_key_pos > gkcrypt->key_buf_key_pos_min + gkcrypt->key_buf_populated) {
      const uint64_t new_min = gkcrypt->last_key_pos - gkcrypt->last_key_pos % kGKCryptChunkSize;
      log_printf(
          gkcrypt->log, kLogWarning,
          "Already requested a higher key pos than in the buffer, skipping ahead from min %#llx to %#llx",
          static_cast<unsigned long long>(gkcrypt->key_buf_key_pos_min),
          static_cast<unsigned long long>(new_min));
      gkcrypt->key_buf_key_pos_min = new_min;
      gkcrypt->key_buf_start_offset = 0;
      gkcrypt->key_buf_populated = 0;
    } else if (gkcrypt->key_buf_populated == gkcrypt->key_buf_size) {
      gkcrypt->key_buf_start_offset =
          (gkcrypt->key_buf_start_offset + kGKCryptChunkSize) % gkcrypt->key_buf_size;
      gkcrypt->key_buf_key_pos_min += kGKCryptChunkSize;
      gkcrypt->key_buf_populated = gkcrypt->key_buf_size - kGKCryptChunkSize;
    }

    const uint64_t chunk_pos = gkcrypt->key_buf_key_pos_min + gkcrypt->key_buf_populated;
    uint8_t* chunk = gkcrypt->key_buf +
                     (gkcrypt->key_buf_start_offset + gkcrypt->key_buf_populated) % gkcrypt->key_buf_size;
    mutex_unlock(&gkcrypt->key_buf_mutex);
    err = gen_key_stream_with(gkcrypt->ecb_thread_ctx,
                              rounds_in_use(gkcrypt->key_base_rounds, gkcrypt->key_base_rounds_set),
                              gkcrypt->iv, chunk_pos, chunk, kGKCryptChunkSize);
    mutex_lock(&gkcrypt->key_buf_mutex);
    if (err != ErrorCode::Success) {
      log_printf(gkcrypt->log, kLogError, "GKCrypt failed to generate key stream chunk");
      break;
    }
    gkcrypt->key_buf_populated += kGKCryptChunkSize;
    busy = !key_buf_recentred(gkcrypt);
  }
  mutex_unlock(&gkcrypt->key_buf_mutex);
  return nullptr;
}

void release(GKCrypt* gkcrypt) {
  EVP_CIPHER_CTX_free(gkcrypt->ecb_ctx);
  EVP_CIPHER_CTX_free(gkcrypt->ecb_thread_ctx);
  gmac_free(gkcrypt->gmac_ctx);
  gmac_free(gkcrypt->gmac_next_ctx);
  gmac_free(gkcrypt->gmac_once_ctx);
  gkcrypt->ecb_ctx = gkcrypt->ecb_thread_ctx = nullptr;
  gkcrypt->gmac_ctx = gkcrypt->gmac_next_ctx = gkcrypt->gmac_once_ctx = nullptr;
  OPENSSL_cleanse(gkcrypt->key_base, sizeof(gkcrypt->key_base));
  OPENSSL_cleanse(gkcrypt->key_base_rounds, sizeof(gkcrypt->key_base_rounds));
  gkcrypt->key_base_rounds_set = false;
  OPENSSL_cleanse(gkcrypt->key_gmac_base, sizeof(gkcrypt->key_gmac_base));
  OPENSSL_cleanse(gkcrypt->key_gmac_current, sizeof(gkcrypt->key_gmac_current));
  OPENSSL_cleanse(gkcrypt->key_gmac_next, sizeof(gkcrypt->key_gmac_next));
  gkcrypt->key_gmac_index_next = 0;
}

// Key and IV: NIST SP 800-108 counter mode with HMAC-SHA256 keyed with the shared secret, label
// the index, context the handshake key, 256 bits of output.
bool derive_key_iv(GKCrypt* gkcrypt, const uint8_t handshake_key[kGKCryptKeySize],
                   const uint8_t ecdh_secret[kGKCryptSecretSize]) {
  uint8_t message[5 + kGKCryptKeySize];
  message[0] = 1;
  message[1] = gkcrypt->index;
  message[2] = 0;
  memcpy(message + 3, handshake_key, kGKCryptKeySize);
  message[3 + kGKCryptKeySize] = 1;
  message[4 + kGKCryptKeySize] = 0;
  uint8_t out[2 * kGKCryptKeySize];
  size_t out_len = 0;
  const bool ok = EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, ecdh_secret, kGKCryptSecretSize,
                            message, sizeof(message), out, sizeof(out), &out_len) != nullptr &&
                  out_len == sizeof(out);
  if (ok) {
    memcpy(gkcrypt->key_base, out, kGKCryptKeySize);
    memcpy(gkcrypt->iv, out + kGKCryptKeySize, kGKCryptKeySize);
  }
  OPENSSL_cleanse(out, sizeof(out));
  return ok;
}

}  // namespace

ErrorCode gkcrypt_init(GKCrypt* gkcrypt, const Log* log, size_t key_buf_chunks, uint8_t index,
                       const uint8_t handshake_key[kGKCryptKeySize],
                       const uint8_t ecdh_secret[kGKCryptSecretSize]) {
  memset(gkcrypt, 0, sizeof(*gkcrypt));
  gkcrypt->log = log;
  gkcrypt->index = index;
  if (key_buf_chunks > UINT64_MAX / kGKCryptChunkSize) return ErrorCode::Memory;
  gkcrypt->key_buf_size = key_buf_chunks * kGKCryptChunkSize;

  const bool buffered = key_buf_chunks > 0;
  ErrorCode err = ErrorCode::Success;
  if (buffered) {
    gkcrypt->key_buf = static_cast<uint8_t*>(mem_aligned_alloc(kGKCryptChunkSize, gkcrypt->key_buf_size));
    if (gkcrypt->key_buf == nullptr) return ErrorCode::Memory;
    err = mutex_init(&gkcrypt->key_buf_mutex, false);
    if (err != ErrorCode::Success) {
      mem_aligned_free(gkcrypt->key_buf);
      return err;
    }
    err = cond_init(&gkcrypt->key_buf_cond);
    if (err != ErrorCode::Success) {
      mutex_fini(&gkcrypt->key_buf_mutex);
      mem_aligned_free(gkcrypt->key_buf);
      return err;
    }
  }

  if (!derive_key_iv(gkcrypt, handshake_key, ecdh_secret)) {
    log_printf(log, kLogError, "GKCrypt failed to generate key and IV");
    err = ErrorCode::Unknown;
  } else if (gkcrypt_gen_gmac_key(0, gkcrypt->key_base, gkcrypt->iv, gkcrypt->key_gmac_base) !=
             ErrorCode::Success) {
    err = ErrorCode::Unknown;
  } else {
    memcpy(gkcrypt->key_gmac_current, gkcrypt->key_gmac_base, kGKCryptKeySize);
    gkcrypt->key_gmac_index_current = 0;
    gkcrypt->key_base_rounds_set = set_rounds(gkcrypt->key_base, gkcrypt->key_base_rounds);
    gkcrypt->ecb_ctx = new_ecb_ctx(gkcrypt->key_base);
    gkcrypt->ecb_thread_ctx = new_ecb_ctx(gkcrypt->key_base);
    gkcrypt->gmac_ctx = gmac_new();
    gkcrypt->gmac_next_ctx = gmac_new();
    gkcrypt->gmac_once_ctx = gmac_new();
    if (gkcrypt->ecb_ctx == nullptr || gkcrypt->ecb_thread_ctx == nullptr || gkcrypt->gmac_ctx == nullptr ||
        gkcrypt->gmac_next_ctx == nullptr || gkcrypt->gmac_once_ctx == nullptr) {
      err = ErrorCode::Memory;
    } else if (!gmac_set_key(gkcrypt->gmac_ctx, gkcrypt->key_gmac_current)) {
      err = ErrorCode::Unknown;
    }
  }

  if (err == ErrorCode::Success && buffered) {
    err = thread_create(&gkcrypt->key_buf_thread, gkcrypt_thread, gkcrypt);
    if (err == ErrorCode::Success) thread_set_name(&gkcrypt->key_buf_thread, "Core GKCrypt");
  }
  if (err != ErrorCode::Success) {
    release(gkcrypt);
    if (buffered) {
      cond_fini(&gkcrypt->key_buf_cond);
      mutex_fini(&gkcrypt->key_buf_mutex);
      mem_aligned_free(gkcrypt->key_buf);
      gkcrypt->key_buf = nullptr;
    }
  }
  return err;
}

void gkcrypt_fini(GKCrypt* gkcrypt) {
  if (gkcrypt->key_buf != nullptr) {
    mutex_lock(&gkcrypt->key_buf_mutex);
    gkcrypt->key_buf_thread_stop = true;
    cond_signal(&gkcrypt->key_buf_cond);
    mutex_unlock(&gkcrypt->key_buf_mutex);
    thread_join(&gkcrypt->key_buf_thread, nullptr);
    cond_fini(&gkcrypt->key_buf_cond);
    mutex_fini(&gkcrypt->key_buf_mutex);
    mem_aligned_free(gkcrypt->key_buf);
    gkcrypt->key_buf = nullptr;
  }
  release(gkcrypt);
}

ErrorCode gkcrypt_gen_key_stream(GKCrypt* gkcrypt, uint64_t key_pos, uint8_t* buf, size_t buf_size) {
  return gen_key_stream_with(gkcrypt->ecb_ctx,
                             rounds_in_use(gkcrypt->key_base_rounds, gkcrypt->key_base_rounds_set),
                             gkcrypt->iv, key_pos, buf, buf_size);
}

ErrorCode gkcrypt_get_key_stream(GKCrypt* gkcrypt, uint64_t key_pos, uint8_t* buf, size_t buf_size) {
  if (key_pos % kBlockSize != 0 || buf_size % kBlockSize != 0) return ErrorCode::InvalidData;
  if (buf_size > UINT64_MAX - key_pos) return ErrorCode::Overflow;
  if (gkcrypt->key_buf != nullptr) {
    bool hit = false;
    ErrorCode err =
        ring_request(gkcrypt, key_pos, buf_size, &hit,
                     [buf](const uint8_t* ks, uint64_t n, uint64_t at) { memcpy(buf + at, ks, n); });
    if (err != ErrorCode::Success || hit) return err;
  }
  return gkcrypt_gen_key_stream(gkcrypt, key_pos, buf, buf_size);
}

ErrorCode gkcrypt_xor(GKCrypt* gkcrypt, uint64_t key_pos, uint8_t* buf, size_t buf_size) {
  if (buf_size == 0) return ErrorCode::Success;
  if (key_pos > UINT64_MAX - kBlockSize || buf_size > UINT64_MAX - kBlockSize - key_pos)
    return ErrorCode::Overflow;
  // The request covers whole blocks: from key_pos rounded down to the end rounded up.
  const uint64_t lead = key_pos % kBlockSize;
  const uint64_t start = key_pos - lead;
  const uint64_t total = (lead + buf_size + kBlockSize - 1) / kBlockSize * kBlockSize;
  // XORs the key stream bytes [at, at + n) of the request into the buffer bytes they cover.
  auto apply = [&](const uint8_t* ks, uint64_t n, uint64_t at) {
    const uint64_t from = std::max(at, lead);
    const uint64_t to = std::min(at + n, lead + buf_size);
    if (from < to) xor_bytes(buf + (from - lead), ks + (from - at), to - from);
  };

#if CORE_GKCRYPT_AES_INSTRUCTIONS
  // With the AES instructions the key stream is made and applied in one pass on this thread,
  // which costs less than reading the ring that the key-stream thread wrote on another core; the
  // ring is left to the library's cipher.
  const uint8_t* rounds = rounds_in_use(gkcrypt->key_base_rounds, gkcrypt->key_base_rounds_set);
#else
  const uint8_t* rounds = nullptr;
#endif
  if (gkcrypt->key_buf != nullptr && rounds == nullptr) {
    bool hit = false;
    ErrorCode err = ring_request(gkcrypt, start, total, &hit, apply);
    if (err != ErrorCode::Success || hit) return err;
  }

#if CORE_GKCRYPT_AES_INSTRUCTIONS
  if (rounds != nullptr) {
    // Whole blocks in one pass; a partial block at either end through a block of key stream.
    u128 counter = load_le128(gkcrypt->iv) + start / kBlockSize;
    uint8_t* at = buf;
    size_t left = buf_size;
    uint8_t block[kBlockSize];
    if (lead != 0) {
      aes::key_stream<false>(rounds, counter++, block, 1);
      const size_t n = std::min<size_t>(left, kBlockSize - lead);
      xor_bytes(at, block + lead, n);
      at += n, left -= n;
    }
    aes::key_stream<true>(rounds, counter, at, left / kBlockSize);
    counter += left / kBlockSize;
    at += left - left % kBlockSize;
    if (left % kBlockSize != 0) {
      aes::key_stream<false>(rounds, counter, block, 1);
      xor_bytes(at, block, left % kBlockSize);
    }
    OPENSSL_cleanse(block, sizeof(block));
    return ErrorCode::Success;
  }
#endif

  uint8_t ks[kDirectChunk];
  for (uint64_t done = 0; done < total; done += kDirectChunk) {
    const uint64_t n = std::min<uint64_t>(kDirectChunk, total - done);
    if (gkcrypt_gen_key_stream(gkcrypt, start + done, ks, n) != ErrorCode::Success) {
      // Undo what was applied so far, so a failure leaves the buffer as it was.
      for (uint64_t redo = 0; redo < done; redo += kDirectChunk) {
        if (gkcrypt_gen_key_stream(gkcrypt, start + redo, ks, kDirectChunk) == ErrorCode::Success) {
          apply(ks, kDirectChunk, redo);
        }
      }
      return ErrorCode::Unknown;
    }
    apply(ks, n, done);
  }
  return ErrorCode::Success;
}

ErrorCode gkcrypt_gen_gmac_key(uint64_t key_index, const uint8_t key[kGKCryptKeySize],
                               const uint8_t iv[kGKCryptKeySize], uint8_t out[kGKCryptKeySize]) {
  uint8_t data[2 * kGKCryptKeySize];
  memcpy(data, key, kGKCryptKeySize);
  counter_block(iv, u128{key_index} * kGKCryptGmacKeyRefreshIvOffset, data + kGKCryptKeySize);
  uint8_t digest[32];
  unsigned int digest_len = 0;
  const bool ok = EVP_Digest(data, sizeof(data), digest, &digest_len, EVP_sha256(), nullptr) == 1 &&
                  digest_len == sizeof(digest);
  if (ok) {
    for (size_t i = 0; i < kGKCryptKeySize; i++) out[i] = digest[i] ^ digest[i + kGKCryptKeySize];
  }
  OPENSSL_cleanse(data, sizeof(data));
  OPENSSL_cleanse(digest, sizeof(digest));
  return ok ? ErrorCode::Success : ErrorCode::Unknown;
}

namespace {

// The tag at key_pos. A key newer than the current one is derived into the next-key slot (kept
// while later tags of the same interval come) and used from there; older intervals get a key for
// this call only.
ErrorCode gmac_tag(GKCrypt* gkcrypt, uint64_t key_pos, const uint8_t* buf, size_t buf_size,
                   uint8_t tag[kGKCryptTagSize]) {
  if (gkcrypt->gmac_ctx == nullptr || gkcrypt->gmac_next_ctx == nullptr ||
      gkcrypt->gmac_once_ctx == nullptr) {
    return ErrorCode::Memory;
  }
  const uint64_t key_index = gkcrypt_gmac_key_index(key_pos);
  GKCryptGmac* ctx = gkcrypt->gmac_ctx;
  if (key_index > gkcrypt->key_gmac_index_current) {
    ctx = gkcrypt->gmac_next_ctx;
    if (key_index != gkcrypt->key_gmac_index_next) {
      gkcrypt->key_gmac_index_next = 0;
      if (gkcrypt_gen_gmac_key(key_index, gkcrypt->key_gmac_base, gkcrypt->iv, gkcrypt->key_gmac_next) !=
              ErrorCode::Success ||
          !gmac_set_key(ctx, gkcrypt->key_gmac_next)) {
        return ErrorCode::Unknown;
      }
      gkcrypt->key_gmac_index_next = key_index;
    }
  } else if (key_index < gkcrypt->key_gmac_index_current) {
    // A packet from an older interval: a key for this call only.
    ctx = gkcrypt->gmac_once_ctx;
    uint8_t key[kGKCryptKeySize];
    memcpy(key, gkcrypt->key_gmac_base, kGKCryptKeySize);
    const bool ok = (key_index == 0 || gkcrypt_gen_gmac_key(key_index, gkcrypt->key_gmac_base, gkcrypt->iv,
                                                            key) == ErrorCode::Success) &&
                    gmac_set_key(ctx, key);
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok) return ErrorCode::Unknown;
  }

  uint8_t iv[kBlockSize];
  counter_block(gkcrypt->iv, key_pos / kBlockSize, iv);
  uint8_t full_tag[kBlockSize];
  if (!gmac_compute(ctx, iv, buf, buf_size, full_tag)) return ErrorCode::Unknown;
  memcpy(tag, full_tag, kGKCryptTagSize);
  return ErrorCode::Success;
}

}  // namespace

ErrorCode gkcrypt_gmac(GKCrypt* gkcrypt, uint64_t key_pos, const uint8_t* buf, size_t buf_size,
                       uint8_t tag[kGKCryptTagSize]) {
  ErrorCode err = gmac_tag(gkcrypt, key_pos, buf, buf_size, tag);
  if (err == ErrorCode::Success) gkcrypt_gmac_confirm(gkcrypt, key_pos);
  return err;
}

ErrorCode gkcrypt_gmac_unconfirmed(GKCrypt* gkcrypt, uint64_t key_pos, const uint8_t* buf, size_t buf_size,
                                   uint8_t tag[kGKCryptTagSize]) {
  return gmac_tag(gkcrypt, key_pos, buf, buf_size, tag);
}

void gkcrypt_allow_aes_instructions(bool allowed) {
#if CORE_GKCRYPT_AES_INSTRUCTIONS
  aes_instructions_allowed.store(allowed, std::memory_order_relaxed);
#else
  (void)allowed;
#endif
}

void gkcrypt_gmac_confirm(GKCrypt* gkcrypt, uint64_t key_pos) {
  const uint64_t key_index = gkcrypt_gmac_key_index(key_pos);
  if (key_index <= gkcrypt->key_gmac_index_current || key_index != gkcrypt->key_gmac_index_next) return;
  // The next key and its keyed context become current; the old current slot is free again.
  std::swap(gkcrypt->gmac_ctx, gkcrypt->gmac_next_ctx);
  memcpy(gkcrypt->key_gmac_current, gkcrypt->key_gmac_next, kGKCryptKeySize);
  OPENSSL_cleanse(gkcrypt->key_gmac_next, sizeof(gkcrypt->key_gmac_next));
  gkcrypt->key_gmac_index_current = key_index;
  gkcrypt->key_gmac_index_next = 0;
}

}  // namespace core
