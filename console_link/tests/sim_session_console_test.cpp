// The simulated console's session roles against a client written here by hand: plain TCP
// sockets send the session request and the control channel's connect request as text, encrypt
// and decrypt the control messages with a cipher keyed from the console's nonce, and check what
// comes back byte by byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/console_sim/console_tcp_port.h"
#include "testing/console_sim/control_console.h"
#include "testing/console_sim/ctrl_messages.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/regist_server.h"
#include "testing/console_sim/rp_cipher.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/console_sim/session_server.h"
#include "testing/console_sim/simulated_console.h"
#include "testing/console_sim/socket_address.h"
#include "testing/console_sim/text_codec.h"
#include "testing/console_sim/video_stream_cut.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Built once, on first use, and shared by the simulated console and the hand-written client. Both
// derive their keys from this one table, so a cipher made here can read what the console
// encrypted.
const sim::RpConstants& constants() {
  static const sim::RpConstants c = sim::makeSyntheticRpConstants("sim-session-console");
  return c;
}

// Given to the console as its configured nonce, so a test can derive the client's keys without
// parsing an answer. The answers' RP-Nonce is compared with this block's base64 text.
const sim::Block16 kNonce = {0x4e, 0x6f, 0x6e, 0x63, 0x65, 0x05, 0x06, 0x07,
                             0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

// The string's terminating zero is not copied, so sizes counted from the result are those of the
// text itself.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The version text a client of this target announces. 1000100 has no case of its own and takes the
// default, "1.0", as would an unlisted target.
std::string versionOf(int32_t target) {
  switch (target) {
    case 800:
      return "8.0";
    case 900:
      return "9.0";
    case 1000:
      return "10.0";
    default:
      return "1.0";
  }
}

// A TCP client of the console's port.
class Client {
 public:
  // A connect that fails or takes longer than `wait` leaves connected_ false and does not fail the
  // test, because some tests expect exactly that. Only an address that cannot be parsed is
  // reported here.
  Client(const std::string& address, uint16_t port, std::chrono::milliseconds wait = 2s) {
    sockaddr_storage sa{};
    socklen_t length = 0;
    EXPECT_TRUE(sim::parseNumericAddress(address, port, &sa, &length));
    fd_ = socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int result = connect(fd_, reinterpret_cast<sockaddr*>(&sa), length);
    if (result == 0) {
      connected_ = true;
      return;
    }
    pollfd p{fd_, POLLOUT, 0};
    // EINPROGRESS is the normal answer of a non-blocking connect. Poll reports the socket ready
    // for a refused connect as well as for a completed one, so SO_ERROR below has to tell the two
    // apart.
    if (errno == EINPROGRESS && poll(&p, 1, static_cast<int>(wait.count())) == 1) {
      int error = 0;
      socklen_t size = sizeof error;
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
      connected_ = error == 0;
    }
  }
  // The client owns its socket, so leaving a scope is what ends the connection from this side.
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }
  void send(const Bytes& bytes) {
    // The bytes must go out in one call: the socket is non-blocking, and a partial write counts as
    // a failure. MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE
    // would end the test program.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void send(const std::string& text) { send(bytesOf(text)); }

  // One receive within the wait (what one segment or more brought); empty at the end or on none.
  Bytes receiveOnce(std::chrono::milliseconds wait) {
    // Reads straight from the socket and does not look at pending_, so bytes left over by header()
    // or receive() are not returned here.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return {};
    Bytes buffer(65536);
    ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      // A receive of 0 is the peer's orderly end. An error also returns empty but does not count
      // as a close, so closedByPeer() asks for a real end of stream.
      closed_ = n == 0;
      return {};
    }
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

  // Everything until `count` bytes have arrived, the peer closed or the wait ran out.
  Bytes receive(size_t count, std::chrono::milliseconds wait = 3s) {
    const auto deadline = Clock::now() + wait;
    while (pending_.size() < count && !closed_ && Clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The deadline can pass between the loop's check and this subtraction. The floor of 1 ms
      // keeps a negative timeout from reaching poll, which would take it as a wait without end.
      Bytes more = receiveOnce(std::max(left, 1ms));
      pending_.insert(pending_.end(), more.begin(), more.end());
    }
    const size_t take = std::min(count, pending_.size());
    Bytes out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
    return out;
  }

  // An HTTP answer's header (up to its empty line).
  std::string header(std::chrono::milliseconds wait = 3s) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      const std::string seen = textOf(pending_);
      const size_t end = seen.find("\r\n\r\n");
      if (end != std::string::npos) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(end + 4));
        return seen.substr(0, end + 4);
      }
      // Tested after the search, so an answer that came complete just before the console closed is
      // still found.
      if (closed_ || Clock::now() >= deadline) return "";
      Bytes more = receiveOnce(50ms);
      pending_.insert(pending_.end(), more.begin(), more.end());
    }
  }

  // True when the console closed within the wait (and nothing else came).
  bool closedByPeer(std::chrono::milliseconds wait = 3s) {
    const auto deadline = Clock::now() + wait;
    while (!closed_ && Clock::now() < deadline) {
      Bytes more = receiveOnce(50ms);
      pending_.insert(pending_.end(), more.begin(), more.end());
    }
    return closed_;
  }

  Bytes& pending() { return pending_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  // Bytes received but not yet handed out. receive() and header() take from the front, and
  // closedByPeer() adds what it reads, so their order of calls decides who gets which bytes.
  Bytes pending_;
};

// Gives the value of one header line, or nullopt when the line is absent, which tests tell apart
// from a line with an empty value.
std::optional<std::string> field(const std::string& header, const std::string& key) {
  // The leading line break ties the match to the start of a line, so a name that merely ends in
  // `key` does not match. The comparison is case-sensitive.
  const std::string needle = "\r\n" + key + ": ";
  const size_t at = header.find(needle);
  if (at == std::string::npos) return std::nullopt;
  const size_t from = at + needle.size();
  return header.substr(from, header.find("\r\n", from) - from);
}

