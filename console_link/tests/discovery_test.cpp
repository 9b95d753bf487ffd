// Discovery and wake-up: request bytes on the wire, the answer table, the local-port fallback,
// IPv6 selection and the discovery thread's start and quiet stop. Traffic stays on 127.0.0.4x and
// ::1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console_link/core/discovery/discovery.h"
#include "console_link/tests/udp_probe.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/test_support/private_network.h"

namespace {

using core::ErrorCode;

using test_support::UdpProbe;

// Takes the port in host byte order and converts it here, so callers pass plain numbers.
sockaddr_in ipv4(const char* address, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, address, &addr.sin_addr);
  return addr;
}

// Adds each comparison as 0 or 1, so only lines at exactly the error level count; warnings do not.
size_t errorLines(const sim::LogCapture& logs) {
  size_t n = 0;
  for (const sim::LogLine& line : logs.lines()) n += line.level == core::kLogError;
  return n;
}

// Asks the kernel which port the socket got, because the discovery may have settled on any of
// several. The address is read as IPv4, so the discovery must have been opened with AF_INET.
uint16_t localPort(const core::Discovery& discovery) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  getsockname(discovery.socket, reinterpret_cast<sockaddr*>(&addr), &length);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// A search carries no credential line. The wake-up case uses the largest 64-bit value, which would
// come out as -1 if the credential were printed as signed.
TEST(DiscoveryRequest, SearchAndWakeupTextsAreExact) {
  struct Case {
    core::DiscoveryPacket packet;
    std::string text;
  } cases[] = {
      {{core::DiscoveryCmd::Search, "00030010", 0},
       "SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00030010\n"},
      {{core::DiscoveryCmd::Search, "00020020", 0},
       "SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00020020\n"},
      {{core::DiscoveryCmd::Wakeup, "00030010", 18446744073709551615ull},
       "WAKEUP * "
       "HTTP/1.1\nclient-type:vr\nauth-type:R\nmodel:w\napp-type:r\nuser-credential:18446744073709551615\n"
       "device-discovery-protocol-version:00030010\n"},
  };
  for (const Case& c : cases) {
    char out[core::kDiscoveryRequestMax];
    size_t length = 0;
    ASSERT_EQ(core::discovery_format_request(&c.packet, out, &length), ErrorCode::Success);
    // The string is built from the returned length, so the length must cover the text alone,
    // without a terminating zero.
    EXPECT_EQ(std::string(out, length), c.text);
  }
}

// A missing version and a command outside the enum both give Unknown, while a version too long for
// the request buffer gives BufTooSmall.
TEST(DiscoveryRequest, BadPacketsAreRefused) {
  char out[core::kDiscoveryRequestMax];
  size_t length = 0;
  core::DiscoveryPacket noVersion{core::DiscoveryCmd::Search, nullptr, 0};
  EXPECT_EQ(core::discovery_format_request(&noVersion, out, &length), ErrorCode::Unknown);
  core::DiscoveryPacket badCmd{static_cast<core::DiscoveryCmd>(2), "00030010", 0};
  EXPECT_EQ(core::discovery_format_request(&badCmd, out, &length), ErrorCode::Unknown);
  const std::string longVersion(500, '7');
  core::DiscoveryPacket tooLong{core::DiscoveryCmd::Search, longVersion.c_str(), 0};
  EXPECT_EQ(core::discovery_format_request(&tooLong, out, &length), ErrorCode::BufTooSmall);
}

TEST(DiscoverySend, DatagramIsTheTextAndItsZeroByte) {
  // Port 0 lets the kernel pick a free port; getsockname below reads it back as the destination.
  UdpProbe console(AF_INET, "127.0.0.41", 0);
  ASSERT_TRUE(console.bound());
  sockaddr_in to{};
  socklen_t length = sizeof to;
  getsockname(console.fd(), reinterpret_cast<sockaddr*>(&to), &length);

  core::Discovery discovery;
  ASSERT_EQ(core::discovery_init(&discovery, nullptr, AF_INET), ErrorCode::Success);
  core::DiscoveryPacket packet{core::DiscoveryCmd::Search, "00030010", 0};
  ASSERT_EQ(core::discovery_send(&discovery, &packet, reinterpret_cast<sockaddr*>(&to), sizeof to),
            ErrorCode::Success);
  const std::string text = "SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00030010\n";
  // One byte more goes out than discovery_format_request counts: the zero after the text is part
  // of the datagram.
  EXPECT_EQ(console.receive(), text + '\0');

  // A destination of the other family is refused before anything is sent.
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  EXPECT_EQ(core::discovery_send(&discovery, &packet, reinterpret_cast<sockaddr*>(&v6), sizeof v6),
            ErrorCode::InvalidData);
  core::discovery_fini(&discovery);
  // After fini the socket is -1, the same value a refused init leaves behind.
  EXPECT_EQ(discovery.socket, -1);
}

