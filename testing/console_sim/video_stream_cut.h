// A recorded H.264 or HEVC Annex-B stream cut into what a console sends for one video profile:
// the profile's header (its parameter sets) and its frames (access units).
//
// Header: every parameter set of the stream (H.264 SPS and PPS; HEVC VPS, SPS and PPS) in stream
// order, each behind 00 00 00 01. The stream info hands it over followed by 64 zero bytes that its
// size does not count (`paddedHeader`).
// Frames: one per access unit, made of its slices only, each behind 00 00 00 01, so a frame begins
// with the first slice's 00 00 00 01. Access-unit delimiters, SEI and parameter sets are dropped
// from the frames. A NAL unit's bytes are kept exactly (emulation-prevention bytes included); only
// its start code becomes the four-byte one.
//
//   auto profile = sim::loadVideoFixture(CORVEL_SOURCE_DIR, "hevc_160x90_bt601.h265");
//   profile->header;     // 00 00 00 01 VPS 00 00 00 01 SPS 00 00 00 01 PPS
//   profile->frames[0];  // 00 00 00 01 <IDR slice> …
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

inline constexpr size_t kVideoHeaderPadding = 64;  // zero bytes behind a profile's header

struct VideoProfileStream {
  uint32_t width = 0;
  uint32_t height = 0;
  bool hevc = false;
  std::vector<uint8_t> header;               // parameter sets, each behind 00 00 00 01
  std::vector<std::vector<uint8_t>> frames;  // access units, slices only

  // The header followed by its 64 zero bytes.
  std::vector<uint8_t> paddedHeader() const;
};

// One NAL unit of an Annex-B stream: its type and its bytes without the start code (and without
// zero bytes that belong to the next start code).
struct NalUnit {
  unsigned type = 0;  // H.264: low 5 bits of the first byte; HEVC: bits 1-6
  std::span<const uint8_t> bytes;
};
std::vector<NalUnit> splitNalUnits(std::span<const uint8_t> annexB, bool hevc);

// Cuts a stream into frames at each slice that starts a picture (H.264 first_mb_in_slice 0, HEVC
// first_slice_segment_in_pic_flag 1). Fails (none, with a reason in *error) when the stream has
// no parameter set or no slice.
std::optional<VideoProfileStream> cutVideoStream(std::span<const uint8_t> annexB, bool hevc, uint32_t width,
                                                 uint32_t height, std::string* error = nullptr);

// testing/fixtures/<name> below sourceDir: HEVC for a name ending in ".h265", the size from the
// "_<width>x<height>" in the name.
std::optional<VideoProfileStream> loadVideoFixture(const std::string& sourceDir, const std::string& name,
                                                   std::string* error = nullptr);

}  // namespace sim
