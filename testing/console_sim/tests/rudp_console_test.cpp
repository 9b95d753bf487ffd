// The simulated console of the internet path against a client written here by hand: a connected
// UDP socket sends reliable-UDP datagrams built byte by byte and reads the console's answers the
// same way; session request, registration and control texts are written here, their values
// encrypted with the cipher as a client keys it.
#include "testing/console_sim/rudp_console.h"

#include "testing/console_sim/internet_console.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/socket_address.h"
#include "testing/console_sim/tests/rudp_client.h"
#include "testing/console_sim/text_codec.h"

namespace {

using namespace std::chrono_literals;
namespace rudp = sim::rudp;
using Bytes = std::vector<uint8_t>;

// Tests count from this value: in a plain exchange the Init Response carries it, the Cookie
// Response kFirst + 1, the HTTP reply kFirst + 2 and the Finish kFirst + 3.
constexpr uint16_t kFirst = 0x3A10;  // the console's first counter (RudpPeerSettings default)
// start() gives this account to the console; the registration test sends the same bytes back in
// Np-AccountId.
const std::array<uint8_t, 8> kAccount = {1, 2, 3, 4, 5, 6, 7, 8};

using hand::bytesOf;
using hand::Client;
using hand::frame;
using hand::hexBlock;
using hand::kTag;
using hand::textOf;

// Builds the first HTTP request of a session for either console generation. A target above 999999
// counts as a PS5: 1000100 gives the ps5 path with version 1.0, 1000 the ps4 path with 10.0. The
// key goes in as given, so a test can pass a wrong one.
std::string sessionRequestText(int32_t target, const std::string& registKeyHex) {
  const bool ps5 = target > 999999;
  return "GET " + std::string(ps5 ? "/sie/ps5/rp/sess/init" : "/sie/ps4/rp/sess/init") +
         " HTTP/1.1\r\nHost: 127.0.0.1:9295\r\nUser-Agent: remoteplay Windows\r\nConnection: close\r\n"
         "Content-Length: 0\r\nRP-Registkey: " +
         registKeyHex + "\r\nRp-Version: " + (ps5 ? "1.0" : "10.0") + "\r\n\r\n";
}

// Holds one console and one hand-written client on a loopback address of their own. Both are
// optionals, filled by start(), so a test can choose its settings first and can replace the pair
// midway.
class SimRudpConsole : public ::testing::Test {
 protected:
  // Resends come late unless a test asks for them, so they never stand in for the next answer.
  static sim::RudpPeerSettings quietPeer() {
    sim::RudpPeerSettings settings;
    settings.retransmitInterval = 10s;
    return settings;
  }

  // Builds the console, then connects the client to the port the console got, so the order of the
  // two emplace calls matters. The account, the PSN values and, by default, the session id in the
  // passed settings are overwritten here.
  void start(sim::RudpConsoleSettings settings = {}, sim::RudpPeerSettings peerSettings = quietPeer()) {
    settings.console.accountId = kAccount;
    settings.psn = psn;
    // Without this the console would send a session id after the control connect, and tests that
    // read the next datagram would get that instead of the answer they wait for. A test that wants
    // it sets keepSessionId before calling start().
    if (!keepSessionId) settings.control.sessionId = std::nullopt;  // no first message
    console.emplace(loop, recorder, address.text(), constants, settings, peerSettings);
    client.emplace(address.text(), console->peer().port());
  }
  void TearDown() override {
    // The client's socket closes before the console goes. Resetting an empty optional does
    // nothing, so a test may call TearDown() itself and the framework may still run it afterwards.
    client.reset();
    console.reset();
  }

  // Connects the control channel of a PS5 with the text a client sends; returns the session
  // cipher as the client keys it.
  sim::RpCipher connectControl(std::string* answerOut = nullptr) {
    return hand::connectControl(*client, *console, constants, answerOut);
  }

  // Reads the console's next control-carrying message: its subtype and frame.
  std::pair<rudp::DecodedMessage, Bytes> nextControl() {
    // Expects a datagram with exactly one message and sends no acknowledgement; the caller sets
    // client->remote from the returned counter and calls ack(). A datagram without messages yields
    // an empty pair.
    const auto d = client->next();
    EXPECT_EQ(d.messages.size(), 1u);
    if (d.messages.empty()) return {};
    const auto& m = d.messages[0];
    // The frame starts at a different place under different subtypes. If the data is shorter than
    // that offset, the frame comes back empty instead of being read past the end.
    const size_t at = rudp::controlOffset(m.subtype);
    return {m,
            at <= m.data.size() ? Bytes(m.data.begin() + static_cast<ptrdiff_t>(at), m.data.end()) : Bytes{}};
  }