TEST(DiscoverySend, FailedIpv6SendIsReported) {
  core::Discovery discovery;
  ASSERT_EQ(core::discovery_init(&discovery, nullptr, AF_INET6), ErrorCode::Success);
  // Port 0 is refused by the kernel: the send fails before anything leaves the socket.
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = 0;
  to.sin6_addr = in6addr_loopback;
  core::DiscoveryPacket packet{core::DiscoveryCmd::Search, "00030010", 0};
  // The family matches the socket here, so the call gets past the check that gives InvalidData and
  // reports the failed send as Network.
  EXPECT_EQ(core::discovery_send(&discovery, &packet, reinterpret_cast<sockaddr*>(&to), sizeof to),
            ErrorCode::Network);
  core::discovery_fini(&discovery);
}

TEST(DiscoveryInit, UnknownFamilyOpensNothing) {
  core::Discovery discovery;
  EXPECT_EQ(core::discovery_init(&discovery, nullptr, AF_UNIX), ErrorCode::InvalidData);
  EXPECT_EQ(discovery.socket, -1);
}

// Takes every port of 9303..9319 and opens a discovery, which must bind elsewhere.
void expectFallbackToAnyPort() {
  // The sockets stay open until the checks are done; closing one earlier would give the discovery
  // a port inside the range.
  std::vector<int> held;
  for (uint16_t port = core::kDiscoveryLocalPortFirst; port <= core::kDiscoveryLocalPortLast; port++) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The wildcard address claims the port on every local IPv4 address, so the discovery cannot
    // get it on a narrower one. A bind that fails here is fine too, because the port is then
    // already taken.
    sockaddr_in addr = ipv4("0.0.0.0", port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      held.push_back(fd);
    } else {
      close(fd);  // held by someone else
    }
  }
  sim::LogCapture logs;
  core::Log log;
  core::log_init(&log, core::kLogAll, sim::LogCapture::callback, &logs);
  core::Discovery discovery;
  ASSERT_EQ(core::discovery_init(&discovery, &log, AF_INET), ErrorCode::Success);
  const uint16_t port = localPort(discovery);
  EXPECT_TRUE(port < core::kDiscoveryLocalPortFirst || port > core::kDiscoveryLocalPortLast) << port;
  // The range 9303..9319 has 17 ports. The first 16 failures each move on to the next port, and
  // the failure on 9319 leads to the random one.
  EXPECT_EQ(logs.count("trying one higher"), 16u);
  EXPECT_EQ(logs.count("Discovery failed to bind port 9319, trying random"), 1u);
  // Running out of preferred ports is an expected case, so none of these messages may be logged as
  // an error.
  EXPECT_EQ(errorLines(logs), 0u);
  core::discovery_fini(&discovery);
  for (int fd : held) close(fd);
}

TEST(DiscoveryInit, FallsBackToAnyPortWhenTheRangeIsTaken) {
  // Other tests open discoveries at the same time and let their ports go again; in a network
  // namespace of its own the range stays taken. Without one, the machine's ports have to do.
  std::string unavailable;
  // On Linux a network namespace belongs to the thread that enters it, so a short-lived thread
  // leaves the rest of the test process where it was. The check has to run inside this thread,
  // because its sockets are created in that thread's namespace.
  std::thread inside([&] {
    unavailable = test_support::enterPrivateNetwork();
    if (unavailable.empty()) expectFallbackToAnyPort();
  });
  // The join must come before the next line reads the string that the thread writes.
  inside.join();
  // A non-empty text means the private namespace could not be entered and the check has not run
  // yet, so it runs here on the machine's own ports.
  if (!unavailable.empty()) expectFallbackToAnyPort();
}

// Parses one answer text from 127.0.0.42.
struct Parsed {
  ErrorCode err;
  core::DiscoveryHost host;
  // The text and the address buffer are kept beside the host, so pointers the parser may leave
  // into them stay valid while the fields are checked.
  std::string buffer;
  char address[64];
};

void parse(Parsed* out, const std::string& text) {
  // The parser is handed writable memory, so it works on a copy and the caller's text stays as it
  // was.
  out->buffer = text;
  sockaddr_in sender = ipv4("127.0.0.42", core::kDiscoveryPortPs5);
  out->err =
      core::discovery_parse_response(&out->host, out->buffer.data(), out->buffer.size(),
                                     reinterpret_cast<sockaddr*>(&sender), out->address, sizeof out->address);
}