// The regist key goes in as the text given, without conversion, so a test can send a shortened or
// wrong one. The port in the Host line is fixed at 9295, the port the clients connect to.
std::string sessionRequest(const std::string& path, const std::string& host, const std::string& registKey,
                           const std::string& version) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host +
         ":9295\r\nUser-Agent: remoteplay Windows\r\nConnection: close\r\nContent-Length: "
         "0\r\nRP-Registkey: " +
         registKey + "\r\nRp-Version: " + version + "\r\n\r\n";
}

// The split controlPath() repeats for the control channel: 800 and 900 share the old path, 1000000
// and above get the ps5 one, and the rest the ps4 one. So 1000 maps to ps4 and 1000100 to ps5.
std::string sessionPath(int32_t target) {
  if (target == 800 || target == 900) return "/sce/rp/session";
  return target >= 1000000 ? "/sie/ps5/rp/sess/init" : "/sie/ps4/rp/sess/init";
}

std::string controlPath(int32_t target) {
  if (target == 800 || target == 900) return "/sce/rp/session/ctrl";
  return target >= 1000000 ? "/sie/ps5/rp/sess/ctrl" : "/sie/ps4/rp/sess/ctrl";
}

// 32 bytes in the form the console accepts as a client's own device id when it has not been told
// to expect a particular one.
const Bytes kDeviceId = {0x00, 0x18, 0x00, 0x00, 0x00, 0x07, 0x00, 0x40, 0x00, 0x80, 0xd1,
                         0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xdb, 0xdc,
                         0xdd, 0xde, 0xdf, 0xe0, 0,    0,    0,    0,    0,    0};

// The connect request a client sends, its values encrypted at counters 0 to 4; `edit` may
// change the text before it goes.
std::string controlRequest(const sim::RpCipher& cipher, int32_t target, const std::string& host,
                           const sim::Block16& registKey, uint8_t streamingType = 2,
                           const Bytes& deviceId = kDeviceId) {
  // The counter is passed by hand and belongs to the field, not to the order of the calls. A
  // target that leaves out a field therefore does not shift the counters of the others.
  auto value = [&](uint64_t counter, const Bytes& plain) {
    return sim::base64Text(cipher.encrypt(counter, plain));
  };
  // The optional lines below decide how many counters the request uses: 0 to 2 for 800 and 900, 0
  // to 3 for 1000, 0 to 4 for 1000100. The client's first message then continues at 3, 4 or 5.
  const bool ps5 = target >= 1000000;
  std::string text =
      "GET " + controlPath(target) + " HTTP/1.1\r\nHost: " + host +
      ":9295\r\nUser-Agent: remoteplay Windows\r\nConnection: keep-alive\r\nContent-Length: "
      "0\r\nRP-Auth: " +
      value(0, Bytes(registKey.begin(), registKey.end())) + "\r\nRP-Version: " + versionOf(target) +
      "\r\nRP-Did: " + value(1, deviceId) + "\r\nRP-ControllerType: 3\r\nRP-ClientType: 11\r\nRP-OSType: " +
      value(2, Bytes{'W', 'i', 'n', '1', '0', '.', '0', '.', '0', 0}) + "\r\nRP-ConPath: 1\r\n";
  if (ps5) text += "RP-PadProcNo: 3\r\n";
  if (target >= 1000) text += "RP-StartBitrate: " + value(3, Bytes(4, 0)) + "\r\n";
  // The first of the four bytes carries the type. The console reads type 2 as codec 1 and type 3
  // as codec 2, which is why tests pair expectCodec 1 with the default argument and expectCodec 2
  // with a 3.
  if (ps5) text += "RP-StreamingType: " + value(4, Bytes{streamingType, 0, 0, 0}) + "\r\n";
  return text + "\r\n";
}

