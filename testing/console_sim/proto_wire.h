// The proto2 wire encoding, generic and written from the wire rules alone: a message is a list of
// fields (key = number << 3 | wire type, then the value). The console side uses it to write what
// a console sends (and malformed variants of it, field by field) and to read what a client sends,
// checked against a schema the way a proto2 decoder checks it.
//
//   sim::proto::Message entry;
//   entry.varint(1, 1920).varint(2, 1080).bytes(3, parameterSets);
//   sim::proto::Message info;
//   info.message(1, entry).bytes(2, audioHeader);
//   const sim::proto::Bytes wire = info.encode();  // fields in the order they were added
//
//   std::string why;
//   if (!sim::proto::validate(received, schema, &why)) …  // e.g. "missing required field 3 in …"
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::proto {

using Bytes = std::vector<uint8_t>;

enum class WireType : uint8_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, Fixed32 = 5 };

// One field as it stands on the wire: varint, 64-bit and 32-bit values in `value`, a
// length-delimited value (string, bytes, nested message) in `bytes`.
struct Field {
  uint32_t number = 0;
  WireType wire = WireType::Varint;
  uint64_t value = 0;
  Bytes bytes;

  std::string text() const { return std::string(bytes.begin(), bytes.end()); }
  bool operator==(const Field&) const = default;
};

// A message: its fields in the order they are written or were read. Nothing is checked here, so
// a test can write any field number, wire type, repetition or order.
class Message {
 public:
  Message& varint(uint32_t number, uint64_t value);
  // A signed value as proto2 writes int32 and int64: sign-extended to 64 bits.
  Message& signedVarint(uint32_t number, int64_t value);
  Message& fixed32(uint32_t number, uint32_t value);
  Message& fixed64(uint32_t number, uint64_t value);
  Message& floatValue(uint32_t number, float value);    // as fixed32
  Message& doubleValue(uint32_t number, double value);  // as fixed64
  Message& bytes(uint32_t number, std::span<const uint8_t> value);
  Message& string(uint32_t number, std::string_view value);
  Message& message(uint32_t number, const Message& nested);
  Message& add(Field field);

  const std::vector<Field>& fields() const { return fields_; }
  // Every field with this number, in order.
  std::vector<const Field*> all(uint32_t number) const;
  // The last field with this number (a proto2 reader keeps the last of a singular field).
  const Field* find(uint32_t number) const;

  Bytes encode() const;
  bool operator==(const Message&) const = default;

 private:
  std::vector<Field> fields_;
};

// Splits bytes into fields; nested messages stay bytes (read them with parse again). Fails, with
// the reason, on a truncated key, varint (or one longer than 10 bytes), length or fixed value, on
// the group wire types 3 and 4 and the unused 6 and 7, and on field number 0.
std::optional<Message> parse(std::span<const uint8_t> bytes, std::string* error = nullptr);

// A proto2 schema: what a field's value means and whether it must be there.
enum class Label { Required, Optional, Repeated };
enum class Kind {
  Uint32,
  Uint64,
  Int32,
  Int64,
  Bool,
  String,
  Bytes,
  Fixed32,
  Fixed64,
  Float,
  Double,
  Message
};

struct MessageSchema;

struct FieldSchema {
  uint32_t number = 0;
  Label label = Label::Optional;
  Kind kind = Kind::Uint32;
  const MessageSchema* message = nullptr;  // Kind::Message only
};

struct MessageSchema {
  std::string_view name;
  std::vector<FieldSchema> fields;

  const FieldSchema* field(uint32_t number) const;
};

// The wire type a field of this kind is written with.
WireType wireTypeOf(Kind kind);

// Reads bytes as a decoder of this schema does: unknown field numbers are skipped; a known field
// with another wire type (a packed repeated field included), an integer out of its type's range
// (uint32 above 2^32 - 1 unless it is a sign-extended 32-bit value; int32 outside the 32-bit
// range), a nested message that does not parse, or a required field missing here or in a nested
// message present in the input fails, with the reason naming the message and the field.
bool validate(std::span<const uint8_t> bytes, const MessageSchema& schema, std::string* error = nullptr);

}  // namespace sim::proto
