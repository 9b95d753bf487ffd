// What a successful registration learns about a console.
#pragma once

#include <cstdint>

namespace core {

struct RegisteredHost {
  int32_t target;
  char ap_ssid[48];
  char ap_bssid[32];
  char ap_key[80];
  char ap_name[32];
  uint8_t console_mac[6];
  char console_nickname[32];
  uint8_t regist_key[16];
  uint32_t rp_key_type;
  uint8_t rp_key[16];
  uint32_t console_pin;
};

}  // namespace core
