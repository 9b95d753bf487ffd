/*
 * Cuts a video frame into equal units, adds Cauchy Reed-Solomon units and wraps them in packets
 * for a peer to send. make drives this: makeVideoFrameUnits does the cutting and calls
 * cauchyFecUnits on the source units, then each slot's payload becomes one packet. The generator's
 * state is its profiles, the unit settings and two running 16-bit counters, which make advances,
 * so the order of calls decides the numbering. send adds delivery and simulated loss to make,
 * while sendMade works on a finished frame and leaves the counters alone.
 */
#include "testing/console_sim/video_generator.h"

#include <jerasure.h>
#include <jerasure/cauchy.h>
#include <jerasure/galois.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

// Keeps the padding count, at most the unit size minus 2, within its two-byte field.
constexpr size_t kMaxUnitSize = 65535;
constexpr size_t kPaddingField = 2;  // the big-endian padding count at a source unit's start
constexpr size_t kRegionAlignment = 16;

// For memory from aligned_alloc and from jerasure's C code, which must go back through free, not
// delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

uint16_t VideoFrameUnits::padding(size_t slot) const {
  if (slot >= sourceUnits) return 0;
  return static_cast<uint16_t>(units.at(slot)[0] << 8 | units.at(slot)[1]);
}

std::vector<uint8_t> VideoFrameUnits::payload(size_t slot) const {
  const std::vector<uint8_t>& unit = units.at(slot);
  // The two-byte padding count stays in the payload, so a receiver can restore the full unit. For
  // a FEC slot padding returns 0 and nothing is cut.
  return std::vector<uint8_t>(unit.begin(), unit.end() - padding(slot));
}

std::vector<uint8_t> VideoFrameUnits::content() const {
  std::vector<uint8_t> frame;
  for (size_t slot = 0; slot < sourceUnits; ++slot) {
    const std::vector<uint8_t>& unit = units[slot];
    frame.insert(frame.end(), unit.begin() + kPaddingField, unit.end() - padding(slot));
  }
  return frame;
}

std::vector<std::vector<uint8_t>> cauchyFecUnits(const std::vector<std::vector<uint8_t>>& data,
                                                 uint16_t fecUnits) {
  const size_t k = data.size();
  const size_t m = fecUnits;
  // An empty result can mean that no FEC was asked for or that the code cannot exist;
  // makeVideoFrameUnits tells the two apart by fecUnits.
  if (k == 0 || m == 0 || k + m > kMaxCauchySlots) return {};
  const size_t size = data[0].size();
  // The GF(2^8) field once per process (the library's start does the same for its decoder).
  static std::once_flag field;
  std::call_once(field, [] { galois_init_default_field(8); });

  // gf-complete's region operations want source and destination equally aligned: every block
  // goes into one buffer at a 16-byte stride.
  const size_t stride = (size + kRegionAlignment - 1) / kRegionAlignment * kRegionAlignment;
  // aligned_alloc wants a multiple of the alignment, which the rounded stride provides: 200-byte
  // blocks lie 208 apart. The minimum keeps the request above zero when the blocks are empty.
  const size_t bytes = std::max<size_t>(stride * (k + m), kRegionAlignment);
  std::unique_ptr<uint8_t, FreeDeleter> region(
      static_cast<uint8_t*>(std::aligned_alloc(kRegionAlignment, bytes)));
  std::unique_ptr<int, FreeDeleter> matrix(
      cauchy_original_coding_matrix(static_cast<int>(k), static_cast<int>(m), 8));
  if (!region || !matrix) throw std::bad_alloc();
  std::memset(region.get(), 0, bytes);
  std::vector<char*> dataPointers(k);
  std::vector<char*> codingPointers(m);
  for (size_t i = 0; i < k; ++i) {
    // The first block sets the size for all. A different length would overrun its stride or leave
    // part of it unfilled, so it throws, and the smart pointers free both buffers.
    if (data[i].size() != size) throw std::invalid_argument("FEC data blocks of different sizes");
    dataPointers[i] = reinterpret_cast<char*>(region.get() + i * stride);
    std::memcpy(dataPointers[i], data[i].data(), size);
  }
  // Coding blocks follow the k data blocks in the same buffer, and just their first size bytes are
  // copied out below, without the stride's tail.
  for (size_t j = 0; j < m; ++j) codingPointers[j] = reinterpret_cast<char*>(region.get() + (k + j) * stride);
  jerasure_matrix_encode(static_cast<int>(k), static_cast<int>(m), 8, matrix.get(), dataPointers.data(),
                         codingPointers.data(), static_cast<int>(size));
  std::vector<std::vector<uint8_t>> coding;
  for (char* block : codingPointers) coding.emplace_back(block, block + size);
  return coding;
}

