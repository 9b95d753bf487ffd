/*
 * Fills, loads and saves the constant set through a single list that pairs each file key with the
 * bytes of its field. The generator, the reader and the writer all walk that list with a visitor,
 * so they cannot disagree on a field's name or length. The reader decodes into a set the caller
 * owns and stops storing at the first bad field; the writer turns the same bytes back into hex.
 * Both file functions report failure by returning false with a message in error.
 */
#include "testing/console_sim/rp_constants_file.h"

#include <openssl/sha.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/console_sim/text_codec.h"

namespace sim {
namespace {

// One visitor body for the const and non-const walks; the file's field order.
template <typename Constants, typename Visit>
void visitFields(Constants& c, const Visit& visit) {
  // The names are data in two ways: they are the JSON keys, and makeSyntheticRpConstants hashes
  // them, so renaming one changes its generated bytes. The order shows only in written files,
  // since the reader looks fields up by name.
  visit("ivSeedEncodingTablePs4", std::span(c.ivSeedEncodingTablePs4));
  visit("ivSeedEncodingTablePs5", std::span(c.ivSeedEncodingTablePs5));
  visit("registKeyTablePs4", std::span(c.registKeyTablePs4));
  visit("registKeyTablePs5", std::span(c.registKeyTablePs5));
  visit("sessionIvSeedTablePs4", std::span(c.sessionIvSeedTablePs4));
  visit("sessionIvSeedTablePs5", std::span(c.sessionIvSeedTablePs5));
  visit("sessionKeyTablePs4", std::span(c.sessionKeyTablePs4));
  visit("sessionKeyTablePs5", std::span(c.sessionKeyTablePs5));
  visit("registBaseKey", std::span(c.registBaseKey));
  visit("ivHmacKeyPs5", std::span(c.ivHmacKeyPs5));
  visit("ivXyapRdnAs2Wxz32", std::span(c.ivHmacKeyPs4Pre10));
  visit("ivHmacKeyOther", std::span(c.ivHmacKeyOther));
  visit("sessionPre10IvAddends", std::span(c.sessionPre10IvAddends));
  visit("sessionPre10IvXors", std::span(c.sessionPre10IvXors));
  visit("sessionPre10KeyAddends", std::span(c.sessionPre10KeyAddends));
  visit("sessionPre10KeyXors", std::span(c.sessionPre10KeyXors));
  visit("sessionPs4IvAddend", std::span(c.sessionPs4IvAddend));
  visit("sessionPs4KeyAddend", std::span(c.sessionPs4KeyAddend));
  visit("sessionPs5IvAddend", std::span(c.sessionPs5IvAddend));
  visit("sessionPs5KeyAddend", std::span(c.sessionPs5KeyAddend));
  visit("ivSeedEncodingAddendPs4", std::span(c.ivSeedEncodingAddendPs4));
  visit("ivSeedEncodingAddendPs5", std::span(c.ivSeedEncodingAddendPs5));
  visit("ivSeedEncodingPsnAddendPs4", std::span(c.ivSeedEncodingPsnAddendPs4));
  visit("ivSeedEncodingPsnAddendPs5", std::span(c.ivSeedEncodingPsnAddendPs5));
  visit("ivSeedEncodingPre10Addends", std::span(c.ivSeedEncodingPre10Addends));
  visit("ivSeedEncodingPre10Xors", std::span(c.ivSeedEncodingPre10Xors));
  visit("clientTypeId", std::span(c.clientTypeId));
}

// Gives 12 for 'c' and -1 for anything outside 0-9 and a-f, uppercase digits included, which is
// how the reader rejects them.
int lowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void RpConstants::forEachField(const std::function<void(std::string_view, std::span<uint8_t>)>& visit) {
  visitFields(*this, visit);
}

void RpConstants::forEachField(
    const std::function<void(std::string_view, std::span<const uint8_t>)>& visit) const {
  // The spans arrive with a fixed extent, a different type for each array length; the generic
  // lambda takes them all and widens them to the one type the callback accepts.
  visitFields(*this,
              [&](std::string_view name, auto bytes) { visit(name, std::span<const uint8_t>(bytes)); });
}

std::string RpConstants::clientTypeIdText() const { return hexText(clientTypeId); }

RpConstants makeSyntheticRpConstants(std::string_view seed) {
  RpConstants constants;
  constants.forEachField([&](std::string_view name, std::span<uint8_t> bytes) {
    size_t filled = 0;
    // Each round yields 32 bytes and the surplus of the last is dropped: a 3584-byte field takes
    // counters 0 to 111, a 16-byte field the first half of digest 0.
    for (unsigned counter = 0; filled < bytes.size(); ++counter) {
      std::string input(seed);
      // Appended as a char because the literal "\0" would count as an empty C string and add
      // nothing.
      input += '\0';
      input += name;
      input += '\0';
      input += std::to_string(counter);
      uint8_t digest[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const uint8_t*>(input.data()), input.size(), digest);
      for (size_t i = 0; i < sizeof digest && filled < bytes.size(); ++i) bytes[filled++] = digest[i];
    }
  });
  return constants;
}

bool readRpConstantsFile(const std::string& path, RpConstants* out, std::string* error) {
  std::ifstream file(path);
  if (!file) {
    *error = "cannot open " + path;
    return false;
  }
  // With exceptions off a syntax error yields a discarded value, which is not an object, so it
  // ends in the same error as a top-level array.
  nlohmann::json doc = nlohmann::json::parse(file, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    *error = path + " is not a JSON object";
    return false;
  }
  bool ok = true;
  // The walk cannot be cut short, so later fields return at once and the message keeps naming the
  // first bad one. Fields before it have already been overwritten in out.
  out->forEachField([&](std::string_view name, std::span<uint8_t> bytes) {
    if (!ok) return;
    auto it = doc.find(std::string(name));
    if (it == doc.end() || !it->is_string()) {
      *error = std::string(name) + " is missing or not a string";
      ok = false;
      return;
    }
    const std::string& text = it->get_ref<const std::string&>();
    // Checked before any indexing: a 16-byte field needs exactly 32 digits, which keeps text[2 * i
    // + 1] in range below.
    if (text.size() != bytes.size() * 2) {
      *error = std::string(name) + " has the wrong length";
      ok = false;
      return;
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
      int hi = lowerHexValue(text[2 * i]);
      int lo = lowerHexValue(text[2 * i + 1]);
      if (hi < 0 || lo < 0) {
        *error = std::string(name) + " is not lowercase hexadecimal";
        ok = false;
        return;
      }
      bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
  });
  return ok;
}

bool writeRpConstantsFile(const RpConstants& constants, const std::string& path, std::string* error) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  constants.forEachField([&](std::string_view name, std::span<const uint8_t> bytes) {
    doc[std::string(name)] = hexText(bytes);
  });
  std::ofstream file(path, std::ios::trunc);
  file << doc.dump(2) << '\n';
  // Closing flushes the buffer and sets the fail bit if that fails, so the one test below covers
  // opening, writing and flushing.
  file.close();
  if (!file) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace sim
