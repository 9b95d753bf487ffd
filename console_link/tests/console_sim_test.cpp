// The console simulator's own faults: its answers on the wire, its reading of a registration
// request (offsets, key positions, decryption), its fault hooks and its secret finder. The
// library's modules are tested against it elsewhere; here a plain socket plays the client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/console_sim/discovery_responder.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/regist_server.h"
#include "testing/console_sim/rp_cipher.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/console_sim/socket_address.h"
#include "testing/console_sim/text_codec.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"

namespace {

using namespace std::chrono_literals;

// Plays the client against the simulated console and compares its answers and recordings with
// exact expected bytes. UdpClient carries searches and wake-ups; tcpExchange carries registration
// requests that registrationRequest builds by hand, returning the cipher that later opens the
// answer. Client and server must share one set of constants, or neither can read the other. The
// remaining tests use no sockets: they feed lines to the log secret finder, and write, spoil and
// reread constants files, comparing one set with a script's.
std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// A client socket on the loopback of the address's family that sends one datagram and collects
// what comes back.
class UdpClient {
 public:
  explicit UdpClient(int family = AF_INET) {
    fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage local{};
    socklen_t length = 0;
    // Port 0 lets the system choose a free port, and binding to loopback fixes the source address
    // the simulator sees and answers.
    sim::parseNumericAddress(family == AF_INET ? "127.0.0.1" : "::1", 0, &local, &length);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), length);
  }
  ~UdpClient() { close(fd_); }

  // The ASSERT macros return from the function they stand in, so this must be void, and a failure
  // here does not end the calling test.
  void send(const sim::LoopbackAddress& to, uint16_t port, const std::vector<uint8_t>& bytes) {
    sockaddr_storage sa{};
    socklen_t length = 0;
    ASSERT_TRUE(sim::parseNumericAddress(to.text(), port, &sa, &length));
    ASSERT_EQ(sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), length),
              static_cast<ssize_t>(bytes.size()));
  }

  // The next datagram within the wait, with its source port.
  std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds wait, uint16_t* fromPort = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    // poll gives 0 on a timeout and -1 on an error; both become an empty result, which is how
    // tests state that no answer came.
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    std::vector<uint8_t> buffer(2048);
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    ssize_t n =
        recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) return std::nullopt;
    std::string fromText;
    uint16_t port = 0;
    sim::numericAddress(from, &fromText, &port);
    if (fromPort) *fromPort = port;
    // Cut to the received length so that tests can compare whole vectors. A datagram longer than
    // 2048 bytes would arrive truncated.
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

 private:
  int fd_;
};

// Sends one request over TCP and reads until the server closes.
std::vector<uint8_t> tcpExchange(const sim::LoopbackAddress& to, uint16_t port,
                                 const std::vector<uint8_t>& request, std::chrono::milliseconds wait = 5s) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = to.sockaddr(port);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Header and body in separate sends, the way the library sends them.
  const size_t split = std::min<size_t>(request.size(), 60);
  // The first send takes at most 60 bytes, so the server has to join pieces before it can read a
  // request. A shorter request goes out whole and leaves an empty second send. MSG_NOSIGNAL turns
  // a closed connection into an error result where SIGPIPE would end the test program.
  EXPECT_EQ(::send(fd, request.data(), split, MSG_NOSIGNAL), static_cast<ssize_t>(split));
  EXPECT_EQ(::send(fd, request.data() + split, request.size() - split, MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size() - split));
  std::vector<uint8_t> answer;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The wait applies to each read, not to the whole exchange. When it runs out, whatever has
    // arrived so far is returned, so a silent server yields an empty answer.
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) break;
    uint8_t buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // Zero means the server closed the connection and a negative value is an error; reading ends
    // on both.
    if (n <= 0) break;
    answer.insert(answer.end(), buffer, buffer + n);
  }
  close(fd);
  return answer;
}

class ConsoleSimTest : public ::testing::Test {
 protected:
  sim::LoopbackAddress address_;
  sim::PollLoop loop_;
  sim::Recorder recorder_;
  // The set follows from the seed text alone. Servers and handmade requests both take this copy,
  // since a request built from other constants would not decrypt.
  const sim::RpConstants constants_ = sim::makeSyntheticRpConstants("console-sim-test");
};

