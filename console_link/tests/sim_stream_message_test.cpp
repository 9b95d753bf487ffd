// The console simulator's own protobuf codec: the envelope's known byte forms, round trips of
// every payload the console writes or reads, what a proto2 decoder of the schema refuses, and
// protoc's raw decoder as an outside reader of what it writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/console_sim/proto_wire.h"
#include "testing/console_sim/stream_message.h"
#include "testing/test_support/subprocess.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::proto::Message;
using namespace sim::stream;

// The byte counter wraps modulo 256, so the pattern stays valid for sizes above 256. filled(32,
// 0x80) gives 0x80 to 0x9F and filled(2, 0x41) gives the two letters "AB".
Bytes filled(size_t size, uint8_t first) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

// Concatenates the parts in argument order, which lets a test spell keys and lengths as literal
// bytes and still generate the long values between them.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Sets the type alone and leaves the payload members as constructed. The caller has to fill the
// member that matches the type, since nothing here ties the two together.
StreamMessage ofType(uint32_t type) {
  StreamMessage message;
  message.type = type;
  return message;
}

// Checks both directions against fixed bytes. A round trip alone would still pass if encoder and
// decoder shared the same mistake.
TEST(SimStreamMessage, WritesTheEnvelopesKnownByteForms) {
  StreamMessage probeBig = ofType(kBig);
  // The empty strings and empty key are present and cost two bytes each (12 00, 1A 00, 22 00),
  // while the two nullopt members write nothing. With 08 09 for the version that makes the payload
  // length of 8 in the expected bytes.
  probeBig.big = BigPayload{9, "", "", {}, std::nullopt, std::nullopt};
  StreamMessage protocolRequest = ofType(kTakionProtocolRequest);
  // The inner braces make a list holding the single version 9. Field 31 needs a two-byte key: 31 *
  // 8 + 2 = 250, which as a varint is FA 01.
  protocolRequest.takionProtocolRequest = TakionProtocolRequestPayload{{9}};
  const struct {
    const char* name;
    StreamMessage message;
    Bytes bytes;
  } cases[] = {
      {"probe BIG", probeBig, {0x08, 0x00, 0x12, 0x08, 0x08, 0x09, 0x12, 0x00, 0x1A, 0x00, 0x22, 0x00}},
      {"HEARTBEAT", ofType(kHeartbeat), {0x08, 0x03}},
      {"STREAM_INFO_ACK", ofType(kStreamInfoAck), {0x08, 0x0E}},
      {"IDR_REQUEST", ofType(kIdrRequest), {0x08, 0x19}},
      {"protocol request", protocolRequest, {0x08, 0x1F, 0xFA, 0x01, 0x02, 0x08, 0x09}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.message), c.bytes) << c.name;
    std::string why;
    auto decoded = decode(c.bytes, &why);
    ASSERT_TRUE(decoded) << c.name << ": " << why;
    // decode records the number of each payload field it met. The three bare types consist of the
    // type varint alone, so their list must be empty.
    EXPECT_EQ(decoded->payloadFields.size(), c.message.type == kHeartbeat ||
                                                     c.message.type == kStreamInfoAck ||
                                                     c.message.type == kIdrRequest
                                                 ? 0u
                                                 : 1u)
        << c.name;
    // The hand-built message never fills payloadFields, so the decoder's record is cleared before
    // the two are compared as wholes.
    decoded->payloadFields.clear();
    EXPECT_EQ(*decoded, c.message) << c.name;
  }
}

