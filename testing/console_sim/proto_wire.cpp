/*
 * Writes and reads messages as flat lists of fields, and checks such lists against a schema. The
 * typed setters all end in add, which keeps the order of the calls, and encode writes a key and a
 * value for each field without asking what it means. parse walks the bytes back into fields and
 * knows nothing of schemas; validate runs parse, compares the fields with their schema entries and
 * calls itself for nested messages. Bad input is reported through the return value and an optional
 * reason text.
 */
#include "testing/console_sim/proto_wire.h"

#include <bit>
#include <set>

namespace sim::proto {
namespace {

// Nine bytes carry 63 bits, so a full 64-bit value needs a tenth.
constexpr size_t kMaxVarintBytes = 10;

// Writes seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes ac
// 02, and 0 is the single byte 00.
void putVarint(Bytes& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void putFixed(Bytes& out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Returns false so that a caller can set the reason and return in one statement; a null error
// drops the text.
bool fail(std::string* error, std::string reason) {
  if (error) *error = std::move(reason);
  return false;
}

// Reads one varint at `at`, advancing it.
bool getVarint(std::span<const uint8_t> bytes, size_t& at, uint64_t* value) {
  uint64_t result = 0;
  for (size_t i = 0; i < kMaxVarintBytes; ++i) {
    if (at >= bytes.size()) return false;
    const uint8_t byte = bytes[at++];
    // In the tenth byte the shift is 63, so just its lowest bit reaches the result and higher ones
    // are lost. On failure the output is left unset, though the position has already moved.
    result |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if (!(byte & 0x80)) {
      *value = result;
      return true;
    }
  }
  return false;
}

std::string fieldName(const MessageSchema& schema, uint32_t number) {
  return "field " + std::to_string(number) + " of " + std::string(schema.name);
}

bool inRange(Kind kind, uint64_t value) {
  switch (kind) {
    case Kind::Uint32:
      // A sign-extended 32-bit value is what an encoder that widens int32 first writes.
      return value <= 0xffffffffu || (value >> 31) == 0x1ffffffffu;
    case Kind::Int32: {
      const auto signedValue = static_cast<int64_t>(value);
      return signedValue >= INT32_MIN && signedValue <= INT32_MAX;
    }
    default:
      return true;
  }
}

}  // namespace

Message& Message::varint(uint32_t number, uint64_t value) {
  return add(Field{number, WireType::Varint, value, {}});
}

Message& Message::signedVarint(uint32_t number, int64_t value) {
  // The cast keeps the 64-bit pattern, so -1 takes ten bytes on the wire.
  return varint(number, static_cast<uint64_t>(value));
}

Message& Message::fixed32(uint32_t number, uint32_t value) {
  return add(Field{number, WireType::Fixed32, value, {}});
}

Message& Message::fixed64(uint32_t number, uint64_t value) {
  return add(Field{number, WireType::Fixed64, value, {}});
}

Message& Message::floatValue(uint32_t number, float value) {
  return fixed32(number, std::bit_cast<uint32_t>(value));
}

Message& Message::doubleValue(uint32_t number, double value) {
  return fixed64(number, std::bit_cast<uint64_t>(value));
}

Message& Message::bytes(uint32_t number, std::span<const uint8_t> value) {
  return add(Field{number, WireType::LengthDelimited, 0, Bytes(value.begin(), value.end())});
}

Message& Message::string(uint32_t number, std::string_view value) {
  return add(Field{number, WireType::LengthDelimited, 0, Bytes(value.begin(), value.end())});
}

// The nested message is encoded at this call, so fields added to it later do not appear in this
// one.
Message& Message::message(uint32_t number, const Message& nested) { return bytes(number, nested.encode()); }

Message& Message::add(Field field) {
  fields_.push_back(std::move(field));
  return *this;
}

// The pointers lead into fields_ and may dangle after a later add; the same goes for find.
std::vector<const Field*> Message::all(uint32_t number) const {
  std::vector<const Field*> out;
  for (const Field& field : fields_)
    if (field.number == number) out.push_back(&field);
  return out;
}

const Field* Message::find(uint32_t number) const {
  const Field* last = nullptr;
  for (const Field& field : fields_)
    if (field.number == number) last = &field;
  return last;
}

Bytes Message::encode() const {
  Bytes out;
  for (const Field& field : fields_) {
    // Widened before the shift so that large field numbers keep their top bits. Field 3 with bytes
    // gives 3 << 3 | 2 = 0x1a.
    putVarint(out, static_cast<uint64_t>(field.number) << 3 | static_cast<uint8_t>(field.wire));
    switch (field.wire) {
      case WireType::Varint:
        putVarint(out, field.value);
        break;
      case WireType::Fixed64:
        putFixed(out, field.value, 8);
        break;
      case WireType::Fixed32:
        putFixed(out, field.value, 4);
        break;
      case WireType::LengthDelimited:
        putVarint(out, field.bytes.size());
        out.insert(out.end(), field.bytes.begin(), field.bytes.end());
        break;
    }
  }
  return out;
}

std::optional<Message> parse(std::span<const uint8_t> bytes, std::string* error) {
  Message message;
  size_t at = 0;
  while (at < bytes.size()) {
    // Kept because getVarint advances the position even when it fails, and the reason should name
    // where the key began.
    const size_t start = at;
    uint64_t key = 0;
    if (!getVarint(bytes, at, &key)) {
      fail(error, "truncated or over-long key at offset " + std::to_string(start));
      return std::nullopt;
    }
    const uint64_t number = key >> 3;
    const auto wire = static_cast<uint8_t>(key & 7);
    // The upper limit is 2^29 - 1, the largest field number protobuf allows.
    if (number == 0 || number > 0x1fffffff) {
      fail(error, "field number " + std::to_string(number) + " at offset " + std::to_string(start));
      return std::nullopt;
    }
    Field field{static_cast<uint32_t>(number), static_cast<WireType>(wire), 0, {}};
    switch (wire) {
      case 0:
        if (!getVarint(bytes, at, &field.value)) {
          fail(error, "truncated or over-long varint of field " + std::to_string(number));
          return std::nullopt;
        }
        break;
      case 1:
      case 5: {
        const size_t width = wire == 1 ? 8 : 4;
        // Compared with the bytes left rather than by adding to the position. The length check
        // below does the same, where a huge length could otherwise wrap the sum and pass.
        if (bytes.size() - at < width) {
          fail(error, "truncated fixed value of field " + std::to_string(number));
          return std::nullopt;
        }
        // Little-endian, the reverse of putFixed: the bytes 01 02 00 00 give 0x0201.
        for (size_t i = 0; i < width; ++i) field.value |= static_cast<uint64_t>(bytes[at + i]) << (8 * i);
        at += width;
        break;
      }
      case 2: {
        uint64_t length = 0;
        if (!getVarint(bytes, at, &length) || length > bytes.size() - at) {
          fail(error, "truncated length-delimited field " + std::to_string(number));
          return std::nullopt;
        }
        field.bytes.assign(bytes.begin() + static_cast<ptrdiff_t>(at),
                           bytes.begin() + static_cast<ptrdiff_t>(at + length));
        at += length;
        break;
      }
      default:
        fail(error, "wire type " + std::to_string(wire) + " of field " + std::to_string(number));
        return std::nullopt;
    }
    message.add(std::move(field));
  }
  return message;
}

const FieldSchema* MessageSchema::field(uint32_t number) const {
  for (const FieldSchema& field : fields)
    if (field.number == number) return &field;
  return nullptr;
}

WireType wireTypeOf(Kind kind) {
  switch (kind) {
    case Kind::Fixed64:
    case Kind::Double:
      return WireType::Fixed64;
    case Kind::Fixed32:
    case Kind::Float:
      return WireType::Fixed32;
    case Kind::String:
    case Kind::Bytes:
    case Kind::Message:
      return WireType::LengthDelimited;
    // The integer kinds and Bool all travel as varints.
    default:
      return WireType::Varint;
  }
}

bool validate(std::span<const uint8_t> bytes, const MessageSchema& schema, std::string* error) {
  std::string reason;
  const std::optional<Message> message = parse(bytes, &reason);
  if (!message) return fail(error, reason + " in " + std::string(schema.name));
  // Collects the known numbers found, since fields may come in any order and a missing one shows
  // only after the whole list is read.
  std::set<uint32_t> seen;
  for (const Field& field : message->fields()) {
    const FieldSchema* known = schema.field(field.number);
    if (!known) continue;  // unknown fields are skipped
    seen.insert(field.number);
    // Checked first because parse fills either the value or the bytes depending on the wire type;
    // the range check and the nested call below rely on the right one being filled.
    if (field.wire != wireTypeOf(known->kind))
      return fail(error, "wrong wire type for " + fieldName(schema, field.number));
    if (field.wire == WireType::Varint && !inRange(known->kind, field.value))
      return fail(error, "integer too large for " + fieldName(schema, field.number));
    // The inner call has already written its reason, so it is passed up unchanged. A Message entry
    // in the schema must have its message pointer set, as it is dereferenced here.
    if (known->kind == Kind::Message && !validate(field.bytes, *known->message, error)) return false;
  }
  for (const FieldSchema& field : schema.fields)
    if (field.label == Label::Required && !seen.count(field.number))
      return fail(error, "missing required " + fieldName(schema, field.number));
  return true;
}

}  // namespace sim::proto