  // The address, loop, recorder and constants are declared ahead of the console that is built from
  // them, so they are destroyed after it.
  sim::LoopbackAddress address;
  sim::PollLoop loop;
  sim::Recorder recorder;
  const sim::RpConstants constants = sim::makeSyntheticRpConstants("rudp-console-test");
  const sim::PsnRegistValues psn = sim::makeSyntheticPsnRegistValues("rudp-console-test", "127.0.0.1");
  std::optional<sim::RudpConsole> console;
  std::optional<Client> client;
  // Read by start(), so setting it later has no effect on a console already built.
  bool keepSessionId = false;
};

TEST_F(SimRudpConsole, SessionRequestIsAnsweredThenClosedWithFinish) {
  // One PS5 target and one PS4 target go through the same exchange; the request text and the
  // expected host are the parts that must fit both.
  for (int32_t target : {1000100, 1000}) {
    SCOPED_TRACE(target);
    sim::RudpConsoleSettings settings;
    settings.console.target = target;
    // Matches the Host line that sessionRequestText() writes; a difference would be expected to
    // show up in the request's problems.
    settings.expectHost = "127.0.0.1:9295";
    start(settings);

    // The handshake is spelled out here instead of calling client->handshake(), so that the
    // counters, lengths and tag of the answers can be checked one by one.
    client->send(rudp::encode({rudp::kInitRequest, rudp::initBlock(600, kTag)}));
    const auto init = client->next();
    ASSERT_EQ(init.messages.size(), 1u);
    const auto& response = init.messages[0];
    EXPECT_EQ(response.type, rudp::kInitResponse);
    // 32 bytes in all: the message header of 8, then 8 bytes that begin with the counter and the
    // tag, then the 16 bytes the client must return in its Cookie Request.
    EXPECT_EQ(response.length(), 8u + 8u + 16u);
    EXPECT_EQ(response.counter, kFirst);
    // The tag follows the 2-byte counter, high byte first: kTag 0x80001234 comes back as 80 00 12
    // 34.
    EXPECT_EQ(Bytes(response.data.begin() + 2, response.data.begin() + 6), (Bytes{0x80, 0x00, 0x12, 0x34}));
    client->counter = 601;
    Bytes cookieData = rudp::initBlock(client->counter++, kTag);
    // Skips the first 8 data bytes of the response and returns the remaining 16 unchanged behind a
    // fresh init block with counter 601.
    cookieData.insert(cookieData.end(), response.data.begin() + 8, response.data.end());
    client->send(rudp::encode({rudp::kCookieRequest, cookieData}));
    const auto cookie = client->next();
    ASSERT_EQ(cookie.messages.size(), 1u);
    EXPECT_EQ(cookie.messages[0].type, rudp::kCookieResponse);
    EXPECT_EQ(cookie.messages[0].counter, kFirst + 1);
    // The client acknowledges with the next value it expects, one past the Cookie Response's
    // kFirst + 1. Normally handshake() does this step.
    client->remote = kFirst + 2;

    const std::string answer =
        client->request(bytesOf(sessionRequestText(target, settings.console.registKey)));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("RP-Nonce: " + sim::base64Text(settings.nonce) + "\r\n"), std::string::npos);
    // request() moved this on from the reply's own counter, kFirst + 2.
    EXPECT_EQ(client->remote, kFirst + 3);

    client->ack();
    const auto finish = client->next();
    ASSERT_EQ(finish.messages.size(), 1u);
    EXPECT_EQ(finish.messages[0].type, rudp::kFinish);
    EXPECT_EQ(finish.messages[0].counter, kFirst + 3);  // carries the current value

    const auto requests = console->sessionRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].problems.empty()) << requests[0].problems[0];
    EXPECT_EQ(requests[0].outcome, sim::SessionRequestRecord::Outcome::Accepted);
    const auto exchanges = console->peer().exchanges();
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].kind, sim::RudpExchangeKind::SessionRequest);
    EXPECT_TRUE(exchanges[0].countersMatch);
    EXPECT_TRUE(exchanges[0].acknowledgesLast);
    // A session request is a complete exchange of its own; it must not leave the console believing
    // that a control channel is open.
    EXPECT_FALSE(console->peer().channelOpen());

    // Every datagram is recorded decoded, in arrival order.
    const auto datagrams = console->peer().datagrams();
    ASSERT_EQ(datagrams.size(), 4u);
    // A size word is 0xC000 plus the message's length, header included. The Init Request is 8 + 14
    // = 22 (0x16), the Cookie Request adds the 16 returned bytes, the first message of the session
    // datagram is 12 and the closing Ack is 14.
    const std::vector<uint16_t> words = {0xC016, static_cast<uint16_t>(0xC000 + 22 + 16), 0xC00C, 0xC00E};
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(datagrams[i].decoded.messages.at(0).sizeWord, words[i]);
      if (i > 0) {
        EXPECT_LE(datagrams[i - 1].at, datagrams[i].at);
      }
    }
    EXPECT_EQ(datagrams[0].decoded.messages[0].counter, 600);
    // The third datagram is the HTTP request, sent as a Session Message followed by a Ctrl
    // Message.
    EXPECT_EQ(datagrams[2].decoded.messages.size(), 2u);
    // Ends this round's client and console, so the next target meets a new peer whose counter
    // starts at kFirst again and whose records are empty.
    TearDown();
  }
}

