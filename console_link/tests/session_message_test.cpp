// Session messages: the texts the client writes (golden bytes of the envelope), how the console's
// messages are extracted from notifications and read, and what a failure leaves behind.
#include "console_link/core/internet/session_message.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "console_link/core/internet/holepunch_session.h"
#include "testing/console_sim/log_capture.h"

namespace {

using core::Candidate;
using core::ConnectionRequest;
using core::ErrorCode;
using core::SessionMessage;
using nlohmann::json;

// The number and the text below hold the same digits and change together. envelope() and several
// notification texts in the tests repeat them literally. The text form is what the log checks
// search for, to show that the account id never reaches a log line.
constexpr int64_t kAccountId = 1234567890123456789;
constexpr char kAccountIdText[] = "1234567890123456789";

// json_object_put releases one reference. Both parsed texts and the object returned by
// session_message_get_payload are held this way, while objects looked up inside them are borrowed
// and must stay raw pointers.
struct JsonPut {
  void operator()(json_object* object) const { json_object_put(object); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// unique_ptr does not call its deleter for null, so wrapping the null pointer a failed parse
// leaves behind is harmless.
struct MessageFree {
  void operator()(SessionMessage* message) const { core::session_message_free(message); }
};
using MessagePtr = std::unique_ptr<SessionMessage, MessageFree>;

// json-c returns null for text it cannot parse, so the result is an empty pointer. Callers check
// it before they look anything up.
JsonPtr parseJson(const std::string& text) { return JsonPtr(json_tokener_parse(text.c_str())); }

// The value-initialised struct and the copies limited to one byte less than each array keep both
// address texts terminated; a longer address would be cut. The mapped port stays 0 unless a test
// sets it afterwards.
Candidate candidate(int32_t type, const char* addr, uint16_t port) {
  Candidate c{};
  c.type = type;
  std::strncpy(c.addr, addr, sizeof(c.addr) - 1);
  std::strncpy(c.addr_mapped, "0.0.0.0", sizeof(c.addr_mapped) - 1);
  c.port = port;
  return c;
}

// The fields of a session the writer reads: account id, device id, platform.
class SessionMessageTest : public ::testing::Test {
 protected:
  // The session is built in place with only the fields these tests need and never goes through a
  // start or finalisation. It points at log_, which in turn passes each line to logs_, so both
  // must outlive it.
  void SetUp() override {
    core::log_init(&log_, core::kLogAll, sim::LogCapture::callback, &logs_);
    session_ = std::make_unique<core::HolepunchSession>();
    session_->log = &log_;
    session_->psn_account_id = kAccountId;
    session_->console_ps5 = 1;
    // Every byte differs, counting up from 0xa0 to 0xbf, so a swapped or dropped byte would show
    // in the hexadecimal text a0a1...bebf that envelope() expects.
    for (size_t i = 0; i < core::kDeviceUniqueIdSize; i++)
      session_->device_uid[i] = static_cast<uint8_t>(0xa0 + i);
  }

  // The request body for a message, as posted.
  std::string body(const SessionMessage& message, bool shortForm) {
    // Writing takes two steps: the message becomes JSON text first, then that text is put into the
    // envelope as a string. The checks do not end the test, because a helper that returns a value
    // cannot use ASSERT; a failure here shows again in the caller's comparison.
    std::string text;
    EXPECT_EQ(core::session_message_serialize(session_.get(), &message, shortForm, &text),
              ErrorCode::Success);
    std::string out;
    EXPECT_EQ(core::session_message_envelope(session_.get(), text, &out), ErrorCode::Success);
    return out;
  }

  // The argument must already have its quotes escaped, since the message is JSON carried inside a
  // JSON string. The rest is compared byte for byte, so key order and the absence of blanks
  // between keys count as part of the format.
  std::string envelope(const std::string& escapedMessage) const {
    return R"({"channel":"remote_play:1","payload":"ver=1.0, type=text, body=)" + escapedMessage +
           R"(","to":[{"accountId":"1234567890123456789","deviceUniqueId":")" +
           "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf" + R"(","platform":"PS5"}]})";
  }

