/*
 * Runs the key exchange that gives a session's stream its two key streams.
 * stream_connection_send_big encrypts and encodes the launch specification, packs it with the ECDH
 * public key and signature into one message and hands that to stream_connection_send_split, which
 * cuts it to the MTU. The answer goes to stream_connection_handle_bang, which derives the shared
 * secret and has stream_connection_init_crypt build the key streams from it.
 * stream_connection_init must come first; it leaves the Takion member untouched. The connection
 * owns the secret and the key streams until stream_connection_fini, while the Takion only borrows
 * pointers.
 */
#include "console_link/core/stream_connection.h"

#include <cstdlib>
#include <cstring>

#include "console_link/core/base64.h"
#include "console_link/core/ecdh.h"
#include "console_link/core/launch_spec.h"
#include "console_link/core/session.h"
#include "console_link/core/takion/takion_send.h"

namespace core {
namespace {

// Sizes both the base64 launch specification and the whole encoded message. The message contains
// that text besides the session id, key and signature, so the text must stay well below 2048 bytes
// for the encoding to fit.
constexpr size_t kBigBufferSize = 2048;
constexpr size_t kEcdhKeyBufferSize = 128;
// What a DATA chunk adds to its payload, and the room kept below the MTU for the rest of the
// datagram: a first piece carries M - 76 bytes, a continuation fragment (no data-type byte) one
// more.
constexpr size_t kFirstPieceOverhead = 76;

// Returns an initialized key stream on the heap, or null. Both streams share the handshake key and
// secret, which must exist by now; the index enters the key derivation, so each stream gets its
// own key and IV.
GKCrypt* new_gkcrypt(StreamConnection* connection, uint8_t index) {
  auto* gkcrypt = static_cast<GKCrypt*>(calloc(1, sizeof(GKCrypt)));
  if (!gkcrypt) return nullptr;
  if (gkcrypt_init(gkcrypt, connection->log, kStreamConnectionGKCryptChunks, index,
                   connection->session->handshake_key, connection->ecdh_secret) != ErrorCode::Success) {
    // A failed gkcrypt_init has already released what it acquired, so only the struct's memory is
    // left; gkcrypt_fini must not run on it.
    free(gkcrypt);
    return nullptr;
  }
  return gkcrypt;
}

void free_gkcrypt(GKCrypt* gkcrypt) {
  if (!gkcrypt) return;
  // Stops and joins the key-stream thread, which works inside this struct, so it has to precede
  // the free.
  gkcrypt_fini(gkcrypt);
  free(gkcrypt);
}

}  // namespace

ErrorCode stream_connection_init(StreamConnection* connection, Session* session, double packet_loss_max) {
  connection->session = session;
  connection->log = session->log;
  connection->ecdh_secret = nullptr;
  connection->gkcrypt_local = nullptr;
  connection->gkcrypt_remote = nullptr;
  connection->packet_loss_max = packet_loss_max;
  connection->feedback_sender_active = false;
  connection->state_finished = false;
  // Each failure from here on undoes the earlier steps in reverse order, so stream_connection_fini
  // is only for a connection whose init succeeded.
  ErrorCode err = mutex_init(&connection->feedback_sender_mutex, false);
  if (err != ErrorCode::Success) return err;
  err = cond_init(&connection->state_cond);
  if (err != ErrorCode::Success) {
    mutex_fini(&connection->feedback_sender_mutex);
    return err;
  }
  err = mutex_init(&connection->state_mutex, false);
  if (err != ErrorCode::Success) {
    cond_fini(&connection->state_cond);
    mutex_fini(&connection->feedback_sender_mutex);
  }
  return err;
}

void stream_connection_fini(StreamConnection* connection) {
  // The Takion was given the same two pointers and they are not reset there, so it must have
  // stopped using them by now.
  free_gkcrypt(connection->gkcrypt_remote);
  free_gkcrypt(connection->gkcrypt_local);
  connection->gkcrypt_remote = nullptr;
  connection->gkcrypt_local = nullptr;
  free(connection->ecdh_secret);
  connection->ecdh_secret = nullptr;
  mutex_fini(&connection->state_mutex);
  cond_fini(&connection->state_cond);
  mutex_fini(&connection->feedback_sender_mutex);
}

ErrorCode stream_connection_send_split(Takion* takion, uint16_t channel, const uint8_t* buf, size_t size,
                                       uint32_t mtu) {
  // The comparison comes first because the subtraction is unsigned: an MTU of 60 would wrap to a
  // huge size instead of giving 0, which is refused below.
  const size_t first = mtu > kFirstPieceOverhead ? mtu - kFirstPieceOverhead : 0;
  if (first == 0) return ErrorCode::InvalidData;
  if (size <= first) return takion_send_data(takion, 1, channel, buf, size, nullptr);

  // A fragment carries one byte more than the first piece (it has no data-type byte). Middle
  // fragments go out while more than a whole fragment remains, so the last one, flagged 1,
  // always carries at least one byte.
  const size_t fragment = first + 1;
  takion_send_data(takion, 0, channel, buf, first, nullptr);
  size_t pos = first;
  // With an MTU of 1454 the first piece takes 1378 bytes and a fragment 1379. A message of 3000
  // bytes then leaves 1622, so one middle fragment goes out and the last carries 243. If exactly
  // 1379 remain, the loop is skipped and the last fragment is a full one.
  while (size - pos > fragment) {
    takion_send_data_fragment(takion, 0, channel, buf + pos, fragment, nullptr);
    pos += fragment;
  }
  return takion_send_data_fragment(takion, 1, channel, buf + pos, size - pos, nullptr);
}

ErrorCode stream_connection_send_big(StreamConnection* connection) {
  Session* session = connection->session;
  LaunchSpec spec{};
  spec.target = static_cast<uint32_t>(session->target);
  spec.mtu = session->mtu_in;
  // Whole milliseconds, rounded down: 2999 microseconds become 2.
  spec.rtt = static_cast<uint32_t>(session->rtt_us / 1000);
  spec.handshake_key = session->handshake_key;
  spec.width = session->connect_video_profile.width;
  spec.height = session->connect_video_profile.height;
  spec.max_fps = session->connect_video_profile.max_fps;
  spec.codec = static_cast<uint32_t>(session->connect_video_profile.codec);
  spec.bw_kbps_sent = session->connect_video_profile.bitrate;

  char json[kLaunchSpecCapacity];
  const int json_len = launch_spec_format(json, sizeof(json), &spec);
  if (json_len < 0) {
    log_printf(connection->log, kLogError, "StreamConnection failed to format LaunchSpec json");
    return ErrorCode::Unknown;
  }
  // The handshake key is a secret: the line shows the specification without its value.
  const char* key_member = strstr(json, ",\"handshakeKey\"");
  log_printf(connection->log, kLogVerbose, "LaunchSpec: %.*s}",
             static_cast<int>(key_member ? key_member - json : json_len), json);

  // The terminating NUL is encrypted with the text.
  const size_t len = static_cast<size_t>(json_len) + 1;
  uint8_t launch_spec_enc[kLaunchSpecCapacity] = {};
  // The input is the zeroed buffer itself, encrypted in place at counter 0. The loop below XORs
  // the JSON into the result, so the buffer has to be all zeros here.
  ErrorCode err = rpcrypt_encrypt(&session->rpcrypt, 0, launch_spec_enc, launch_spec_enc, len);
  if (err != ErrorCode::Success) {
    log_printf(connection->log, kLogError, "StreamConnection failed to encrypt LaunchSpec");
    return err;
  }
  for (size_t i = 0; i < len; i++) launch_spec_enc[i] ^= static_cast<uint8_t>(json[i]);

  char launch_spec_b64[kBigBufferSize];
  err = base64_encode(launch_spec_enc, len, launch_spec_b64, sizeof(launch_spec_b64));
  if (err != ErrorCode::Success) {
    log_printf(connection->log, kLogError, "StreamConnection failed to encode LaunchSpec as base64");
    return err;
  }

  uint8_t pub_key[kEcdhKeyBufferSize];
  // Both sizes go in as buffer capacities and come back as the lengths written, which the message
  // uses below.
  size_t pub_key_size = sizeof(pub_key);
  uint8_t sig[kEcdhSigSize];
  size_t sig_size = sizeof(sig);
  if (ecdh_get_local_pub_key(&session->ecdh, pub_key, &pub_key_size, session->handshake_key, sig,
                             &sig_size) != 0) {
    log_printf(connection->log, kLogError, "StreamConnection failed to get ECDH key and sig");
    return ErrorCode::Unknown;
  }

  StreamMessage msg{};
  msg.type = kStreamMessageBig;
  msg.has_big = true;
  msg.big.client_version = connection->takion.version;
  msg.big.session_id.funcs.encode = msg_encode_cstring;
  msg.big.session_id.arg = session->session_id;
  msg.big.launch_spec.funcs.encode = msg_encode_cstring;
  msg.big.launch_spec.arg = launch_spec_b64;
  msg.big.encrypted_key.funcs.encode = msg_encode_zero_key;
  // The message keeps only pointers to this and the other local buffers, which the encode
  // callbacks read, so they must stay alive and unchanged until stream_message_encode returns.
  MsgBuffer key_buf{pub_key_size, pub_key};
  msg.big.ecdh_pub_key.funcs.encode = msg_encode_buffer;
  msg.big.ecdh_pub_key.arg = &key_buf;
  MsgBuffer sig_buf{sig_size, sig};
  msg.big.ecdh_sig.funcs.encode = msg_encode_buffer;
  msg.big.ecdh_sig.arg = &sig_buf;

  uint8_t encoded[kBigBufferSize];
  size_t encoded_size = 0;
  if (!stream_message_encode(&msg, encoded, sizeof(encoded), &encoded_size)) {
    log_printf(connection->log, kLogError, "StreamConnection big protobuf encoding failed");
    return ErrorCode::Unknown;
  }
  // The specification above reports the inbound MTU, but the split uses the smaller of both
  // directions.
  const uint32_t mtu = session->mtu_in < session->mtu_out ? session->mtu_in : session->mtu_out;
  return stream_connection_send_split(&connection->takion, kStreamConnectionMessageChannel, encoded,
                                      encoded_size, mtu);
}

void stream_connection_handle_bang(StreamConnection* connection, const BangPayload* bang,
                                   const MsgFixedBuffer* ecdh_pub_key, const MsgFixedBuffer* ecdh_sig) {
  const Log* log = connection->log;
  log_printf(log, kLogInfo, "BANG received");
  // Every branch of this chain, refusals included, falls through to the signal at the end, so none
  // may return early.
  if (connection->gkcrypt_local || connection->gkcrypt_remote) {
    log_printf(log, kLogWarning, "StreamConnection ignoring another bang: the key streams already exist");
  } else if (!bang->version_accepted) {
    log_printf(log, kLogError, "StreamConnection bang remote didn't accept version");
  } else if (!bang->encrypted_key_accepted) {
    log_printf(log, kLogError, "StreamConnection bang remote didn't accept encrypted key");
  } else if (!ecdh_pub_key || ecdh_pub_key->size == 0) {
    log_printf(log, kLogError, "StreamConnection didn't get remote ECDH pub key from bang");
  } else if (!ecdh_sig || ecdh_sig->size == 0) {
    log_printf(log, kLogError, "StreamConnection didn't get remote ECDH sig from bang");
  } else {
    // A secret can be left from an earlier BANG whose key streams could not be made.
    free(connection->ecdh_secret);
    connection->ecdh_secret = static_cast<uint8_t*>(malloc(kEcdhSecretSize));
    if (!connection->ecdh_secret) {
      log_printf(log, kLogError, "StreamConnection failed to alloc ECDH secret memory");
    } else if (ecdh_derive_secret(&connection->session->ecdh, connection->ecdh_secret, ecdh_pub_key->buf,
                                  ecdh_pub_key->size, connection->session->handshake_key, ecdh_sig->buf,
                                  ecdh_sig->size) != 0) {
      // Cleared as well as freed, since the next BANG and stream_connection_fini free this pointer
      // again.
      free(connection->ecdh_secret);
      connection->ecdh_secret = nullptr;
      log_printf(log, kLogError, "StreamConnection failed to derive secret from bang");
    } else if (stream_connection_init_crypt(connection) != 0) {
      // The secret stays, but both key-stream pointers are still null, so a later BANG can try
      // again.
      log_printf(log, kLogError, "StreamConnection failed to init crypt after receiving bang");
    } else {
      connection->state_finished = true;
    }
  }
  // A waiter is woken after a failure too and must read state_finished to learn the outcome.
  cond_signal(&connection->state_cond);
}

int stream_connection_init_crypt(StreamConnection* connection) {
  GKCrypt* local = new_gkcrypt(connection, 2);
  if (!local) {
    log_printf(connection->log, kLogError,
               "StreamConnection failed to initialize local GKCrypt with index 2");
    return 1;
  }
  GKCrypt* remote = new_gkcrypt(connection, 3);
  if (!remote) {
    log_printf(connection->log, kLogError,
               "StreamConnection failed to initialize remote GKCrypt with index 3");
    free_gkcrypt(local);
    return 1;
  }
  // Installed only once both exist, so a failure leaves the connection with neither and its
  // earlier state intact.
  connection->gkcrypt_local = local;
  connection->gkcrypt_remote = remote;
  connection->takion.gkcrypt_local = local;
  connection->takion.gkcrypt_remote = remote;
  return 0;
}

ErrorCode stream_connection_send_corrupt_frame(StreamConnection*, uint16_t, uint16_t) {
  return ErrorCode::Uninitialized;
}

ErrorCode stream_connection_send_idr_request(StreamConnection*) { return ErrorCode::Uninitialized; }

}  // namespace core