TEST_F(SimRudpConsole, SessionRequestsAreRefusedAsTheTcpConsoleRefusesThem) {
  sim::RudpConsoleSettings settings;
  // One scripted answer serves one request. The first case uses it up although its key is right;
  // the two after it are judged by their keys.
  settings.sessionAnswers = {sim::SessionAnswer::versionMismatch("9.0")};
  start(settings);
  const std::string key = console->settings().console.registKey;
  struct Case {
    std::string registKey;
    std::string status;
    sim::SessionRequestRecord::Outcome outcome;
  } cases[] = {
      {key, "HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b11\r\nRP-Version: 9.0\r\n",
       sim::SessionRequestRecord::Outcome::Scripted},
      {"00112233", "HTTP/1.1 403 Forbidden\r\n", sim::SessionRequestRecord::Outcome::WrongRegistKey},
      {key, "HTTP/1.1 200 OK\r\nRP-Nonce: ", sim::SessionRequestRecord::Outcome::Accepted},
  };
  // The three requests share one console and one client. A Finish ends each exchange, so each
  // round starts with a new handshake, while the client's counter simply runs on.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    client->handshake();
    const std::string answer = client->request(bytesOf(sessionRequestText(1000100, cases[i].registKey)));
    EXPECT_EQ(answer.rfind(cases[i].status, 0), 0u) << answer;
    client->ack();
    EXPECT_EQ(client->nextOf(rudp::kFinish)->type, rudp::kFinish);
    // Records are kept in request order, so the index of the case is also the index of its record.
    EXPECT_EQ(console->sessionRequests().at(i).outcome, cases[i].outcome);
  }
}

TEST_F(SimRudpConsole, HandshakeRecordsProblemsAndARetryIsAnsweredAgain) {
  start();
  Bytes spoiled = rudp::initBlock(600, kTag);
  // Changes the last byte of the 14-byte init block. The console is expected to note the problem
  // and still answer.
  spoiled[13] = 0;
  client->send(rudp::encode({rudp::kInitRequest, spoiled}));
  ASSERT_EQ(client->next().messages.size(), 1u);
  Bytes wrongCookie = rudp::initBlock(601, kTag);
  // One byte stands where the 16 bytes from the Init Response belong. This too is recorded as a
  // problem but answered.
  wrongCookie.push_back(0x99);
  client->send(rudp::encode({rudp::kCookieRequest, wrongCookie}));
  ASSERT_EQ(client->next().messages.size(), 1u);
  client->counter = 602;
  // The two answers above took kFirst and kFirst + 1, so this handshake's Init Response gets
  // kFirst + 2 and its Cookie Response, whose counter is returned, kFirst + 3.
  EXPECT_EQ(client->handshake(), kFirst + 3);  // a retried handshake takes fresh values

  const auto records = console->peer().handshakes();
  // Two records come from the spoiled messages and two from the good handshake, one for its Init
  // and one for its Cookie.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_NE(records[0].problem, "");
  EXPECT_NE(records[1].problem, "");
  EXPECT_EQ(records[2].problem, "");
  EXPECT_EQ(records[3].problem, "");
  EXPECT_EQ(records[2].tag, kTag);
}