  // Members are destroyed in reverse order, so the session goes first, then the capture, then the
  // log. Keep session_ last, because it holds a pointer to log_.
  core::Log log_{};
  sim::LogCapture logs_;
  std::unique_ptr<core::HolepunchSession> session_;
};

// The first half fixes the complete body. The second half changes the same message and looks only
// for the parts that depend on the change: the action name, a negative error kept with its sign,
// and the platform taken from console_ps5.
TEST_F(SessionMessageTest, ShortFormAcknowledgementIsWrittenByteForByte) {
  SessionMessage ack{};
  ack.action = core::kSessionMessageActionResult;
  ack.req_id = 7;
  // The short form leaves a connection request out even when the message has one.
  ConnectionRequest request{};
  ack.conn_request = &request;
  EXPECT_EQ(body(ack, true),
            envelope(R"({\"action\":\"RESULT\",\"reqId\":7,\"error\":0,\"connRequest\":{}})"));

  session_->console_ps5 = 0;
  ack.action = 2;  // not an action of its own
  ack.error = -3;
  const std::string ps4 = body(ack, true);
  EXPECT_NE(ps4.find(R"(\"action\":\"UNKNOWN\",\"reqId\":7,\"error\":-3)"), std::string::npos) << ps4;
  EXPECT_NE(ps4.find(R"("platform":"PS4"}]})"), std::string::npos) << ps4;
}

// The candidates keep their array order in the text, and each type number becomes its name. The
// ports and addresses differ enough to show a field written from the wrong candidate.
TEST_F(SessionMessageTest, FullFormOfferWithEveryCandidateType) {
  Candidate candidates[] = {
      candidate(core::kCandidateStatic, "203.0.113.7", 50000),
      candidate(core::kCandidateLocal, "192.168.1.20", 50000),
      candidate(core::kCandidateStun, "203.0.113.7", 50002),
      candidate(core::kCandidateDerived, "198.51.100.9", 41000),
  };
  // This is the one mapped port that is not 0, so the expected text shows that mappedPort comes
  // from its own field and not from port.
  candidates[3].port_mapped = 7;
  ConnectionRequest request{};
  request.sid = 4660;
  request.peer_sid = 0;
  request.nat_type = 2;
  // The bytes 1 to 20 become 28 Base64 characters ending in one "=", and the leading "AQID" stands
  // for 1, 2, 3.
  for (int i = 0; i < 20; i++) request.local_hashed_id[i] = static_cast<uint8_t>(i + 1);
  request.candidates = candidates;
  request.num_candidates = 4;
  SessionMessage offer{};
  offer.action = core::kSessionMessageActionOffer;
  offer.req_id = 2;
  offer.conn_request = &request;

  EXPECT_EQ(
      body(offer, false),
      envelope(
          R"({\"action\":\"OFFER\",\"reqId\":2,\"error\":0,\"connRequest\":{\"sid\":4660,\"peerSid\":0,)"
          R"(\"skey\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"natType\":2,\"candidate\":[)"
          R"({\"type\":\"STATIC\",\"addr\":\"203.0.113.7\",\"mappedAddr\":\"0.0.0.0\",\"port\":50000,\"mappedPort\":0},)"
          R"({\"type\":\"LOCAL\",\"addr\":\"192.168.1.20\",\"mappedAddr\":\"0.0.0.0\",\"port\":50000,\"mappedPort\":0},)"
          R"({\"type\":\"STUN\",\"addr\":\"203.0.113.7\",\"mappedAddr\":\"0.0.0.0\",\"port\":50002,\"mappedPort\":0},)"
          R"({\"type\":\"DERIVED\",\"addr\":\"198.51.100.9\",\"mappedAddr\":\"0.0.0.0\",\"port\":41000,\"mappedPort\":7}],)"
          R"(\"defaultRouteMacAddr\":\"\",\"localPeerAddr\":{\"accountId\":\"1234567890123456789\",)"
          R"(\"platform\":\"REMOTE_PLAY\"},\"localHashedId\":\"AQIDBAUGBwgJCgsMDQ4PEBESExQ=\"}})"));

  // With a count of 0 the writer must not touch the null pointer. It still writes the key, as an
  // empty array followed directly by the next key.
  request.num_candidates = 0;
  request.candidates = nullptr;
  EXPECT_NE(body(offer, false).find(R"(\"natType\":2,\"candidate\":[],\"defaultRouteMacAddr\")"),
            std::string::npos);
}

