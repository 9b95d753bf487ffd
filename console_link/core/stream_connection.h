// The stream connection of a session: its Takion, the key exchange that makes the stream's key
// streams (BIG out, BANG in), the packet-loss limit and the feedback-sender lock that the
// session's controller input goes through.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/cond.h"
#include "console_link/core/error_code.h"
#include "console_link/core/log.h"
#include "console_link/core/mutex.h"
#include "console_link/core/stream_message.h"
#include "console_link/core/takion/gkcrypt.h"
#include "console_link/core/takion/takion.h"

namespace core {

struct Session;

// Key-stream ring of each GKCrypt: 512 chunks of 4096 bytes.
inline constexpr size_t kStreamConnectionGKCryptChunks = 512;
// Takion channel of the stream's protobuf messages.
inline constexpr uint16_t kStreamConnectionMessageChannel = 1;

struct StreamConnection {
  Session* session;
  const Log* log;
  Takion takion;
  uint8_t* ecdh_secret;     // 32 bytes (heap), from a handled BANG on
  GKCrypt* gkcrypt_local;   // index 2 (heap), from a handled BANG on; the Takion uses the same
  GKCrypt* gkcrypt_remote;  // index 3
  double packet_loss_max;
  Mutex feedback_sender_mutex;
  bool feedback_sender_active;  // guarded by feedback_sender_mutex
  Cond state_cond;
  Mutex state_mutex;
  bool state_finished;  // guarded by state_mutex
};

ErrorCode stream_connection_init(StreamConnection* connection, Session* session, double packet_loss_max);
// Releases the key streams and the secret as well.
void stream_connection_fini(StreamConnection* connection);

// Sends BIG on channel 1 of the connection's Takion: the encrypted launch specification, our
// ECDH public key and its signature.
ErrorCode stream_connection_send_big(StreamConnection* connection);

// Sends one message on a Takion channel in DATA chunks that fit `mtu`: whole when it fits one,
// else a first piece, middle fragments and a last fragment, which alone carries chunk flags 1.
// The result is that of the last send.
ErrorCode stream_connection_send_split(Takion* takion, uint16_t channel, const uint8_t* buf, size_t size,
                                       uint32_t mtu);

// Handles the console's BANG (called with state_mutex held): derives the secret from the
// console's key and makes the key streams; sets state_finished on success and signals state_cond
// in every case. A BANG once the key streams exist is ignored with a warning.
void stream_connection_handle_bang(StreamConnection* connection, const BangPayload* bang,
                                   const MsgFixedBuffer* ecdh_pub_key, const MsgFixedBuffer* ecdh_sig);

// Makes both key streams from the handshake key and ecdh_secret and installs them in the
// connection and its Takion; 1 (nothing kept) on failure.
int stream_connection_init_crypt(StreamConnection* connection);

// Tells the console that frames first..last (16-bit frame indices) were lost or corrupt.
// Uninitialized (18) until the stream connection's messages exist.
ErrorCode stream_connection_send_corrupt_frame(StreamConnection* connection, uint16_t first, uint16_t last);
// Asks the console for an IDR frame. Uninitialized (18) until the stream connection's messages
// exist.
ErrorCode stream_connection_send_idr_request(StreamConnection* connection);

}  // namespace core
