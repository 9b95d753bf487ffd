// Key-stream cipher and packet authentication of the stream's packets.
//
// An instance derives a key and an IV from the handshake key and the ECDH shared secret. Its key
// stream is AES-128-ECB over counter blocks (the IV read as a little-endian 128-bit number plus the
// block number), addressed by a 64-bit key position; XOR with it encrypts and decrypts. Packet MACs
// are 4-byte AES-128-GCM tags over the packet (GMAC) with the counter block of the position as IV
// and a key refreshed every 45000 key positions.
//
// A buffered instance keeps a ring of key stream ahead of its consumer, filled by a thread of its
// own; requests outside the ring are generated directly. Once the consumer passes the middle of
// the ring, the thread moves the ring on until the consumer is about a quarter of the way in, so
// it wakes once per quarter of the ring, not once per chunk. Every instance has one consumer at a
// time: the ring state is locked against the key-stream thread, the GMAC state is not locked.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/cond.h"
#include "console_link/core/base/error_code.h"
#include "console_link/core/base/log.h"
#include "console_link/core/base/mutex.h"
#include "console_link/core/base/thread.h"

namespace core {

inline constexpr size_t kGKCryptKeySize = 16;
inline constexpr size_t kGKCryptSecretSize = 32;
inline constexpr size_t kGKCryptTagSize = 4;
inline constexpr size_t kGKCryptAesRoundKeysSize = 11 * 16;
inline constexpr uint64_t kGKCryptChunkSize = 4096;
// The GMAC key changes every this many key positions.
inline constexpr uint64_t kGKCryptGmacKeyRefreshKeyPos = 45000;
// Counter-block distance between consecutive refreshed GMAC keys.
inline constexpr uint64_t kGKCryptGmacKeyRefreshIvOffset = 44910;

// A GMAC key's contexts (defined where they are used).
struct GKCryptGmac;

struct GKCrypt {
  uint8_t index;  // 2 for what we send, 3 for what the console sends

  // Key-stream ring (null and 0 when unbuffered) and its state, guarded by mutex.
  uint8_t* key_buf;
  uint64_t key_buf_size;
  uint64_t key_buf_populated;
  uint64_t key_buf_key_pos_min;   // key position of the first buffered byte
  uint64_t key_buf_start_offset;  // ring offset of that byte
  uint64_t last_key_pos;          // end of the highest request so far
  bool key_buf_thread_stop;
  Mutex key_buf_mutex;
  Cond key_buf_cond;
  Thread key_buf_thread;

  uint8_t iv[kGKCryptKeySize];
  uint8_t key_base[kGKCryptKeySize];
  // key_base's AES round keys, set where the processor has AES instructions.
  uint8_t key_base_rounds[kGKCryptAesRoundKeysSize];
  bool key_base_rounds_set;
  uint8_t key_gmac_base[kGKCryptKeySize];
  uint8_t key_gmac_current[kGKCryptKeySize];
  uint64_t key_gmac_index_current;
  // A key newer than the current one, derived for a received tag that is not confirmed yet; 0
  // when there is none (a newer index is always above 0).
  uint8_t key_gmac_next[kGKCryptKeySize];
  uint64_t key_gmac_index_next;

  const Log* log;

  // Cipher contexts, keyed once and reused: ECB for the consumer's direct generation and for the
  // key-stream thread, GMAC under the current key, the unconfirmed newer key and one-off older
  // keys (only the IV changes from one tag to the next).
  EVP_CIPHER_CTX* ecb_ctx;
  EVP_CIPHER_CTX* ecb_thread_ctx;
  GKCryptGmac* gmac_ctx;
  GKCryptGmac* gmac_next_ctx;
  GKCryptGmac* gmac_once_ctx;
};

// key_buf_chunks 4096-byte chunks of ring, 0 for an unbuffered instance. Memory (4) when the ring
// or a context cannot be allocated, Unknown (1) when the derivation or a cipher fails, or the
// mutex, condition or thread error; nothing stays allocated on failure.
ErrorCode gkcrypt_init(GKCrypt* gkcrypt, const Log* log, size_t key_buf_chunks, uint8_t index,
                       const uint8_t handshake_key[kGKCryptKeySize],
                       const uint8_t ecdh_secret[kGKCryptSecretSize]);

// Stops and joins the key-stream thread and releases everything.
void gkcrypt_fini(GKCrypt* gkcrypt);

// Key stream for a position and length that are multiples of 16, computed directly.
ErrorCode gkcrypt_gen_key_stream(GKCrypt* gkcrypt, uint64_t key_pos, uint8_t* buf, size_t buf_size);

// Key stream from the ring when it is there, else computed directly (with a warning).
ErrorCode gkcrypt_get_key_stream(GKCrypt* gkcrypt, uint64_t key_pos, uint8_t* buf, size_t buf_size);

// Encrypts or decrypts buf in place with the key stream starting at key_pos (any alignment). With
// the processor's AES instructions the key stream is made in the same pass, ring or not (cheaper
// than reading the ring another core wrote); otherwise a buffered instance serves it from the ring.
// Overflow (5) when the range passes the largest key position; the buffer is unchanged on failure.
ErrorCode gkcrypt_xor(GKCrypt* gkcrypt, uint64_t key_pos, uint8_t* buf, size_t buf_size);

// The 4-byte tag of buf at key_pos; a key for a newer refresh interval becomes current. Memory (4)
// when a context cannot be allocated, else Unknown (1) on a cipher failure.
ErrorCode gkcrypt_gmac(GKCrypt* gkcrypt, uint64_t key_pos, const uint8_t* buf, size_t buf_size,
                       uint8_t tag[kGKCryptTagSize]);

// The tag of a received buf, to compare with the tag it carries. A key for a newer refresh interval
// is kept aside, not made current: anyone can send a tag at a far position. Same errors as
// gkcrypt_gmac.
ErrorCode gkcrypt_gmac_unconfirmed(GKCrypt* gkcrypt, uint64_t key_pos, const uint8_t* buf, size_t buf_size,
                                   uint8_t tag[kGKCryptTagSize]);

// The received tag at key_pos matched: the key kept aside for its interval becomes current.
void gkcrypt_gmac_confirm(GKCrypt* gkcrypt, uint64_t key_pos);

// The GMAC key for refresh index key_index: SHA-256 over key followed by the counter block
// IV + key_index * 44910, the digest's halves XORed together.
ErrorCode gkcrypt_gen_gmac_key(uint64_t key_index, const uint8_t key[kGKCryptKeySize],
                               const uint8_t iv[kGKCryptKeySize], uint8_t out[kGKCryptKeySize]);

// Whether the processor's AES instructions may be used where it has them (the default); with
// false every block goes through the library's ECB, as on a processor without them. Tests compare
// the two.
void gkcrypt_allow_aes_instructions(bool allowed);

// The refresh index of the GMAC key that authenticates key_pos.
inline uint64_t gkcrypt_gmac_key_index(uint64_t key_pos) {
  return key_pos == 0 ? 0 : (key_pos - 1) / kGKCryptGmacKeyRefreshKeyPos;
}

}  // namespace core