TEST_F(SimRudpConsole, PsnRegistrationReturnsTheConsolesKeys) {
  start();
  const auto s = console->settings();
  const int32_t target = s.console.target;
  // The request as a client of the internet path makes it: the block's key positions (1 and 8
  // with the 'A' filling), the IV seed encoded for the PSN path, the key from the PSN values.
  const sim::Block16 ambassador = {0xA1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The filling decides the key positions: 'A' is 0x41, so 0x41 >> 3 gives 8 for the IV seed and
  // 0x41 & 0x1F gives 1 for the registration key. Changing the filling changes both.
  Bytes body(480, 'A');
  const auto encoded = *sim::encodeIvSeedPsn(constants, target, 'A' >> 3, ambassador);
  // The encoded seed is split and its halves are stored apart: bytes 8 to 15 at offset 199, bytes
  // 0 to 7 at offset 401. The console has to join them in the right order to recover the seed
  // checked below.
  std::copy(encoded.begin() + 8, encoded.end(), body.begin() + 199);
  std::copy(encoded.begin(), encoded.begin() + 8, body.begin() + 401);
  const auto key =
      *sim::registKeyFromPsn(constants, target, 'A' & 0x1F, psn.customData1, psn.valueA, psn.valueB);
  const sim::RpCipher cipher(constants, target, key, ambassador);
  const std::string identity = "Client-Type: " + constants.clientTypeIdText() +
                               "\r\nNp-AccountId: " + sim::base64Text(kAccount) + "\r\n";
  // Encrypted at counter 0 and appended, so the identity starts at byte 480 of the body.
  // Content-Length is computed after this and covers both parts.
  const Bytes sealed = cipher.encrypt(0, bytesOf(identity));
  body.insert(body.end(), sealed.begin(), sealed.end());
  const std::string header = "POST /sie/ps5/rp/sess/rgst HTTP/1.1\r\n HTTP/1.1\r\nHOST: " + psn.localAddress +
                             "\r\nUser-Agent: remoteplay Windows\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nRP-Version: 1.0\r\n\r\n";
  Bytes request = bytesOf(header);
  request.insert(request.end(), body.begin(), body.end());

  client->handshake();
  const std::string answer = client->request(request);
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  const size_t contentAt = answer.find("\r\n\r\n") + 4;
  // The reply is encrypted with the same key and seed as the request, again at counter 0, so the
  // request's cipher opens it. The 4 added above skips the blank line that ends the header.
  const std::string content = textOf(cipher.decrypt(0, bytesOf(answer.substr(contentAt))));
  EXPECT_NE(content.find("PS5-RegistKey: " + s.console.registKey + "\r\n"), std::string::npos) << content;
  EXPECT_NE(content.find("RP-Key: " + s.console.rpKey + "\r\n"), std::string::npos);
  client->ack();
  EXPECT_EQ(client->next().messages.at(0).type, rudp::kFinish);

  const auto attempts = console->registrations();
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].outcome, sim::RegistAttempt::Outcome::Registered);
  EXPECT_EQ(attempts[0].field("HOST"), psn.localAddress);
  EXPECT_EQ(attempts[0].ivSeed, ambassador);

  // Keyed from other PSN values the identity does not decrypt: refused as a wrong PIN.
  const auto otherKey =
      *sim::registKeyFromPsn(constants, target, 'A' & 0x1F, psn.valueA, psn.valueA, psn.valueB);
  const Bytes otherSealed =
      sim::RpCipher(constants, target, otherKey, ambassador).encrypt(0, bytesOf(identity));
  // Overwrites the encrypted identity at the tail of the finished request. The plain text is the
  // same, so the header and the 480-byte block in front of it can stay as they are.
  std::copy(otherSealed.begin(), otherSealed.end(),
            request.end() - static_cast<ptrdiff_t>(otherSealed.size()));
  // The first registration ended with a Finish, so the second needs a handshake of its own.
  client->handshake();
  EXPECT_EQ(client->request(request).rfind("HTTP/1.1 403", 0), 0u);
  EXPECT_EQ(console->registrations().at(1).outcome, sim::RegistAttempt::Outcome::WrongPin);
}

