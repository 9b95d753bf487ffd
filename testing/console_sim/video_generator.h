// The console's video sender: frames of cut streams (video_stream_cut.h) turned into units with
// forward error correction and sent as version-12 video AV packets over a `TakionPeer`.
//
// Units of one frame (all of one full size U):
//   source unit i (slots 0 .. k-1): 2-byte big-endian padding count P, U - 2 - P bytes of the
//     frame, P zero bytes. Only the last one is padded. Sent without its padding (U - P bytes).
//   FEC unit j (slots k .. k+m-1): coding block j of jerasure's Cauchy Reed-Solomon code over
//     GF(2^8) (cauchy_original_coding_matrix(k, m, 8), jerasure_matrix_encode) computed over the
//     k full source units. Sent whole (U bytes).
// The Cauchy code exists only for k + m <= 256; a larger frame gets zero FEC units and
// `fecValid` false (a receiver must then fail FEC, but needs none when every source unit came).
//
// Packet of slot s: type 2, packet index (one running 16-bit counter over every video packet the
// generator makes, lost ones included), the frame's 16-bit index, unit index s, units in frame
// total k + m, FEC units m, the configured codec byte, 16-bit value 0 and the adaptive stream
// index of the frame's profile (the profile's position in the generator's list, 0 to 7).
//
// Frame indices start at `firstFrameIndex` (1: a stream's first frame) and advance by one per
// frame made, wrapping at 65536; `setNextFrameIndex` jumps (to test the wrap or a gap).
//
//   auto profile = sim::loadVideoFixture(CORVEL_SOURCE_DIR, "h264_160x90_bt601.h264");
//   sim::VideoGenerator video({*profile}, {.unitSize = 200, .fecUnits = 2});
//   // stream info: video.profiles()[0].width, .height, .paddedHeader()
//   auto sent = video.send(peer, 0, 0, {{1, 3}});  // profile 0, frame 0; slots 1 and 3 lost
//   sent.frameIndex;                                // 1
//   // the receiver must deliver video.profiles()[0].frames[0] again
//   auto frame = video.make(0, 1);                 // or make the packets and send them yourself:
//   for (const auto& packet : frame.packets) peer.sendAv(packet);
//
// A lost unit is made and its key position used, as if the console had sent it and the network
// lost it (`TakionPeer::loseAv`); what reaches the client is encrypted and MAC'd by the peer as
// any AV packet. Not thread-safe: one test thread makes and sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "testing/console_sim/takion_peer.h"
#include "testing/console_sim/takion_wire.h"
#include "testing/console_sim/video_stream_cut.h"

namespace sim {

inline constexpr size_t kMaxVideoUnitSlots = 2048;   // units in frame total: 11 bits of (total - 1)
inline constexpr uint16_t kMaxVideoFecUnits = 1023;  // 10 bits
inline constexpr size_t kMaxCauchySlots = 256;       // k + m of a Cauchy code over GF(2^8)
inline constexpr size_t kMaxAdaptiveStreams = 8;     // 3 bits of the adaptive stream index

// One frame's units in full form.
struct VideoFrameUnits {
  size_t unitSize = 0;                      // U
  uint16_t sourceUnits = 0;                 // k
  uint16_t fecUnits = 0;                    // m
  bool fecValid = true;                     // false: k + m > 256, the FEC units are zeros
  std::vector<std::vector<uint8_t>> units;  // k + m units of U bytes, slot order

  size_t slots() const { return units.size(); }
  // The padding count of source slot s (0 for a FEC slot).
  uint16_t padding(size_t slot) const;
  // What the packet of a slot carries: a source unit without its padding, a FEC unit whole.
  std::vector<uint8_t> payload(size_t slot) const;
  // The source units' content joined: the frame again.
  std::vector<uint8_t> content() const;
};

// Cuts a frame into k = max(1, ceil(size / (U - 2))) source units and adds m FEC units.
// Throws std::invalid_argument when U is below 3 or above 65535, m above 1023, or k + m above
// 2048.
VideoFrameUnits makeVideoFrameUnits(std::span<const uint8_t> frame, size_t unitSize, uint16_t fecUnits);

// The m Cauchy coding blocks of k equally long data blocks (jerasure, word size 8); none when
// k + m > 256.
std::vector<std::vector<uint8_t>> cauchyFecUnits(const std::vector<std::vector<uint8_t>>& data,
                                                 uint16_t fecUnits);

struct VideoGeneratorConfig {
  size_t unitSize = 1024;  // U
  uint16_t fecUnits = 2;   // m of every frame
  uint16_t firstFrameIndex = 1;
  uint16_t firstPacketIndex = 0;
  uint8_t codec = 0;  // the AV header's codec byte (receivers do not read it for video)
};

// One frame as made (and, by `send`, sent).
struct VideoFrameSend {
  size_t profile = 0;
  size_t frame = 0;  // index into the profile's frames
  uint16_t frameIndex = 0;
  VideoFrameUnits units;
  std::vector<takion::AvPacket> packets;  // slot order, payloads in the clear
  std::vector<uint16_t> lostSlots;        // `send` only
};

class VideoGenerator {
 public:
  // Up to 8 profiles (throws std::invalid_argument beyond, or for none); the position of a
  // profile is its adaptive stream index.
  explicit VideoGenerator(std::vector<VideoProfileStream> profiles, VideoGeneratorConfig config = {});

  const std::vector<VideoProfileStream>& profiles() const { return profiles_; }
  const VideoGeneratorConfig& config() const { return config_; }
  // Changes the unit size and FEC count of the frames made from now on.
  void setUnits(size_t unitSize, uint16_t fecUnits);

  uint16_t nextFrameIndex() const { return nextFrameIndex_; }
  void setNextFrameIndex(uint16_t frameIndex) { nextFrameIndex_ = frameIndex; }
  uint16_t nextPacketIndex() const { return nextPacketIndex_; }

  // Makes the units and packets of a profile's frame under the next frame index (throws
  // std::out_of_range for a profile or frame that does not exist).
  VideoFrameSend make(size_t profile, size_t frame);
  // Makes a frame and sends its packets through the peer in slot order; the slots named lost are
  // lost on the way (slots beyond the frame are ignored). Nothing is sent (and nothing made)
  // before the peer knows a client: returns none then.
  std::optional<VideoFrameSend> send(TakionPeer& peer, size_t profile, size_t frame,
                                     std::span<const uint16_t> lostSlots = {});
  // The same for a frame made before (packets sent again as they are).
  static bool sendMade(TakionPeer& peer, const VideoFrameSend& made,
                       std::span<const uint16_t> lostSlots = {});

 private:
  std::vector<VideoProfileStream> profiles_;
  VideoGeneratorConfig config_;
  uint16_t nextFrameIndex_;
  uint16_t nextPacketIndex_;
};

}  // namespace sim