TEST_F(ConsoleSimTest, DiscoveryAnswersSearchesOnBothPortsAndRecordsWakeups) {
  sim::DiscoveryConsole console;
  console.ready = false;
  console.runningAppName = "Game";
  sim::DiscoveryResponder discovery(loop_, recorder_, address_.text(), console);
  UdpClient client;

  const std::string search = "SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00030010\n";
  std::vector<uint8_t> datagram = bytesOf(search);
  // The closing NUL is part of the datagram: endsWithNul looks for it, and the recorded bytes are
  // compared with it included.
  datagram.push_back(0);
  for (uint16_t port : {sim::kDiscoveryPortPs5, sim::kDiscoveryPortPs4}) {
    client.send(address_, port, datagram);
    uint16_t from = 0;
    auto answer = client.receive(2s, &from);
    ASSERT_TRUE(answer.has_value()) << port;
    // The answer has to leave from the port that was searched, not from a port of its own.
    EXPECT_EQ(from, port);
    // The whole text is compared, so field order counts too. Only the application name was set,
    // hence there is no title id line.
    EXPECT_EQ(std::string(answer->begin(), answer->end()),
              "HTTP/1.1 620 Server Standby\nhost-id:0123456789AB\nhost-type:PS5\nhost-name:PS5-SIM\n"
              "host-request-port:997\ndevice-discovery-protocol-version:00030010\nsystem-version:09400003\n"
              "running-app-name:Game\n");
  }

  client.send(
      address_, sim::kDiscoveryPortPs4,
      bytesOf(
          std::string("WAKEUP * HTTP/1.1\nclient-type:vr\nauth-type:R\nmodel:w\napp-type:r\n"
                      "user-credential:18446744073709551615\ndevice-discovery-protocol-version:00020020\n") +
          '\0'));
  EXPECT_FALSE(client.receive(100ms).has_value());  // a wake-up is not answered
  // The 100 ms spent waiting for an answer also gave the responder time to record the wake-up.
  ASSERT_EQ(discovery.wakeups().size(), 1u);
  // The credential travels in decimal. This one is 2^64 - 1, the largest value 64 bits hold, so
  // parsing through a signed type would fail here.
  EXPECT_EQ(discovery.wakeups()[0].credential, 18446744073709551615u);
  EXPECT_EQ(discovery.wakeups()[0].protocolVersion, "00020020");
  EXPECT_EQ(discovery.wakeups()[0].localPort, sim::kDiscoveryPortPs4);
  EXPECT_TRUE(discovery.console().ready);

  const auto requests = discovery.requests();
  // Wake-ups are recorded among the requests too: two searches and one wake-up make three.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].endsWithNul);
  EXPECT_EQ(requests[0].method, "SRCH");
  EXPECT_EQ(requests[0].field("device-discovery-protocol-version"), "00030010");
  EXPECT_EQ(recorder_.on(sim::Transport::Udp, sim::kDiscoveryPortPs5)[0].bytes, datagram);
}