TEST_F(SimRudpConsole, ControlChannelCarriesMessagesBothWays) {
  sim::RudpConsoleSettings settings;
  settings.control.serverType = 7;
  settings.control.pin = "12345678";
  // Must come before start(), which otherwise removes the session id from the settings.
  keepSessionId = true;
  start(settings);

  // The server type comes encrypted at the console's counter 0; the session id follows the
  // answer as the channel's first control message, at counter 1.
  std::string answer;
  const sim::RpCipher cipher = connectControl(&answer);
  const size_t at = answer.find("RP-Server-Type: ");
  ASSERT_NE(at, std::string::npos) << answer;
  // The header name with its colon and space is 16 characters long, so the value runs from there
  // to the end of the line.
  const auto serverType = *sim::parseBase64(answer.substr(at + 16, answer.find("\r\n", at) - at - 16));
  // The type is the first byte of a 16-byte block; the rest is zero.
  Bytes expectedType(16, 0);
  expectedType[0] = 7;
  EXPECT_EQ(cipher.decrypt(0, serverType), expectedType);
  {
    auto [m, got] = nextControl();
    ASSERT_GE(got.size(), 8u);
    // A frame header is a 4-byte payload length, a 2-byte type and 2 zero bytes, so this is the
    // low byte of the type. The encrypted payload starts at byte 8.
    EXPECT_EQ(got[5], 0x33);
    EXPECT_EQ(textOf(cipher.decrypt(1, std::span(got).subspan(8))), "J" + sim::kDefaultSessionId);
    client->remote = static_cast<uint16_t>(*m.counter + 1);
    client->ack();
  }

  // The client's first PS5 message on this path is encrypted at counter 6; each is acknowledged
  // with its counter plus one. A login PIN uses the counter's low 16 bits minus one.
  const Bytes mute = {0x00, 0x01, 0x01, 0x59};
  const uint16_t c = client->control(frame(0x0036, cipher.encrypt(6, mute)));
  auto ack = client->next();
  ASSERT_EQ(ack.messages.size(), 1u);
  EXPECT_EQ(ack.messages[0].type, rudp::kAck);
  EXPECT_EQ(ack.messages[0].second, c + 1);
  // It has no payload, so nothing is encrypted and the cipher counter stays at 7 after the mute
  // message used 6. That is why its record has no counter, and why the PIN that follows is
  // encrypted at 7 - 1 = 6.
  client->control(frame(sim::ctrl::kHeartbeatReply, {}));
  EXPECT_EQ(client->next().messages.at(0).type, rudp::kAck);
  client->control(frame(sim::ctrl::kLoginPin, cipher.encrypt(6, bytesOf("12345678"))));
  // An Ack does not prove that the role has handled the message yet, so the test waits for the
  // records before reading them.
  ASSERT_TRUE(
      console->control().waitFor([&] { return console->control().clientMessages().size() == 3; }, 5s));
  const auto messages = console->control().clientMessages();
  EXPECT_EQ(messages[0].counter, 6u);
  EXPECT_EQ(messages[0].payload, mute);
  EXPECT_EQ(messages[0].problem, "");
  EXPECT_FALSE(messages[1].counter);
  EXPECT_EQ(messages[2].counter, 6u);  // (7 & 0xFFFF) - 1
  EXPECT_EQ(messages[2].payload, bytesOf("12345678"));
  // The role accepts the PIN (0x0005 with 0, at counter 2) and sends the session id again.
  ASSERT_TRUE(console->control().waitFor([&] { return console->control().sentMessages().size() == 3; }, 5s));
  // The Ack of the PIN and the two control messages may arrive in any order, so the loop sorts
  // them by type and goes on until it has two control messages and at least one Ack. Leaving one
  // unread would upset the reads further down.
  for (int seen = 0, acks = 0; seen < 2 || acks < 1;) {
    const auto d = client->next();
    ASSERT_FALSE(d.messages.empty());
    if (d.messages[0].type != rudp::kCtrlMessage) {
      ++acks;
      continue;
    }
    ++seen;
    client->remote = static_cast<uint16_t>(*d.messages[0].counter + 1);
    client->ack();
  }
  // Index 0 is the session id sent after the connect; this is the answer to the PIN.
  EXPECT_EQ(console->control().sentMessages()[1].type, 0x0005);
  EXPECT_EQ(console->control().sentMessages()[1].counter, 2u);

  // Console messages under each subtype, each at the next console counter value, the frame where
  // the subtype puts it; acknowledged, they leave the resend store.
  const std::string id = "0123456789abcdefghijABCDEFGHIJ";
  // Values 0 to 3 are spent: the server type, the first session id, the answer to the PIN and the
  // repeated session id.
  uint64_t counter = 4;
  for (uint8_t subtype : {0x02, 0x12, 0x26, 0x36}) {
    SCOPED_TRACE(subtype);
    ASSERT_TRUE(console->send(sim::ctrl::sessionId(id), subtype));
    auto [m, got] = nextControl();
    // The subtype is the high byte of the type word and 0x30 the low one, so subtype 0x12 gives
    // 0x1230.
    EXPECT_EQ(m.type, subtype << 8 | 0x30);
    if (subtype == 0x12 || subtype == 0x26) {
      EXPECT_EQ(m.second, client->counter);  // what it acknowledges
    }
    // The payload is the letter J and the 30 characters of the id, 31 bytes after the 8-byte frame
    // header. The header's length field holds the same 31.
    ASSERT_EQ(got.size(), 8 + 31u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 8), (Bytes{0, 0, 0, 31, 0x00, 0x33, 0, 0}));
    EXPECT_EQ(textOf(cipher.decrypt(counter++, std::span(got).subspan(8))), "J" + id);
    client->remote = static_cast<uint16_t>(*m.counter + 1);
    client->ack();
  }
  EXPECT_TRUE(console->peer().waitFor([&] { return console->peer().pendingControl() == 0; }, 5s));
  EXPECT_EQ(console->peer().finishesSent(), 0u);

  // Closing the connection ends the channel with a Finish.
  console->control().close();
  EXPECT_EQ(client->next().messages.at(0).type, rudp::kFinish);
}

TEST_F(SimRudpConsole, ConsoleMessagesAreResentUntilAcknowledgedOrGivenUp) {
  sim::RudpPeerSettings peerSettings;
  // Short enough that all three resends pass quickly; the 300ms wait below then spans six
  // intervals, enough for a fourth to show itself.
  peerSettings.retransmitInterval = 50ms;
  peerSettings.maxRetransmits = 3;
  start({}, peerSettings);
  connectControl();

  ASSERT_TRUE(console->send(sim::ctrl::heartbeatRequest()));
  // counter() is the value the next message will take, so the message just sent carries one less.
  const uint16_t carried = static_cast<uint16_t>(console->peer().counter() - 1);
  const auto first = client->receive();
  ASSERT_TRUE(first);
  // A resend repeats the first datagram byte for byte, its counter included; a new counter would
  // make it a new message to the client.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client->receive(), first) << "resend " << i;
  EXPECT_FALSE(client->receive(300ms));  // given up after 3 resends
  EXPECT_EQ(console->peer().pendingControl(), 0u);

  // Acknowledged: no resend.
  console->peer().setSettings(quietPeer());
  ASSERT_TRUE(console->send(sim::ctrl::heartbeatRequest()));
  // Giving up on the first message does not return its counter value: this one must carry the
  // value after it.
  const uint16_t second = static_cast<uint16_t>(console->peer().counter() - 1);
  EXPECT_EQ(second, carried + 1);
  ASSERT_TRUE(client->receive());
  client->remote = static_cast<uint16_t>(second + 1);
  client->ack();
  EXPECT_TRUE(console->peer().waitFor([&] { return console->peer().pendingControl() == 0; }, 5s));
  EXPECT_FALSE(client->receive(300ms));
  EXPECT_EQ(console->peer().lastAckReceived(), second + 1);
}

