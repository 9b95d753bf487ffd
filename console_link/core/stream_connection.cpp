#include "console_link/core/stream_connection.h"

#include "console_link/core/session.h"

namespace core {

ErrorCode stream_connection_init(StreamConnection* connection, Session* session, double packet_loss_max) {
  connection->session = session;
  connection->log = session->log;
  connection->packet_loss_max = packet_loss_max;
  connection->feedback_sender_active = false;
  return mutex_init(&connection->feedback_sender_mutex, false);
}

void stream_connection_fini(StreamConnection* connection) { mutex_fini(&connection->feedback_sender_mutex); }

ErrorCode stream_connection_send_corrupt_frame(StreamConnection*, uint16_t, uint16_t) {
  return ErrorCode::Uninitialized;
}

ErrorCode stream_connection_send_idr_request(StreamConnection*) { return ErrorCode::Uninitialized; }

}  // namespace core
