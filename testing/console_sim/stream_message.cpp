/*
 * Converts the stream envelope between C++ structs and protobuf bytes, with a table of schemas
 * deciding which bytes are accepted. On the way out, toWire picks a wire overload for each payload
 * that is set, and encode turns the result into bytes. On the way in, decode validates the whole
 * buffer before it parses anything, then hands nested messages to the read functions, which rely
 * on that check and report no errors themselves. The schemas describe more payloads than have
 * readers; the others show up in a decoded message only as field numbers.
 */
#include "testing/console_sim/stream_message.h"

#include <bit>

namespace sim::stream {
namespace {

using proto::Field;
using proto::FieldSchema;
using proto::Kind;
using proto::Label;
using proto::Message;
using proto::MessageSchema;

// These follow protobuf's proto2 rules: a required field must occur, an optional one may be
// missing, and a repeated one may occur any number of times, including none.
constexpr Label kReq = Label::Required;
constexpr Label kOpt = Label::Optional;
constexpr Label kRep = Label::Repeated;

// Fields first..last of one label and kind.
std::vector<FieldSchema> run(uint32_t first, uint32_t last, Label label, Kind kind) {
  // Both ends are included: run(3, 6, kOpt, Kind::Uint32) gives fields 3, 4, 5 and 6. No nested
  // schema is set, so Kind::Message fields have to be written out by hand with their pointer.
  std::vector<FieldSchema> fields;
  for (uint32_t number = first; number <= last; ++number) fields.push_back({number, label, kind});
  return fields;
}

// Glues lists together in the order given, for messages that mix a run of like fields with single
// ones. For payload_8 that is fields 1 to 5 from run, then field 6.
std::vector<FieldSchema> join(std::initializer_list<std::vector<FieldSchema>> parts) {
  std::vector<FieldSchema> fields;
  for (const auto& part : parts) fields.insert(fields.end(), part.begin(), part.end());
  return fields;
}

// Every schema of the envelope, nested ones before the messages that hold them.
struct Schemas {
  // Message fields hold the address of a sibling member such as this one, so the struct must be
  // used where it was built. A copy would carry pointers into the first object and dangle once
  // that object is gone.
  MessageSchema aux{"AuxStrings",
                    {{1, kReq, Kind::String}, {2, kOpt, Kind::String}, {3, kOpt, Kind::String}}};
  MessageSchema big{"BigPayload",
                    {{1, kReq, Kind::Uint32},
                     {2, kReq, Kind::String},
                     {3, kReq, Kind::String},
                     {4, kReq, Kind::Bytes},
                     {5, kOpt, Kind::Bytes},
                     {6, kOpt, Kind::Bytes}}};
  MessageSchema bang{"BangPayload",
                     {{1, kReq, Kind::Uint32},
                      {2, kReq, Kind::Uint32},
                      {3, kReq, Kind::Bool},
                      {4, kReq, Kind::Bool},
                      {5, kReq, Kind::String},
                      {6, kOpt, Kind::Message, &aux},
                      {7, kOpt, Kind::String},
                      {8, kOpt, Kind::Bytes},
                      {9, kOpt, Kind::Bytes}}};
  MessageSchema payload4{"payload_4", run(1, 13, kReq, Kind::Uint32)};
  MessageSchema payload5{"payload_5", run(1, 3, kReq, Kind::Uint32)};
  MessageSchema corruptFrame{"CorruptFramePayload", run(1, 2, kReq, Kind::Uint32)};
  MessageSchema payload8{"payload_8", join({run(1, 5, kReq, Kind::Uint32), {{6, kOpt, Kind::Bytes}}})};
  MessageSchema payload9{"payload_9", run(1, 2, kReq, Kind::Uint32)};
  MessageSchema disconnect{"DisconnectPayload", {{1, kReq, Kind::String}, {2, kOpt, Kind::Message, &aux}}};
  MessageSchema payload11Entry{"payload_11 entry",
                               {{1, kReq, Kind::Int64},
                                {2, kReq, Kind::Uint32},
                                {3, kReq, Kind::String},
                                {4, kReq, Kind::String},
                                {5, kOpt, Kind::Fixed64}}};
  MessageSchema payload11{"payload_11", {{1, kRep, Kind::Message, &payload11Entry}}};
  MessageSchema payload12{"payload_12", {{1, kReq, Kind::Uint32}}};
  MessageSchema payload13Second{
      "payload_13 field 2",
      {{1, kOpt, Kind::Bool}, {2, kOpt, Kind::Bool}, {3, kOpt, Kind::Uint32}, {4, kOpt, Kind::Uint32}}};
  MessageSchema payload13Third{"payload_13 field 3", {{1, kOpt, Kind::Bool}, {2, kOpt, Kind::Fixed32}}};
  MessageSchema payload13{"payload_13",
                          {{1, kReq, Kind::Uint32},
                           {2, kOpt, Kind::Message, &payload13Second},
                           {3, kOpt, Kind::Message, &payload13Third}}};
  MessageSchema senkushaEcho{"SenkushaEchoCommand", {{1, kReq, Kind::Bool}}};
  // Fields 1 and 2 are required and 3 to 6 optional, which is why wire writes the first two
  // unconditionally and the rest through optionalVarint.
  MessageSchema senkushaMtu{"SenkushaMtuCommand",
                            join({run(1, 2, kReq, Kind::Uint32), run(3, 6, kOpt, Kind::Uint32)})};
  // Validated when present, but readSenkusha does not read it and wire does not write it, so
  // decoding and encoding a message again drops this field.
  MessageSchema senkushaField4{"SenkushaPayload field 4",
                               join({run(1, 2, kReq, Kind::Uint32),
                                     run(3, 7, kOpt, Kind::Uint32),
                                     {{8, kOpt, Kind::Bool}, {9, kOpt, Kind::Fixed64}}})};
  MessageSchema senkushaClientMtu{
      "SenkushaClientMtuCommand",
      {{1, kReq, Kind::Uint32}, {2, kReq, Kind::Uint32}, {3, kReq, Kind::Bool}, {4, kOpt, Kind::Uint32}}};
  MessageSchema senkusha{"SenkushaPayload",
                         {{1, kReq, Kind::Uint32},
                          {2, kOpt, Kind::Message, &senkushaEcho},
                          {3, kOpt, Kind::Message, &senkushaMtu},
                          {4, kOpt, Kind::Message, &senkushaField4},
                          {5, kOpt, Kind::Message, &senkushaClientMtu}}};
  MessageSchema resolution{"ResolutionEntry",
                           {{1, kReq, Kind::Uint32}, {2, kReq, Kind::Uint32}, {3, kReq, Kind::Bytes}}};
  MessageSchema streamInfoField7{"StreamInfoPayload field 7",
                                 {{1, kReq, Kind::Uint32}, {2, kReq, Kind::Bytes}, {3, kOpt, Kind::Bool}}};
  // The joined list is field 1 repeated, 2 required, 3 to 6 optional and 7 repeated. Just fields 1
  // and 2 are carried by readStreamInfo and wire; the others are checked and then left behind.
  MessageSchema streamInfo{"StreamInfoPayload",
                           join({{{1, kRep, Kind::Message, &resolution}, {2, kReq, Kind::Bytes}},
                                 run(3, 6, kOpt, Kind::Uint32),
                                 {{7, kRep, Kind::Message, &streamInfoField7}}})};
  MessageSchema payload16{"payload_16", {{1, kReq, Kind::Uint32}, {2, kOpt, Kind::Uint32}}};
  // With every field optional, an empty message is valid here, and it decodes to a struct in which
  // nothing is set.
  MessageSchema connectionQuality{"ConnectionQualityPayload",
                                  {{1, kOpt, Kind::Uint32},
                                   {2, kOpt, Kind::Uint32},
                                   {3, kOpt, Kind::Float},
                                   {4, kOpt, Kind::Bool},
                                   {5, kOpt, Kind::Double},
                                   {6, kOpt, Kind::Uint64}}};
  // The numbering goes from 3 straight to 5, so the first four fields are listed singly and cannot
  // come from run.
  MessageSchema payload18Entry{
      "payload_18 entry",
      join({{{1, kReq, Kind::Uint32}, {2, kReq, Kind::Int32}, {3, kReq, Kind::Int32}, {5, kReq, Kind::Int32}},
            run(6, 9, kReq, Kind::Fixed32)})};
  MessageSchema payload18{"payload_18", {{1, kRep, Kind::Message, &payload18Entry}}};
  MessageSchema payload19{"payload_19", {{1, kOpt, Kind::Uint32}, {2, kOpt, Kind::String}}};
  MessageSchema payload20{"payload_20", {{1, kOpt, Kind::String}}};
  MessageSchema payload21{"payload_21", {{1, kReq, Kind::Uint32}}};
  MessageSchema controllerConnection{
      "ControllerConnectionPayload",
      {{1, kOpt, Kind::Int32}, {2, kOpt, Kind::Bool}, {3, kOpt, Kind::Uint32}}};
  MessageSchema payload23{"payload_23",
                          {{1, kReq, Kind::String}, {2, kOpt, Kind::Uint32}, {3, kOpt, Kind::Uint32}}};
  MessageSchema payload24{"payload_24", {{1, kOpt, Kind::Bool}, {2, kOpt, Kind::Uint32}}};
  MessageSchema payload25{"payload_25", {{1, kOpt, Kind::Bool}}};
  MessageSchema payload26{"payload_26", run(1, 3, kReq, Kind::Uint32)};
  MessageSchema payload27{"payload_27", {{1, kReq, Kind::Bytes}, {2, kReq, Kind::Uint32}}};
  MessageSchema payload28{"payload_28", {{1, kOpt, Kind::Uint32}, {2, kOpt, Kind::Bool}}};
  MessageSchema payload29{"payload_29",
                          {{1, kReq, Kind::Uint32}, {2, kReq, Kind::Uint32}, {3, kOpt, Kind::Bytes}}};
  MessageSchema payload30{"payload_30",
                          {{1, kReq, Kind::Int32}, {2, kReq, Kind::Bool}, {3, kOpt, Kind::Bool}}};
  MessageSchema protocolRequest{"TakionProtocolRequestPayload", {{1, kRep, Kind::Uint32}}};
  MessageSchema protocolRequestAck{"TakionProtocolRequestAckPayload", {{1, kOpt, Kind::Uint32}}};