TEST_F(ConsoleSimTest, FaultHooksShapeTheAnswers) {
  sim::DiscoveryConsole console;
  console.ports = {sim::kDiscoveryPortPs5};
  sim::DiscoveryResponder discovery(loop_, recorder_, address_.text(), console);
  discovery.setRawAnswers({"HTTP/1.1 200 Ok\nhost-id:A\n"});
  UdpClient client;
  const auto search =
      bytesOf(std::string("SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00030010\n") + '\0');
  const auto plain = bytesOf("HTTP/1.1 200 Ok\nhost-id:A\n");

  // Queued faults are used up one per answer, in this order, so each send below must be matched
  // with its own fault before the next one goes out.
  discovery.faults().next({sim::FaultKind::Drop});
  discovery.faults().next({sim::FaultKind::Duplicate});
  // Byte 9 is the first status digit, right after the nine characters of "HTTP/1.1 ". Flipping bit
  // 0x01 turns '2' (0x32) into '3' (0x33).
  discovery.faults().next({sim::FaultKind::Corrupt, 0ms, 9, 0x01});
  discovery.faults().next({sim::FaultKind::Delay, 150ms});

  client.send(address_, sim::kDiscoveryPortPs5, search);  // dropped
  EXPECT_FALSE(client.receive(100ms).has_value());
  client.send(address_, sim::kDiscoveryPortPs5, search);  // duplicated
  EXPECT_EQ(client.receive(2s), plain);
  EXPECT_EQ(client.receive(2s), plain);
  client.send(address_, sim::kDiscoveryPortPs5, search);  // '2' of the status becomes '3'
  auto corrupted = client.receive(2s);
  ASSERT_TRUE(corrupted.has_value());
  EXPECT_EQ(std::string(corrupted->begin(), corrupted->end()), "HTTP/1.1 300 Ok\nhost-id:A\n");
  client.send(address_, sim::kDiscoveryPortPs5, search);  // delayed
  // 50 ms is well inside the 150 ms delay, so an answer here would mean the delay was not applied.
  EXPECT_FALSE(client.receive(50ms).has_value());
  EXPECT_EQ(client.receive(2s), plain);

  // Unlike next, this stays in force for every later answer. The queue is empty by now, so nothing
  // comes before it.
  discovery.faults().always({sim::FaultKind::Silent});
  client.send(address_, sim::kDiscoveryPortPs5, search);
  EXPECT_FALSE(client.receive(100ms).has_value());
  // All five searches are recorded, including the dropped and the silent one: faults shape the
  // answers, not the recording.
  EXPECT_EQ(recorder_.on(sim::Transport::Udp, sim::kDiscoveryPortPs5).size(), 5u);
}

// A registration request built by hand from the protocol's layout, the way a client builds it.
struct HandmadeRequest {
  std::vector<uint8_t> bytes;
  // Kept with the bytes because the server's answer is decrypted with the same key and seed.
  sim::RpCipher cipher;
};

HandmadeRequest registrationRequest(const sim::RpConstants& c, int32_t target, uint32_t pin,
                                    const std::string& identity, const std::string& path,
                                    const char* version) {
  const sim::Block16 ambassador = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                   0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
  // The filler is not arbitrary. Key positions 1 and 8, used below, are written nowhere in the
  // body, yet the server must arrive at the same two, so the filler and those arguments have to
  // change together.
  std::vector<uint8_t> body(480, 'A');
  sim::Block16 key;
  // Targets from 1000 up derive the key from PIN, target and a position, and split the encoded
  // seed. Older ones use the PIN alone and store the seed in one piece.
  if (target >= 1000) {
    key = *sim::registKeyFromPin(c, target, 1, pin);
    const sim::Block16 encoded = *sim::encodeIvSeed(c, target, 8, ambassador);
    // The halves are stored far apart and in swapped order: bytes 8 to 15 of the encoded seed go
    // to offsets 199 to 206, and bytes 0 to 7 to offsets 401 to 408.
    std::copy(encoded.begin() + 8, encoded.end(), body.begin() + 199);
    std::copy(encoded.begin(), encoded.begin() + 8, body.begin() + 401);
  } else {
    key = sim::registKeyPre10(c, pin);
    const sim::Block16 encoded = sim::encodeIvSeedPre10(c, ambassador);
    // Here all 16 bytes stay together, at offsets 284 to 299.
    std::copy(encoded.begin(), encoded.end(), body.begin() + 284);
  }
  // All targets below 1000 share the cipher variant of 900, so 800 and 900 differ only in their
  // headers.
  sim::RpCipher cipher(c, target >= 1000 ? target : 900, key, ambassador);
  // Only the identity text is encrypted, starting at cipher position 0. It lands at offset 480,
  // behind the filler and the seed, which stay in the clear.
  const auto sealed = cipher.encrypt(0, bytesOf(identity));
  body.insert(body.end(), sealed.begin(), sealed.end());
  // The header is built after the identity was appended, since Content-Length must cover the 480
  // bytes plus the encrypted text. The protocol version is repeated on a line of its own that
  // starts with a space, so the server has to get past a line without a colon.
  std::string header = "POST " + path +
                       " HTTP/1.1\r\n HTTP/1.1\r\nHOST: 10.0.2.15\r\nUser-Agent: remoteplay Windows\r\n"
                       "Connection: close\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n";
  // A null version leaves the field out altogether, which is the form the console with target 800
  // accepts.
  if (version) header += std::string("RP-Version: ") + version + "\r\n";
  header += "\r\n";
  std::vector<uint8_t> bytes = bytesOf(header);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return {bytes, cipher};
}