// The request is value-initialised and its hashed id never filled in, which the writer turns into
// an empty text instead of encoding twenty zero bytes. A receiver can thus tell an unset id from a
// set one.
TEST_F(SessionMessageTest, AcceptWithZeroHashedIdWritesItEmpty) {
  Candidate selected = candidate(core::kCandidateStun, "203.0.113.7", 50002);
  ConnectionRequest request{};
  request.sid = 4660;
  request.peer_sid = 17;
  request.candidates = &selected;
  request.num_candidates = 1;
  SessionMessage accept{};
  accept.action = core::kSessionMessageActionAccept;
  accept.req_id = 3;
  accept.conn_request = &request;
  const std::string out = body(accept, false);
  EXPECT_NE(out.find(R"(\"skey\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"natType\":0,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(\"localHashedId\":\"\"}})"), std::string::npos) << out;
}

// Type 9 is outside the known candidate types. The serializer is called directly because body()
// expects success. The output must stay empty on failure, so that a half-written message can't be
// posted by a caller who looks only at the text.
TEST_F(SessionMessageTest, UndefinedCandidateTypeProducesNoText) {
  Candidate bad = candidate(9, "203.0.113.7", 1);
  ConnectionRequest request{};
  request.candidates = &bad;
  request.num_candidates = 1;
  SessionMessage offer{};
  offer.action = core::kSessionMessageActionOffer;
  offer.conn_request = &request;
  std::string text;
  EXPECT_EQ(core::session_message_serialize(session_.get(), &offer, false, &text), ErrorCode::InvalidData);
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(logs_.contains("Undefined candidate type 9")) << logs_.dump();
}

// The console's side: a notification as the web service pushes it.
std::string notificationText(const std::string& messageText) {
  // dump() escapes the message text once more, so it arrives as a JSON string holding JSON, the
  // same nesting the client's envelope uses. Nothing checks the text here, which lets tests pass
  // broken messages through.
  return json{
      {"body", {{"data", {{"sessionMessage", {{"payload", "ver=1.0, type=text, body=" + messageText}}}}}}}}
      .dump();
}

// A gateway address text with a quote and a backslash stays one value: the body is valid JSON and
// the console's reading of it gives the same text back.
TEST_F(SessionMessageTest, AddressWithQuoteAndBackslashRoundTrips) {
  // Written without escaping, the quote would end the address and add a key named x, and \y is no
  // valid JSON escape. The text passes through two levels, the message and the envelope, and each
  // needs its own escaping.
  const char* tricky = R"(10.0.0.1","x":"\y)";
  Candidate local = candidate(core::kCandidateLocal, tricky, 9303);
  ConnectionRequest request{};
  // The value lies above 2147483647, the largest signed 32-bit number, so a writer or reader that
  // treated sid as signed would turn it negative.
  request.sid = 4000000000u;
  request.candidates = &local;
  request.num_candidates = 1;
  SessionMessage offer{};
  offer.action = core::kSessionMessageActionOffer;
  offer.conn_request = &request;

  const JsonPtr posted = parseJson(body(offer, false));
  ASSERT_TRUE(posted);
  json_object* payload = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(posted.get(), "payload", &payload));
  const std::string payloadText = json_object_get_string(payload);
  // The prefix up to and including "body=" is cut off because notificationText() puts its own in
  // front. What remains is exactly the message text the client wrote, now read as if the console
  // had sent it.
  const JsonPtr notification = parseJson(notificationText(payloadText.substr(payloadText.find("body=") + 5)));
  const JsonPtr message(core::session_message_get_payload(&log_, notification.get()));
  ASSERT_TRUE(message);
  SessionMessage* raw = nullptr;
  ASSERT_EQ(core::session_message_parse(&log_, message.get(), &raw), ErrorCode::Success) << logs_.dump();
  // Ownership is taken only after the parse is known to have succeeded; from here the message is
  // freed on every way out of the test, failed assertions included.
  const MessagePtr read(raw);
  ASSERT_TRUE(read->conn_request);
  ASSERT_EQ(read->conn_request->num_candidates, 1u);
  EXPECT_STREQ(read->conn_request->candidates[0].addr, tricky);
  EXPECT_EQ(read->conn_request->sid, 4000000000u);
}

