// Video receiver: turns the console's video AV packets into whole encoded frames for the
// session's video sink. It follows the stream's video profiles (handing each profile's
// parameter sets to the callback before its first frame), assembles frames with its frame
// processor, reports lost and corrupt frames to the console, asks for an IDR frame after a FEC
// failure when the session wants that, and rewrites an H.265 P slice whose reference frame was
// lost so that it refers to an older frame that arrived.
//
// Every call runs on the Takion thread; the callbacks run there too, never under a lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/base/log.h"
#include "console_link/core/base/mutex.h"
#include "console_link/core/stream/bitstream.h"
#include "console_link/core/stream/frame_processor.h"
#include "console_link/core/stream/stream_session_view.h"
#include "console_link/core/stream/video_sink.h"
#include "console_link/core/takion/packet_stats.h"
#include "console_link/core/takion/takion_av_packet.h"

namespace core {

struct StreamConnection;

inline constexpr size_t kVideoReceiverProfilesMax = 8;
inline constexpr size_t kVideoReceiverReferenceFrames = 16;
// A pending IDR request is repeated at most this often.
inline constexpr uint64_t kVideoReceiverIdrRequestIntervalMs = 1000;

// One resolution of the stream with its codec header (the parameter sets, followed by 64 zero
// bytes that header_size does not count; malloc'd).
struct VideoProfile {
  uint32_t width;
  uint32_t height;
  size_t header_size;
  uint8_t* header;
};

// The receiver's reports to the console; the stream connection's by default.
using VideoCorruptFrameSendFn = ErrorCode (*)(StreamConnection* connection, uint16_t first, uint16_t last);
using VideoIdrRequestSendFn = ErrorCode (*)(StreamConnection* connection);
// Monotonic microseconds; time_now_monotonic_us by default.
using VideoReceiverClockFn = uint64_t (*)();

struct VideoReceiver {
  const Log* log;
  const VideoSink* sink;                   // the session's, read at each delivery
  const bool* request_idr_on_fec_failure;  // the session's
  StreamEventFn send_event;                // the session's events (FEC failures)
  void* event_user;
  StreamConnection* connection;                      // the reports' and requests' connection
  VideoProfile profiles[kVideoReceiverProfilesMax];  // headers owned
  // 0 until the stream info arrives; set once, read by the Takion thread through atomic_ref.
  size_t profile_count;
  int32_t profile_index;              // -1 before the first packet
  int32_t current_frame_index;        // -1 before the first packet
  int32_t last_flushed_frame_index;   // -1 initially
  int32_t last_complete_frame_index;  // 0 initially
  FrameProcessor frame_processor;
  PacketStats* packet_stats;  // may be null
  int32_t frames_lost;        // since the last delivered frame; guarded by frames_lost_mutex
  int32_t reference_frames[kVideoReceiverReferenceFrames];  // newest at entry 0, -1 empty
  Bitstream bitstream;
  Mutex idr_mutex;  // guards waiting_for_idr and last_idr_request_ms
  bool waiting_for_idr;
  uint64_t last_idr_request_ms;
  Mutex frames_lost_mutex;

  VideoCorruptFrameSendFn send_corrupt_frame;
  VideoIdrRequestSendFn send_idr_request;
  VideoReceiverClockFn clock_us;
};

// Sets every field up from the session's view (its log, codec, sink, events and IDR flag) for the
// reports and requests of `connection`; packet_stats may be null. On failure nothing stays
// allocated.
ErrorCode video_receiver_init(VideoReceiver* receiver, const StreamSessionView& session,
                              StreamConnection* connection, PacketStats* packet_stats);
void video_receiver_fini(VideoReceiver* receiver);

// Takes the stream's profiles and the ownership of their headers (also when they are refused:
// profiles set already, or more than 8).
void video_receiver_stream_info(VideoReceiver* receiver, VideoProfile* profiles, size_t count);

// Handles one decrypted video packet.
void video_receiver_av_packet(VideoReceiver* receiver, const TakionAvPacket* packet);

// Completes the current frame: 0 when it was handled (delivered or dropped), 1 when it could not
// be completed.
int video_receiver_flush_frame(VideoReceiver* receiver);

// Repeats a pending IDR request once 1000 ms have passed since the last one.
void video_receiver_idr_recheck(VideoReceiver* receiver);

}  // namespace core
