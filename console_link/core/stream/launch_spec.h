// The launch specification: the JSON text that tells the console what to stream, carried
// encrypted in BIG.
#pragma once

#include <cstddef>
#include <cstdint>

namespace core {

inline constexpr size_t kLaunchSpecCapacity = 1024;

struct LaunchSpec {
  uint32_t target;
  uint32_t mtu;
  uint32_t rtt;                  // whole milliseconds
  const uint8_t* handshake_key;  // 16 bytes
  uint32_t width;
  uint32_t height;
  uint32_t max_fps;
  uint32_t codec;  // 0 H.264, 1 HEVC, 2 HEVC HDR
  uint32_t bw_kbps_sent;
};

// Writes the JSON and its NUL into buf; the length without the NUL, or -1 when it does not fit
// `capacity` or the key cannot be encoded.
int launch_spec_format(char* buf, size_t capacity, const LaunchSpec* spec);

}  // namespace core