// A console message as a JSON value, with every field present.
json consoleOffer() {
  // Tests take a fresh copy and change one thing in it. The last two candidates hold values the
  // reader has to reduce: a port above 65535, a type name it does not know and an address of 50
  // characters. The hardware address mixes upper and lower case on purpose.
  return json{{"action", "OFFER"},
              {"reqId", 5},
              {"error", 0},
              {"connRequest",
               {{"sid", 4000000000u},
                {"peerSid", 4660},
                {"skey", "EBESExQVFhcYGRobHB0eHw=="},
                {"natType", 2},
                {"defaultRouteMacAddr", "a0:B1:c2:d3:e4:f5"},
                {"localPeerAddr", {{"accountId", kAccountIdText}, {"platform", "PS5"}}},
                {"localHashedId", "AQIDBAUGBwgJCgsMDQ4PEBESExQ="},
                {"candidate",
                 {{{"type", "STATIC"},
                   {"addr", "203.0.113.9"},
                   {"mappedAddr", "0.0.0.0"},
                   {"port", 9303},
                   {"mappedPort", 0}},
                  {{"type", "LOCAL"},
                   {"addr", "192.168.0.8"},
                   {"mappedAddr", "0.0.0.0"},
                   {"port", 9304},
                   {"mappedPort", 1}},
                  {{"type", "DERIVED"},
                   {"addr", "198.51.100.1"},
                   {"mappedAddr", "::"},
                   {"port", 70001},
                   {"mappedPort", 2}},
                  {{"type", "TURN"},
                   {"addr", std::string(50, 'a')},
                   {"mappedAddr", ""},
                   {"port", 1},
                   {"mappedPort", 3}}}}}}};
}

// Adds a parse helper that hands nlohmann values to the json-c based reader by way of their text,
// so tests can edit a message comfortably and still exercise the real parser.
class SessionMessageParseTest : public SessionMessageTest {
 protected:
  // The JSON object is released when this returns, while callers go on reading the message, so the
  // message must not depend on it. The result is owned even when no one asks for it. On failure
  // the output pointer must be null, meaning that nothing is left for the caller to free.
  ErrorCode parse(const json& message, MessagePtr* out = nullptr) {
    const JsonPtr object = parseJson(message.dump());
    SessionMessage* raw = nullptr;
    const ErrorCode err = core::session_message_parse(&log_, object.get(), &raw);
    MessagePtr owned(raw);
    if (err != ErrorCode::Success) {
      EXPECT_EQ(raw, nullptr);
    }
    if (out) *out = std::move(owned);
    return err;
  }
};