// A client message framed and encrypted at the client's counter.
Bytes clientFrame(const sim::RpCipher& cipher, uint16_t type, const Bytes& payload, uint64_t counter) {
  // The header stays unencrypted and states the payload's length. The counter is the caller's to
  // choose, so a test can also send a message at one the console does not expect.
  Bytes out = sim::ctrl::header(static_cast<uint32_t>(payload.size()), type);
  const Bytes sealed = cipher.encrypt(counter, payload);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

// One console message as readFrame() returns it. The payload is empty for messages that consist of
// a header alone.
struct Frame {
  uint16_t type = 0;
  Bytes payload;  // decrypted
};

// The next console frame from the client's bytes, decrypted at `counter` (advanced when it has
// a payload).
std::optional<Frame> readFrame(Client& client, const sim::RpCipher& cipher, uint64_t& counter,
                               std::chrono::milliseconds wait = 3s) {
  // `wait` applies to the header and again to the body, so a call can take twice as long. On
  // nullopt the bytes already taken are gone, and the stream cannot be picked up again at a frame
  // boundary.
  const Bytes header = client.receive(8, wait);
  if (header.size() < 8) return std::nullopt;
  // Size and type are big-endian, and the last two header bytes are not looked at. For example 00
  // 00 02 58 00 21 gives 2 * 256 + 88 = 600 payload bytes and type 0x21.
  const uint32_t size =
      (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | header[3];
  Frame frame;
  frame.type = static_cast<uint16_t>((header[4] << 8) | header[5]);
  const Bytes body = client.receive(size, wait);
  if (body.size() < size) return std::nullopt;
  // The counter moves on with a payload only. Were it advanced for a bare header such as the PIN
  // request, every later frame would be decrypted at the wrong position.
  if (size > 0) frame.payload = cipher.decrypt(counter++, body);
  return frame;
}

Bytes sessionIdPayload(const std::string& id) { return bytesOf("J" + id); }

// GoogleTest builds a new fixture for each test, so records and scripted faults do not carry over.
// The servers are created in the test bodies on top of port_ and end before the fixture's members
// do.
class SessionServerTest : public ::testing::Test {
 protected:
  // Sets the target and nonce and leaves the remaining fields, such as registKey and rpKey, at
  // their defaults. Tests change what they need before handing the console to a server.
  sim::SessionConsole consoleFor(int32_t target) {
    sim::SessionConsole console;
    console.target = target;
    console.nonce = kNonce;
    return console;
  }

  sim::RpCipher clientCipher(const sim::SessionConsole& console) {
    // The client's keys, from the nonce it got and its RP key.
    return *sim::sessionCipher(constants(), console.target, kNonce, console.rpKey);
  }

  // The order of declaration matters: port_ is built from the three members above it. Members are
  // destroyed in reverse order, so it also goes before them.
  sim::LoopbackAddress address_;
  sim::PollLoop loop_;
  sim::Recorder recorder_;
  sim::ConsoleTcpPort port_{loop_, recorder_, address_.text()};
};

// ---- Session request ----

TEST_F(SessionServerTest, AnswersEachTargetsRequestWithTheNonceAndClosed) {
  for (int32_t target : {1000100, 1000, 900, 800}) {
    SCOPED_TRACE(target);
    // Made inside the loop so that the previous target's server is gone before the next one uses
    // the same port.
    sim::SessionServer server(loop_, port_, constants(), consoleFor(target));
    Client client(address_.text(), 9295);
    ASSERT_TRUE(client.connected());
    client.send(sessionRequest(sessionPath(target), address_.text(), "7f1e2d3c4b5a69788796a5b4c3d2e1f0",
                               versionOf(target)));
    const std::string answer = client.header();
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
    // field() gives an optional, so a missing RP-Nonce line fails the comparison in the same way
    // as a wrong value.
    EXPECT_EQ(field(answer, "RP-Nonce"), sim::base64Text(kNonce));
    EXPECT_TRUE(client.closedByPeer());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].outcome, sim::SessionRequestRecord::Outcome::Accepted);
    // GoogleTest evaluates the streamed text only when the check fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(requests[0].problems.empty()) << requests[0].problems.front();
  }
}

TEST_F(SessionServerTest, RefusesAsAConsoleDoes) {
  using Outcome = sim::SessionRequestRecord::Outcome;
  sim::SessionConsole console = consoleFor(900);
  // Regist key bytes before the first zero: "7f1e".
  console.registKey = {0x7f, 0x1e, 0x00, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                       0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
  struct Case {
    std::string path, registKey, version;
    std::string statusLine;
    std::optional<std::string> reason, serverVersion;
    Outcome outcome;
    // The number of problems the record must hold. The version mismatch has none although it is
    // refused: it is an ordinary exchange between a client and a console of different versions.
    size_t problems;
  } cases[] = {
      {"/sce/rp/session", "7f1e", "9.0", "HTTP/1.1 200 OK", std::nullopt, std::nullopt, Outcome::Accepted, 0},
      // A 10.0 client meets a 9.0 console.
      {"/sie/ps4/rp/sess/init", "7f1e", "10.0", "HTTP/1.1 403 Forbidden", "80108b11", "9.0",
       Outcome::VersionMismatch, 0},
      {"/sce/rp/session", "7f1e2d3c", "9.0", "HTTP/1.1 403 Forbidden", std::nullopt, std::nullopt,
       Outcome::WrongRegistKey, 2},
      {"/sie/ps5/rp/sess/init", "7f1e", "9.0", "HTTP/1.1 404 Not Found", std::nullopt, std::nullopt,
       Outcome::WrongPath, 2},
  };
  // One server takes all the cases in turn, so the latest record is the current case's. A refusal
  // must not keep it from answering the next request.
  sim::SessionServer server(loop_, port_, constants(), console);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.registKey + " " + c.version);
    Client client(address_.text(), 9295);
    client.send(sessionRequest(c.path, address_.text(), c.registKey, c.version));
    const std::string answer = client.header();
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.statusLine);
    EXPECT_EQ(field(answer, "RP-Application-Reason"), c.reason);
    EXPECT_EQ(field(answer, "RP-Version"), c.serverVersion);
    // The nonce is what the client's keys are made from, so a refused request must not carry one.
    EXPECT_EQ(field(answer, "RP-Nonce").has_value(), c.outcome == Outcome::Accepted);
    EXPECT_TRUE(client.closedByPeer());
    // Read after the answer and the close have been seen, so the last record is this request's and
    // not the previous one's.
    const auto record = server.requests().back();
    EXPECT_EQ(record.outcome, c.outcome);
    EXPECT_EQ(record.problems.size(), c.problems);
  }
}