TEST(SimStreamMessage, ReadsTheStreamBigLayout) {
  // 08 00, then 12 and the payload: 08 version, 12 session id, 1A launch spec, 22 04 and four
  // zero bytes, 2A 41 and the 65-byte key, 32 20 and the 32-byte signature.
  const std::string sessionId = "0123456789ABCDEF";
  // Longer than 127 bytes on purpose of the layout: the length no longer fits in one varint byte
  // and becomes C8 01, that is 0x48 + 1 * 128 = 200.
  const std::string launchSpec(200, 'L');
  const Bytes key = filled(65, 0x04);
  const Bytes sig = filled(32, 0x80);
  const Bytes body = join({{0x08, 0x0C, 0x12, static_cast<uint8_t>(sessionId.size())},
                           textBytes(sessionId),
                           {0x1A, 0xC8, 0x01},  // 200 as a varint
                           textBytes(launchSpec),
                           {0x22, 0x04, 0, 0, 0, 0, 0x2A, 0x41},
                           key,
                           {0x32, 0x20},
                           sig});
  // The outer length is written by hand as CA 02, which is 0x4A + 2 * 128 = 330. The assertion on
  // the body size below catches a changed part before it shows up as a puzzling decode error.
  const Bytes wire = join({{0x08, 0x00, 0x12, 0xCA, 0x02}, body});  // body length 330
  ASSERT_EQ(body.size(), 330u);

  std::string why;
  const auto decoded = decode(wire, &why);
  ASSERT_TRUE(decoded) << why;
  EXPECT_EQ(decoded->type, kBig);
  EXPECT_EQ(decoded->payloadFields, std::vector<uint32_t>{kFieldBig});
  // Bytes(4, 0) needs the parentheses: it is four zero bytes, whereas braces would give the two
  // bytes 4 and 0.
  const BigPayload expected{12, sessionId, launchSpec, Bytes(4, 0), key, sig};
  EXPECT_EQ(decoded->big, expected);

  StreamMessage message = ofType(kBig);
  message.big = expected;
  // Byte equality also pins the order of the fields, so the encoder must write them in the
  // ascending order used in the layout above.
  EXPECT_EQ(encode(message), wire);
}

// Mixes set and unset optional members, so a decoder that turned an absent field into zero, or a
// zero into an absent field, would fail the comparison.
TEST(SimStreamMessage, EveryPayloadSurvivesARoundTrip) {
  StreamMessage bang = ofType(kBang);
  bang.bang = BangPayload{
      7, 8, true, false, "five", AuxStrings{"a", "b", std::nullopt}, "seven", filled(65, 1), filled(32, 2)};
  StreamMessage corrupt = ofType(kCorruptFrame);
  corrupt.corruptFrame = CorruptFramePayload{65530, 3};
  StreamMessage disconnect = ofType(kDisconnect);
  disconnect.disconnect = DisconnectPayload{"Server shutting down", AuxStrings{"x", std::nullopt, "z"}};
  StreamMessage echo = ofType(kSenkusha);
  // Zero and false are set values here and must come back as such, unlike the two nullopt members
  // after them.
  echo.senkusha = SenkushaPayload{0, false, std::nullopt, std::nullopt};
  StreamMessage mtu = ofType(kSenkusha);
  mtu.senkusha = SenkushaPayload{1, std::nullopt,
                                 SenkushaMtuCommand{4, 1454, std::nullopt, 9, std::nullopt, 0}, std::nullopt};
  StreamMessage clientMtu = ofType(kSenkusha);
  clientMtu.senkusha =
      SenkushaPayload{4, std::nullopt, std::nullopt, SenkushaClientMtuCommand{5, 1200, true, 1454}};
  StreamMessage info = ofType(kStreamInfo);
  // The second resolution has an empty header. Field 3 of an entry is required, so it still has to
  // be written with length 0 or decoding would refuse the message.
  info.streamInfo = StreamInfoPayload{{{1920, 1080, filled(40, 0x67)}, {1280, 720, {}}}, filled(14, 1)};
  StreamMessage quality = ofType(kConnectionQuality);
  // The last value, 2 to the power 40, does not fit in 32 bits and shows that the field keeps its
  // full 64-bit width.
  quality.connectionQuality =
      ConnectionQualityPayload{10000, std::nullopt, 0.25f, true, 12.5, uint64_t{1} << 40};
  StreamMessage controller = ofType(kControllerConnection);
  // Covers a negative int32, which protobuf sign-extends to 64 bits and writes as a ten-byte
  // varint.
  controller.controllerConnection = ControllerConnectionPayload{-2, true, 6};
  StreamMessage request = ofType(kTakionProtocolRequest);
  request.takionProtocolRequest = TakionProtocolRequestPayload{{7, 9, 12, 0xffffffff}};
  StreamMessage ack = ofType(kTakionProtocolRequestAck);
  // With its only member unset the payload is empty, yet its field must still appear with length
  // 0, because the loop below expects one entry in payloadFields.
  ack.takionProtocolRequestAck = TakionProtocolRequestAckPayload{std::nullopt};

  for (const StreamMessage& message :
       {bang, corrupt, disconnect, echo, mtu, clientMtu, info, quality, controller, request, ack}) {
    std::string why;
    auto decoded = decode(encode(message), &why);
    ASSERT_TRUE(decoded) << "type " << message.type << ": " << why;
    EXPECT_EQ(decoded->payloadFields.size(), 1u);
    decoded->payloadFields.clear();
    EXPECT_EQ(*decoded, message) << "type " << message.type;
  }
}