TEST_F(SimRudpConsole, ClientMessagesAreDeliveredInOrderOnceAndAcknowledgedAsTold) {
  start();
  const sim::RpCipher cipher = connectControl();
  // Two counters are at work: `at` is the cipher's, fixed here per message, while control()
  // numbers the datagram from client->counter. The one-byte payload shows which message was
  // delivered.
  auto message = [&](uint64_t at, uint8_t tag) { return frame(0x0036, cipher.encrypt(at, Bytes{tag})); };
  // Returns the value acknowledged by the next datagram, or nothing if none comes in time, so that
  // silence can be tested as well.
  auto nextAck = [&](std::chrono::milliseconds timeout = 5s) -> std::optional<uint16_t> {
    auto bytes = client->receive(timeout);
    if (!bytes) return std::nullopt;
    return rudp::decode(*bytes).messages.at(0).second;
  };

  // Reordered: the later one waits for the earlier; the Ack stays cumulative.
  const uint16_t c = client->counter;
  // Sends the message numbered c + 1 while c is still missing. Its Ack therefore repeats c, the
  // value the console waits for; once c arrives both are delivered and the Ack jumps to c + 2.
  client->counter = static_cast<uint16_t>(c + 1);
  client->control(message(7, 2));
  EXPECT_EQ(nextAck(), c);
  client->counter = c;
  client->control(message(6, 1));
  EXPECT_EQ(nextAck(), c + 2);
  // Resent after delivery: acknowledged again, not delivered again.
  client->counter = c;
  client->control(message(6, 1));
  EXPECT_EQ(nextAck(), c + 2);
  // The resend moved the counter back to c + 1; new messages must go on at c + 2, after the two
  // already delivered.
  client->counter = static_cast<uint16_t>(c + 2);
  // Three datagrams arrived but two messages count as delivered, and they come out in counter
  // order, not in the order they were sent.
  ASSERT_TRUE(console->peer().waitFor([&] { return console->peer().controlDelivered() == 2; }, 5s));
  auto messages = console->control().clientMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].payload, Bytes{1});
  EXPECT_EQ(messages[1].payload, Bytes{2});

  // Withheld, then late.
  console->peer().setAckPolicy([&](uint16_t counter) {
    return counter == static_cast<uint16_t>(c + 2) ? sim::RudpPeer::AckDecision::Withhold
                                                   : sim::RudpPeer::AckDecision::Late;
  });
  // Changes the delay in a copy of the current settings, so the other values stay as start() set
  // them.
  auto settings = console->peer().settings();
  settings.ackDelay = 400ms;
  console->peer().setSettings(settings);
  client->control(message(8, 3));
  // Waits longer than the 400ms delay, so a message that was merely acknowledged late would be
  // caught here.
  EXPECT_FALSE(nextAck(600ms));
  const auto sent = std::chrono::steady_clock::now();
  client->control(message(9, 4));
  // The Ack is cumulative: c + 4 covers the withheld message c + 2 along with c + 3.
  EXPECT_EQ(nextAck(), c + 4);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 400ms);
  // Withholding or delaying an Ack does not hold back delivery; all four messages reached the
  // control role.
  EXPECT_EQ(console->control().clientMessages().size(), 4u);
}

