// The stream connection's protobuf envelope, `StreamMessage`, as the console writes and reads it:
// the schema of the envelope and of every payload it declares (the unused ones too: their
// required fields decide whether a message decodes), typed records for the payloads that carry
// meaning, and their encoding and decoding over the generic proto2 codec of proto_wire.h.
//
// Sending as the console (the bytes go out with TakionPeer::sendData on data type 0):
//   sim::stream::StreamMessage bang;
//   bang.type = sim::stream::kBang;
//   bang.bang = sim::stream::BangPayload{};          // keys accepted, version accepted
//   bang.bang->ecdhPubKey = consoleKey;
//   bang.bang->ecdhSig = consoleSig;
//   peer.sendData(1, 0, sim::stream::encode(bang));
//
// Reading what the client sent:
//   std::string why;
//   const auto big = sim::stream::decode(peer.messages().at(0).payload, &why);
//   ASSERT_TRUE(big) << why;
//   EXPECT_EQ(big->type, sim::stream::kBig);
//   EXPECT_EQ(big->payloadFields, std::vector<uint32_t>{2});   // one payload, `big`
//   EXPECT_EQ(big->big->clientVersion, 12u);
//
// Malformed messages for the client to refuse are written field by field with proto::Message
// (toWire gives a well-formed one to start from).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testing/console_sim/proto_wire.h"

namespace sim::stream {

using proto::Bytes;

// `StreamMessageType` values that carry meaning.
enum MessageType : uint32_t {
  kBig = 0,
  kBang = 1,
  kHeartbeat = 3,
  kCorruptFrame = 5,
  kDisconnect = 8,
  kSenkusha = 12,
  kStreamInfo = 13,
  kStreamInfoAck = 14,
  kConnectionQuality = 16,
  kControllerConnection = 21,
  kIdrRequest = 25,
  kTakionProtocolRequest = 31,
  kTakionProtocolRequestAck = 32,
};

// Envelope field numbers of the payloads with meaning.
enum PayloadField : uint32_t {
  kFieldBig = 2,
  kFieldBang = 3,
  kFieldCorruptFrame = 6,
  kFieldDisconnect = 10,
  kFieldSenkusha = 14,
  kFieldStreamInfo = 15,
  kFieldConnectionQuality = 17,
  kFieldControllerConnection = 22,
  kFieldTakionProtocolRequest = 31,
  kFieldTakionProtocolRequestAck = 32,
};

// Nested in the bang (6) and the disconnect (2); nobody reads it.
struct AuxStrings {
  std::string first;  // required
  std::optional<std::string> second;
  std::optional<std::string> third;
  bool operator==(const AuxStrings&) const = default;
};

struct BigPayload {
  uint32_t clientVersion = 0;
  std::string sessionId;
  std::string launchSpec;
  Bytes encryptedKey;
  std::optional<Bytes> ecdhPubKey;
  std::optional<Bytes> ecdhSig;
  bool operator==(const BigPayload&) const = default;
};

struct BangPayload {
  uint32_t field1 = 0;  // required, not read
  uint32_t field2 = 0;  // required, not read
  bool encryptedKeyAccepted = true;
  bool versionAccepted = true;
  std::string field5;  // required, not read
  std::optional<AuxStrings> aux;
  std::optional<std::string> field7;
  std::optional<Bytes> ecdhPubKey;
  std::optional<Bytes> ecdhSig;
  bool operator==(const BangPayload&) const = default;
};

struct CorruptFramePayload {
  uint32_t start = 0;
  uint32_t end = 0;
  bool operator==(const CorruptFramePayload&) const = default;
};

struct DisconnectPayload {
  std::string reason;
  std::optional<AuxStrings> aux;
  bool operator==(const DisconnectPayload&) const = default;
};

struct SenkushaMtuCommand {
  uint32_t id = 0;
  uint32_t mtu = 0;
  // Fields 3 to 6, optional uint32 values a client never sets.
  std::optional<uint32_t> field3, field4, field5, field6;
  bool operator==(const SenkushaMtuCommand&) const = default;
};

struct SenkushaClientMtuCommand {
  uint32_t id = 0;
  uint32_t mtu = 0;
  bool initial = false;
  std::optional<uint32_t> mtuIn;
  bool operator==(const SenkushaClientMtuCommand&) const = default;
};

struct SenkushaPayload {
  uint32_t command = 0;             // 0 echo, 1 MTU request, 4 client MTU command
  std::optional<bool> echoEnabled;  // field 2, the echo command's `enabled`
  std::optional<SenkushaMtuCommand> mtuCommand;
  std::optional<SenkushaClientMtuCommand> clientMtuCommand;
  bool operator==(const SenkushaPayload&) const = default;
};

struct ResolutionEntry {
  uint32_t width = 0;
  uint32_t height = 0;
  Bytes videoHeader;
  bool operator==(const ResolutionEntry&) const = default;
};

struct StreamInfoPayload {
  std::vector<ResolutionEntry> resolutions;
  Bytes audioHeader;  // the 14-byte audio header
  bool operator==(const StreamInfoPayload&) const = default;
};

struct ConnectionQualityPayload {
  std::optional<uint32_t> targetBitrate;
  std::optional<uint32_t> upstreamBitrate;
  std::optional<float> upstreamLoss;
  std::optional<bool> disableUpstreamAudio;
  std::optional<double> rtt;
  std::optional<uint64_t> loss;
  bool operator==(const ConnectionQualityPayload&) const = default;
};

struct ControllerConnectionPayload {
  std::optional<int32_t> field1;  // never set by a client
  std::optional<bool> connected;
  std::optional<uint32_t> controllerType;  // 6 DualSense, 2 otherwise
  bool operator==(const ControllerConnectionPayload&) const = default;
};

struct TakionProtocolRequestPayload {
  std::vector<uint32_t> supportedVersions;  // repeated, unpacked
  bool operator==(const TakionProtocolRequestPayload&) const = default;
};

struct TakionProtocolRequestAckPayload {
  std::optional<uint32_t> field1;
  bool operator==(const TakionProtocolRequestAckPayload&) const = default;
};

struct StreamMessage {
  uint32_t type = 0;
  std::optional<BigPayload> big;
  std::optional<BangPayload> bang;
  std::optional<CorruptFramePayload> corruptFrame;
  std::optional<DisconnectPayload> disconnect;
  std::optional<SenkushaPayload> senkusha;
  std::optional<StreamInfoPayload> streamInfo;
  std::optional<ConnectionQualityPayload> connectionQuality;
  std::optional<ControllerConnectionPayload> controllerConnection;
  std::optional<TakionProtocolRequestPayload> takionProtocolRequest;
  std::optional<TakionProtocolRequestAckPayload> takionProtocolRequestAck;

  // Filled by decode: the envelope's field numbers other than `type` in the input, in order
  // (unused and unknown ones included), so a test sees that a client sent at most one payload.
  std::vector<uint32_t> payloadFields;

  bool operator==(const StreamMessage&) const = default;
};

// The schema of `StreamMessage` with every payload the envelope declares (there is no field 7).
const proto::MessageSchema& streamMessageSchema();

// The message as wire fields: `type`, then each payload that is set, in ascending field number;
// within a payload, required fields always and optional ones when set.
proto::Message toWire(const StreamMessage& message);
Bytes encode(const StreamMessage& message);

// Decodes a message as a proto2 decoder of the schema does (see proto::validate), then reads the
// payloads with meaning into the record. None, with the reason, when the bytes do not decode.
std::optional<StreamMessage> decode(std::span<const uint8_t> bytes, std::string* error = nullptr);

}  // namespace sim::stream