// Building a std::string from a null pointer is undefined. This turns an absent field into a
// visible text, so a missing key shows up as an ordinary mismatch.
std::string str(const char* text) { return text ? text : "(absent)"; }

// The status number alone picks the state. A number without a state of its own, such as 500, still
// parses with Success and gives Unknown, and a key the parser does not know is passed over.
TEST(DiscoveryAnswer, StatusGivesTheStateAndEveryKeyIsRead) {
  const std::string keys =
      "host-id:AABBCCDDEEFF\nhost-type:PS5\nhost-name:Living room\nhost-request-port:997\n"
      "device-discovery-protocol-version:00030010\nsystem-version:09400003\nrunning-app-titleid:PPSA01\n"
      "running-app-name:Game\nunknown-key:ignored\n";
  const struct {
    const char* status;
    core::DiscoveryHostState state;
  } cases[] = {{"200 Ok", core::DiscoveryHostState::Ready},
               {"620 Server Standby", core::DiscoveryHostState::Standby},
               {"500 Error", core::DiscoveryHostState::Unknown}};
  for (const auto& c : cases) {
    Parsed p;
    parse(&p, std::string("HTTP/1.1 ") + c.status + "\n" + keys);
    ASSERT_EQ(p.err, ErrorCode::Success) << c.status;
    EXPECT_EQ(p.host.state, c.state) << c.status;
    EXPECT_EQ(str(p.host.host_id), "AABBCCDDEEFF");
    EXPECT_EQ(str(p.host.host_type), "PS5");
    EXPECT_EQ(str(p.host.host_name), "Living room");
    EXPECT_EQ(p.host.host_request_port, 997);
    EXPECT_EQ(str(p.host.system_version), "09400003");
    EXPECT_EQ(str(p.host.running_app_titleid), "PPSA01");
    EXPECT_EQ(str(p.host.running_app_name), "Game");
    // The address comes from the sender of the datagram; no key in the answer carries it.
    EXPECT_EQ(str(p.host.host_addr), "127.0.0.42");
    EXPECT_TRUE(core::discovery_host_is_ps5(&p.host));
  }
}

TEST(DiscoveryAnswer, AbsentRepeatedAndOddValues) {
  Parsed p;
  // Repeated keys: the first occurrence wins. The port is read with automatic base.
  parse(&p,
        "HTTP/1.1 200 Ok\r\nhost-name:first\r\nhost-request-port:0x3e5\r\nhost-name:second\r\n"
        "device-discovery-protocol-version:00020020\r\n");
  ASSERT_EQ(p.err, ErrorCode::Success);
  // The lines end in \r\n here, so this also shows that the \r does not stay on the value.
  EXPECT_EQ(str(p.host.host_name), "first");
  // 0x3e5 is 3 * 256 + 14 * 16 + 5 = 997, the same port as in the decimal case.
  EXPECT_EQ(p.host.host_request_port, 997);
  // Absent keys leave null pointers rather than empty strings, so users of a host must check
  // before reading them.
  EXPECT_EQ(p.host.host_id, nullptr);
  EXPECT_EQ(p.host.system_version, nullptr);
  EXPECT_FALSE(core::discovery_host_is_ps5(&p.host));

  parse(&p, "HTTP/1.1 200 Ok\nhost-name:no version\n");
  ASSERT_EQ(p.err, ErrorCode::Success);
  // The same Parsed still held port 997 from the call before, so zero here shows that nothing
  // carries over from an earlier answer.
  EXPECT_EQ(p.host.host_request_port, 0);
  EXPECT_FALSE(core::discovery_host_is_ps5(&p.host));

  // Refused are a request line in place of an answer, a status that is not a number, and text with
  // no HTTP line at all.
  for (const char* bad : {"SRCH * HTTP/1.1\nhost-name:x\n", "HTTP/1.1 abc\nhost-name:x\n", "garbage"}) {
    parse(&p, bad);
    EXPECT_EQ(p.err, ErrorCode::InvalidData) << bad;
  }
}

// Collects hosts on the discovery thread while the test thread polls size(), hence the mutex
// around both. The texts are copied into strings, so nothing depends on the host once the callback
// has returned.
struct Answers {
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<std::string> addresses;
  static void onHost(const core::DiscoveryHost* host, void* user) {
    auto* self = static_cast<Answers*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->names.push_back(str(host->host_name));
    self->addresses.push_back(str(host->host_addr));
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return names.size();
  }
};