TEST_F(SessionMessageParseTest, ConsoleOfferIsReadWhole) {
  MessagePtr message;
  ASSERT_EQ(parse(consoleOffer(), &message), ErrorCode::Success) << logs_.dump();
  EXPECT_EQ(message->action, core::kSessionMessageActionOffer);
  EXPECT_EQ(message->req_id, 5);
  const ConnectionRequest& request = *message->conn_request;
  EXPECT_EQ(request.sid, 4000000000u);
  EXPECT_EQ(request.peer_sid, 4660u);
  // "EBES" decodes to 0x10, 0x11, 0x12 and the value runs on to 0x1f, so checking the first and
  // the last byte shows that all sixteen were filled.
  EXPECT_EQ(request.skey[0], 0x10);
  EXPECT_EQ(request.skey[15], 0x1f);
  EXPECT_EQ(request.nat_type, 2);
  const uint8_t mac[] = {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5};
  EXPECT_EQ(std::memcmp(request.default_route_mac_addr, mac, 6), 0);
  EXPECT_EQ(request.local_hashed_id[19], 20);
  ASSERT_EQ(request.num_candidates, 4u);
  // "STATIC" and a type text of no known type both read as 0; ports keep 16 bits; addresses 45.
  const int32_t types[] = {core::kCandidateStatic, core::kCandidateLocal, core::kCandidateDerived,
                           core::kCandidateStatic};
  for (int i = 0; i < 4; i++) EXPECT_EQ(request.candidates[i].type, types[i]) << i;
  EXPECT_STREQ(request.candidates[1].addr, "192.168.0.8");
  EXPECT_EQ(request.candidates[1].port, 9304);
  EXPECT_EQ(request.candidates[1].port_mapped, 1);
  // 70001 does not fit into 16 bits and wraps to 4465; the candidate is kept, not refused.
  EXPECT_EQ(request.candidates[2].port, 70001 - 65536);
  EXPECT_STREQ(request.candidates[2].addr_mapped, "::");
  EXPECT_EQ(std::string(request.candidates[3].addr), std::string(45, 'a'));
}

// An unknown action and an empty connection request are no errors: the action reads as 0, the
// request stays null instead of becoming a zeroed struct, and nothing is logged. The request id
// keeps 16 bits, so 70000 becomes 4464.
TEST_F(SessionMessageParseTest, EmptyConnRequestAndUnknownAction) {
  MessagePtr message;
  ASSERT_EQ(parse(json{{"action", "PING"}, {"reqId", 70000}, {"error", -2}, {"connRequest", json::object()}},
                  &message),
            ErrorCode::Success);
  EXPECT_EQ(message->action, 0);
  EXPECT_EQ(message->req_id, 70000 - 65536);
  EXPECT_EQ(message->error, -2);
  EXPECT_EQ(message->conn_request, nullptr);
  EXPECT_TRUE(logs_.lines().empty()) << logs_.dump();
}