TEST_F(SessionServerTest, ScriptedAnswersComeFirstInOrder) {
  sim::SessionConsole console = consoleFor(1000);
  // These three answers are used before the one queued below. The last of them is a 200 with a
  // 15-byte nonce, one byte short of a full block, which lets the console send a client a
  // malformed success.
  console.answers = {sim::SessionAnswer::versionMismatch("5.0"), sim::SessionAnswer::refusal(0x80108b10),
                     sim::SessionAnswer::withNonce(Bytes(15, 0xab))};
  sim::SessionServer server(loop_, port_, constants(), console);
  // Queued at run time, it goes behind the configured answers and becomes the fourth. With an
  // empty version the answer has no RP-Version line, as answers[3] shows.
  server.queueAnswer(sim::SessionAnswer::versionMismatch(""));
  const std::string request =
      sessionRequest("/sie/ps4/rp/sess/init", address_.text(), "7f1e2d3c4b5a69788796a5b4c3d2e1f0", "10.0");
  std::vector<std::string> answers;
  // Five requests against four scripted answers: the fifth shows the console going back to its
  // normal behaviour.
  for (int i = 0; i < 5; ++i) {
    Client client(address_.text(), 9295);
    client.send(request);
    answers.push_back(client.header());
  }
  EXPECT_EQ(field(answers[0], "RP-Application-Reason"), "80108b11");
  EXPECT_EQ(field(answers[0], "RP-Version"), "5.0");
  EXPECT_EQ(field(answers[1], "RP-Application-Reason"), "80108b10");
  EXPECT_EQ(field(answers[1], "RP-Nonce"), std::nullopt);
  EXPECT_EQ(answers[2].substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(field(answers[2], "RP-Nonce"), sim::base64Text(Bytes(15, 0xab)));
  EXPECT_EQ(field(answers[3], "RP-Application-Reason"), "80108b11");
  EXPECT_EQ(field(answers[3], "RP-Version"), std::nullopt);
  EXPECT_EQ(field(answers[4], "RP-Nonce"), sim::base64Text(kNonce));  // the script is used up
}

TEST_F(SessionServerTest, StaysSilentOrAcceptsNothing) {
  sim::SessionServer server(loop_, port_, constants(), consoleFor(1000100));
  const std::string request =
      sessionRequest("/sie/ps5/rp/sess/init", address_.text(), "7f1e2d3c4b5a69788796a5b4c3d2e1f0", "1.0");

  // The fault covers the next request alone, which is why the `later` client further down gets a
  // normal answer from the same server.
  server.requestFaults().next({sim::FaultKind::Silent});
  Client silent(address_.text(), 9295);
  silent.send(request);
  // Waiting for the record first proves that the request was read. Without it, the silence checked
  // next could just mean that the console had not got to it yet.
  EXPECT_TRUE(server.waitFor([&] { return server.requests().size() == 1; }, 3s));
  // An empty result could also mean that the console closed, so the next check is needed to tell
  // silence from an end of stream.
  EXPECT_EQ(silent.receiveOnce(300ms), Bytes{});
  EXPECT_FALSE(silent.closedByPeer(100ms));  // held open

  port_.setAccepting(false);
  Client waiting(address_.text(), 9295, 500ms);
  EXPECT_FALSE(waiting.connected());  // its SYN meets a full backlog
  port_.setAccepting(true);
  Client later(address_.text(), 9295);
  ASSERT_TRUE(later.connected());
  later.send(request);
  EXPECT_EQ(field(later.header(), "RP-Nonce"), sim::base64Text(kNonce));
}

TEST_F(SessionServerTest, HoldsTheControlConnectAfterTheNonce) {
  sim::SessionConsole console = consoleFor(1000100);
  console.holdControlConnect = true;
  sim::SessionServer server(loop_, port_, constants(), console);
  Client request(address_.text(), 9295);
  request.send(
      sessionRequest("/sie/ps5/rp/sess/init", address_.text(), "7f1e2d3c4b5a69788796a5b4c3d2e1f0", "1.0"));
  // The answer has to be read before the second connect is tried: the hold starts with the nonce,
  // and the first connection must still get through.
  EXPECT_EQ(field(request.header(), "RP-Nonce"), sim::base64Text(kNonce));
  Client control(address_.text(), 9295, 500ms);
  EXPECT_FALSE(control.connected());
}

TEST_F(SessionServerTest, SharesThePortWithTheRegistrationServer) {
  {
    Client client(address_.text(), 9295);  // no role takes it: the port's own 404
    client.send("POST /sie/ps5/rp/sess/rgst HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(client.header().substr(0, 22), "HTTP/1.1 404 Not Found");
    EXPECT_TRUE(client.closedByPeer());
  }
  // From here on both roles get the port's requests. The 404 above came before this server existed
  // and therefore does not appear in its attempts.
  sim::RegistServer regist(loop_, recorder_, port_, constants(), sim::RegistConsole{});
  sim::SessionServer server(loop_, port_, constants(), consoleFor(1000100));
  {
    Client client(address_.text(), 9295);
    client.send(
        sessionRequest("/sie/ps5/rp/sess/init", address_.text(), "7f1e2d3c4b5a69788796a5b4c3d2e1f0", "1.0"));
    EXPECT_EQ(field(client.header(), "RP-Nonce"), sim::base64Text(kNonce));
  }
  {
    Client client(address_.text(), 9295);  // a registration request too short for its block
    client.send("POST /sie/ps5/rp/sess/rgst HTTP/1.1\r\nRP-Version: 1.0\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(client.header().substr(0, 24), "HTTP/1.1 400 Bad Request");
  }
  {
    Client client(address_.text(), 9295);
    client.send("GET /elsewhere HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(client.header().substr(0, 22), "HTTP/1.1 404 Not Found");
  }
  // The two attempts are the short registration and the unknown path, so a request that neither
  // role knows is recorded by the registration server. The session request is not among them.
  const auto attempts = regist.attempts();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].outcome, sim::RegistAttempt::Outcome::Malformed);
  EXPECT_EQ(attempts[1].outcome, sim::RegistAttempt::Outcome::WrongPath);
  EXPECT_EQ(server.requests().size(), 1u);
}

// ---- Control channel over TCP ----

TEST_F(SessionServerTest, ControlConnectIsCheckedAndAnsweredPerTarget) {
  // firstClientCounter is the number of encrypted values in the target's connect request, since
  // these use the counters from 0 up. 1000100 sends five, so its next client message is due at 5.
  struct Case {
    int32_t target;
    uint64_t firstClientCounter;
  } cases[] = {{1000100, 5}, {1000, 4}, {900, 3}, {800, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    sim::SessionConsole console = consoleFor(c.target);
    // Codec 1 matches the streaming type 2 that controlRequest() sends by default. The targets
    // below 1000000 send no such line, and expecting a codec must not give them a problem.
    console.control.expectCodec = 1;
    console.control.prohibit = 1;
    sim::SessionServer server(loop_, port_, constants(), console);
    const sim::RpCipher cipher = clientCipher(console);
    Client client(address_.text(), 9295);
    client.send(controlRequest(cipher, c.target, address_.text(), console.registKey));
    const std::string answer = client.header();
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(field(answer, "RP-Prohibit"), "1");
    const auto serverType = sim::parseBase64(field(answer, "RP-Server-Type").value_or(""));
    ASSERT_TRUE(serverType);
    // The server type decrypts at the console's counter 0 to 16 bytes, the first being 2 and the
    // rest zero. It uses up that counter, so the session id comes at 1.
    Bytes expectedType(16, 0);
    expectedType[0] = 2;
    EXPECT_EQ(cipher.decrypt(0, *serverType), expectedType);
    // The session id follows at the console's counter 1.
    uint64_t consoleCounter = 1;
    auto first = readFrame(client, cipher, consoleCounter);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, sim::ctrl::kSessionId);
    EXPECT_EQ(first->payload, sessionIdPayload(sim::kDefaultSessionId));

    const auto records = server.control().connectRequests();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].problems.empty()) << records[0].problems.front();
    ASSERT_TRUE(records[0].deviceId);
    EXPECT_TRUE(std::equal(kDeviceId.begin(), kDeviceId.end(), records[0].deviceId->begin()));
    // The codec is taken from RP-StreamingType, which the ps5 request alone carries. For the other
    // targets it must stay unset and not fall back to some default.
    EXPECT_EQ(records[0].codec, c.target >= 1000000 ? std::optional<int32_t>(1) : std::nullopt);
    EXPECT_EQ(server.control().clientCounter(), c.firstClientCounter);
  }
}

