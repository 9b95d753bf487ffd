// The stream connection of a session. Takion, key exchange, receivers and the feedback sender are
// added with the stream connection itself; until then the record holds the packet-loss limit and
// the feedback-sender lock that the session's controller input goes through.
#pragma once

#include <cstdint>

#include "console_link/core/error_code.h"
#include "console_link/core/log.h"
#include "console_link/core/mutex.h"

namespace core {

struct Session;

struct StreamConnection {
  Session* session;
  const Log* log;
  double packet_loss_max;
  Mutex feedback_sender_mutex;
  bool feedback_sender_active;  // guarded by feedback_sender_mutex
};

ErrorCode stream_connection_init(StreamConnection* connection, Session* session, double packet_loss_max);
void stream_connection_fini(StreamConnection* connection);

// Tells the console that frames first..last (16-bit frame indices) were lost or corrupt.
// Uninitialized (18) until the stream connection's messages exist.
ErrorCode stream_connection_send_corrupt_frame(StreamConnection* connection, uint16_t first, uint16_t last);
// Asks the console for an IDR frame. Uninitialized (18) until the stream connection's messages
// exist.
ErrorCode stream_connection_send_idr_request(StreamConnection* connection);

}  // namespace core