// Each key absent or of another type: its own line where it has one, the schema line, 1, and
// nothing kept (AddressSanitizer sees any leak of the partly built message).
TEST_F(SessionMessageParseTest, MissingOrMistypedKeysFailTheSchema) {
  struct Case {
    std::vector<std::string> path;  // object keys down to the key's parent; "0" the first candidate
    std::string key;
    json wrong;        // a value of another JSON type
    const char* line;  // null: the key has no line of its own
  };
  // Each wrong value has a JSON type the key does not accept: 0.5 is no integer, null is no
  // number, and an array is no object. The candidate cases touch the first, a middle and the last
  // entry, so some failures come after other candidates have already been read.
  const std::vector<Case> cases = {
      {{}, "action", 1, nullptr},
      {{}, "reqId", "5", "Coudln't parse reqid field from message json."},
      {{}, "error", 0.5, "Coudln't parse error field from message json."},
      {{}, "connRequest", json::array(), "Coudln't parse connRequest field from message json."},
      {{"connRequest"}, "sid", "1", "Coudln't parse sid field from connection request json."},
      {{"connRequest"}, "peerSid", nullptr, "Coudln't parse peer sid field from connection request json."},
      {{"connRequest"}, "skey", 16, "Coudln't parse skey field from connection request json."},
      {{"connRequest"}, "natType", "2", nullptr},
      {{"connRequest"},
       "defaultRouteMacAddr",
       0,
       "Coudln't parse defaultRouteMacAddr field from connection request json."},
      {{"connRequest"},
       "localHashedId",
       json::object(),
       "Coudln't parse localHashedId field from connection request json."},
      {{"connRequest"},
       "candidate",
       json::object(),
       "Coudln't parse candidate field from connection request json."},
      {{"connRequest", "candidate", "0"}, "type", 0, "Coudln't parse type field from candidate json."},
      {{"connRequest", "candidate", "1"}, "addr", true, "Coudln't parse addr field from candidate json."},
      {{"connRequest", "candidate", "1"},
       "mappedAddr",
       0,
       "Coudln't parse mappedAddr field from candidate json."},
      {{"connRequest", "candidate", "3"}, "port", "1", "Coudln't parse port field from candidate json."},
      {{"connRequest", "candidate", "3"},
       "mappedPort",
       1.5,
       "Coudln't parse mapped port field from candidate json."},
  };
  for (const Case& c : cases) {
    // Every key is tried twice, erased and then mistyped, each time on a new copy of the offer, so
    // one change cannot hide the effect of another.
    for (const bool absent : {true, false}) {
      json message = consoleOffer();
      json* parent = &message;
      // Walks to the object that holds the key. A step of one character is taken as an array
      // index, so "connRequest", "candidate", "3" ends at the fourth candidate. This works only
      // while no object key on a path is a single character long.
      for (const std::string& step : c.path)
        parent = step.size() == 1 ? &(*parent)[std::stoi(step)] : &(*parent)[step];
      if (absent)
        parent->erase(c.key);
      else
        (*parent)[c.key] = c.wrong;
      // The counts below are for one parse alone, so lines from the previous case must go first.
      logs_.clear();
      EXPECT_EQ(parse(message), ErrorCode::Unknown) << c.key << (absent ? " absent" : " mistyped");
      if (c.line) {
        EXPECT_EQ(logs_.count(c.line), 1u) << c.key << "\n" << logs_.dump();
      }
      EXPECT_EQ(logs_.count("session_message_parse: Unexpected JSON schema for holepunch session message."),
                1u)
          << c.key << "\n"
          << logs_.dump();
      // The message's JSON follows at verbose level, the account id left out.
      EXPECT_EQ(logs_.lineWithText(kAccountIdText), "") << c.key;
    }
  }
}

// The length decides before the content does. A text that is not 17 characters long is passed over
// and leaves the address zero, whereas one of 17 characters must have colons and hexadecimal
// digits in place or the whole message fails.
TEST_F(SessionMessageParseTest, MacAddressLengths) {
  struct Case {
    const char* mac;
    ErrorCode result;
  };
  const Case cases[] = {
      {"a0:b1:c2:d3:e4:f", ErrorCode::Success},    // 16: left zero
      {"a0:b1:c2:d3:e4:f5:", ErrorCode::Success},  // 18: left zero
      {"", ErrorCode::Success},                    // empty: left zero
      {"a0-b1-c2-d3-e4-f5", ErrorCode::Unknown},   // 17 without colons
      {"a0b1c2d3e4f5aabbc", ErrorCode::Unknown},   // 17 without colons
      {"a0:b1:c2:d3:e4:zz", ErrorCode::Unknown},   // 17, not hexadecimal
  };
  for (const Case& c : cases) {
    json message = consoleOffer();
    message["connRequest"]["defaultRouteMacAddr"] = c.mac;
    MessagePtr read;
    ASSERT_EQ(parse(message, &read), c.result) << c.mac;
    // A failed parse leaves no message, so the checks below would dereference null.
    if (c.result != ErrorCode::Success) continue;
    const uint8_t zero[6] = {};
    EXPECT_EQ(std::memcmp(read->conn_request->default_route_mac_addr, zero, 6), 0) << c.mac;
    EXPECT_EQ(read->conn_request->num_candidates, 4u) << c.mac;  // parsing went on
  }
}

