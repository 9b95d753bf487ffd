// What a stream takes from its session: the stream connection and its receivers read the session
// through this view, never the session itself. The session fills it with the addresses of its own
// fields, so what it sets after making the view (the console's address, keys, MTUs, session id,
// the user's sinks) is what the stream reads when it needs it.
#pragma once

#include <netdb.h>

#include <cstdint>

#include "console_link/core/base/log.h"
#include "console_link/core/crypto/ecdh.h"
#include "console_link/core/crypto/rpcrypt.h"
#include "console_link/core/stream/audio_sink.h"
#include "console_link/core/stream/controller_state.h"
#include "console_link/core/stream/session_event.h"
#include "console_link/core/stream/video_profile.h"
#include "console_link/core/stream/video_sink.h"

namespace core {

using StreamEventFn = void (*)(void* user, const SessionEvent* event);

struct StreamSessionView {
  const Log* log;
  addrinfo* const* console_address;  // the entry the session request connected to
  const int32_t* target;
  const bool* dont_frag;
  const uint32_t* stream_flags;
  const bool* enable_dualsense;
  const bool* request_idr_on_fec_failure;
  const ConnectVideoProfile* video_profile;
  const uint32_t* mtu_in;
  const uint32_t* mtu_out;
  const uint64_t* rtt_us;
  const char* session_id;
  const uint8_t* handshake_key;
  const RpCrypt* rpcrypt;
  const Ecdh* ecdh;
  const ControllerState* controller_state;
  const VideoSink* video_sink;
  const AudioSink* audio_sink;
  const AudioSink* haptics_sink;
  // Reports an event to the session's user.
  StreamEventFn send_event;
  void* event_user;
};

}  // namespace core
