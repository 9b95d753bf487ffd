// The stream connection's protobuf messages: what the client encodes, byte for byte and as protoc
// reads it back raw, and which received messages decode, with what the field callbacks keep.
#include "console_link/core/stream/stream_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/stream_message.h"
#include "testing/test_support/subprocess.h"

namespace core {
namespace {

using Bytes = std::vector<uint8_t>;

// A hand-written proto2 writer for the console's side of the tests.
class Pb {
 public:
  // The tag is the field number shifted left by three, with wire type 0 in the low bits, so field
  // 1 gives 08 and field 31 gives 248, written F8 01. Returning the writer lets calls chain;
  // fields land in call order, which matters where the test compares whole byte strings.
  Pb& varint(uint32_t field, uint64_t value) {
    put_varint(uint64_t{field} << 3);
    put_varint(value);
    return *this;
  }
  // Wire type 2 with a varint length in front of the data: field 15 gives tag 7A, and a value of
  // 145 bytes gets the two length bytes 91 01. An empty value still writes the tag and a zero
  // length, so the field is present.
  Pb& bytes(uint32_t field, const Bytes& value) {
    put_varint((uint64_t{field} << 3) | 2);
    put_varint(value.size());
    b.insert(b.end(), value.begin(), value.end());
    return *this;
  }
  Pb& text(uint32_t field, const std::string& value) {
    return bytes(field, Bytes(value.begin(), value.end()));
  }
  // The inner writer's bytes are copied at the time of the call, so the inner message must be
  // complete before it is added. An empty inner writer makes a present but empty submessage, which
  // is not the same as leaving the field out.
  Pb& msg(uint32_t field, const Pb& inner) { return bytes(field, inner.b); }
  // Wire type 5, then four bytes with the lowest first: 0x3E800000 goes out as 00 00 80 3E. The
  // explicit shifts keep that order whatever the byte order of the machine.
  Pb& fixed32(uint32_t field, uint32_t value) {
    put_varint((uint64_t{field} << 3) | 5);
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
  Pb& fixed64(uint32_t field, uint64_t value) {
    put_varint((uint64_t{field} << 3) | 1);
    for (int i = 0; i < 8; i++) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
  Bytes b;

 private:
  // Seven bits go out at a time, lowest group first, with 0x80 set on each byte that has a
  // follower. For 300 the first byte is AC, the rest is 300 >> 7 = 2, and the output is AC 02.
  // Zero skips the loop and still gives one byte.
  void put_varint(uint64_t v) {
    while (v >= 0x80) {
      b.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    b.push_back(static_cast<uint8_t>(v));
  }
};

// The bytes count up from the seed and wrap at 256, so filled(3, 9) is 9, 10, 11. Because
// neighbouring bytes differ, a copy that is shifted or cut short does not compare equal, as it
// could with a constant fill.
Bytes filled(size_t size, uint8_t seed) {
  Bytes out(size);
  for (size_t i = 0; i < size; i++) out[i] = static_cast<uint8_t>(seed + i);
  return out;
}

// A helper that returns a value cannot use ASSERT, so a failed encode is recorded and the helper
// still returns. The buffer must stay larger than the biggest message passed in; the fullest one
// in these tests takes 150 bytes.
Bytes encode(const StreamMessage& msg) {
  uint8_t buf[2048];
  size_t size = 0;
  EXPECT_TRUE(stream_message_encode(&msg, buf, sizeof(buf), &size));
  return Bytes(buf, buf + size);
}

// With --decode_raw protoc uses no schema: it prints field numbers and guesses at the values from
// the wire types alone. That makes the check independent of the client's own message definitions.
std::string decode_raw(const Bytes& bytes) {
  test_support::SubprocessOptions options;
  options.input.assign(bytes.begin(), bytes.end());
  const test_support::SubprocessResult result =
      test_support::runSubprocess("protoc", {"--decode_raw"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

// The three strings are given as "" on purpose: with a callback set, the field is written with
// length zero, while a callback field left unset is omitted. The key and signature callbacks stay
// unset, so the message ends after field 4, at 12 bytes.
StreamMessage probe_big() {
  StreamMessage msg = StreamMessage_init_zero;
  msg.type = kStreamMessageBig;
  msg.has_big = true;
  msg.big.client_version = 9;
  msg.big.session_id.funcs.encode = msg_encode_cstring;
  msg.big.session_id.arg = const_cast<char*>("");
  msg.big.launch_spec.funcs.encode = msg_encode_cstring;
  msg.big.launch_spec.arg = const_cast<char*>("");
  msg.big.encrypted_key.funcs.encode = msg_encode_cstring;
  msg.big.encrypted_key.arg = const_cast<char*>("");
  return msg;
}

// With all the has_ flags false no payload is written, so a heartbeat is just 08 03. A caller that
// adds a payload must set its has_ flag as well as its fields, or the encoder leaves the payload
// out.
StreamMessage bare(uint32_t type) {
  StreamMessage msg = StreamMessage_init_zero;
  msg.type = type;
  return msg;
}

TEST(StreamMessage, SmallMessagesEncodeAsTheirFixedBytesAndReadBackRaw) {
  // The message holds a pointer to this list, not its values. The same goes for the strings and
  // buffers below, so they must all outlive the encode calls in the loop at the end of the test.
  MsgUintList versions = {{9}, 1};
  StreamMessage protocol_request = bare(kStreamMessageTakionProtocolRequest);
  protocol_request.has_takion_protocol_request = true;
  protocol_request.takion_protocol_request.supported_versions.funcs.encode = msg_encode_uint_list;
  protocol_request.takion_protocol_request.supported_versions.arg = &versions;

  StreamMessage mtu = bare(kStreamMessageSenkusha);
  mtu.has_senkusha = true;
  mtu.senkusha.command = 1;
  // An optional submessage has its own flag inside the payload. The mtu of 1454 needs two varint
  // bytes: its low seven bits are 2E, sent as AE, and 1454 >> 7 is 11, sent as 0B.
  mtu.senkusha.has_mtu_command = true;
  mtu.senkusha.mtu_command.id = 3;
  mtu.senkusha.mtu_command.mtu = 1454;

  StreamMessage controller = bare(kStreamMessageControllerConnection);
  controller.has_controller_connection = true;
  // Optional scalars carry a flag too; without it the value set on the next line would not reach
  // the wire.
  controller.controller_connection.has_connected = true;
  controller.controller_connection.connected = true;
  controller.controller_connection.has_controller_type = true;
  controller.controller_connection.controller_type = 6;

  const char* reason = "Client Disconnecting";
  StreamMessage disconnect = bare(kStreamMessageDisconnect);
  disconnect.has_disconnect = true;
  disconnect.disconnect.reason.funcs.encode = msg_encode_cstring;
  disconnect.disconnect.reason.arg = const_cast<char*>(reason);

  StreamMessage corrupt = bare(kStreamMessageCorruptFrame);
  corrupt.has_corrupt_frame = true;
  corrupt.corrupt_frame.start = 300;
  corrupt.corrupt_frame.end = 302;

  const uint8_t mic_header[14] = {0x01, 0x10, 0x00, 0x00, 0xBB, 0x80, 0x00,
                                  0x00, 0x01, 0xE0, 0x00, 0x00, 0x00, 0x01};
  // The header contains zero bytes, so it travels with an explicit size through the buffer
  // callback; a C string would end at its third byte.
  MsgBuffer mic = {sizeof(mic_header), mic_header};
  StreamMessage mic_info = bare(kStreamMessageStreamInfo);
  mic_info.has_stream_info = true;
  mic_info.stream_info.audio_header.funcs.encode = msg_encode_buffer;
  mic_info.stream_info.audio_header.arg = &mic;

  // The payload length 0x16 is 22: two bytes for the inner tag and length, plus the 20 characters
  // of the reason (0x14). The terminating zero is not sent, hence strlen in the next line.
  Bytes disconnect_bytes = {0x08, 0x08, 0x52, 0x16, 0x0A, 0x14};
  disconnect_bytes.insert(disconnect_bytes.end(), reason, reason + strlen(reason));
  // Field 15 has tag 7A. Its length 0x10 is 16, made of the inner tag 12, the inner length 0E and
  // the 14 header bytes.
  Bytes mic_bytes = {0x08, 0x0D, 0x7A, 0x10, 0x12, 0x0E};
  mic_bytes.insert(mic_bytes.end(), mic_header, mic_header + 14);

  // The rows copy the messages, but the copied callback arguments still point at the locals above.
  // Adding a row with a callback needs its data declared outside the table.
  struct Case {
    const char* name;
    StreamMessage msg;
    Bytes bytes;
    std::string raw;
  } cases[] = {
      {"probe big",
       probe_big(),
       {0x08, 0x00, 0x12, 0x08, 0x08, 0x09, 0x12, 0x00, 0x1A, 0x00, 0x22, 0x00},
       "1: 0\n2 {\n  1: 9\n  2: \"\"\n  3: \"\"\n  4: \"\"\n}\n"},
      {"heartbeat", bare(kStreamMessageHeartbeat), {0x08, 0x03}, "1: 3\n"},
      {"stream info ack", bare(kStreamMessageStreamInfoAck), {0x08, 0x0E}, "1: 14\n"},
      {"idr request", bare(kStreamMessageIdrRequest), {0x08, 0x19}, "1: 25\n"},
      {"protocol request",
       protocol_request,
       {0x08, 0x1F, 0xFA, 0x01, 0x02, 0x08, 0x09},
       "1: 31\n31 {\n  1: 9\n}\n"},
      // Only the id and the size the console is asked to send.
      {"senkusha mtu",
       mtu,
       {0x08, 0x0C, 0x72, 0x09, 0x08, 0x01, 0x1A, 0x05, 0x08, 0x03, 0x10, 0xAE, 0x0B},
       "1: 12\n14 {\n  1: 1\n  3 {\n    1: 3\n    2: 1454\n  }\n}\n"},
      {"controller connection",
       controller,
       {0x08, 0x15, 0xB2, 0x01, 0x04, 0x10, 0x01, 0x18, 0x06},
       "1: 21\n22 {\n  2: 1\n  3: 6\n}\n"},
      {"disconnect", disconnect, disconnect_bytes, "1: 8\n10 {\n  1: \"Client Disconnecting\"\n}\n"},
      {"corrupt frame",
       corrupt,
       {0x08, 0x05, 0x32, 0x06, 0x08, 0xAC, 0x02, 0x10, 0xAE, 0x02},
       "1: 5\n6 {\n  1: 300\n  2: 302\n}\n"},
      {"microphone stream info", mic_info, mic_bytes,
       "1: 13\n15 {\n  2: \"\\001\\020\\000\\000\\273\\200\\000\\000\\001\\340\\000\\000\\000\\001\"\n}\n"},
  };
  for (const Case& c : cases) {
    // Both checks use the same encoded bytes: the first pins the exact encoding, the second shows
    // that an independent reader finds the intended fields and nesting, which guards against a
    // slip in the hand-written bytes.
    const Bytes got = encode(c.msg);
    EXPECT_EQ(got, c.bytes) << c.name;
    EXPECT_EQ(decode_raw(got), c.raw) << c.name;
  }
}

TEST(StreamMessage, StreamBigCarriesVersionSessionLaunchSpecZeroKeyAndKeyExchange) {
  const char* session_id = "0123456789ABCDEF";
  const char* launch_spec = "bGF1bmNoIHNwZWM=";
  const Bytes pub_key = filled(65, 0x04);
  const Bytes sig = filled(32, 0xA0);
  MsgBuffer pub = {pub_key.size(), pub_key.data()};
  MsgBuffer signature = {sig.size(), sig.data()};
  StreamMessage msg = bare(kStreamMessageBig);
  msg.has_big = true;
  msg.big.client_version = 12;
  msg.big.session_id.funcs.encode = msg_encode_cstring;
  msg.big.session_id.arg = const_cast<char*>(session_id);
  msg.big.launch_spec.funcs.encode = msg_encode_cstring;
  msg.big.launch_spec.arg = const_cast<char*>(launch_spec);
  // This callback takes no argument: it supplies the four zero bytes itself, as the expected field
  // 4 below shows.
  msg.big.encrypted_key.funcs.encode = msg_encode_zero_key;
  msg.big.ecdh_pub_key.funcs.encode = msg_encode_buffer;
  msg.big.ecdh_pub_key.arg = &pub;
  msg.big.ecdh_sig.funcs.encode = msg_encode_buffer;
  msg.big.ecdh_sig.arg = &signature;

  // The expected payload is built with the test's own writer, in ascending field order because the
  // comparison covers the whole byte string. Its length is 2 + 18 + 18 + 6 + 67 + 34 = 145, which
  // needs a two-byte length prefix.
  Pb inner;
  inner.varint(1, 12)
      .text(2, session_id)
      .text(3, launch_spec)
      .bytes(4, {0, 0, 0, 0})
      .bytes(5, pub_key)
      .bytes(6, sig);
  const Bytes want = Pb().varint(1, 0).msg(2, inner).b;
  const Bytes got = encode(msg);
  EXPECT_EQ(got, want);
  // The layout spelled out: 08 00 12 len | 08 0C 12 10 … 1A 10 … 22 04 00000000 2A 41 … 32 20 …
  ASSERT_EQ(got.size(), 5u + 2 + 18 + 18 + 6 + 67 + 34);
  // The size assertion above must pass first, since these slices use fixed offsets. The prefix
  // takes 5 bytes and the version 2, so the session id starts at 7, the launch spec at 25, the
  // zero key at 43, the public key at 49 and the signature at 116.
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), (Bytes{0x08, 0x00, 0x12, 0x91, 0x01, 0x08}));
  EXPECT_EQ(got[6], 12);
  EXPECT_EQ(Bytes(got.begin() + 43, got.begin() + 49), (Bytes{0x22, 0x04, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(got.begin() + 49, got.begin() + 51), (Bytes{0x2A, 0x41}));
  EXPECT_EQ(Bytes(got.begin() + 116, got.begin() + 118), (Bytes{0x32, 0x20}));

  // Just the readable fields are looked up in protoc's text. The public key and signature have
  // been compared byte for byte already, and their raw rendering is less predictable.
  const std::string raw = decode_raw(got);
  EXPECT_NE(raw.find("1: 12\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("2: \"0123456789ABCDEF\"\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("3: \"bGF1bmNoIHNwZWM=\"\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("4: \"\\000\\000\\000\\000\"\n"), std::string::npos) << raw;
}

TEST(StreamMessage, EncodingFailsWhenTheBufferIsTooSmallOrAListTooLong) {
  // One byte short: the probe needs 2 for the type, 2 for the payload's tag and length, 2 for the
  // version and 2 for each of the three empty strings, 12 in all.
  uint8_t buf[11];
  size_t size = 0;
  StreamMessage msg = probe_big();
  EXPECT_FALSE(stream_message_encode(&msg, buf, sizeof(buf), &size));  // needs 12

  // The count claims five while four values are given, so the encoder has to refuse the list by
  // its count and fail the whole message.
  MsgUintList five = {{9, 9, 9, 9}, 5};
  // Zero versions are legal. The payload is still written because its has_ flag is set, as FA 01
  // with length 00.
  MsgUintList none = {{}, 0};
  msg = bare(kStreamMessageTakionProtocolRequest);
  msg.has_takion_protocol_request = true;
  msg.takion_protocol_request.supported_versions.funcs.encode = msg_encode_uint_list;
  msg.takion_protocol_request.supported_versions.arg = &five;
  uint8_t big[64];
  EXPECT_FALSE(stream_message_encode(&msg, big, sizeof(big), &size));
  msg.takion_protocol_request.supported_versions.arg = &none;
  ASSERT_TRUE(stream_message_encode(&msg, big, sizeof(big), &size));
  EXPECT_EQ(Bytes(big, big + size), (Bytes{0x08, 0x1F, 0xFA, 0x01, 0x00}));
}

// What the stream connection and the probe read back, in the callbacks they set.
struct Received {
  // The buffer descriptors below point into this object's own arrays, so a copied Received would
  // still fill the original. Use it in place and take a new one for each message.
  StreamMessage msg = StreamMessage_init_zero;
  uint8_t pub_key[128] = {};
  uint8_t sig[32] = {};
  uint8_t reason[256] = {};
  MsgFixedBuffer pub = {sizeof(pub_key), 0, pub_key};
  MsgFixedBuffer signature = {sizeof(sig), 0, sig};
  // The limit is one less than the array, so a reason of the greatest accepted length leaves room
  // for a terminator at index 255.
  MsgFixedBuffer reason_buffer = {255, 0, reason};

  // The decoder hands callback fields over while it reads, so the callbacks must be in place
  // before the call. Those for both bang and disconnect are set because the type is known only
  // once the message has been read.
  bool decode(const Bytes& bytes) {
    msg.bang.ecdh_pub_key.funcs.decode = msg_decode_fixed_buffer;
    msg.bang.ecdh_pub_key.arg = &pub;
    msg.bang.ecdh_sig.funcs.decode = msg_decode_fixed_buffer;
    msg.bang.ecdh_sig.arg = &signature;
    msg.disconnect.reason.funcs.decode = msg_decode_fixed_buffer;
    msg.disconnect.reason.arg = &reason_buffer;
    return stream_message_decode(&msg, bytes.data(), bytes.size());
  }
};

// Fields 3 and 4 carry the two acceptance flags, both true here. The key and signature sizes are
// left to the caller, so the same message can test the limits of 128 and 32 bytes.
Pb bang(const Bytes& pub_key, const Bytes& sig) {
  Pb p;
  p.varint(1, 0).varint(2, 0).varint(3, 1).varint(4, 1).text(5, "x").bytes(8, pub_key).bytes(9, sig);
  return p;
}

TEST(StreamMessage, ReceivedMessagesDecodeByTheirRequiredFieldsAndFieldLimits) {
  const Pb full4 = [] {
    Pb p;
    for (uint32_t f = 1; f <= 13; f++) p.varint(f, f);
    return p;
  }();
  // One field fewer than the complete payload, so a failure to decode can come only from the
  // missing field 13.
  const Pb short4 = [] {
    Pb p;
    for (uint32_t f = 1; f <= 12; f++) p.varint(f, f);
    return p;
  }();
  // Limits are tested on both sides: 128 and 129 key bytes, 32 and 33 signature bytes, 255 and 256
  // reason bytes. The other rejected rows leave out a required field at some depth, or cut the
  // input, as in the truncated row whose payload announces five bytes and holds one.
  struct Case {
    const char* name;
    Bytes bytes;
    // A required field must be present on the wire even when the schema gives it a default, and in
    // payloads the client does not use as well. Fields unknown to the schema are skipped by wire
    // type and do not fail the decode.
    bool decodes;
  } cases[] = {
      {"bang with a 65-byte key and a 32-byte signature",
       Pb().varint(1, 1).msg(3, bang(filled(65, 4), filled(32, 1))).b, true},
      {"bang with a 128-byte key", Pb().varint(1, 1).msg(3, bang(filled(128, 4), filled(32, 1))).b, true},
      {"bang with a 129-byte key", Pb().varint(1, 1).msg(3, bang(filled(129, 4), filled(32, 1))).b, false},
      {"bang with a 33-byte signature", Pb().varint(1, 1).msg(3, bang(filled(65, 4), filled(33, 1))).b,
       false},
      {"bang without version_accepted",
       Pb().varint(1, 1).msg(3, Pb().varint(1, 0).varint(2, 0).varint(3, 1).text(5, "")).b, false},
      {"disconnect reason of 255 bytes", Pb().varint(1, 8).msg(10, Pb().bytes(1, filled(255, 'a'))).b, true},
      {"disconnect reason of 256 bytes", Pb().varint(1, 8).msg(10, Pb().bytes(1, filled(256, 'a'))).b, false},
      {"disconnect without a reason", Pb().varint(1, 8).msg(10, Pb()).b, false},
      {"disconnect whose aux strings lack field 1",
       Pb().varint(1, 8).msg(10, Pb().text(1, "r").msg(2, Pb().text(2, "s"))).b, false},
      {"no type", Pb().msg(10, Pb().text(1, "r")).b, false},
      {"unused payload 4 complete", Pb().varint(1, 2).msg(4, full4).b, true},
      {"unused payload 4 without field 13", Pb().varint(1, 2).msg(4, short4).b, false},
      {"unused payload 21 empty", Pb().varint(1, 40).msg(21, Pb()).b, false},
      {"unused payload 29 without field 2 (it has a default)",
       Pb().varint(1, 40).msg(29, Pb().varint(1, 1)).b, false},
      {"unused payload 29 complete",
       Pb().varint(1, 40).msg(29, Pb().varint(1, 1).varint(2, 5).bytes(3, {1})).b, true},
      {"unused payload 13 whose nested messages are all optional",
       Pb().varint(1, 40).msg(13, Pb().varint(1, 0).msg(2, Pb()).msg(3, Pb().fixed32(2, 7))).b, true},
      {"unused payload 30 without its bool", Pb().varint(1, 40).msg(30, Pb().varint(1, 3)).b, false},
      {"senkusha client mtu without initial",
       Pb().varint(1, 12).msg(14, Pb().varint(1, 4).msg(5, Pb().varint(1, 1).varint(2, 2))).b, false},
      {"unknown fields skipped",
       Pb().varint(1, 14).varint(7, 1).fixed64(99, 5).text(1000, "x").fixed32(40, 1).b, true},
      {"unknown fields inside a payload skipped",
       Pb().varint(1, 5).msg(6, Pb().varint(1, 1).varint(2, 2).text(9, "z")).b, true},
      {"truncated", Bytes{0x08, 0x01, 0x1A, 0x05, 0x08}, false},
      {"empty", Bytes{}, false},
  };
  for (const Case& c : cases) {
    // A new receiver for each row, so that sizes and has_ flags from an earlier message cannot
    // decide a later one.
    Received r;
    EXPECT_EQ(r.decode(c.bytes), c.decodes) << c.name;
  }
}

TEST(StreamMessage, CallbacksKeepWhatTheyRead) {
  Received r;
  ASSERT_TRUE(r.decode(Pb().varint(1, 1).msg(3, bang(filled(65, 4), filled(32, 1))).b));
  EXPECT_EQ(r.msg.type, 1u);
  ASSERT_TRUE(r.msg.has_bang);
  EXPECT_TRUE(r.msg.bang.encrypted_key_accepted);
  EXPECT_TRUE(r.msg.bang.version_accepted);
  EXPECT_EQ(Bytes(r.pub_key, r.pub_key + r.pub.size), filled(65, 4));
  EXPECT_EQ(Bytes(r.sig, r.sig + r.signature.size), filled(32, 1));

  Received d;
  ASSERT_TRUE(d.decode(Pb().varint(1, 8).msg(10, Pb().text(1, "Server shutting down")).b));
  // The callback reports a size, and the reader terminates the text. The index is at most 255,
  // which is still inside the 256-byte array.
  d.reason[d.reason_buffer.size] = 0;
  EXPECT_STREQ(reinterpret_cast<char*>(d.reason), "Server shutting down");

  // A failed read leaves nothing behind.
  Received over;
  // A stale size is planted first; otherwise the zero checked below could simply be the initial
  // value.
  over.pub.size = 99;
  ASSERT_FALSE(over.decode(Pb().varint(1, 1).msg(3, bang(filled(129, 4), {})).b));
  EXPECT_EQ(over.pub.size, 0u);

  StreamMessage quality = StreamMessage_init_zero;
  Pb q;
  // The fixed-width values are raw IEEE 754 bits: 0x3E800000 is the float 0.25 and
  // 0x3FF8000000000000 the double 1.5. The last value, 2 to the power 40, would be lost if the
  // field were held in 32 bits.
  q.varint(1, 15000)
      .varint(2, 2000)
      .fixed32(3, 0x3E800000)
      .varint(4, 1)
      .fixed64(5, 0x3FF8000000000000)
      .varint(6, 1ull << 40);
  // Type value and payload field are separate numbers: type 16 travels with field 17 here, while
  // type 32 below travels with field 32.
  const Bytes bytes = Pb().varint(1, 16).msg(17, q).b;
  ASSERT_TRUE(stream_message_decode(&quality, bytes.data(), bytes.size()));
  const ConnectionQualityPayload& cq = quality.connection_quality;
  EXPECT_EQ(cq.target_bitrate, 15000u);
  EXPECT_EQ(cq.upstream_bitrate, 2000u);
  EXPECT_FLOAT_EQ(cq.upstream_loss, 0.25f);
  EXPECT_TRUE(cq.disable_upstream_audio);
  EXPECT_DOUBLE_EQ(cq.rtt, 1.5);
  EXPECT_EQ(cq.loss, 1ull << 40);

  StreamMessage ack = StreamMessage_init_zero;
  // The payload is a tag with length zero. Its mere presence has to set the has_ flag, since there
  // are no fields to show that it arrived.
  const Bytes ack_bytes = Pb().varint(1, 32).msg(32, Pb()).b;
  ASSERT_TRUE(stream_message_decode(&ack, ack_bytes.data(), ack_bytes.size()));
  EXPECT_TRUE(ack.has_takion_protocol_request_ack);
}

Pb resolution(uint32_t width, uint32_t height, const Bytes& header) {
  Pb p;
  p.varint(1, width).varint(2, height).bytes(3, header);
  return p;
}

// The resolution list owns the headers its decode allocates, and the destructor releases them
// whether or not the decode succeeded. The log and the audio buffer point into this object, so it
// must not be copied or moved.
struct StreamInfo {
  StreamInfo() { log_init(&log, kLogAll, sim::LogCapture::callback, &logs); }
  ~StreamInfo() { msg_resolution_list_clear(&list); }
  bool decode(const Bytes& bytes) {
    // The list needs its log before decoding, because the warning about surplus resolutions is
    // written from inside the decode.
    list.log = &log;
    msg = StreamMessage_init_zero;
    return stream_message_decode_stream_info(&msg, bytes.data(), bytes.size(), &list, &audio);
  }
  sim::LogCapture logs;
  Log log{};
  StreamMessage msg = StreamMessage_init_zero;
  MsgResolutionList list{};
  uint8_t audio_header[14] = {};
  // The limit is the full 14 bytes, so an audio header of 15 makes the whole decode fail.
  MsgFixedBuffer audio = {sizeof(audio_header), 0, audio_header};
};

const Bytes kAudioHeader = {2, 16, 0, 0, 0xBB, 0x80, 0, 0, 1, 0xE0, 0, 0, 0, 0};

TEST(StreamMessage, StreamInfoKeepsEightResolutionsWithPaddedHeaders) {
  StreamInfo s;
  Pb info;
  // Nine entries, one more than the list holds. Entry i is 640(i+1) by 360(i+1) with a header of
  // 10+i bytes starting at i, so entry 2 is 1920x1080 with 12 bytes, and a mixed-up entry would
  // show in any of the three.
  for (uint32_t i = 0; i < 9; i++)
    info.msg(1, resolution(640 * (i + 1), 360 * (i + 1), filled(10 + i, uint8_t(i))));
  info.bytes(2, kAudioHeader);
  ASSERT_TRUE(s.decode(Pb().varint(1, 13).msg(15, info).b));
  EXPECT_EQ(s.logs.count("Received more resolutions than the maximum"), 1u) << s.logs.dump();
  ASSERT_EQ(s.list.count, 8u);
  for (uint32_t i = 0; i < 8; i++) {
    const VideoProfile& p = s.list.profiles[i];
    EXPECT_EQ(p.width, 640 * (i + 1));
    EXPECT_EQ(p.height, 360 * (i + 1));
    ASSERT_EQ(p.header_size, 10u + i);
    EXPECT_EQ(Bytes(p.header, p.header + p.header_size), filled(10 + i, uint8_t(i)));
    // header_size leaves out the padding, yet the 64 zero bytes behind the header belong to the
    // allocation, so a reader may run past the header by that much.
    EXPECT_EQ(Bytes(p.header + p.header_size, p.header + p.header_size + 64), Bytes(64, 0));
  }
  EXPECT_EQ(Bytes(s.audio_header, s.audio_header + s.audio.size), kAudioHeader);

  // An empty header still gets its padding; a header repeated within an entry keeps the last.
  StreamInfo t;
  // Field 3 appears twice in one entry, five bytes and then three. The second replaces the first,
  // whose memory must be released, and the entry still counts once.
  Pb repeated = resolution(1, 2, filled(5, 1));
  repeated.bytes(3, filled(3, 9));
  ASSERT_TRUE(
      t.decode(Pb().varint(1, 13)
                   .msg(15, Pb().msg(1, resolution(1280, 720, {})).msg(1, repeated).bytes(2, kAudioHeader))
                   .b));
  ASSERT_EQ(t.list.count, 2u);
  EXPECT_EQ(t.list.profiles[0].header_size, 0u);
  EXPECT_EQ(Bytes(t.list.profiles[0].header, t.list.profiles[0].header + 64), Bytes(64, 0));
  EXPECT_EQ(Bytes(t.list.profiles[1].header, t.list.profiles[1].header + 3), filled(3, 9));
}

TEST(StreamMessage, StreamInfoThatFailsKeepsNoHeaders) {
  // Decoded entries first, then the failure; AddressSanitizer reports any header left behind.
  struct Case {
    const char* name;
    // The rows fail at different points: a missing field shows at the end of its entry, an
    // oversized audio header while it is read, and an absent one at the end of the payload. Each
    // has a 20-byte header already stored by then.
    Pb info;
  } cases[] = {
      {"entry without field 3", Pb().msg(1, resolution(1280, 720, filled(20, 1)))
                                    .msg(1, Pb().varint(1, 1920).varint(2, 1080))
                                    .bytes(2, kAudioHeader)},
      {"entry without height", Pb().msg(1, resolution(1280, 720, filled(20, 1)))
                                   .msg(1, Pb().varint(1, 1920).bytes(3, {1, 2}))
                                   .bytes(2, kAudioHeader)},
      {"audio header of 15 bytes", Pb().msg(1, resolution(1280, 720, filled(20, 1))).bytes(2, filled(15, 0))},
      {"no audio header", Pb().msg(1, resolution(1280, 720, filled(20, 1)))},
  };
  for (const Case& c : cases) {
    StreamInfo s;
    EXPECT_FALSE(s.decode(Pb().varint(1, 13).msg(15, c.info).b)) << c.name;
    // The count must be zero after a failure. The destructor then has nothing to release, so a
    // header that the decode forgot would surface as a leak.
    EXPECT_EQ(s.list.count, 0u) << c.name;
  }
}

// What the client sends, as the console's own codec reads it.
TEST(StreamMessage, ClientMessagesReadBackByTheConsolesCodec) {
  // A failed decode is recorded with its cause and an empty message is returned. The callers then
  // stop at their own assertion on the payload instead of reading an empty optional.
  auto read = [](const StreamMessage& msg) {
    std::string why;
    std::optional<sim::stream::StreamMessage> got = sim::stream::decode(encode(msg), &why);
    EXPECT_TRUE(got) << why;
    return got.value_or(sim::stream::StreamMessage{});
  };

  const sim::stream::StreamMessage probe = read(probe_big());
  EXPECT_EQ(probe.type, sim::stream::kBig);
  EXPECT_EQ(probe.payloadFields, std::vector<uint32_t>{2});
  ASSERT_TRUE(probe.big);
  EXPECT_EQ(probe.big->clientVersion, 9u);
  EXPECT_EQ(probe.big->sessionId, "");
  // Present but empty differs from absent: the probe sends the encrypted key with length zero,
  // while the public key is not sent at all.
  EXPECT_EQ(probe.big->encryptedKey, Bytes{});
  EXPECT_FALSE(probe.big->ecdhPubKey);

  const Bytes pub_key = filled(65, 0x04);
  const Bytes sig = filled(32, 0xA0);
  MsgBuffer pub = {pub_key.size(), pub_key.data()};
  MsgBuffer signature = {sig.size(), sig.data()};
  StreamMessage big = bare(kStreamMessageBig);
  big.has_big = true;
  big.big.client_version = 12;
  big.big.session_id.funcs.encode = msg_encode_cstring;
  big.big.session_id.arg = const_cast<char*>("SESSIONID");
  big.big.launch_spec.funcs.encode = msg_encode_cstring;
  big.big.launch_spec.arg = const_cast<char*>("c3BlYw==");
  big.big.encrypted_key.funcs.encode = msg_encode_zero_key;
  big.big.ecdh_pub_key.funcs.encode = msg_encode_buffer;
  big.big.ecdh_pub_key.arg = &pub;
  big.big.ecdh_sig.funcs.encode = msg_encode_buffer;
  big.big.ecdh_sig.arg = &signature;
  const sim::stream::StreamMessage stream_big = read(big);
  ASSERT_TRUE(stream_big.big);
  EXPECT_EQ(stream_big.big->clientVersion, 12u);
  EXPECT_EQ(stream_big.big->sessionId, "SESSIONID");
  EXPECT_EQ(stream_big.big->launchSpec, "c3BlYw==");
  EXPECT_EQ(stream_big.big->encryptedKey, (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(stream_big.big->ecdhPubKey, pub_key);
  EXPECT_EQ(stream_big.big->ecdhSig, sig);

  for (uint32_t type : {kStreamMessageHeartbeat, kStreamMessageStreamInfoAck, kStreamMessageIdrRequest}) {
    const sim::stream::StreamMessage m = read(bare(type));
    EXPECT_EQ(m.type, type);
    EXPECT_TRUE(m.payloadFields.empty());
  }

  // Repeated values are written one tag at a time, here 08 09 08 0C, and the console must get them
  // in list order.
  MsgUintList versions = {{9, 12}, 2};
  StreamMessage request = bare(kStreamMessageTakionProtocolRequest);
  request.has_takion_protocol_request = true;
  request.takion_protocol_request.supported_versions.funcs.encode = msg_encode_uint_list;
  request.takion_protocol_request.supported_versions.arg = &versions;
  const sim::stream::StreamMessage r = read(request);
  ASSERT_TRUE(r.takionProtocolRequest);
  EXPECT_EQ(r.takionProtocolRequest->supportedVersions, (std::vector<uint32_t>{9, 12}));

  StreamMessage client_mtu = bare(kStreamMessageSenkusha);
  client_mtu.has_senkusha = true;
  client_mtu.senkusha.command = 4;
  client_mtu.senkusha.has_client_mtu_command = true;
  // Positional values: id, mtu, initial, the presence flag of the inbound mtu, and that mtu. A
  // change in the field order of the message would reassign them silently. The false for initial
  // is still written, because a message without it is rejected.
  client_mtu.senkusha.client_mtu_command = {7, 1454, false, true, 1400};
  const sim::stream::StreamMessage c = read(client_mtu);
  ASSERT_TRUE(c.senkusha && c.senkusha->clientMtuCommand);
  EXPECT_EQ(c.senkusha->command, 4u);
  EXPECT_EQ(c.senkusha->clientMtuCommand->id, 7u);
  EXPECT_EQ(c.senkusha->clientMtuCommand->mtu, 1454u);
  EXPECT_FALSE(c.senkusha->clientMtuCommand->initial);
  EXPECT_EQ(c.senkusha->clientMtuCommand->mtuIn, 1400u);

  StreamMessage corrupt = bare(kStreamMessageCorruptFrame);
  corrupt.has_corrupt_frame = true;
  // The end lies below the start on purpose: the two numbers pass through as given, without being
  // sorted or checked as a range.
  corrupt.corrupt_frame = {65535, 2};
  const sim::stream::StreamMessage cf = read(corrupt);
  ASSERT_TRUE(cf.corruptFrame);
  EXPECT_EQ(cf.corruptFrame->start, 65535u);
  EXPECT_EQ(cf.corruptFrame->end, 2u);
}

// What the console sends, as the client decodes it.
TEST(StreamMessage, ConsoleMessagesDecodeInTheClient) {
  sim::stream::StreamMessage bang_msg;
  bang_msg.type = sim::stream::kBang;
  // Neither acceptance flag is set here, so the check that both arrive as true rests on the
  // defaults of the console's payload type.
  bang_msg.bang = sim::stream::BangPayload{};
  // The optional parts are filled in as well, to show that the client gets past them and still
  // keeps the key and signature.
  bang_msg.bang->aux = sim::stream::AuxStrings{"a", "b", std::nullopt};
  bang_msg.bang->field7 = "seven";
  bang_msg.bang->ecdhPubKey = filled(65, 0x04);
  bang_msg.bang->ecdhSig = filled(32, 0x33);
  Received r;
  ASSERT_TRUE(r.decode(sim::stream::encode(bang_msg)));
  EXPECT_TRUE(r.msg.bang.encrypted_key_accepted && r.msg.bang.version_accepted);
  EXPECT_EQ(Bytes(r.pub_key, r.pub_key + r.pub.size), filled(65, 0x04));
  EXPECT_EQ(Bytes(r.sig, r.sig + r.signature.size), filled(32, 0x33));

  sim::stream::StreamMessage info_msg;
  info_msg.type = sim::stream::kStreamInfo;
  info_msg.streamInfo =
      sim::stream::StreamInfoPayload{{{1280, 720, filled(30, 1)}, {1920, 1080, filled(40, 2)}}, kAudioHeader};
  StreamInfo s;
  ASSERT_TRUE(s.decode(sim::stream::encode(info_msg)));
  ASSERT_EQ(s.list.count, 2u);
  // The second entry is the one inspected: it shows that the list advances and that its 40-byte
  // header is not mixed with the first one's 30 bytes.
  EXPECT_EQ(s.list.profiles[1].width, 1920u);
  EXPECT_EQ(Bytes(s.list.profiles[1].header, s.list.profiles[1].header + s.list.profiles[1].header_size),
            filled(40, 2));
  EXPECT_EQ(Bytes(s.audio_header, s.audio_header + s.audio.size), kAudioHeader);

  sim::stream::StreamMessage disconnect_msg;
  disconnect_msg.type = sim::stream::kDisconnect;
  disconnect_msg.disconnect = sim::stream::DisconnectPayload{
      "Server shutting down", sim::stream::AuxStrings{"x", std::nullopt, std::nullopt}};
  Received d;
  ASSERT_TRUE(d.decode(sim::stream::encode(disconnect_msg)));
  // The string is built from the reported size, so this check needs no terminator and would also
  // notice extra bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d.reason), d.reason_buffer.size), "Server shutting down");

  sim::stream::StreamMessage ack_msg;
  ack_msg.type = sim::stream::kTakionProtocolRequestAck;
  ack_msg.takionProtocolRequestAck = sim::stream::TakionProtocolRequestAckPayload{};
  Received a;
  ASSERT_TRUE(a.decode(sim::stream::encode(ack_msg)));
  EXPECT_TRUE(a.msg.has_takion_protocol_request_ack);
}

}  // namespace
}  // namespace core