// A value that cannot be decoded gives the decoder's own code, unlike the general Unknown of a
// schema failure. The unpadded skey decodes to more than its 16 bytes and the long hashed id to
// more than its 20, hence BufTooSmall; the asterisk is outside the Base64 alphabet, hence
// InvalidData.
TEST_F(SessionMessageParseTest, UndecodableKeysReturnTheDecodersCode) {
  struct Case {
    const char* key;
    const char* value;
    ErrorCode result;
    const char* line;
  };
  const Case cases[] = {
      {"skey", "AAAAAAAAAAAAAAAAAAAAAAAA", ErrorCode::BufTooSmall,
       "session_message_parse: Failed to decode skey: 'AAAAAAAAAAAAAAAAAAAAAAAA'"},
      {"skey", "not*base64", ErrorCode::InvalidData,
       "session_message_parse: Failed to decode skey: 'not*base64'"},
      {"localHashedId", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", ErrorCode::BufTooSmall,
       "session_message_parse: Failed to decode localHashedId: 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'"},
  };
  for (const Case& c : cases) {
    json message = consoleOffer();
    message["connRequest"][c.key] = c.value;
    logs_.clear();
    EXPECT_EQ(parse(message), c.result) << c.value;
    EXPECT_EQ(logs_.count(c.line), 1u) << logs_.dump();
  }
  // Shorter values fill the front of the field.
  json message = consoleOffer();
  // "AQI=" decodes to the two bytes 1 and 2, so index 1 holds 2 and index 2 keeps its initial
  // zero.
  message["connRequest"]["skey"] = "AQI=";
  message["connRequest"]["localHashedId"] = "";
  MessagePtr read;
  ASSERT_EQ(parse(message, &read), ErrorCode::Success);
  EXPECT_EQ(read->conn_request->skey[1], 2);
  EXPECT_EQ(read->conn_request->skey[2], 0);
  EXPECT_EQ(read->conn_request->local_hashed_id[0], 0);
}

class SessionMessagePayloadTest : public SessionMessageTest {
 protected:
  // The notification is released on return while the payload lives on, so the payload must be an
  // object of its own. The check on the parsed text catches a typing mistake in a test's
  // notification, which would otherwise pass for a missing message.
  JsonPtr payload(const std::string& notification) {
    const JsonPtr parsed = parseJson(notification);
    EXPECT_TRUE(parsed) << notification;
    return JsonPtr(core::session_message_get_payload(&log_, parsed.get()));
  }
};

// Each case gets one step further: no sessionMessage at all, a payload that is an object, and a
// payload string without "body=". The account id appears as a string, as a number and inside
// escaped quotes, and must be left out of the logged text in all three forms.
TEST_F(SessionMessagePayloadTest, NotificationsWithoutAMessage) {
  struct Case {
    std::string notification;
    const char* line;
  };
  const std::vector<Case> cases = {
      {R"({"body":{"data":{}}, "accountId":"1234567890123456789"})",
       "session_message_get_payload: Failed to get payload"},
      {R"({"body":{"data":{"sessionMessage":{"payload":{"accountId":1234567890123456789}}}}})",
       "session_message_get_payload: Payload is not a string"},
      {R"({"body":{"data":{"sessionMessage":{"payload":"ver=1.0, type=text, \"accountId\":\"1234567890123456789\""}}}})",
       "session_message_get_payload: Failed to find body of payload"},
  };
  for (const Case& c : cases) {
    logs_.clear();
    EXPECT_FALSE(payload(c.notification)) << c.notification;
    EXPECT_EQ(logs_.count(c.line), 1u) << logs_.dump();
    EXPECT_EQ(logs_.lines().size(), 2u) << logs_.dump();  // the line and what was read
    EXPECT_EQ(logs_.lineWithText(kAccountIdText), "");
  }
}

