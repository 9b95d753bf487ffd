#include "console_link/core/stream/audio_receiver.h"

#include <cstdlib>
#include <cstring>

namespace core {

namespace {

constexpr uint8_t kAudioCodecOpus = 5;
constexpr size_t kPlayoutFrames = 3;
// A gap is announced with at most this much audio of lost frames: a jump far ahead (a long outage,
// a forged frame index) would otherwise cost a concealment callback per missing frame.
constexpr uint64_t kMaxLostAudioMs = 200;
// Until a stream info tells the format: 200 ms of 10 ms frames.
constexpr uint16_t kDefaultMaxLostFrames = 20;

// Frames in kMaxLostAudioMs of the header's format, at least 1.
uint16_t max_lost_frames_of(const AudioHeader* header) {
  if (header->rate == 0 || header->frame_size == 0) return kDefaultMaxLostFrames;
  const uint64_t frames = kMaxLostAudioMs * header->rate / (uint64_t{1000} * header->frame_size);
  return static_cast<uint16_t>(frames < 1 ? 1 : frames > 32767 ? 32767 : frames);
}

// a is newer than b in 16-bit sequence arithmetic.
bool newer(uint16_t a, uint16_t b) {
  const auto d = static_cast<uint16_t>(a - b);
  return d >= 1 && d <= 32767;
}

void clear_slots(AudioReceiver* r) {
  for (AudioReceiverSlot& slot : r->slots) {
    free(slot.buf);
    slot = AudioReceiverSlot{};
  }
  r->slot_count = 0;
}

int find_slot(const AudioReceiver* r, uint16_t frame_index) {
  for (size_t i = 0; i < kAudioReceiverSlots; i++) {
    if (r->slots[i].used && r->slots[i].frame_index == frame_index) return static_cast<int>(i);
  }
  return -1;
}

// The slot of the oldest (or newest) buffered frame; the lowest slot among equals. -1 when empty.
int extreme_slot(const AudioReceiver* r, bool want_newest) {
  int best = -1;
  for (size_t i = 0; i < kAudioReceiverSlots; i++) {
    if (!r->slots[i].used) continue;
    if (best < 0) {
      best = static_cast<int>(i);
      continue;
    }
    const uint16_t candidate = r->slots[i].frame_index;
    const uint16_t current = r->slots[best].frame_index;
    if (want_newest ? newer(candidate, current) : newer(current, candidate)) best = static_cast<int>(i);
  }
  return best;
}

bool lock(AudioReceiver* r) {
  const ErrorCode err = mutex_lock(&r->mutex);
  if (err == ErrorCode::Success) return true;
  log_printf(r->log, kLogError, "Failed to lock audio receiver mutex: %s", error_code_string(err));
  return false;
}

void unlock(AudioReceiver* r) {
  const ErrorCode err = mutex_unlock(&r->mutex);
  if (err != ErrorCode::Success)
    log_printf(r->log, kLogError, "Failed to unlock audio receiver mutex: %s", error_code_string(err));
}

void haptics_frame(AudioReceiver* r, uint16_t frame_index, const uint8_t* buf, size_t size) {
  if (!lock(r)) return;
  const bool deliver = newer(frame_index, r->last_frame_index);
  if (deliver) r->last_frame_index = frame_index;
  unlock(r);
  const AudioSink& sink = *r->haptics_sink;
  if (deliver && sink.frame_cb) sink.frame_cb(buf, size, sink.user);
}

// Stores the unit; false when it is dropped (too late, duplicate, no room, no memory).
bool insert(AudioReceiver* r, uint16_t frame_index, const uint8_t* buf, size_t size) {
  if (r->playout_started && newer(r->next_frame_index, frame_index)) return false;
  if (find_slot(r, frame_index) >= 0) return false;
  int free_slot = -1;
  for (size_t i = 0; i < kAudioReceiverSlots; i++) {
    if (!r->slots[i].used) {
      free_slot = static_cast<int>(i);
      break;
    }
  }
  if (free_slot < 0) {
    // Full: an older frame takes the place of the newest one.
    const int newest = extreme_slot(r, true);
    if (!newer(r->slots[newest].frame_index, frame_index)) return false;
    free(r->slots[newest].buf);
    r->slots[newest] = AudioReceiverSlot{};
    r->slot_count--;
    free_slot = newest;
  }
  auto* copy = static_cast<uint8_t*>(malloc(size));
  if (!copy) return false;
  memcpy(copy, buf, size);
  r->slots[free_slot] = AudioReceiverSlot{true, frame_index, copy, size};
  r->slot_count++;
  return true;
}

// Plays out what is due, with the mutex held on entry; false when the mutex could not be taken
// back after a callback (it is not held then).
bool playout(AudioReceiver* r) {
  const AudioSink& sink = *r->audio_sink;
  for (;;) {
    if (!r->playout_started) {
      if (r->slot_count < kPlayoutFrames) return true;
      r->playout_started = true;
      r->next_frame_index = r->slots[extreme_slot(r, false)].frame_index;
    }
    const int due = find_slot(r, r->next_frame_index);
    if (due >= 0) {
      AudioReceiverSlot taken = r->slots[due];
      r->slots[due] = AudioReceiverSlot{};
      r->slot_count--;
      r->last_frame_index = r->next_frame_index;
      r->next_frame_index++;
      unlock(r);
      if (sink.frame_cb) sink.frame_cb(taken.buf, taken.size, sink.user);
      free(taken.buf);
      if (!lock(r)) return false;
      continue;
    }
    if (r->slot_count == 0) return true;
    const uint16_t oldest = r->slots[extreme_slot(r, false)].frame_index;
    const uint16_t newest = r->slots[extreme_slot(r, true)].frame_index;
    const bool lost =
        newer(oldest, r->next_frame_index) &&
        (r->slot_count < kPlayoutFrames || newer(newest, static_cast<uint16_t>(r->next_frame_index + 2)));
    if (!lost) return true;
    const auto missing = static_cast<uint16_t>(oldest - r->next_frame_index);
    if (missing > r->max_lost_frames) {
      // Only the last max_lost_frames of the gap are announced; playout then resumes at oldest.
      r->next_frame_index = static_cast<uint16_t>(oldest - r->max_lost_frames);
    }
    r->last_frame_index = r->next_frame_index;
    r->next_frame_index++;
    unlock(r);
    if (sink.frame_cb) sink.frame_cb(nullptr, 0, sink.user);
    if (!lock(r)) return false;
  }
}

void audio_frame(AudioReceiver* r, uint16_t frame_index, const uint8_t* buf, size_t size) {
  if (!lock(r)) return;
  if (insert(r, frame_index, buf, size) && !playout(r)) return;
  unlock(r);
}

}  // namespace

ErrorCode audio_receiver_init(AudioReceiver* receiver, const StreamSessionView& session,
                              PacketStats* packet_stats) {
  receiver->log = session.log;
  receiver->audio_sink = session.audio_sink;
  receiver->haptics_sink = session.haptics_sink;
  receiver->last_frame_index = 0;
  receiver->next_frame_index = 0;
  receiver->playout_started = false;
  receiver->startup = true;
  receiver->packet_stats = packet_stats;
  for (AudioReceiverSlot& slot : receiver->slots) slot = AudioReceiverSlot{};
  receiver->slot_count = 0;
  receiver->max_lost_frames = kDefaultMaxLostFrames;
  return mutex_init(&receiver->mutex, false);
}

void audio_receiver_fini(AudioReceiver* receiver) {
  clear_slots(receiver);
  mutex_fini(&receiver->mutex);
}

void audio_receiver_stream_info(AudioReceiver* receiver, const AudioHeader* header) {
  if (!lock(receiver)) return;
  const Log* log = receiver->log;
  log_printf(log, kLogInfo, "Audio Header:");
  log_printf(log, kLogInfo, "  channels = %d", header->channels);
  log_printf(log, kLogInfo, "  bits = %d", header->bits);
  log_printf(log, kLogInfo, "  rate = %d", static_cast<int>(header->rate));
  log_printf(log, kLogInfo, "  frame size = %d", static_cast<int>(header->frame_size));
  log_printf(log, kLogInfo, "  unknown = %d", static_cast<int>(header->unknown));
  receiver->last_frame_index = 0;
  receiver->next_frame_index = 0;
  receiver->playout_started = false;
  receiver->startup = true;
  receiver->max_lost_frames = max_lost_frames_of(header);
  clear_slots(receiver);
  const AudioSink& sink = *receiver->audio_sink;
  if (sink.header_cb) sink.header_cb(header, sink.user);
  unlock(receiver);
}

void audio_receiver_av_packet(AudioReceiver* receiver, const TakionAvPacket* packet) {
  const Log* log = receiver->log;
  if (packet->codec != kAudioCodecOpus) {
    log_printf(log, kLogError, "Received Audio Packet with unknown Codec");
    return;
  }
  if (packet->data_size == 0) {
    log_printf(log, kLogError, "Audio AV Packet is empty");
    return;
  }
  const unsigned source_units = packet->units_in_frame_fec & 0xf;
  const unsigned fec_units = (packet->units_in_frame_fec >> 4) & 0xf;
  const size_t unit_size = (packet->units_in_frame_fec >> 8) & 0xff;
  const unsigned total = packet->units_in_frame_total;
  if (total != source_units + fec_units) {
    log_printf(log, kLogError, "Source Units + FEC Units != Total Units in Audio AV Packet");
    return;
  }
  if (packet->data_size != total * unit_size) {
    log_printf(log, kLogError, "Audio AV Packet size mismatch %#llx vs %#llx",
               static_cast<unsigned long long>(packet->data_size),
               static_cast<unsigned long long>(total * unit_size));
    return;
  }

  const uint16_t frame = packet->frame_index;
  if (frame > 32768) receiver->startup = false;

  auto deliver = [&](uint16_t frame_index, const uint8_t* unit) {
    if (packet->is_haptics) {
      haptics_frame(receiver, frame_index, unit, unit_size);
    } else {
      audio_frame(receiver, frame_index, unit, unit_size);
    }
  };
  // The copies of earlier frames go first: a frame they repair must be buffered before the source
  // frames that follow the gap could declare it lost.
  for (unsigned j = 0; j < fec_units; j++) {
    if (receiver->startup && frame + j < fec_units + 1) continue;  // copies of frames before 1
    deliver(static_cast<uint16_t>(frame - fec_units + j), packet->data + (source_units + j) * unit_size);
  }
  for (unsigned i = 0; i < source_units; i++) {
    deliver(static_cast<uint16_t>(frame + i), packet->data + i * unit_size);
  }

  if (receiver->packet_stats) packet_stats_push_seq(receiver->packet_stats, frame);
}

}  // namespace core