TEST_F(SessionServerTest, ControlConnectDeviationsAreProblems) {
  sim::SessionConsole console = consoleFor(1000100);
  // The baseline request is built with streaming type 3, which is codec 2, so the unedited text
  // has no problems and a deviation shows up as exactly one.
  console.control.expectCodec = 2;
  sim::SessionServer server(loop_, port_, constants(), console);
  const sim::RpCipher cipher = clientCipher(console);
  struct Case {
    std::string name;
    // Gets the correct request and returns the one to send. Plain lines are edited in the text,
    // while encrypted values need a new request, so those cases ignore the argument.
    std::function<std::string(std::string)> edit;
    std::string problem;  // the start of the one problem expected
    // Of these deviations the wrong regist key alone is refused. The others are recorded as
    // problems but still answered with 200, so a client under test can carry on.
    std::string statusLine;
  } cases[] = {
      {"as sent", [](std::string t) { return t; }, "", "HTTP/1.1 200 OK"},
      {"codec 1 where 2 is expected",
       [&](std::string) { return controlRequest(cipher, 1000100, address_.text(), console.registKey, 2); },
       "RP-StreamingType names codec 1", "HTTP/1.1 200 OK"},
      {"no pad line", [](std::string t) { return t.replace(t.find("RP-PadProcNo: 3\r\n"), 17, ""); },
       "header lines", "HTTP/1.1 200 OK"},
      {"another regist key",
       [&](std::string) {
         sim::Block16 other = console.registKey;
         // One flipped bit in the last byte is enough to be refused, so the console compares the
         // whole key. The streaming type stays 3 here, or the codec would add a second problem.
         other[15] ^= 1;
         return controlRequest(cipher, 1000100, address_.text(), other, 3);
       },
       "RP-Auth is not the regist key", "HTTP/1.1 403 Forbidden"},
      {"keep-alive missing", [](std::string t) { return t.replace(t.find("keep-alive"), 10, "close"); },
       "Connection \"close\"", "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(address_.text(), 9295);
    client.send(c.edit(controlRequest(cipher, 1000100, address_.text(), console.registKey, 3)));
    const std::string answer = client.header();
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.statusLine);
    const auto record = server.control().connectRequests().back();
    if (c.problem.empty()) {
      EXPECT_TRUE(record.problems.empty()) << record.problems.front();
    } else {
      ASSERT_EQ(record.problems.size(), 1u) << record.problems.front();
      EXPECT_EQ(record.problems[0].substr(0, c.problem.size()), c.problem);
    }
  }
}

