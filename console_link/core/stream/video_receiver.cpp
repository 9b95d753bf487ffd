// Video receiver: frame tracking, loss reports, IDR requests and reference repair on top of the
// frame processor and the bitstream parser.
#include "console_link/core/stream/video_receiver.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "console_link/core/base/monotonic_clock.h"
#include "console_link/core/stream/stream_connection.h"

namespace core {
namespace {

constexpr uint32_t kFrameIndexMask = 0xffff;
constexpr uint32_t kFrameIndexHalf = 0x8000;

// Frame indexes wrap at 16 bits: 65535 plus 1 gives 0, and 0 plus -1 gives 65535.
uint16_t frame_index_add(int32_t index, int32_t n) {
  return static_cast<uint16_t>((index + n) & kFrameIndexMask);
}

// a is newer than b: (a - b) mod 65536 in 1..32767.
bool frame_index_newer(int32_t a, int32_t b) {
  // The masked difference makes the comparison survive the wrap: 2 against 65534 gives 4, so 2 is
  // newer.
  const uint32_t d = static_cast<uint32_t>(a - b) & kFrameIndexMask;
  return d != 0 && d < kFrameIndexHalf;
}

// At a distance of exactly 32768 neither index is newer or older than the other, which is the case
// frame_index_opens_frame adds.
bool frame_index_older(int32_t a, int32_t b) { return frame_index_newer(b, a); }

// A packet opens a new frame when its index is newer than the current one, or exactly half the
// index space away: such a packet cannot belong to the frame being assembled.
bool frame_index_opens_frame(int32_t a, int32_t current) {
  return frame_index_newer(a, current) ||
         (static_cast<uint32_t>(a - current) & kFrameIndexMask) == kFrameIndexHalf;
}

uint64_t now_ms(const VideoReceiver* receiver) { return receiver->clock_us() / 1000; }

// Both callers pass a count of at least 0. The sum is made in 64 bits and stops at INT32_MAX, so a
// long run of losses cannot wrap to a negative count.
void add_frames_lost(VideoReceiver* receiver, int64_t n) {
  mutex_lock(&receiver->frames_lost_mutex);
  const int64_t sum = int64_t{receiver->frames_lost} + n;
  receiver->frames_lost = sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
  mutex_unlock(&receiver->frames_lost_mutex);
}

// The answer is a snapshot: the lock is released before the caller acts on it. The caller must not
// hold idr_mutex.
bool is_waiting_for_idr(VideoReceiver* receiver) {
  mutex_lock(&receiver->idr_mutex);
  const bool waiting = receiver->waiting_for_idr;
  mutex_unlock(&receiver->idr_mutex);
  return waiting;
}

// frame_index must be in 0..65535. Empty entries hold -1, so a lookup of -1 would match one of
// them; callers mask the index first.
bool has_reference(const VideoReceiver* receiver, int32_t frame_index) {
  for (int32_t entry : receiver->reference_frames) {
    if (entry == frame_index) return true;
  }
  return false;
}

// The table fills from entry 15 down to entry 0; once full, the oldest (entry 15) drops out and
// the newest goes to entry 0.
void add_reference(VideoReceiver* receiver, int32_t frame_index) {
  int32_t* table = receiver->reference_frames;
  if (table[0] == -1) {
    // Entry 0 is known to be empty here, so the search for a free entry stops there at the latest
    // and i cannot run below 0.
    size_t i = kVideoReceiverReferenceFrames - 1;
    while (table[i] != -1) i--;
    table[i] = frame_index;
    return;
  }
  memmove(table + 1, table, (kVideoReceiverReferenceFrames - 1) * sizeof(int32_t));
  table[0] = frame_index;
}

// FEC failed for the current frame: report it, ask for an IDR frame when the session wants one,
// and count the frames since the last complete one as lost.
void handle_fec_failure(VideoReceiver* receiver, int32_t cur) {
  // With frame 10 the last complete one and 12 failing, the report covers 11 to 12.
  const uint16_t start = frame_index_add(receiver->last_complete_frame_index, 1);
  receiver->send_corrupt_frame(receiver->connection, start, static_cast<uint16_t>(cur));

  // With the option off neither an IDR request nor an event goes out; the corrupt frame report and
  // the loss count still happen.
  if (*receiver->request_idr_on_fec_failure) {
    bool pending = false;
    if (is_waiting_for_idr(receiver)) {
      log_printf(receiver->log, kLogWarning, "Video FEC failure, already waiting for requested IDR");
      // This repeats the request only if the retry interval has passed, so a burst of failures
      // does not send one request per frame.
      video_receiver_idr_recheck(receiver);
      pending = true;
    } else {
      // The waiting flag is set only after the request went out. If sending fails, P-frames are
      // not held back for an IDR frame that nobody asked for, and the next failure tries again.
      const ErrorCode err = receiver->send_idr_request(receiver->connection);
      if (err != ErrorCode::Success) {
        log_printf(receiver->log, kLogWarning, "FEC failed and IDR request could not be sent: %s",
                   error_code_string(err));
      } else {
        mutex_lock(&receiver->idr_mutex);
        receiver->waiting_for_idr = true;
        receiver->last_idr_request_ms = now_ms(receiver);
        mutex_unlock(&receiver->idr_mutex);
        log_printf(receiver->log, kLogInfo, "FEC failed, waiting for IDR frame");
        pending = true;
      }
    }
    SessionEvent event;
    memset(&event, 0, sizeof(event));
    event.type = SessionEventType::VideoFecFailure;
    event.video_fec_failure.frame_index = cur;
    event.video_fec_failure.idr_pending = pending ? 1 : 0;
    receiver->send_event(receiver->event_user, &event);
  }

  // The masked difference counts across the wrap: last complete 65535 and current 1 give 2 lost
  // frames.
  add_frames_lost(receiver,
                  static_cast<uint32_t>(cur - receiver->last_complete_frame_index) & kFrameIndexMask);
  // Marks the frame as dealt with, so its late packets and the start of the next frame do not
  // flush it again. last_complete_frame_index stays where it was.
  receiver->last_flushed_frame_index = cur;
}

}  // namespace

// Sets up the receiver from the session view. The sink and the IDR option are kept as pointers and
// read when needed, so later changes by the session take effect; the codec is read right here and
// must be set before this call.
ErrorCode video_receiver_init(VideoReceiver* receiver, const StreamSessionView& session,
                              StreamConnection* connection, PacketStats* packet_stats) {
  *receiver = VideoReceiver{};
  receiver->log = session.log;
  receiver->sink = session.video_sink;
  receiver->request_idr_on_fec_failure = session.request_idr_on_fec_failure;
  receiver->send_event = session.send_event;
  receiver->event_user = session.event_user;
  receiver->connection = connection;
  receiver->profile_count = 0;
  receiver->profile_index = -1;
  // -1 means no frame yet. It lies outside the 16-bit index range, so it cannot be confused with a
  // real frame.
  receiver->current_frame_index = -1;
  receiver->last_flushed_frame_index = -1;
  // Starting at 0 makes frame 1 the first one expected, so a stream that begins with frame 1
  // reports no gap.
  receiver->last_complete_frame_index = 0;
  receiver->packet_stats = packet_stats;
  receiver->frames_lost = 0;
  for (int32_t& entry : receiver->reference_frames) entry = -1;
  receiver->waiting_for_idr = false;
  receiver->last_idr_request_ms = 0;
  receiver->send_corrupt_frame = stream_connection_send_corrupt_frame;
  receiver->send_idr_request = stream_connection_send_idr_request;
  receiver->clock_us = time_now_monotonic_us;

  frame_processor_init(&receiver->frame_processor, receiver->log);
  bitstream_init(&receiver->bitstream, receiver->log, static_cast<uint32_t>(session.video_profile->codec));
  ErrorCode err = mutex_init(&receiver->idr_mutex, false);
  if (err != ErrorCode::Success) return err;
  err = mutex_init(&receiver->frames_lost_mutex, false);
  if (err != ErrorCode::Success) {
    mutex_fini(&receiver->idr_mutex);
    return err;
  }
  return ErrorCode::Success;
}

// Destroys the mutexes, so no other thread may still be using the receiver. The profile headers
// taken over from the stream info are freed here.
void video_receiver_fini(VideoReceiver* receiver) {
  for (size_t i = 0; i < receiver->profile_count; i++) free(receiver->profiles[i].header);
  receiver->profile_count = 0;
  mutex_fini(&receiver->idr_mutex);
  mutex_fini(&receiver->frames_lost_mutex);
  frame_processor_fini(&receiver->frame_processor);
}

// Takes ownership of the headers whatever the outcome: they are kept when the profiles are
// accepted and freed when they are refused, so the caller must not free them. Profiles can be set
// once; a call with count 0 leaves the receiver open for a later one.
void video_receiver_stream_info(VideoReceiver* receiver, VideoProfile* profiles, size_t count) {
  if (receiver->profile_count > 0 || count > kVideoReceiverProfilesMax) {
    if (receiver->profile_count > 0) {
      log_printf(receiver->log, kLogError, "Video Receiver profiles already set");
    } else {
      log_printf(receiver->log, kLogError, "Video Receiver got %zu profiles, at most %zu are supported",
                 count, kVideoReceiverProfilesMax);
    }
    for (size_t i = 0; i < count; i++) free(profiles[i].header);
    return;
  }
  // Copies the header pointers, not the bytes behind them; from here on the receiver owns those
  // blocks.
  memcpy(receiver->profiles, profiles, count * sizeof(VideoProfile));
  // Published last: the Takion thread may read the count while the stream info is taken, and
  // the profiles are never written again once it is set.
  std::atomic_ref<size_t>(receiver->profile_count).store(count, std::memory_order_release);
  log_printf(receiver->log, kLogInfo, "Video Profiles:");
  for (size_t i = 0; i < count; i++) {
    log_printf(receiver->log, kLogInfo, "  %zu: %ux%u", i, profiles[i].width, profiles[i].height);
  }
}

// Takes one packet through a fixed order: drop it if old, switch profile if needed, close the
// previous frame and open a new one, store the unit, then flush if the frame is ready.
void video_receiver_av_packet(VideoReceiver* receiver, const TakionAvPacket* packet) {
  const int32_t idx = packet->frame_index;
  if (receiver->current_frame_index >= 0 && frame_index_older(idx, receiver->current_frame_index)) {
    log_printf(receiver->log, kLogWarning, "Video Receiver received old frame packet");
    return;
  }

  if (receiver->profile_index < 0 || packet->adaptive_stream_index != receiver->profile_index) {
    // The acquire load pairs with the release store in video_receiver_stream_info, so a nonzero
    // count guarantees that the profile entries are visible too. Until then the count is 0 and
    // packets are dropped below.
    const size_t profile_count =
        std::atomic_ref<size_t>(receiver->profile_count).load(std::memory_order_acquire);
    if (packet->adaptive_stream_index >= profile_count) {
      log_printf(receiver->log, kLogError, "Packet has invalid adaptive stream index %u >= %u",
                 static_cast<unsigned>(packet->adaptive_stream_index), static_cast<unsigned>(profile_count));
      return;
    }
    // Changed only after the range check, so a packet with a bad index leaves the current profile
    // in place.
    receiver->profile_index = packet->adaptive_stream_index;
    const VideoProfile& profile = receiver->profiles[receiver->profile_index];
    log_printf(receiver->log, kLogInfo, "Switched to profile %d, resolution: %ux%u", receiver->profile_index,
               profile.width, profile.height);
    const VideoSink& sink = *receiver->sink;
    // The consumer gets the new parameter sets before the first frame of the profile.
    if (sink.sample_cb != nullptr) sink.sample_cb(profile.header, profile.header_size, 0, false, sink.user);
    if (!bitstream_parse_header(&receiver->bitstream, profile.header,
                                static_cast<uint32_t>(profile.header_size))) {
      log_printf(receiver->log, kLogWarning, "Failed to parse video header");
    }
  }

  if (receiver->current_frame_index < 0 || frame_index_opens_frame(idx, receiver->current_frame_index)) {
    // Statistics are taken before frame_processor_alloc_frame starts on the new frame, while the
    // processor still holds the previous one.
    if (receiver->packet_stats != nullptr) {
      frame_processor_report_packet_stats(&receiver->frame_processor, receiver->packet_stats);
    }
    // Reached with an unflushed frame when its last unit never arrived. The flush must come before
    // the gap check because it can advance last_complete_frame_index: with 10 complete, 11 pending
    // and a packet of 12, a successful flush makes 12 the expected frame, while the reverse order
    // would report 11 as missing.
    if (receiver->current_frame_index >= 0 &&
        receiver->current_frame_index != receiver->last_flushed_frame_index &&
        video_receiver_flush_frame(receiver) != 0) {
      log_printf(receiver->log, kLogWarning, "Video receiver could not flush frame.");
    }
    const int32_t expected = frame_index_add(receiver->last_complete_frame_index, 1);
    // With 10 the last complete frame, a packet of 13 reports 11 to 12, and a packet of 11 reports
    // nothing.
    if (frame_index_newer(idx, expected) && !(idx == 1 && receiver->current_frame_index < 0)) {
      log_printf(receiver->log, kLogWarning, "Detected missing or corrupt frame(s) from %d to %d", expected,
                 idx);
      if (receiver->send_corrupt_frame(receiver->connection, static_cast<uint16_t>(expected),
                                       frame_index_add(idx, -1)) != ErrorCode::Success) {
        log_printf(receiver->log, kLogWarning, "Error sending corrupt frame.");
      }
    }
    receiver->current_frame_index = idx;
    if (frame_processor_alloc_frame(&receiver->frame_processor, packet) != ErrorCode::Success) {
      log_printf(receiver->log, kLogWarning, "Video receiver could not allocate frame for packet.");
    }
  }

  if (frame_processor_put_unit(&receiver->frame_processor, packet) != ErrorCode::Success) {
    log_printf(receiver->log, kLogWarning, "Video receiver could not put unit.");
  }
  // A frame may be flushed before all its units are in. Later units are still stored, but the
  // frame is not delivered twice.
  if (receiver->current_frame_index == receiver->last_flushed_frame_index) return;
  // The unit with the highest index also triggers the flush, even with gaps before it;
  // frame_processor_flush then decides whether the frame can be completed.
  if (frame_processor_frame_complete(&receiver->frame_processor) ||
      int32_t{packet->unit_index} == int32_t{packet->units_in_frame_total} - 1) {
    if (video_receiver_flush_frame(receiver) != 0) {
      log_printf(receiver->log, kLogWarning, "Video receiver could not flush frame.");
    }
  }
}

// Finishes the current frame and hands it to the sink. It returns 1 only when the frame processor
// could not produce the frame; a frame skipped, dropped or refused further down still returns 0,
// since it needs no other flush.
int video_receiver_flush_frame(VideoReceiver* receiver) {
  const int32_t cur = receiver->current_frame_index;
  uint8_t* frame = nullptr;
  size_t frame_size = 0;
  const FrameProcessorFlushResult result =
      frame_processor_flush(&receiver->frame_processor, &frame, &frame_size);
  if (result == FrameProcessorFlushResult::FecFailed || result == FrameProcessorFlushResult::Failed) {
    // A plain Failed leaves last_flushed_frame_index alone, so a later packet can lead to another
    // flush of the same frame.
    if (result == FrameProcessorFlushResult::FecFailed) handle_fec_failure(receiver, cur);
    log_printf(receiver->log, kLogWarning, "Failed to complete frame %d", cur);
    return 1;
  }

  bool recovered = false;
  SliceInfo slice{SLICE_KIND_OTHER, REFERENCE_FRAME_NONE};
  // A frame whose first slice cannot be read is delivered unchecked.
  if (bitstream_parse_slice(&receiver->bitstream, frame, static_cast<uint32_t>(frame_size), &slice)) {
    if (is_waiting_for_idr(receiver)) {
      if (slice.kind != SLICE_KIND_I) {
        log_printf(receiver->log, kLogVerbose, "Skipping P-frame %d while waiting for IDR", cur);
        video_receiver_idr_recheck(receiver);
        receiver->last_flushed_frame_index = cur;
        return 0;
      }
      mutex_lock(&receiver->idr_mutex);
      receiver->waiting_for_idr = false;
      mutex_unlock(&receiver->idr_mutex);
      log_printf(receiver->log, kLogInfo, "Received IDR frame, resuming decode");
    }

    if (slice.kind == SLICE_KIND_P && slice.reference_frame != REFERENCE_FRAME_NONE) {
      // The slice counts backwards from the frame before this one: for frame 100 a value of 0
      // means 99 and 2 means 97. The mask carries this over the wrap, so frame 0 with value 0
      // refers to 65535.
      const uint64_t r = slice.reference_frame;
      const int32_t ref = static_cast<int32_t>((cur - r - 1) & kFrameIndexMask);
      if (!has_reference(receiver, ref)) {
        // The nearest older frame that is still held replaces the lost reference.
        int32_t candidate = -1;
        uint64_t distance = 0;
        // Searches from the nearest older frame outwards, up to the table's reach. For frame 100
        // with lost reference 97 it tries 96 down to 84; if only 95 is held, the distance becomes
        // 4.
        for (uint64_t d = r + 1; d < kVideoReceiverReferenceFrames; d++) {
          const int32_t c = static_cast<int32_t>((cur - d - 1) & kFrameIndexMask);
          if (has_reference(receiver, c)) {
            candidate = c;
            distance = d;
            break;
          }
        }
        // Changing the slice can fail too, and then the frame is dropped just as if no candidate
        // had been found.
        if (candidate >= 0 &&
            bitstream_set_reference_frame(&receiver->bitstream, frame, static_cast<uint32_t>(frame_size),
                                          static_cast<uint32_t>(distance))) {
          log_printf(receiver->log, kLogWarning,
                     "Missing reference frame %d for decoding frame %d -> changed to %d", ref, cur,
                     candidate);
          recovered = true;
        } else {
          // The frame is withheld, and the sink learns of the loss through the count passed with
          // the next delivered frame.
          add_frames_lost(receiver, 1);
          log_printf(receiver->log, kLogWarning, "Missing reference frame %d for decoding frame %d", ref,
                     cur);
          receiver->last_flushed_frame_index = cur;
          return 0;
        }
      }
    }
  }

  const VideoSink& sink = *receiver->sink;
  if (sink.sample_cb != nullptr) {
    mutex_lock(&receiver->frames_lost_mutex);
    // Copied so that the sink's callback runs without the lock held.
    const int32_t frames_lost = receiver->frames_lost;
    mutex_unlock(&receiver->frames_lost_mutex);
    const bool taken = sink.sample_cb(frame, frame_size, frames_lost, recovered, sink.user);
    mutex_lock(&receiver->frames_lost_mutex);
    receiver->frames_lost = 0;
    mutex_unlock(&receiver->frames_lost_mutex);
    if (!taken) {
      log_printf(receiver->log, kLogWarning, "Video callback did not process frame successfully.");
      // A frame the sink refused must not serve as a reference, so it is not entered in the table,
      // and last_complete_frame_index does not move.
      receiver->last_flushed_frame_index = cur;
      return 0;
    }
    add_reference(receiver, cur);
    log_printf(receiver->log, kLogVerbose, "Added reference %c frame %d",
               slice.kind == SLICE_KIND_I ? 'I' : 'P', cur);
  }
  receiver->last_flushed_frame_index = cur;
  // Advances only here, after the frame got through all the checks; the gap reports and the FEC
  // loss count both start from this index.
  receiver->last_complete_frame_index = cur;
  return 0;
}

// Repeats an outstanding IDR request once the interval has passed. It takes idr_mutex itself, so
// callers must not hold it.
void video_receiver_idr_recheck(VideoReceiver* receiver) {
  mutex_lock(&receiver->idr_mutex);
  // Read under the lock, so it cannot be earlier than the stored request time; the unsigned
  // difference below would otherwise become huge and pass the interval check.
  const uint64_t now = now_ms(receiver);
  if (!receiver->waiting_for_idr ||
      now - receiver->last_idr_request_ms < kVideoReceiverIdrRequestIntervalMs) {
    mutex_unlock(&receiver->idr_mutex);
    return;
  }
  // Stored before sending, so a second caller sees the new time and a failed send also waits a
  // full interval before the next try. The lock is released before the send.
  receiver->last_idr_request_ms = now;
  mutex_unlock(&receiver->idr_mutex);
  const ErrorCode err = receiver->send_idr_request(receiver->connection);
  if (err == ErrorCode::Success) {
    log_printf(receiver->log, kLogInfo, "Still waiting for IDR frame, requested it again");
  } else {
    log_printf(receiver->log, kLogWarning,
               "Still waiting for IDR frame and the request could not be sent again: %s",
               error_code_string(err));
  }
}

}  // namespace core