TEST_F(SessionMessagePayloadTest, LocalPeerAddrRepair) {
  // The text stops right after the colon, so each case supplies the value of localPeerAddr and
  // whatever closes the two objects still open. In the first case ":," becomes ":{}," and the
  // message parses.
  const std::string head = R"({"action":"OFFER","reqId":1,"error":0,"connRequest":{"sid":1,"localPeerAddr":)";
  struct Case {
    std::string text;
    bool parses;
    std::vector<const char*> lines;
  };
  const std::vector<Case> cases = {
      // The value missing before a comma: repaired to {}.
      {head + R"(,"natType":2}})", true, {}},
      // A blank before the brace is an object already: parsed as it is.
      {head + R"( {"accountId":"1234567890123456789"}}})", true, {}},
      // A string value: the repair cannot help; both texts logged.
      {head + R"("PS5"}})",
       false,
       {"Couldn't parse the following fixed json: ", "Couldn't parse the following json: "}},
      // Broken after a proper object: only the text as it came.
      {head + R"({"accountId":"1234567890123456789"})", false, {"Couldn't parse the following json: "}},
      // Broken without the key: no line.
      {R"({"action":)", false, {}},
  };
  for (const Case& c : cases) {
    logs_.clear();
    const JsonPtr message = payload(notificationText(c.text));
    EXPECT_EQ(static_cast<bool>(message), c.parses) << c.text;
    // Each text line is followed by the payload's JSON.
    EXPECT_EQ(logs_.lines().size(), c.lines.size() * 2) << c.text << "\n" << logs_.dump();
    for (const char* line : c.lines) EXPECT_EQ(logs_.count(line), 1u) << c.text << "\n" << logs_.dump();
    EXPECT_EQ(logs_.lineWithText(kAccountIdText), "");
  }
  // The loop's messages are gone by now, so the first case is read again to look at what the
  // repair put in.
  const JsonPtr repaired = payload(notificationText(cases[0].text));
  json_object* peer = nullptr;
  json_object* request = nullptr;
  // The lookups return pointers borrowed from the repaired message. They must not be released
  // separately, and the request has to be found first because it is the parent of the second
  // lookup.
  ASSERT_TRUE(json_object_object_get_ex(repaired.get(), "connRequest", &request));
  ASSERT_TRUE(json_object_object_get_ex(request, "localPeerAddr", &peer));
  EXPECT_TRUE(json_object_is_type(peer, json_type_object));
}

// Plain numbers instead of the named constants fix which value has which header. 0 is the remote
// one, the value static and unknown type texts are read as, and 4 is the first number past the
// known types, which still gets its address and port lines.
TEST(SessionMessageLogTest, CandidateHeadersByType) {
  sim::LogCapture logs;
  core::Log log{};
  core::log_init(&log, core::kLogAll, sim::LogCapture::callback, &logs);
  const std::pair<int32_t, const char*> cases[] = {
      {0, "--------------REMOTE CANDIDATE--------------------"},
      {1, "--------------LOCAL CANDIDATE---------------------"},
      {2, "--------------STUN CANDIDATE--------------------"},
      {3, "--------------DERIVED CANDIDATE--------------------"},
      {4, "--------------CANDIDATE TYPE UNKNOWN--------------"},
  };
  for (const auto& [type, header] : cases) {
    logs.clear();
    Candidate c = candidate(type, "192.168.0.8", 9303);
    core::print_candidate(&log, &c);
    const std::vector<sim::LogLine> lines = logs.lines();
    // Stops the test here if a line is missing, since the checks below index all five.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].text, header);
    EXPECT_EQ(lines[1].text, "Address: 192.168.0.8");
    EXPECT_EQ(lines[2].text, "Mapped Address: 0.0.0.0");
    EXPECT_EQ(lines[3].text, "Port: 9303");
    EXPECT_EQ(lines[4].text, "Mapped Port: 0");
    EXPECT_EQ(lines[0].level, core::kLogVerbose);
  }
}

}  // namespace