// RP-Did is recorded as decrypted; it must have a client's own form unless the console expects a
// given id, which it must then be exactly.
TEST_F(SessionServerTest, ControlConnectChecksTheDeviceIdAgainstTheOneExpected) {
  Bytes ownId(32, 0);
  ownId[17] = 0x01;  // one non-zero byte anywhere: not of the client's own form
  // The config takes the id as a fixed array while the request takes a vector, so the same 32
  // bytes are kept in both forms.
  std::array<uint8_t, 32> expected{};
  std::copy(ownId.begin(), ownId.end(), expected.begin());
  struct Case {
    std::string name;
    bool expectOwn;
    Bytes sent;
    std::string problem;
  } cases[] = {
      {"the client's own form", false, kDeviceId, ""},
      {"a given id, none expected", false, ownId, "RP-Did is not a device id"},
      {"the expected id", true, ownId, ""},
      {"the client's own form where one is expected", true, kDeviceId,
       "RP-Did is not the expected device id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SessionConsole console = consoleFor(1000100);
    // Left unset in the other cases, where the console checks the form of the id instead of its
    // exact value.
    if (c.expectOwn) console.control.expectDeviceId = expected;
    sim::SessionServer server(loop_, port_, constants(), console);
    const sim::RpCipher cipher = clientCipher(console);
    Client client(address_.text(), 9295);
    client.send(controlRequest(cipher, 1000100, address_.text(), console.registKey, 2, c.sent));
    const std::string answer = client.header();
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
    // The server is new for each case, so the request is its first record. A wrong device id is
    // still answered with 200 and recorded as sent.
    const auto record = server.control().connectRequests().at(0);
    ASSERT_TRUE(record.deviceId);
    EXPECT_EQ(Bytes(record.deviceId->begin(), record.deviceId->end()), c.sent);
    if (c.problem.empty()) {
      EXPECT_TRUE(record.problems.empty()) << record.problems.front();
    } else {
      EXPECT_EQ(record.problems, std::vector<std::string>{c.problem});
    }
  }
}

TEST_F(SessionServerTest, ControlRecordsClientMessagesAtTheirCounters) {
  sim::SessionConsole console = consoleFor(1000);
  // Without a session id the console sends nothing on its own after the answer, so this test can
  // deal with the client's messages alone.
  console.control.sessionId.reset();
  sim::SessionServer server(loop_, port_, constants(), console);
  const sim::RpCipher cipher = clientCipher(console);
  Client client(address_.text(), 9295);
  client.send(controlRequest(cipher, 1000, address_.text(), console.registKey));
  ASSERT_FALSE(client.header().empty());
  // Features at 4, 5, 6; a heartbeat reply without payload uses no counter value.
  Bytes joined = clientFrame(cipher, sim::ctrl::kToggleMicMute, {0x00, 0x01, 0x01, 0x59}, 4);
  const Bytes reply = sim::ctrl::header(0, sim::ctrl::kHeartbeatReply);
  joined.insert(joined.end(), reply.begin(), reply.end());
  client.send(joined);
  const Bytes split = clientFrame(cipher, sim::ctrl::kToggleMicMute, {0x00, 0x01, 0x01, 0x59}, 5);
  // Cuts the frame inside its 8-byte header, so the console has to keep an incomplete header
  // between reads. The pause below gives it time to read the first part separately.
  client.send(Bytes(split.begin(), split.begin() + 6));
  std::this_thread::sleep_for(100ms);
  client.send(Bytes(split.begin() + 6, split.end()));
  // The console is at 6 here but the message was encrypted at 7. It must be recorded under the
  // console's own counter, 6, and with a problem.
  client.send(clientFrame(cipher, sim::ctrl::kFeaturesDone, {0, 0, 0, 0}, 7));  // one counter too far
  // There is no payload, so the counter argument has no effect and the record holds none.
  client.send(clientFrame(cipher, sim::ctrl::kGotoBed, {}, 0));

  // The standby request is the last message sent and the connection keeps their order, so once it
  // is counted the other four have been recorded too.
  ASSERT_TRUE(server.control().waitFor([&] { return server.control().standbyCount() == 1; }, 3s));
  const auto messages = server.control().clientMessages();
  ASSERT_EQ(messages.size(), 5u);
  const uint16_t types[] = {sim::ctrl::kToggleMicMute, sim::ctrl::kHeartbeatReply, sim::ctrl::kToggleMicMute,
                            sim::ctrl::kFeaturesDone, sim::ctrl::kGotoBed};
  const std::optional<uint64_t> counters[] = {4, std::nullopt, 5, 6, std::nullopt};
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i].type, types[i]);
    EXPECT_EQ(messages[i].counter, counters[i]);
    // Index 3 is the message with the wrong counter. It must have a problem, and the others must
    // have none.
    EXPECT_EQ(messages[i].problem.empty(), i != 3) << messages[i].problem;
  }
  EXPECT_GE(messages[2].at, messages[0].at);
}

TEST_F(SessionServerTest, ControlPinScriptRefusesOnceThenAcceptsAndSendsTheSessionId) {
  sim::SessionConsole console = consoleFor(1000100);
  console.control.requestPin = true;
  console.control.pin = "12345678";
  // Refuses the first PIN even if it is right, so a client's retry can be tested without sending a
  // wrong one.
  console.control.refusePins = 1;
  sim::SessionServer server(loop_, port_, constants(), console);
  const sim::RpCipher cipher = clientCipher(console);
  Client client(address_.text(), 9295);
  client.send(controlRequest(cipher, 1000100, address_.text(), console.registKey));
  ASSERT_FALSE(client.header().empty());
  // The server type took counter 0. The PIN request has no payload and leaves this at 1, the three
  // results use 1 to 3, and the session id is read at 4.
  uint64_t consoleCounter = 1;
  auto request = readFrame(client, cipher, consoleCounter);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->type, sim::ctrl::kLoginPinRequest);
  EXPECT_TRUE(request->payload.empty());

  // The connect request used 0 to 4. The PINs take 5, 6 and 7, so a refused PIN uses up a counter
  // as well.
  uint64_t clientCounter = 5;
  struct Step {
    std::string pin;
    uint8_t result;
  } steps[] = {{"12345678", 1}, {"00000000", 1}, {"12345678", 0}};  // refused once, wrong, right
  for (const Step& step : steps) {
    SCOPED_TRACE(step.pin);
    client.send(clientFrame(cipher, sim::ctrl::kLoginPin, bytesOf(step.pin), clientCounter++));
    auto result = readFrame(client, cipher, consoleCounter);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->type, sim::ctrl::kLoginResult);
    EXPECT_EQ(result->payload, Bytes{step.result});
  }
  // The session id is due after the accepted PIN. Had a refusal already released it, readFrame()
  // would have met it in place of the next login result.
  auto id = readFrame(client, cipher, consoleCounter);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->type, sim::ctrl::kSessionId);
  EXPECT_EQ(id->payload, sessionIdPayload(sim::kDefaultSessionId));
  EXPECT_EQ(server.control().pinsReceived(), 3u);
  EXPECT_EQ(server.control().clientMessages(sim::ctrl::kLoginPin).at(2).payload, bytesOf("12345678"));
}