TEST_F(SimRudpConsole, SwitchMessageIsAcknowledgedUnlessTheConsoleIsToldNotTo) {
  start();
  const sim::RpCipher cipher = connectControl();
  using hand::switchMessage;
  client->control(switchMessage());
  // An Ack of the message, then the 0x0034 control message (no payload).
  std::optional<Bytes> switchAck;
  // Reads both datagrams and picks the control message by its subtype, so the check does not
  // depend on which comes first. The copy skips the 2-byte counter in front of the frame.
  for (int i = 0; i < 2; ++i) {
    const auto d = client->next();
    ASSERT_FALSE(d.messages.empty());
    if (d.messages[0].subtype == 0x02)
      switchAck = Bytes(d.messages[0].data.begin() + 2, d.messages[0].data.end());
  }
  ASSERT_TRUE(switchAck);
  EXPECT_EQ(*switchAck, frame(sim::ctrl::kStreamSwitchAck, {}));
  // The peer's next counter value acknowledges everything it has sent so far, the switch answer
  // included.
  client->remote = static_cast<uint16_t>(console->peer().counter());
  client->ack();
  ASSERT_EQ(console->switchRequests().size(), 1u);
  EXPECT_EQ(console->switchRequests()[0].randomBytes.at(0), 0xE0);

  // An enable-keyboard request has the same frame header and is a control message.
  const Bytes keyboard = {0, 0, 0, 1, 0, 0, 0x05, 0xAE, 0, 0, 0, 0, 0, 0, 0, 0};
  // Encrypted at 6, as the first message after the connect would be: the switch message is not
  // encrypted and used no cipher counter.
  client->control(frame(sim::ctrl::kEnableKeyboard, cipher.encrypt(6, keyboard)));
  EXPECT_EQ(client->next().messages.at(0).type, rudp::kAck);
  ASSERT_TRUE(console->peer().waitFor([&] { return console->control().clientMessages().size() == 1; }, 5s));
  EXPECT_EQ(console->control().clientMessages()[0].payload, keyboard);
  // Still one: the keyboard request was not mistaken for a second switch.
  EXPECT_EQ(console->switchRequests().size(), 1u);
  EXPECT_EQ(console->peer().pendingControl(), 0u);

  auto settings = console->settings();
  settings.answerSwitch = false;
  console->setSettings(settings);
  client->control(switchMessage());
  const auto d = client->next();
  EXPECT_EQ(d.messages.at(0).type, rudp::kAck);
  EXPECT_FALSE(client->receive(300ms));
  // With the answer turned off, the switch is still acknowledged and recorded; just the 0x0034
  // message stays away.
  EXPECT_EQ(console->switchRequests().size(), 2u);
}

TEST_F(SimRudpConsole, HeartbeatsGoOutOnceTheChannelIsOpen) {
  sim::RudpConsoleSettings settings;
  settings.heartbeatInterval = 100ms;
  start(settings);
  connectControl();
  for (int i = 0; i < 3; ++i) {
    auto [m, got] = nextControl();
    EXPECT_EQ(got, frame(sim::ctrl::kHeartbeatRequest, {}));
    client->remote = static_cast<uint16_t>(*m.counter + 1);
    client->ack();
  }
  // At least three, since another heartbeat may have gone out between the last read and this line.
  EXPECT_GE(console->heartbeatsSent().size(), 3u);
}

TEST_F(SimRudpConsole, FaultsAndScriptedSilence) {
  sim::RudpPeerSettings peerSettings = quietPeer();
  // Puts an Ack in front of the reply in the same datagram, so answers to the handshake hold two
  // messages here.
  peerSettings.ackBeforeReply = true;
  peerSettings.answerFinish = false;
  start({}, peerSettings);
  auto& peer = console->peer();

  // A lost Init is recorded as lost and not answered; the retry is.
  peer.faults().nextOnReceive({sim::FaultKind::Drop});
  client->send(rudp::encode({rudp::kInitRequest, rudp::initBlock(600, kTag)}));
  EXPECT_FALSE(client->receive(300ms));
  client->send(rudp::encode({rudp::kInitRequest, rudp::initBlock(601, kTag)}));
  const auto answered = client->next();
  ASSERT_EQ(answered.messages.size(), 2u);  // the Ack first, then the Init Response
  EXPECT_EQ(answered.messages[0].type, rudp::kAck);
  // One past the counter of the Init it answers, 601. The lost Init with 600 is not what is
  // acknowledged.
  EXPECT_EQ(answered.messages[0].second, 602);
  EXPECT_EQ(answered.messages[1].type, rudp::kInitResponse);
  const auto datagrams = peer.datagrams();
  // A datagram dropped on arrival is still recorded, marked as lost, so a test can tell it from
  // one that never came.
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_TRUE(datagrams[0].lost);
  EXPECT_FALSE(datagrams[1].lost);

  // A lost answer; a duplicated one.
  peer.faults().next({sim::FaultKind::Drop});
  // This time the Init arrives and its answer is dropped. To the client it looks the same as a
  // lost request.
  client->send(rudp::encode({rudp::kInitRequest, rudp::initBlock(602, kTag)}));
  EXPECT_FALSE(client->receive(300ms));
  peer.faults().next({sim::FaultKind::Duplicate});
  client->send(rudp::encode({rudp::kInitRequest, rudp::initBlock(603, kTag)}));
  const auto one = client->receive();
  EXPECT_TRUE(one);
  EXPECT_EQ(client->receive(), one);

  // A closing Ack without a Finish.
  client->counter = 604;
  // Works despite the leading Ack, because nextOf() looks through the datagram for the message
  // type it needs.
  client->handshake();
  client->request(bytesOf(sessionRequestText(1000100, console->settings().console.registKey)));
  client->ack();
  EXPECT_FALSE(client->receive(300ms));
  EXPECT_EQ(peer.finishesSent(), 0u);

  // Silence: nothing is answered at all.
  peer.faults().always({sim::FaultKind::Silent});
  client->send(rudp::encode({rudp::kInitRequest, rudp::initBlock(700, kTag)}));
  EXPECT_FALSE(client->receive(300ms));
}

