// The audio (and haptics) receiver of a stream: extracts the encoded frames of the console's audio
// AV packets, drops duplicates, reorders them in 8 slots and plays them out to the session's audio
// sink from the third buffered frame on, announcing each frame that never came as a lost frame
// (a frame callback without data). The haptics instance delivers its frames at once, in order, to
// the session's haptics sink. Packets and stream info arrive on the Takion thread; the sink's
// callbacks run there, the frame callback without the receiver's mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console_link/core/base/error_code.h"
#include "console_link/core/base/log.h"
#include "console_link/core/base/mutex.h"
#include "console_link/core/stream/audio_header.h"
#include "console_link/core/stream/audio_sink.h"
#include "console_link/core/stream/stream_session_view.h"
#include "console_link/core/takion/packet_stats.h"
#include "console_link/core/takion/takion_av_packet.h"

namespace core {

inline constexpr size_t kAudioReceiverSlots = 8;

struct AudioReceiverSlot {
  bool used;
  uint16_t frame_index;
  uint8_t* buf;  // owned
  size_t size;
};

struct AudioReceiver {
  const Log* log;
  const AudioSink* audio_sink;  // the session's, read at each delivery
  const AudioSink* haptics_sink;
  Mutex mutex;                // guards everything below
  uint16_t last_frame_index;  // last frame delivered or declared lost (haptics: delivered)
  uint16_t next_frame_index;  // the frame to play out next once playout has started
  bool playout_started;       // false until 3 frames were buffered
  bool startup;               // until a packet's frame index passes 32768
  PacketStats* packet_stats;  // none for the haptics instance
  AudioReceiverSlot slots[kAudioReceiverSlots];
  size_t slot_count;
  // Most frames one gap is announced lost with (about 200 ms of audio, from the stream info's
  // format); playout resumes at the next buffered frame after them.
  uint16_t max_lost_frames;
};

// The mutex initialisation's code.
// Takes the log and the audio and haptics sinks of the session's view.
ErrorCode audio_receiver_init(AudioReceiver* receiver, const StreamSessionView& session,
                              PacketStats* packet_stats);
void audio_receiver_fini(AudioReceiver* receiver);

// Logs the header, resets the buffer and playout, then hands the header to the audio sink's header
// callback (with the mutex held).
void audio_receiver_stream_info(AudioReceiver* receiver, const AudioHeader* header);

// One decrypted audio or haptics packet; malformed ones are logged and dropped.
void audio_receiver_av_packet(AudioReceiver* receiver, const TakionAvPacket* packet);

}  // namespace core