// Splits an HTTP answer into its header text and its content.
std::pair<std::string, std::vector<uint8_t>> splitAnswer(const std::vector<uint8_t>& answer) {
  const std::string text(answer.begin(), answer.end());
  const size_t end = text.find("\r\n\r\n");
  // Without a blank line the whole answer counts as header and the content is empty, so a
  // comparison of the header shows everything that came.
  if (end == std::string::npos) return {text, {}};
  // The four bytes of the blank line stay with the header, which is why the expected headers end
  // in a double line break.
  return {text.substr(0, end + 4), std::vector<uint8_t>(answer.begin() + end + 4, answer.end())};
}

TEST_F(ConsoleSimTest, RegistrationIsReadDecryptedAndAnsweredPerConsoleKind) {
  const std::array<uint8_t, 8> account = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  const std::string accountText = sim::base64Text(account);
  struct Case {
    int32_t target;
    std::string path;
    const char* version;
    std::string clientType;
    std::string macKey;
  };
  const Case cases[] = {
      {1000100, "/sie/ps5/rp/sess/rgst", "1.0", constants_.clientTypeIdText(), "PS5-Mac"},
      {1000, "/sie/ps4/rp/sess/rgst", "10.0", constants_.clientTypeIdText(), "PS4-Mac"},
      {900, "/sce/rp/regist", "9.0", "Windows", "PS4-Mac"},
      {800, "/sce/rp/regist", nullptr, "Windows", "PS4-Mac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    sim::RegistConsole console;
    console.target = c.target;
    console.accountId = account;
    // The server lives for one case only. It has to release the port before the next case opens
    // its own on the same address.
    sim::RegistServer server(loop_, recorder_, address_.text(), constants_, console);

    auto request = registrationRequest(
        constants_, c.target, console.pin,
        "Client-Type: " + c.clientType + "\r\nNp-AccountId: " + accountText + "\r\n", c.path, c.version);
    auto [header, content] = splitAnswer(tcpExchange(address_, sim::kRegistPort, request.bytes));
    // The expected length is taken from the content that really arrived, so this proves that
    // Content-Length and the body agree.
    EXPECT_EQ(header, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                          std::to_string(content.size()) + "\r\n\r\n");
    // The answer starts again at cipher position 0, just as the request did, and uses the client's
    // own cipher. Readable text therefore proves that both sides reached the same key and seed.
    const auto plain = request.cipher.decrypt(0, content);
    const std::string text(plain.begin(), plain.end());
    EXPECT_NE(text.find(c.macKey + ": 0a1b2c3d4e5f\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("RP-Key: 00112233445566778899aabbccddeeff\r\n"), std::string::npos) << text;

    const auto attempts = server.attempts();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].outcome, sim::RegistAttempt::Outcome::Registered);
    EXPECT_EQ(attempts[0].ivSeed, request.cipher.ivSeed());
    // The older layout has no key positions, so they are checked only from target 1000 up.
    if (c.target >= 1000) {
      EXPECT_EQ(attempts[0].keyPos0, 1u);
      EXPECT_EQ(attempts[0].keyPos1, 8u);
    }
    EXPECT_EQ(attempts[0].field("HOST"), "10.0.2.15");
  }
}

TEST_F(ConsoleSimTest, RegistrationRefusalsAreTheConsoles) {
  const std::array<uint8_t, 8> account = {1, 2, 3, 4, 5, 6, 7, 8};
  sim::RegistConsole console;
  console.accountId = account;
  sim::RegistServer server(loop_, recorder_, address_.text(), constants_, console);
  const std::string goodIdentity = "Client-Type: " + constants_.clientTypeIdText() +
                                   "\r\nNp-AccountId: " + sim::base64Text(account) + "\r\n";
  const std::string path = "/sie/ps5/rp/sess/rgst";
  struct Case {
    const char* name;
    HandmadeRequest request;
    std::string expectedHeader;
    sim::RegistAttempt::Outcome outcome;
  };
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: ";
  // Each request differs from the accepted one in a single thing, so the answer can be tied to
  // that check. Account and client type share the reason 80108b02, while the wrong path gets a
  // plain 404 without a reason field.
  const Case cases[] = {
      {"wrong PIN", registrationRequest(constants_, 1000100, console.pin + 1, goodIdentity, path, "1.0"),
       forbidden + "80108b09\r\nContent-Length: 0\r\n\r\n", sim::RegistAttempt::Outcome::WrongPin},
      {"other account",
       registrationRequest(
           constants_, 1000100, console.pin,
           "Client-Type: " + constants_.clientTypeIdText() + "\r\nNp-AccountId: AAAAAAAAAAA=\r\n", path,
           "1.0"),
       forbidden + "80108b02\r\nContent-Length: 0\r\n\r\n", sim::RegistAttempt::Outcome::WrongIdentity},
      {"client type Windows",
       registrationRequest(constants_, 1000100, console.pin,
                           "Client-Type: Windows\r\nNp-AccountId: " + sim::base64Text(account) + "\r\n", path,
                           "1.0"),
       forbidden + "80108b02\r\nContent-Length: 0\r\n\r\n", sim::RegistAttempt::Outcome::WrongIdentity},
      {"PS4 version", registrationRequest(constants_, 1000100, console.pin, goodIdentity, path, "10.0"),
       forbidden + "80108b11\r\nContent-Length: 0\r\n\r\n", sim::RegistAttempt::Outcome::WrongVersion},
      {"PS4 path",
       registrationRequest(constants_, 1000100, console.pin, goodIdentity, "/sie/ps4/rp/sess/rgst", "1.0"),
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", sim::RegistAttempt::Outcome::WrongPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitAnswer(tcpExchange(address_, sim::kRegistPort, c.request.bytes)).first, c.expectedHeader);
    // One server handles all cases, so the newest attempt is the one that belongs to this request.
    EXPECT_EQ(server.attempts().back().outcome, c.outcome);
  }

  // The override replaces the answer even to a request that is correct in every part. setConsole
  // applies it to the running server, which keeps its earlier attempts.
  console.answerOverride = sim::HttpAnswer{500, "Internal Server Error", {}};
  server.setConsole(console);
  const auto good = registrationRequest(constants_, 1000100, console.pin, goodIdentity, path, "1.0");
  EXPECT_EQ(splitAnswer(tcpExchange(address_, sim::kRegistPort, good.bytes)).first,
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
  // The account text is filled in although the answer was fixed beforehand, so an overridden
  // request is still decrypted and recorded.
  EXPECT_EQ(server.attempts().back().accountIdText, sim::base64Text(account));
}

TEST_F(ConsoleSimTest, FaultHooksShapeTcpAnswers) {
  sim::RegistServer server(loop_, recorder_, address_.text(), constants_, sim::RegistConsole{});
  const std::string refusal =
      "HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b09\r\nContent-Length: 0\r\n\r\n";
  // The PIN and identity do not fit the default console, so without a fault each exchange ends in
  // the same short refusal. That fixed text is what the faults are measured against.
  const auto request =
      registrationRequest(constants_, 1000100, 1, "x\r\n", "/sie/ps5/rp/sess/rgst", "1.0").bytes;
  auto exchange = [&](std::chrono::milliseconds wait = 5s) {
    auto answer = tcpExchange(address_, sim::kRegistPort, request, wait);
    return std::string(answer.begin(), answer.end());
  };

  server.requestFaults().next({sim::FaultKind::Drop});
  EXPECT_EQ(exchange(), "");  // closed without a word
  server.requestFaults().next({sim::FaultKind::Delay, 100ms});
  EXPECT_EQ(exchange(), refusal);
  server.requestFaults().next({sim::FaultKind::Duplicate});
  // Both copies arrive on one connection before it closes, so a single exchange collects them back
  // to back.
  EXPECT_EQ(exchange(), refusal + refusal);
  server.requestFaults().next({sim::FaultKind::Corrupt, 0ms, 0, 0x20});
  // Flipping bit 0x20 of byte 0 turns 'H' (0x48) into 'h' (0x68). substr(8) drops the original
  // "HTTP/1.1" and keeps the rest unchanged.
  EXPECT_EQ(exchange(), "hTTP/1.1" + refusal.substr(8));
  server.requestFaults().next({sim::FaultKind::Silent});
  // The connection stays open, so only the client's own wait ends this exchange. The shorter wait
  // avoids spending the default five seconds.
  EXPECT_EQ(exchange(200ms), "");  // open, unanswered
  // Every request was read and noted, even those dropped or left unanswered.
  EXPECT_EQ(server.attempts().size(), 5u);
}

TEST_F(ConsoleSimTest, SearchIsAnsweredOnlyWithTheConsolesOwnTag) {
  sim::RegistServer server(loop_, recorder_, address_.text(), constants_, sim::RegistConsole{});
  UdpClient client;
  client.send(address_, sim::kRegistPort, {'S', 'R', 'C', '2', 0});
  // The default console answers only the tag ending in 3. A console with target 1000 answers the
  // one ending in 2, as the IPv6 test shows.
  EXPECT_FALSE(client.receive(100ms).has_value());
  client.send(address_, sim::kRegistPort, {'S', 'R', 'C', '3', 0});
  uint16_t from = 0;
  EXPECT_EQ(client.receive(2s, &from), (std::vector<uint8_t>{'R', 'E', 'S', '3', 0}));
  EXPECT_EQ(from, sim::kRegistPort);
  // The count covers searches heard, not searches answered, so the ignored tag is included.
  EXPECT_EQ(server.searchCount(), 2u);
}

TEST(ConsoleSimIpv6, SearchIsAnsweredOnTheIpv6Loopback) {
  sim::LoopbackAddress address(AF_INET6);
  sim::PollLoop loop;
  sim::Recorder recorder;
  sim::RegistConsole console;
  console.target = 1000;
  // Declared after the address, loop and recorder, so it is destroyed before them.
  sim::RegistServer server(loop, recorder, address.text(), sim::makeSyntheticRpConstants("v6"), console);
  UdpClient client(AF_INET6);
  client.send(address, sim::kRegistPort, {'S', 'R', 'C', '2', 0});
  EXPECT_EQ(client.receive(2s), (std::vector<uint8_t>{'R', 'E', 'S', '2', 0}));
  // The first recorded entry is the client's search, and its peer is the address UdpClient bound
  // to. at() throws if nothing was recorded.
  EXPECT_EQ(recorder.all().at(0).peerAddress, "::1");
}

TEST(LogCapture, FindsSecretsInTheFormsLogsUse) {
  const std::vector<uint8_t> key = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11, 0x22, 0x33,
                                    0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb};
  struct Case {
    std::string line;
    bool shows;
  };
  // A secret need not appear whole. The dump row holds only the last 11 of the 16 bytes and must
  // still be found, while a run of four must not, as so short a match could be chance. Letter case
  // makes no difference in hexadecimal text.
  const Case cases[] = {
      {"Regist key deadbeef00112233445566778899aabb", true},
      {"RP-Key: DEADBEEF00112233445566778899AABB", true},
      // The second line of a hex dump that splits the key after 5 bytes.
      {"00000010  11 22 33 44 55 66 77 88 99 aa bb 00 00 00 00 00  .\"3DUfw.........", true},
      {"key " + sim::base64Text(key), true},
      {"Regist response payload: 9 fields, 212 bytes", false},
      {"deadbeef", false},  // four bytes alone prove nothing
  };
  for (const Case& c : cases) {
    sim::LogCapture capture;
    sim::LogCapture::callback(4, c.line.c_str(), &capture);
    // lineWithSecret returns the line that shows the secret, or an empty string, so "not empty" is
    // compared with the expected result.
    EXPECT_EQ(!capture.lineWithSecret(key).empty(), c.shows) << c.line;
  }
}

TEST(LogCapture, FindsASecretSplitAcrossTheRowsOfAHexDump) {
  // An account id split four and four over two rows, which no single row shows.
  const std::vector<uint8_t> id = {0x9a, 0x8b, 0x7c, 0x6d, 0x5e, 0x4f, 0x30, 0x21};
  const std::string header = "offset 0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f  0123456789abcdef";
  // This row ends with the first four bytes of the id, 9a 8b 7c 6d, and row1 begins with the other
  // four.
  const std::string row0 = "     0 00 01 02 03 04 05 06 07 08 09 0a 0b 9a 8b 7c 6d ................";
  const std::string row1 = "    10 5e 4f 30 21 00 00                                ^O0!..          ";
  // Carries the same bytes as row1 but at offset 0, as the first row of a dump does.
  const std::string otherDump = "     0 5e 4f 30 21 00 00                                ^O0!..          ";

  sim::LogCapture split;
  // An unrelated line stands between the two rows and must not keep them from being joined.
  for (const std::string& line : {header, row0, std::string("Takion sent cookie"), row1})
    sim::LogCapture::callback(16, line.c_str(), &split);
  // The match is reported as both rows with a line break between them, without the unrelated line.
  EXPECT_EQ(split.lineWithSecret(id), row0 + "\n" + row1);

  // Rows of two different dumps do not join.
  sim::LogCapture apart;
  // The bytes would form the id if the rows were simply strung together, so a new header has to
  // end the earlier dump.
  for (const std::string& line : {header, row0, header, otherDump})
    sim::LogCapture::callback(16, line.c_str(), &apart);
  EXPECT_EQ(apart.lineWithSecret(id), "");
}

TEST(RpConstantsFile, ReadsWhatItWritesAndNamesTheBadField) {
  const test_support::TempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("c.json");
  const sim::RpConstants written = sim::makeSyntheticRpConstants("seed");
  std::string error;
  ASSERT_TRUE(sim::writeRpConstantsFile(written, path, &error)) << error;
  sim::RpConstants read;
  ASSERT_TRUE(sim::readRpConstantsFile(path, &read, &error)) << error;
  EXPECT_EQ(read.sessionKeyTablePs5, written.sessionKeyTablePs5);
  EXPECT_EQ(read.clientTypeId, written.clientTypeId);
  EXPECT_EQ(read.ivSeedEncodingPsnAddendPs4, written.ivSeedEncodingPsnAddendPs4);

  // One field spoiled at a time: a byte short, an uppercase digit, missing.
  const std::string good = [&] {
    // The second iterator is a default one, which marks the end of the stream, so the whole file
    // is read.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  struct Case {
    std::string field;
    std::function<void(nlohmann::json&)> spoil;
  };
  // The errors differ in kind: 30 digits make 15 bytes where 16 are needed, "A" plus 31 zeros has
  // the right length but an uppercase digit, and the last field is gone.
  const Case cases[] = {
      {"registBaseKey", [](nlohmann::json& j) { j["registBaseKey"] = std::string(30, '0'); }},
      {"ivHmacKeyPs5", [](nlohmann::json& j) { j["ivHmacKeyPs5"] = "A" + std::string(31, '0'); }},
      {"clientTypeId", [](nlohmann::json& j) { j.erase("clientTypeId"); }},
  };
  for (const Case& c : cases) {
    // Parsed anew from the good text for each case, so that earlier damage does not carry over and
    // name the wrong field.
    nlohmann::json doc = nlohmann::json::parse(good);
    c.spoil(doc);
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file before the next line reads it.
    std::ofstream(path, std::ios::trunc) << doc.dump();
    EXPECT_FALSE(sim::readRpConstantsFile(path, &read, &error));
    EXPECT_NE(error.find(c.field), std::string::npos) << error;
  }
}

// The demo and the library's tests write their constants with the script; the simulator must
// name the same set by the same seed.
TEST(RpConstantsFile, SyntheticSetMatchesTheScript) {
  const test_support::TempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("c.json");
  // The script gets the same seed as makeSyntheticRpConstants below. Its path is joined to the
  // source folder at compile time, so the working directory does not matter.
  const test_support::SubprocessResult script = test_support::runSubprocess(
      "python3", {CORVEL_SOURCE_DIR "/scripts/make-rp-constants", "sim-seed", path});
  ASSERT_EQ(script.status, 0) << script.err;
  sim::RpConstants fromScript;
  std::string error;
  ASSERT_TRUE(sim::readRpConstantsFile(path, &fromScript, &error)) << error;
  const sim::RpConstants ours = sim::makeSyntheticRpConstants("sim-seed");
  ours.forEachField([&](std::string_view name, std::span<const uint8_t> bytes) {
    // Stays false when the script's set has no field of this name, so a missing field fails just
    // like a different one.
    bool same = false;
    fromScript.forEachField([&](std::string_view other, std::span<const uint8_t> theirs) {
      // The form of std::equal with both end iterators compares lengths too, so a field that is
      // merely a prefix of the other does not pass.
      if (other == name) same = std::equal(bytes.begin(), bytes.end(), theirs.begin(), theirs.end());
    });
    EXPECT_TRUE(same) << name;
  });
}

}  // namespace