TEST_F(SimRudpConsole, AnswerHookSpeaksInThePeersPlace) {
  start();
  auto& peer = console->peer();
  // The first Init gets an Ack and a too-small Init Response; later ones the peer's own answer.
  int hooked = 0;
  peer.setAnswerHook([&](const rudp::DecodedMessage& m) -> std::optional<std::vector<rudp::Message>> {
    // The type is tested first, so `hooked` counts Init Requests alone. Returning nothing leaves
    // the answer to the peer, which is how the second Init and the Cookie Request are served.
    if (m.type != rudp::kInitRequest || hooked++ > 0) return std::nullopt;
    return std::vector<rudp::Message>{{rudp::kAck, rudp::ackData(0x0101, 0x0202)},
                                      {rudp::kInitResponse, {0x01, 0x01, 0x00, 0x00}}};
  });
  client->send(rudp::encode({rudp::kInitRequest, rudp::initBlock(600, kTag)}));
  const auto scripted = client->next();
  ASSERT_EQ(scripted.messages.size(), 2u);
  EXPECT_EQ(scripted.messages[1].type, rudp::kInitResponse);
  EXPECT_EQ(scripted.messages[1].data.size(), 4u);
  EXPECT_EQ(peer.counter(), kFirst);  // the peer took no value of its own
  EXPECT_TRUE(peer.handshakes().empty());

  client->counter = 601;
  // The scripted answer used no counter value, so this handshake's Init Response takes kFirst and
  // its Cookie Response kFirst + 1.
  EXPECT_EQ(client->handshake(), kFirst + 1);
  // The hook refers to the local `hooked`, while the console lives on until TearDown(), so it is
  // removed before the test body ends.
  peer.setAnswerHook({});
}

TEST_F(SimRudpConsole, OversizedAndRawDatagramsReachTheClientAsWritten) {
  start();
  connectControl();
  // A control message announcing 600 payload bytes, carried whole.
  const Bytes big = frame(0x0001, Bytes(600, 0x5A));
  ASSERT_TRUE(console->sendRaw(big));
  auto [m, got] = nextControl();
  // 10 is the 8-byte message header plus the 2-byte counter; 608 is the 8-byte frame header plus
  // the 600 payload bytes.
  EXPECT_EQ(m.sizeWord, 0xC000 + 10 + 608);
  EXPECT_EQ(got, big);

  const Bytes raw = {0xC1, 0x00, 0x24, 0x4F, 0x24, 0x4F, 0x02, 0x30, 0x00};
  // The console's sendRaw() above wraps a frame in a numbered control message; the peer's sends
  // the bytes as the whole datagram. They are compared undecoded, through receive().
  console->peer().sendRaw(raw);
  EXPECT_EQ(client->receive(), raw);
}

TEST(SimInternetConsole, RolesShareOneAddressAndTheSessionsKeys) {
  sim::LoopbackAddress address;
  sim::PollLoop loop;
  sim::Recorder recorder;
  const auto constants = sim::makeSyntheticRpConstants("internet-console-test");
  std::string error;
  const auto profile = sim::loadVideoFixture(CORVEL_SOURCE_DIR, "h264_160x90_bt601.h264", &error);
  ASSERT_TRUE(profile) << error;
  // The console of one round is destroyed before the next is built, which frees the fixed stream
  // and probe ports on the shared address.
  for (int32_t target : {1000100, 1000}) {
    SCOPED_TRACE(target);
    sim::InternetConsoleConfig config;
    config.console.console.target = target;
    config.stream.profiles = {*profile};
    sim::InternetConsole console(loop, recorder, address.text(), constants, config);
    EXPECT_EQ(console.stream().peer().port(), sim::kTakionStreamPort);
    EXPECT_EQ(console.senkusha().peer().port(), sim::kTakionProbePort);
    // The Takion version follows from the target: 12 for the PS5 one, 9 for the PS4 one.
    EXPECT_EQ(console.stream().peer().console().version, target == 1000100 ? 12 : 9);
    // The cipher a client derives from the nonce and the RP key its registration got.
    const auto keys = sim::deriveSessionKeys(constants, target, config.console.nonce,
                                             hexBlock(config.console.console.rpKey));
    // Both parts must agree with the client's own derivation, since the cipher is built from the
    // key and the IV seed together.
    EXPECT_EQ(console.rudp().sessionCipher().key(), keys->key);
    EXPECT_EQ(console.rudp().sessionCipher().ivSeed(), keys->ivSeed);
  }
}

}  // namespace