VideoFrameUnits makeVideoFrameUnits(std::span<const uint8_t> frame, size_t unitSize, uint16_t fecUnits) {
  if (unitSize <= kPaddingField || unitSize > kMaxUnitSize)
    throw std::invalid_argument("video unit size " + std::to_string(unitSize) + " outside 3 .. 65535");
  if (fecUnits > kMaxVideoFecUnits) throw std::invalid_argument("more than 1023 FEC units");
  const size_t content = unitSize - kPaddingField;
  // Rounds up, with one unit as the minimum so that an empty frame still has a slot. For 450 bytes
  // and unit size 200, content is 198 and k is (450 + 197) / 198 = 3.
  const size_t k = std::max<size_t>(1, (frame.size() + content - 1) / content);
  if (k + fecUnits > kMaxVideoUnitSlots)
    throw std::invalid_argument("frame of " + std::to_string(frame.size()) + " bytes needs " +
                                std::to_string(k + fecUnits) + " unit slots, more than 2048");

  VideoFrameUnits units;
  units.unitSize = unitSize;
  units.sourceUnits = static_cast<uint16_t>(k);
  units.fecUnits = fecUnits;
  for (size_t i = 0; i < k; ++i) {
    const size_t offset = i * content;
    // In that example the third unit starts at offset 396 and takes 54 bytes, so its padding is
    // 144 and its first two bytes are 0 and 144. An empty frame yields one unit that is all
    // padding after the count.
    const size_t length = std::min(content, frame.size() - std::min(offset, frame.size()));
    const size_t padding = content - length;
    std::vector<uint8_t> unit(unitSize, 0);
    unit[0] = static_cast<uint8_t>(padding >> 8);
    unit[1] = static_cast<uint8_t>(padding);
    std::copy_n(frame.begin() + static_cast<long>(std::min(offset, frame.size())), length,
                unit.begin() + kPaddingField);
    units.units.push_back(std::move(unit));
  }
  // Must run before any FEC unit is appended, because the code covers whatever units.units holds.
  // The count field and padding zeros are covered as well.
  std::vector<std::vector<uint8_t>> coding = cauchyFecUnits(units.units, fecUnits);
  units.fecValid = fecUnits == 0 || !coding.empty();
  // Zero units keep the slot total at k + m when no code exists, as with k = 255 and m = 2. With
  // fecUnits 0 this adds nothing and fecValid stays true.
  if (coding.empty()) coding.assign(fecUnits, std::vector<uint8_t>(unitSize, 0));
  for (std::vector<uint8_t>& unit : coding) units.units.push_back(std::move(unit));
  return units;
}

VideoGenerator::VideoGenerator(std::vector<VideoProfileStream> profiles, VideoGeneratorConfig config)
    : profiles_(std::move(profiles)),
      config_(config),
      nextFrameIndex_(config.firstFrameIndex),
      nextPacketIndex_(config.firstPacketIndex) {
  if (profiles_.empty() || profiles_.size() > kMaxAdaptiveStreams)
    throw std::invalid_argument("a video generator takes 1 to 8 profiles");
}

void VideoGenerator::setUnits(size_t unitSize, uint16_t fecUnits) {
  // Values are not checked here; an unusable size or count throws from the next make.
  config_.unitSize = unitSize;
  config_.fecUnits = fecUnits;
}

VideoFrameSend VideoGenerator::make(size_t profile, size_t frame) {
  const std::vector<uint8_t>& bytes = profiles_.at(profile).frames.at(frame);
  VideoFrameSend made;
  made.profile = profile;
  made.frame = frame;
  // Comes before the frame index is taken, so a frame that cannot be cut throws without using up
  // an index.
  made.units = makeVideoFrameUnits(bytes, config_.unitSize, config_.fecUnits);
  made.frameIndex = nextFrameIndex_++;
  const uint16_t slots = static_cast<uint16_t>(made.units.slots());
  for (uint16_t slot = 0; slot < slots; ++slot) {
    takion::AvPacket packet;
    packet.video = true;
    // Wraps from 65535 to 0 and runs on across frames and profiles, so slots of one frame have
    // consecutive packet indices.
    packet.packetIndex = nextPacketIndex_++;
    packet.frameIndex = made.frameIndex;
    packet.unitIndex = slot;
    packet.unitsTotal = slots;
    packet.unitsFec = made.units.fecUnits;
    packet.codec = config_.codec;
    packet.adaptiveStreamIndex = static_cast<uint8_t>(profile);
    packet.payload = made.units.payload(slot);
    made.packets.push_back(std::move(packet));
  }
  return made;
}

std::optional<VideoFrameSend> VideoGenerator::send(TakionPeer& peer, size_t profile, size_t frame,
                                                   std::span<const uint16_t> lostSlots) {
  // Tested before make, so a call without a client uses up no frame or packet index. A send that
  // fails later also returns none, but by then its indices are spent.
  if (!peer.clientTag()) return std::nullopt;
  VideoFrameSend made = make(profile, frame);
  if (!sendMade(peer, made, lostSlots)) return std::nullopt;
  for (uint16_t slot : lostSlots) {
    // Keeps just the slots the frame has; a repeated slot number is listed as often as it was
    // given.
    if (slot < made.units.slots()) made.lostSlots.push_back(slot);
  }
  return made;
}

bool VideoGenerator::sendMade(TakionPeer& peer, const VideoFrameSend& made,
                              std::span<const uint16_t> lostSlots) {
  for (const takion::AvPacket& packet : made.packets) {
    const bool lost = std::find(lostSlots.begin(), lostSlots.end(), packet.unitIndex) != lostSlots.end();
    // Lost packets also go to the peer, in their slot's turn. The first failure ends the loop, so
    // earlier packets may already be out when this returns false.
    if (!(lost ? peer.loseAv(packet) : peer.sendAv(packet))) return false;
  }
  return true;
}

}  // namespace sim