TEST(DiscoveryThread, HandsAnswersToTheCallbackAndStopsQuietly) {
  sim::LogCapture logs;
  core::Log log;
  core::log_init(&log, core::kLogAll, sim::LogCapture::callback, &logs);
  core::Discovery discovery;
  ASSERT_EQ(core::discovery_init(&discovery, &log, AF_INET), ErrorCode::Success);
  Answers answers;
  core::DiscoveryThread thread;
  ASSERT_EQ(core::discovery_thread_start(&thread, &discovery, Answers::onHost, &answers), ErrorCode::Success);

  UdpProbe console(AF_INET, "127.0.0.43", 0);
  // The discovery may hold any port of its range or a random one, so the answers go to the port it
  // really got.
  sockaddr_in to = ipv4("127.0.0.1", localPort(discovery));
  // The invalid answer sits between two valid ones: it must be logged once and skipped, and the
  // thread must go on to read the next.
  for (const std::string& answer : {std::string("HTTP/1.1 200 Ok\nhost-name:one\n"), std::string("not http"),
                                    std::string("HTTP/1.1 620 Server Standby\nhost-name:two\n")}) {
    sendto(console.fd(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Waits at most 200 * 5 ms = 1 s and stops as soon as both hosts are in.
  for (int i = 0; i < 200 && answers.size() < 2; i++) usleep(5000);

  // The checks below read the vectors without the mutex, so the thread has to be stopped first.
  EXPECT_EQ(core::discovery_thread_stop(&thread), ErrorCode::Success);
  EXPECT_EQ(answers.names, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(answers.addresses, (std::vector<std::string>{"127.0.0.43", "127.0.0.43"}));
  EXPECT_EQ(logs.count("Discovery Response invalid"), 1u);
  EXPECT_EQ(errorLines(logs), 0u);
  // The socket belongs to the discovery and stays open after the thread.
  EXPECT_GE(discovery.socket, 0);
  core::discovery_fini(&discovery);
}

TEST(DiscoveryWakeup, GoesToTheGenerationsPortWithItsVersion) {
  const struct {
    bool ps5;
    uint16_t port;
    const char* version;
  } cases[] = {{true, core::kDiscoveryPortPs5, "00030010"}, {false, core::kDiscoveryPortPs4, "00020020"}};
  // A loopback address of the test's own: a run beside it cannot hold the console's ports.
  const sim::LoopbackAddress address;
  for (const auto& c : cases) {
    UdpProbe console(AF_INET, address.text().c_str(), c.port);
    ASSERT_TRUE(console.bound()) << c.port;
    // No discovery is passed, so the call has to send without one prepared by the caller.
    ASSERT_EQ(core::discovery_wakeup(nullptr, nullptr, address.text().c_str(), 1234567890123ull, c.ps5),
              ErrorCode::Success);
    // The zero byte is appended as a character, because inside a C string literal it would end the
    // text and be lost from the comparison.
    const std::string expected =
        std::string("WAKEUP * HTTP/1.1\nclient-type:vr\nauth-type:R\nmodel:w\napp-type:r\n") +
        "user-credential:1234567890123\ndevice-discovery-protocol-version:" + c.version + "\n" + '\0';
    EXPECT_EQ(console.receive(), expected);
  }
}

TEST(DiscoveryWakeup, HostWithAColonIsIpv6Only) {
  const sim::LoopbackAddress ipv6(AF_INET6);  // waits while another test holds "::1"
  UdpProbe console(AF_INET6, "::1", core::kDiscoveryPortPs5);
  if (!console.bound()) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_EQ(core::discovery_wakeup(nullptr, nullptr, "::1", 7, true), ErrorCode::Success);
  EXPECT_NE(console.receive().find("user-credential:7\n"), std::string::npos);

  // Through an IPv4 discovery the IPv6 destination is refused; an IPv4 text is not read as IPv6.
  core::Discovery discovery;
  ASSERT_EQ(core::discovery_init(&discovery, nullptr, AF_INET), ErrorCode::Success);
  EXPECT_EQ(core::discovery_wakeup(nullptr, &discovery, "::1", 7, true), ErrorCode::InvalidData);
  // Nothing needs to listen on this address: a UDP send succeeds without a receiver.
  EXPECT_EQ(core::discovery_wakeup(nullptr, &discovery, "127.0.0.45", 7, true), ErrorCode::Success);
  core::discovery_fini(&discovery);
}

}  // namespace