// A console's DISCONNECT always carries its required reason, even an empty one: the client then
// holds an empty text, not none.
TEST(SimStreamMessage, AnEmptyDisconnectReasonIsStillOnTheWire) {
  StreamMessage disconnect = ofType(kDisconnect);
  disconnect.disconnect = DisconnectPayload{"", std::nullopt};
  // 52 is the key of field 10 (10 * 8 + 2), 02 its length, and 0A 00 the reason as field 1 with no
  // bytes. The unset second member adds nothing.
  EXPECT_EQ(encode(disconnect), (Bytes{0x08, 0x08, 0x52, 0x02, 0x0a, 0x00}));
}

TEST(SimStreamMessage, DecodesAsAProto2DecoderOfTheSchemaDoes) {
  const Bytes audioHeader = filled(14, 1);
  // Builds a resolution entry with its three required fields, so that a case fails only for the
  // field it leaves out itself.
  auto entry = [](uint32_t width) { return Message().varint(1, width).varint(2, 720).bytes(3, Bytes{1, 2}); };
  auto streamInfo = [&](const Message& payload) {
    return Message().varint(1, kStreamInfo).message(15, payload).encode();
  };
  Message nine;
  // Widths run from 1280 to 1288, which makes each entry recognizable by its position after
  // decoding.
  for (uint32_t i = 0; i < 9; ++i) nine.message(1, entry(1280 + i));
  nine.bytes(2, audioHeader);
  auto disconnect = [](size_t length) {
    return Message()
        .varint(1, kDisconnect)
        .message(10, Message().string(1, std::string(length, 'r')))
        .encode();
  };
  // Leaves out fields 6 to 8, which are optional, and varies only the length of the signature in
  // field 9.
  auto bang = [](size_t sigLength) {
    return Message()
        .varint(1, kBang)
        .message(3, Message().varint(1, 0).varint(2, 0).varint(3, 1).varint(4, 1).string(5, "").bytes(
                        9, Bytes(sigLength, 7)))
        .encode();
  };

  // Required fields are checked in nested messages too, even in payloads that are otherwise
  // unused. Unknown fields are skipped whatever their order, but a group is refused: 0x13 is field
  // 2 with wire type 3. For integers, a sign-extended -1 passes as the type while 2 to the power
  // 32 does not. Offsets in errors count from the start of the message named, so the nested 0x80
  // is at offset 0 of BigPayload, though it is byte 4 of the whole input.
  const struct {
    const char* name;
    Bytes bytes;
    std::string error;  // empty: decodes
  } cases[] = {
      // The simulator keeps what it reads whole: limits are the client's to enforce.
      {"nine resolutions", streamInfo(nine), ""},
      {"resolution without field 3",
       streamInfo(Message().message(1, Message().varint(1, 1920).varint(2, 1080)).bytes(2, audioHeader)),
       "missing required field 3 of ResolutionEntry"},
      {"stream info without audio header", streamInfo(Message().message(1, entry(1920))),
       "missing required field 2 of StreamInfoPayload"},
      {"reason of 255 bytes", disconnect(255), ""},
      {"reason of 256 bytes", disconnect(256), ""},
      {"signature of 33 bytes", bang(33), ""},
      {"unused payload 29 without field 2",
       Message().varint(1, 40).message(29, Message().varint(1, 5)).encode(),
       "missing required field 2 of payload_29"},
      {"unused payload 11 entry without field 4",
       Message()
           .varint(1, 40)
           .message(11, Message().message(1, Message().signedVarint(1, -1).varint(2, 1).string(3, "c")))
           .encode(),
       "missing required field 4 of payload_11 entry"},
      {"unused payload 24 empty", Message().varint(1, 40).message(24, Message()).encode(), ""},
      {"unknown fields of every wire type",
       Message().fixed64(7, 1).varint(1, kHeartbeat).string(99, "x").fixed32(1000, 2).varint(33, 1).encode(),
       ""},
      {"no type", Message().message(6, Message().varint(1, 1).varint(2, 2)).encode(),
       "missing required field 1 of StreamMessage"},
      {"type as fixed32", Message().fixed32(1, 3).encode(), "wrong wire type for field 1 of StreamMessage"},
      {"packed versions",
       Message().varint(1, kTakionProtocolRequest).message(31, Message().bytes(1, Bytes{9, 12})).encode(),
       "wrong wire type for field 1 of TakionProtocolRequestPayload"},
      {"type above 32 bits", Message().varint(1, uint64_t{1} << 32).encode(),
       "integer too large for field 1 of StreamMessage"},
      {"sign-extended type", Message().signedVarint(1, -1).encode(), ""},
      {"int32 field out of range",
       Message()
           .varint(1, kControllerConnection)
           .message(22, Message().varint(1, uint64_t{1} << 31))
           .encode(),
       "integer too large for field 1 of ControllerConnectionPayload"},
      {"truncated length", Bytes{0x08, 0x03, 0x12, 0x05, 0x08},
       "truncated length-delimited field 2 in StreamMessage"},
      {"truncated varint", Bytes{0x08, 0x80}, "truncated or over-long varint of field 1 in StreamMessage"},
      {"varint of 11 bytes", Bytes{0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       "truncated or over-long varint of field 1 in StreamMessage"},
      {"group wire type", Bytes{0x08, 0x03, 0x13}, "wire type 3 of field 2 in StreamMessage"},
      {"field number 0", Bytes{0x00, 0x01}, "field number 0 at offset 0 in StreamMessage"},
      {"nested message that does not parse", Bytes{0x08, 0x00, 0x12, 0x01, 0x80},
       "truncated or over-long key at offset 0 in BigPayload"},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto decoded = decode(c.bytes, &why);
    EXPECT_EQ(decoded.has_value(), c.error.empty()) << c.name << ": " << why;
    // The exact text is compared, so rewording a decoder error means updating this table as well.
    if (!c.error.empty()) {
      EXPECT_EQ(why, c.error) << c.name;
    }
  }

  const auto nineRead = decode(streamInfo(nine));
  ASSERT_TRUE(nineRead);
  // Stops the test on a wrong count, because the next line indexes the ninth entry directly.
  ASSERT_EQ(nineRead->streamInfo->resolutions.size(), 9u);
  EXPECT_EQ(nineRead->streamInfo->resolutions[8].width, 1288u);
  EXPECT_EQ(decode(disconnect(256))->disconnect->reason.size(), 256u);
  EXPECT_EQ(decode(bang(33))->bang->ecdhSig->size(), 33u);
}

TEST(SimStreamMessage, ProtocsRawDecoderReadsWhatItWrites) {
  StreamMessage message = ofType(kStreamInfo);
  // The raw decoder has no schema and prints a length-delimited value as a nested message if it
  // parses as one. These values cannot: "v" (0x76) would be a key with the invalid wire type 6,
  // and "A" (0x41) would announce eight fixed bytes where only one follows. Both are therefore
  // printed as strings.
  message.streamInfo = StreamInfoPayload{{{1920, 1080, textBytes("vps")}}, filled(2, 0x41)};
  test_support::SubprocessOptions options;
  const Bytes wire = encode(message);
  options.input.assign(wire.begin(), wire.end());
  // Feeds the encoded bytes to protoc on standard input, so the test needs a protoc that can be
  // started by that name.
  const auto result = test_support::runSubprocess("protoc", {"--decode_raw"}, options);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "1: 13\n"
            "15 {\n"
            "  1 {\n"
            "    1: 1920\n"
            "    2: 1080\n"
            "    3: \"vps\"\n"
            "  }\n"
            "  2: \"AB\"\n"
            "}\n");
}

}  // namespace
