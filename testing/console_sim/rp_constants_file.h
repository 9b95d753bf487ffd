// The console's copy of the payload cipher's constant material and the client-type identifier,
// read from the same JSON file the library reads (the file named by CORVEL_RP_CONSTANTS). Every
// field is a lowercase hexadecimal string of a fixed length in bytes.
//
// The simulator reads and writes the file itself (nlohmann::json), so a misreading of the format
// in the library shows up as a mismatch instead of being shared by both sides.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace sim {

struct RpConstants {
  // 16 rows of 32 columns: the byte for output position i and key position k is at 32 * i + k.
  std::array<uint8_t, 512> ivSeedEncodingTablePs4{};
  std::array<uint8_t, 512> ivSeedEncodingTablePs5{};
  std::array<uint8_t, 512> registKeyTablePs4{};
  std::array<uint8_t, 512> registKeyTablePs5{};
  // 32 rows of 112 bytes; a row is chosen by a nonce byte / 8, its first 16 bytes are used.
  std::array<uint8_t, 3584> sessionIvSeedTablePs4{};
  std::array<uint8_t, 3584> sessionIvSeedTablePs5{};
  std::array<uint8_t, 3584> sessionKeyTablePs4{};
  std::array<uint8_t, 3584> sessionKeyTablePs5{};
  std::array<uint8_t, 16> registBaseKey{};
  std::array<uint8_t, 16> ivHmacKeyPs5{};       // target 1000100
  std::array<uint8_t, 16> ivHmacKeyPs4Pre10{};  // targets 800 and 900
  std::array<uint8_t, 16> ivHmacKeyOther{};     // every other target
  std::array<uint8_t, 16> sessionPre10IvAddends{};
  std::array<uint8_t, 16> sessionPre10IvXors{};
  std::array<uint8_t, 16> sessionPre10KeyAddends{};
  std::array<uint8_t, 16> sessionPre10KeyXors{};
  std::array<uint8_t, 1> sessionPs4IvAddend{};
  std::array<uint8_t, 1> sessionPs4KeyAddend{};
  std::array<uint8_t, 1> sessionPs5IvAddend{};
  std::array<uint8_t, 1> sessionPs5KeyAddend{};
  std::array<uint8_t, 1> ivSeedEncodingAddendPs4{};
  std::array<uint8_t, 1> ivSeedEncodingAddendPs5{};
  std::array<uint8_t, 1> ivSeedEncodingPsnAddendPs4{};
  std::array<uint8_t, 1> ivSeedEncodingPsnAddendPs5{};
  std::array<uint8_t, 16> ivSeedEncodingPre10Addends{};
  std::array<uint8_t, 16> ivSeedEncodingPre10Xors{};
  std::array<uint8_t, 32> clientTypeId{};

  // Visits every field with its name in the file, in the file's order.
  void forEachField(const std::function<void(std::string_view name, std::span<uint8_t> bytes)>& visit);
  void forEachField(
      const std::function<void(std::string_view name, std::span<const uint8_t> bytes)>& visit) const;

  // The client-type identifier as the registration request carries it: 64 lowercase hex digits.
  std::string clientTypeIdText() const;
};

// A made-up set: every field is SHA-256 in counter mode over "<seed>\0<field name>\0<counter>",
// the same rule as scripts/make-rp-constants, so a seed names one set everywhere.
RpConstants makeSyntheticRpConstants(std::string_view seed);

// Reads a constants file. False with a message naming the field when the file cannot be read,
// is not a JSON object, or a field is missing, not a string, of the wrong length or not lowercase
// hexadecimal.
bool readRpConstantsFile(const std::string& path, RpConstants* out, std::string* error);

// Writes the set as the library reads it. False with a message when the file cannot be written.
bool writeRpConstantsFile(const RpConstants& constants, const std::string& path, std::string* error);

}  // namespace sim
