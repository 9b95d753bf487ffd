// What a registration over the internet path needs from the hole-punched connection: the
// console's registration values and the local address text that stands in the request's HOST line.
#pragma once

#include <cstddef>
#include <cstdint>

namespace core {

inline constexpr size_t kHolepunchLocalAddrSize = 46;

struct HolepunchRegistInfo {
  uint8_t value_a[16];       // the PSN key: takes the PIN's place in the payload key
  uint8_t value_b[16];       // the PSN IV seed
  uint8_t custom_data1[16];  // the PSN block
  char local_addr[kHolepunchLocalAddrSize];
};

}  // namespace core