TEST_F(SessionServerTest, ControlSendsJoinedSplitRawAndCloses) {
  sim::SessionConsole console = consoleFor(1000100);
  console.control.serverType.reset();  // no server type: the first message is at counter 0
  console.control.sessionId.reset();
  sim::SessionServer server(loop_, port_, constants(), console);
  const sim::RpCipher cipher = clientCipher(console);
  Client client(address_.text(), 9295);
  client.send(controlRequest(cipher, 1000100, address_.text(), console.registKey));
  const std::string answer = client.header();
  EXPECT_EQ(field(answer, "RP-Server-Type"), std::nullopt);
  // The sends below need a connection that the control console counts as connected, and seeing the
  // answer on the client's side does not prove that.
  ASSERT_TRUE(server.control().waitFor([&] { return server.control().connected(); }, 3s));

  // Two in one write arrive in one receive.
  const sim::ctrl::Message two[] = {sim::ctrl::displayState(1), sim::ctrl::heartbeatRequest()};
  ASSERT_TRUE(server.control().sendJoined(two));
  // receiveOnce() shows what a single read brings, where receive() would hide the boundaries by
  // collecting. The 17 bytes are a header with one payload byte and a bare header.
  const Bytes both = client.receiveOnce(3s);
  ASSERT_EQ(both.size(), 8u + 1 + 8);
  // The display state uses counter 0 and the heartbeat request none, so the keyboard message below
  // is decrypted at 1.
  EXPECT_EQ(cipher.decrypt(0, Bytes{both[8]}), Bytes{1});

  // A split one: first the header's first 5 bytes alone, then the rest.
  ASSERT_TRUE(server.control().sendSplit(sim::ctrl::keyboardOpened("hi"), 5, 300ms));
  ASSERT_TRUE(server.control().send(sim::ctrl::keyboardClosed()));  // waits behind the split one
  EXPECT_EQ(client.receiveOnce(3s).size(), 5u);
  // What is left is 3 header bytes, a payload of 34 (32 bytes before the text and 2 for "hi") and
  // the 8-byte header of the message that waited. Had that one overtaken, the read above would not
  // have been 5 bytes.
  const Bytes rest = client.receive(3 + 34 + 8);
  ASSERT_EQ(rest.size(), 3u + 34 + 8);
  const Bytes opened = cipher.decrypt(1, Bytes(rest.begin() + 3, rest.begin() + 37));
  EXPECT_EQ(opened[31], 2);  // the text's length at 28..31
  EXPECT_EQ(std::string(opened.begin() + 32, opened.end()), "hi");
  // Byte 5 of a header is the low byte of its type, and the second header starts at 3 + 34.
  EXPECT_EQ(rest[3 + 34 + 5], sim::ctrl::kKeyboardClosed & 0xff);

  // Announces 600 payload bytes that do not follow, as a test of a client's handling of bad
  // lengths would need. Raw bytes use no counter and are not listed in sentMessages(), which stays
  // at four.
  ASSERT_TRUE(server.control().sendRaw(sim::ctrl::header(600, sim::ctrl::kKeyboardOpened)));
  EXPECT_EQ(client.receive(8), sim::ctrl::header(600, 0x0021));
  const auto sent = server.control().sentMessages();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].counter, 1u);
  EXPECT_EQ(sent[3].counter, std::nullopt);

  server.control().close();
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_FALSE(server.control().connectionOpen());
  // After close() a send must report failure, so a test script notices that its message did not go
  // out.
  EXPECT_FALSE(server.control().send(sim::ctrl::heartbeatRequest()));
}

TEST_F(SessionServerTest, ControlStaysSilentForTheFirstConnectThenAnswersTheNext) {
  sim::SessionConsole console = consoleFor(1000100);
  console.control.silentConnects = 1;
  sim::SessionServer server(loop_, port_, constants(), console);
  const sim::RpCipher cipher = clientCipher(console);
  // The same text is sent on both connections. It is encrypted at counters 0 to 4, so the second
  // connect must be checked with the counters starting again from 0.
  const std::string request = controlRequest(cipher, 1000100, address_.text(), console.registKey);
  Client first(address_.text(), 9295);
  first.send(request);
  // `first` stays open beyond this wait, so the second connect arrives while the console still
  // holds the silent one.
  EXPECT_EQ(first.header(400ms), "");
  Client second(address_.text(), 9295);  // the client's resend on a new connection
  second.send(request);
  EXPECT_EQ(second.header().substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(first.closedByPeer());  // replaced by the newer connection
  const auto records = server.control().connectRequests();
  ASSERT_EQ(records.size(), 2u);
  // An unanswered connect is still recorded, with status 0, so a test can count a client's
  // attempts.
  EXPECT_EQ(records[0].answeredStatus, 0);
  EXPECT_EQ(records[1].answeredStatus, 200);
}

// ---- Control over another carrier ----

TEST(ControlConsole, RunsOverAnyCarrierWithTheInternetPathsCounters) {
  // No sockets here: the carrier is a pair of callbacks, one taking the console's bytes and one
  // called on close, and the client's bytes are handed to consume() directly.
  sim::PollLoop loop;
  const sim::RpCipher cipher = *sim::sessionCipher(constants(), 1000100, kNonce, sim::SessionConsole{}.rpKey);
  sim::ControlConfig config;
  config.registKey = sim::SessionConsole{}.registKey;
  // Changes the client counters the console expects. Over TCP the first message after this request
  // would be at 5; on this path the count starts at 6.
  config.internetPath = true;
  config.requestPin = true;
  config.pin = "4321";
  sim::ControlConsole control(loop, cipher, config);
  // Guards `out`, which is filled from the loop and read by the test.
  std::mutex mutex;
  Bytes out;
  bool closed = false;
  // Attaching and consuming are done on the loop. runSync() returns when they have finished, so
  // the messages can be checked afterwards without waiting.
  loop.runSync([&] {
    control.attach({[&](Bytes bytes) {
                      std::lock_guard lock(mutex);
                      out.insert(out.end(), bytes.begin(), bytes.end());
                    },
                    [&] { closed = true; }});
    control.consume(bytesOf(controlRequest(cipher, 1000100, "127.0.0.9", config.registKey)));
    // The reliable-UDP path: messages from counter 6, its PIN at the counter's low bits minus 1.
    control.consume(clientFrame(cipher, sim::ctrl::kLoginPin, bytesOf("4321"), 5));
    control.consume(clientFrame(cipher, sim::ctrl::kToggleMicMute, {0x00, 0x01, 0x01, 0x59}, 7));
  });
  const auto messages = control.clientMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].counter, 5u);
  EXPECT_EQ(messages[0].payload, bytesOf("4321"));
  EXPECT_EQ(messages[1].counter, 7u);
  EXPECT_TRUE(messages[1].problem.empty()) << messages[1].problem;
  // Answer, PIN request, login success, session id: in order on the carrier.
  std::lock_guard lock(mutex);
  const std::string text = textOf(out);
  const size_t end = text.find("\r\n\r\n") + 4;
  // Room for the three frame headers behind the answer, so the fixed offsets below stay within the
  // buffer.
  ASSERT_GT(out.size(), end + 8 * 3);
  EXPECT_EQ(out[end + 5], sim::ctrl::kLoginPinRequest);
  EXPECT_EQ(out[end + 8 + 5], sim::ctrl::kLoginResult);
  // The PIN request is 8 bytes and the login result's header another 8, so the result's one
  // payload byte is at end + 16 and the session id's header starts at end + 17. The result is the
  // first payload after the server type, hence counter 1.
  EXPECT_EQ(cipher.decrypt(1, Bytes{out[end + 16]}), Bytes{0});
  EXPECT_EQ(out[end + 17 + 5], sim::ctrl::kSessionId);
  loop.runSync([&] { control.close(); });
  EXPECT_TRUE(closed);
}