  // Only field 1, the type, is required. Each payload is optional on its own, so the table itself
  // does not demand that one is present, nor that there is just one. Number 7 has no entry. A new
  // payload needs its schema declared above and a row here before decode can accept it as a known
  // field.
  MessageSchema envelope{"StreamMessage",
                         {{1, kReq, Kind::Uint32},
                          {2, kOpt, Kind::Message, &big},
                          {3, kOpt, Kind::Message, &bang},
                          {4, kOpt, Kind::Message, &payload4},
                          {5, kOpt, Kind::Message, &payload5},
                          {6, kOpt, Kind::Message, &corruptFrame},
                          {8, kOpt, Kind::Message, &payload8},
                          {9, kOpt, Kind::Message, &payload9},
                          {10, kOpt, Kind::Message, &disconnect},
                          {11, kOpt, Kind::Message, &payload11},
                          {12, kOpt, Kind::Message, &payload12},
                          {13, kOpt, Kind::Message, &payload13},
                          {14, kOpt, Kind::Message, &senkusha},
                          {15, kOpt, Kind::Message, &streamInfo},
                          {16, kOpt, Kind::Message, &payload16},
                          {17, kOpt, Kind::Message, &connectionQuality},
                          {18, kOpt, Kind::Message, &payload18},
                          {19, kOpt, Kind::Message, &payload19},
                          {20, kOpt, Kind::Message, &payload20},
                          {21, kOpt, Kind::Message, &payload21},
                          {22, kOpt, Kind::Message, &controllerConnection},
                          {23, kOpt, Kind::Message, &payload23},
                          {24, kOpt, Kind::Message, &payload24},
                          {25, kOpt, Kind::Message, &payload25},
                          {26, kOpt, Kind::Message, &payload26},
                          {27, kOpt, Kind::Message, &payload27},
                          {28, kOpt, Kind::Message, &payload28},
                          {29, kOpt, Kind::Message, &payload29},
                          {30, kOpt, Kind::Message, &payload30},
                          {31, kOpt, Kind::Message, &protocolRequest},
                          {32, kOpt, Kind::Message, &protocolRequestAck}}};
};

// ---- Writing ----

template <typename T>
void optionalVarint(Message& out, uint32_t number, const std::optional<T>& value) {
  // An empty optional writes nothing, while one that holds 0 or false writes a field with value 0.
  // The reading side keeps the same difference.
  if (value) out.varint(number, static_cast<uint64_t>(*value));
}

void optionalString(Message& out, uint32_t number, const std::optional<std::string>& value) {
  if (value) out.string(number, *value);
}

void optionalBytes(Message& out, uint32_t number, const std::optional<Bytes>& value) {
  if (value) out.bytes(number, *value);
}

// The wire overloads build one message each and are chosen by struct type. This one stands ahead
// of those for BangPayload and DisconnectPayload because they call it.
Message wire(const AuxStrings& aux) {
  Message out;
  // Required fields are written even when empty or zero; leaving one out would make the receiver's
  // schema check fail.
  out.string(1, aux.first);
  optionalString(out, 2, aux.second);
  optionalString(out, 3, aux.third);
  return out;
}

Message wire(const BigPayload& big) {
  Message out;
  // The field numbers must agree with the schema table and with readBig, since nothing ties the
  // three together at compile time.
  out.varint(1, big.clientVersion)
      .string(2, big.sessionId)
      .string(3, big.launchSpec)
      .bytes(4, big.encryptedKey);
  optionalBytes(out, 5, big.ecdhPubKey);
  optionalBytes(out, 6, big.ecdhSig);
  return out;
}

Message wire(const BangPayload& bang) {
  Message out;
  // Bools travel as varints 0 and 1, so fields 3 and 4 use the same call as the integers before
  // them.
  out.varint(1, bang.field1)
      .varint(2, bang.field2)
      .varint(3, bang.encryptedKeyAccepted)
      .varint(4, bang.versionAccepted)
      .string(5, bang.field5);
  if (bang.aux) out.message(6, wire(*bang.aux));
  optionalString(out, 7, bang.field7);
  optionalBytes(out, 8, bang.ecdhPubKey);
  optionalBytes(out, 9, bang.ecdhSig);
  return out;
}

Message wire(const CorruptFramePayload& corrupt) {
  Message out;
  out.varint(1, corrupt.start).varint(2, corrupt.end);
  return out;
}

Message wire(const DisconnectPayload& disconnect) {
  Message out;
  out.string(1, disconnect.reason);
  if (disconnect.aux) out.message(2, wire(*disconnect.aux));
  return out;
}

Message wire(const SenkushaPayload& senkusha) {
  Message out;
  out.varint(1, senkusha.command);
  // An echo setting of false still sends field 2, holding an inner field 1 with value 0. Just an
  // unset optional leaves field 2 out, so the receiver can tell "off" from "not mentioned".
  if (senkusha.echoEnabled) out.message(2, Message().varint(1, *senkusha.echoEnabled));
  if (const auto& mtu = senkusha.mtuCommand) {
    Message command;
    command.varint(1, mtu->id).varint(2, mtu->mtu);
    optionalVarint(command, 3, mtu->field3);
    optionalVarint(command, 4, mtu->field4);
    optionalVarint(command, 5, mtu->field5);
    optionalVarint(command, 6, mtu->field6);
    out.message(3, command);
  }
  // Goes out as field 5; number 4 belongs to a schema that has no counterpart in this function.
  // The three required values are written first, then mtuIn if it is set.
  if (const auto& client = senkusha.clientMtuCommand) {
    Message command;
    command.varint(1, client->id).varint(2, client->mtu).varint(3, client->initial);
    optionalVarint(command, 4, client->mtuIn);
    out.message(5, command);
  }
  return out;
}

Message wire(const StreamInfoPayload& info) {
  Message out;
  // Writes one field 1 per entry, in vector order. An empty list writes none, which a repeated
  // field allows, whereas the audio header below is required and goes out even when empty.
  for (const ResolutionEntry& entry : info.resolutions)
    out.message(1, Message().varint(1, entry.width).varint(2, entry.height).bytes(3, entry.videoHeader));
  out.bytes(2, info.audioHeader);
  return out;
}

Message wire(const ConnectionQualityPayload& quality) {
  Message out;
  optionalVarint(out, 1, quality.targetBitrate);
  optionalVarint(out, 2, quality.upstreamBitrate);
  // Float and double have fixed-width encodings of 4 and 8 bytes, so upstreamLoss and rtt cannot
  // pass through optionalVarint, which would convert the number to an integer and lose its
  // fraction.
  if (quality.upstreamLoss) out.floatValue(3, *quality.upstreamLoss);
  optionalVarint(out, 4, quality.disableUpstreamAudio);
  if (quality.rtt) out.doubleValue(5, *quality.rtt);
  optionalVarint(out, 6, quality.loss);
  return out;
}

Message wire(const ControllerConnectionPayload& connection) {
  Message out;
  // The schema gives this field as Int32, so it may be negative and needs the signed call.
  if (connection.field1) out.signedVarint(1, *connection.field1);
  optionalVarint(out, 2, connection.connected);
  optionalVarint(out, 3, connection.controllerType);
  return out;
}

Message wire(const TakionProtocolRequestPayload& request) {
  Message out;
  // Each version becomes its own field 1 and not part of one packed block; readProtocolRequest
  // likewise takes one number from each field.
  for (uint32_t version : request.supportedVersions) out.varint(1, version);
  return out;
}

Message wire(const TakionProtocolRequestAckPayload& ack) {
  Message out;
  optionalVarint(out, 1, ack.field1);
  return out;
}

// Adds a payload to the envelope if it is set. The type of the optional selects the wire overload,
// so a new payload struct needs an overload of its own before it can be passed here.
template <typename T>
void payload(Message& out, uint32_t number, const std::optional<T>& value) {
  if (value) out.message(number, wire(*value));
}

// ---- Reading (the bytes were validated against the schema) ----

uint32_t u32(const Message& message, uint32_t number) {
  const Field* field = message.find(number);
  return field ? static_cast<uint32_t>(field->value) : 0;
}

// Goes through u32, so a missing field reads as false, 0 as false and 1 as true.
bool flag(const Message& message, uint32_t number) { return u32(message, number) != 0; }

std::string text(const Message& message, uint32_t number) {
  const Field* field = message.find(number);
  return field ? field->text() : std::string();
}

Bytes bytes(const Message& message, uint32_t number) {
  const Field* field = message.find(number);
  return field ? field->bytes : Bytes();
}

// Returns empty for a missing field and a set 0 for a field that holds 0. T decides the width
// kept, so the 64-bit loss counter asks for uint64_t and the others for 32-bit types.
template <typename T>
std::optional<T> optionalValue(const Message& message, uint32_t number) {
  const Field* field = message.find(number);
  if (!field) return std::nullopt;
  return static_cast<T>(field->value);
}

std::optional<std::string> optionalText(const Message& message, uint32_t number) {
  const Field* field = message.find(number);
  if (!field) return std::nullopt;
  return field->text();
}

// Shares its name with the writing helper above; the two-argument form reads and the
// three-argument form writes.
std::optional<Bytes> optionalBytes(const Message& message, uint32_t number) {
  const Field* field = message.find(number);
  if (!field) return std::nullopt;
  return field->bytes;
}

// Dereferences the parse result without a test. That holds only because decode has validated the
// outer bytes against a schema that includes this nested message, so do not call it on a field
// from unvalidated input.
Message nested(const Field& field) { return *proto::parse(field.bytes); }

// Separates a nested message that is absent from one that is present but empty: the first gives
// nullopt, the second a Message without fields.
std::optional<Message> optionalNested(const Message& message, uint32_t number) {
  const Field* field = message.find(number);
  if (!field) return std::nullopt;
  return nested(*field);
}

AuxStrings readAux(const Message& in) { return {text(in, 1), optionalText(in, 2), optionalText(in, 3)}; }

BigPayload readBig(const Message& in) {
  // The values are matched to the struct's members by position, so reordering or inserting a
  // member means changing this list too.
  return {u32(in, 1), text(in, 2), text(in, 3), bytes(in, 4), optionalBytes(in, 5), optionalBytes(in, 6)};
}

BangPayload readBang(const Message& in) {
  std::optional<AuxStrings> aux;
  // Inside this if, the local variable hides the nested function of the same name.
  if (auto nested = optionalNested(in, 6)) aux = readAux(*nested);
  return {u32(in, 1), u32(in, 2),          flag(in, 3),          flag(in, 4),         text(in, 5),
          aux,        optionalText(in, 7), optionalBytes(in, 8), optionalBytes(in, 9)};
}

DisconnectPayload readDisconnect(const Message& in) {
  DisconnectPayload disconnect{text(in, 1), std::nullopt};
  if (auto aux = optionalNested(in, 2)) disconnect.aux = readAux(*aux);
  return disconnect;
}

SenkushaPayload readSenkusha(const Message& in) {
  SenkushaPayload senkusha;
  senkusha.command = u32(in, 1);
  // Two levels of presence: without field 2 echoEnabled stays empty, and with it the inner bool
  // decides between true and false.
  if (auto echo = optionalNested(in, 2)) senkusha.echoEnabled = flag(*echo, 1);
  // The inner numbers 1 to 6 mirror those written by wire. The first two are required and read
  // with u32, while the last four stay empty when missing.
  if (auto mtu = optionalNested(in, 3))
    senkusha.mtuCommand = SenkushaMtuCommand{u32(*mtu, 1),
                                             u32(*mtu, 2),
                                             optionalValue<uint32_t>(*mtu, 3),
                                             optionalValue<uint32_t>(*mtu, 4),
                                             optionalValue<uint32_t>(*mtu, 5),
                                             optionalValue<uint32_t>(*mtu, 6)};
  if (auto client = optionalNested(in, 5))
    senkusha.clientMtuCommand = SenkushaClientMtuCommand{u32(*client, 1), u32(*client, 2), flag(*client, 3),
                                                         optionalValue<uint32_t>(*client, 4)};
  return senkusha;
}

StreamInfoPayload readStreamInfo(const Message& in) {
  StreamInfoPayload info;
  // Repeated fields are gathered with all, not find, because each occurrence is a separate
  // resolution to be parsed by itself.
  for (const Field* field : in.all(1)) {
    const Message entry = nested(*field);
    info.resolutions.push_back({u32(entry, 1), u32(entry, 2), bytes(entry, 3)});
  }
  info.audioHeader = bytes(in, 2);
  return info;
}

ConnectionQualityPayload readConnectionQuality(const Message& in) {
  ConnectionQualityPayload quality;
  quality.targetBitrate = optionalValue<uint32_t>(in, 1);
  quality.upstreamBitrate = optionalValue<uint32_t>(in, 2);
  // The field's value holds the raw bits of the float in its low 32 bits, so they are
  // reinterpreted and not converted: 0x3F800000 becomes 1.0. A plain cast to float would give
  // 1065353216. The double below works the same way on all 64 bits.
  if (const Field* loss = in.find(3))
    quality.upstreamLoss = std::bit_cast<float>(static_cast<uint32_t>(loss->value));
  // Looks the field up directly because flag would turn a missing field into false and lose the
  // difference.
  if (const Field* disable = in.find(4)) quality.disableUpstreamAudio = disable->value != 0;
  if (const Field* rtt = in.find(5)) quality.rtt = std::bit_cast<double>(rtt->value);
  quality.loss = optionalValue<uint64_t>(in, 6);
  return quality;
}

ControllerConnectionPayload readControllerConnection(const Message& in) {
  ControllerConnectionPayload connection;
  // Protobuf sends a negative int32 sign-extended to 64 bits. For -1 the value is
  // 0xFFFFFFFFFFFFFFFF, and keeping the low 32 bits gives -1 again.
  connection.field1 = optionalValue<int32_t>(in, 1);
  if (const Field* connected = in.find(2)) connection.connected = connected->value != 0;
  connection.controllerType = optionalValue<uint32_t>(in, 3);
  return connection;
}

TakionProtocolRequestPayload readProtocolRequest(const Message& in) {
  TakionProtocolRequestPayload request;
  for (const Field* field : in.all(1))
    request.supportedVersions.push_back(static_cast<uint32_t>(field->value));
  return request;
}

}  // namespace

// The table is built on the first call, which C++ makes thread-safe for a local static, and lives
// until the program ends. Returned references and the pointers between schemas therefore stay
// valid.
const proto::MessageSchema& streamMessageSchema() {
  static const Schemas schemas;
  return schemas.envelope;
}

// Writes the type and then each payload that is set. The type is not compared with the payloads,
// so the caller has to choose a matching pair. payloadFields is filled by decode alone and is
// ignored here, so payloads known just by number are not written back.
proto::Message toWire(const StreamMessage& message) {
  Message out;
  out.varint(1, message.type);
  payload(out, kFieldBig, message.big);
  payload(out, kFieldBang, message.bang);
  payload(out, kFieldCorruptFrame, message.corruptFrame);
  payload(out, kFieldDisconnect, message.disconnect);
  payload(out, kFieldSenkusha, message.senkusha);
  payload(out, kFieldStreamInfo, message.streamInfo);
  payload(out, kFieldConnectionQuality, message.connectionQuality);
  payload(out, kFieldControllerConnection, message.controllerConnection);
  payload(out, kFieldTakionProtocolRequest, message.takionProtocolRequest);
  payload(out, kFieldTakionProtocolRequestAck, message.takionProtocolRequestAck);
  return out;
}

// The result is not run through the schema check; that happens in decode.
Bytes encode(const StreamMessage& message) { return toWire(message).encode(); }

std::optional<StreamMessage> decode(std::span<const uint8_t> bytes, std::string* error) {
  // Must come first: the unchecked dereferences below and in nested depend on it. On failure the
  // error pointer has been handed to the validator and no partial message is returned.
  if (!proto::validate(bytes, streamMessageSchema(), error)) return std::nullopt;
  const Message in = *proto::parse(bytes);
  StreamMessage message;
  message.type = u32(in, 1);
  // Lists every field but the type, including those with no struct. A message with fields 1 and 12
  // gives payloadFields {12} and sets none of the optionals below. Duplicates are not removed by
  // this loop.
  for (const Field& field : in.fields())
    if (field.number != 1) message.payloadFields.push_back(field.number);
  if (auto big = optionalNested(in, kFieldBig)) message.big = readBig(*big);
  if (auto bang = optionalNested(in, kFieldBang)) message.bang = readBang(*bang);
  // Both inner fields are required by the schema, so u32's fallback to 0 does not come into play.
  if (auto corrupt = optionalNested(in, kFieldCorruptFrame))
    message.corruptFrame = CorruptFramePayload{u32(*corrupt, 1), u32(*corrupt, 2)};
  if (auto disconnect = optionalNested(in, kFieldDisconnect))
    message.disconnect = readDisconnect(*disconnect);
  if (auto senkusha = optionalNested(in, kFieldSenkusha)) message.senkusha = readSenkusha(*senkusha);
  if (auto info = optionalNested(in, kFieldStreamInfo)) message.streamInfo = readStreamInfo(*info);
  if (auto quality = optionalNested(in, kFieldConnectionQuality))
    message.connectionQuality = readConnectionQuality(*quality);
  if (auto connection = optionalNested(in, kFieldControllerConnection))
    message.controllerConnection = readControllerConnection(*connection);
  if (auto request = optionalNested(in, kFieldTakionProtocolRequest))
    message.takionProtocolRequest = readProtocolRequest(*request);
  // An acknowledgement without its inner field still sets takionProtocolRequestAck, with field1
  // empty; only a missing envelope field leaves the whole optional unset.
  if (auto ack = optionalNested(in, kFieldTakionProtocolRequestAck))
    message.takionProtocolRequestAck = TakionProtocolRequestAckPayload{optionalValue<uint32_t>(*ack, 1)};
  return message;
}

}  // namespace sim::stream