// ---- The whole console ----

TEST(SimulatedConsole, RunsEveryRoleOnOneAddressAndQuitsOnStandby) {
  sim::LoopbackAddress address;
  sim::PollLoop loop;
  sim::Recorder recorder;
  sim::SimulatedConsoleConfig config;
  config.session.nonce = kNonce;
  config.regist = sim::RegistConsole{};
  config.stream.profiles = {*sim::loadVideoFixture(CORVEL_SOURCE_DIR, "h264_160x90_bt601.h264")};
  // A standby request from the client starts the quit. Its order and gap then set the steps: the
  // control connection closes first, and the stream's disconnect is attempted 200 ms later.
  config.quit.onStandby = true;
  config.quit.order = sim::QuitScript::Order::CloseThenDisconnect;
  config.quit.gap = 200ms;
  sim::SimulatedConsole console(loop, recorder, address.text(), constants(), config);
  // The test sets neither value for the stream. The console has to fill in both itself, so that
  // the stream agrees with the session and control roles.
  EXPECT_EQ(console.stream().config().takion.version, 12);
  EXPECT_EQ(console.stream().config().sessionId, sim::kDefaultSessionId);

  {
    Client request(address.text(), 9295);
    request.send(
        sessionRequest("/sie/ps5/rp/sess/init", address.text(), "7f1e2d3c4b5a69788796a5b4c3d2e1f0", "1.0"));
    EXPECT_EQ(field(request.header(), "RP-Nonce"), sim::base64Text(kNonce));
  }
  // Made for 1000100 without setting config.session.target, so it relies on that being the default
  // target. A different default would make the connect request unreadable to the console.
  const sim::RpCipher cipher = *sim::sessionCipher(constants(), 1000100, kNonce, config.session.rpKey);
  Client control(address.text(), 9295);
  control.send(controlRequest(cipher, 1000100, address.text(), config.session.registKey));
  ASSERT_FALSE(control.header().empty());
  uint64_t consoleCounter = 1;
  auto id = readFrame(control, cipher, consoleCounter);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->type, sim::ctrl::kSessionId);
  // What the client asked for so far: the connect request's codec and device id, no stream yet.
  const sim::AskedStream asked = console.asked();
  // Codec 1 comes from the connect request's default streaming type 2. The picture size, frame
  // rate and video codec below stay unset until a stream client asks for them.
  EXPECT_EQ(asked.streamingCodec, 1);
  ASSERT_TRUE(asked.deviceId);
  EXPECT_EQ(Bytes(asked.deviceId->begin(), asked.deviceId->end()), kDeviceId);
  EXPECT_FALSE(asked.width || asked.maxFps || asked.videoCodec);
  // The message has no payload, so the bare header is the whole of it: nothing is encrypted and no
  // client counter is used.
  control.send(sim::ctrl::header(0, sim::ctrl::kGotoBed));
  EXPECT_TRUE(control.closedByPeer());
  EXPECT_EQ(console.standbyReceived(), 1u);
  EXPECT_EQ(console.quitsRun(), 1u);
  // The connection's close is the first step, while the disconnect follows after the gap, so the
  // list may hold one entry at this point.
  ASSERT_TRUE(console.control().waitFor([&] { return console.quitSteps().size() == 2; }, 3s));
  const auto steps = console.quitSteps();
  EXPECT_EQ(steps[0].kind, sim::QuitStep::Kind::Close);
  EXPECT_TRUE(steps[0].done);
  EXPECT_EQ(steps[1].kind, sim::QuitStep::Kind::Disconnect);
  EXPECT_FALSE(steps[1].done);  // no stream client to tell
  EXPECT_GE(steps[1].at - steps[0].at, 200ms);
}

}  // namespace
