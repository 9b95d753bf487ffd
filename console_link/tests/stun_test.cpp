// The STUN client against scripted servers on loopback: the Binding request, the checks of an
// answer (with the log line each refusal writes), the allocation evaluation from the answers of
// up to four servers, the order in which servers are asked, and the external address of an offer.
#include "console_link/core/internet/stun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/stun_responder.h"

namespace {

// Each server that stays silent costs this long, so it is kept short. An answer over loopback
// arrives well within it.
constexpr uint32_t kShortResponseMs = 300;

// Each test sends from one UDP socket bound to a loopback address and asks responders that share
// one poll loop. The loop is declared before the responders, so they are destroyed first. Settings
// are written again in SetUp, which undoes what an earlier test put into the global ones.
class StunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::log_init(&log_, core::kLogAll, sim::LogCapture::callback, &logs_);
    core::StunSettings settings = core::stun_default_settings();
    settings.builtin_servers.clear();  // nothing public is ever asked
    settings.ipv4_list_url = settings.ipv6_list_url = "https://127.0.0.1:1/unused";
    settings.response_timeout_ms = kShortResponseMs;
    core::stun_set_settings(settings);
    sock_ = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock_, 0);
    // Port 0 lets the kernel choose a free port. getsockname then writes the chosen one back into
    // local, in network byte order, and the tests compare the reported port with it.
    sockaddr_in local = address_.sockaddr(0);
    ASSERT_EQ(bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    getsockname(sock_, reinterpret_cast<sockaddr*>(&local), &length);
    localPort_ = ntohs(local.sin_port);
  }
  void TearDown() override {
    // The core receives a pointer to sock_ and may close the socket and store -1. The check avoids
    // closing a descriptor that is already gone.
    if (sock_ >= 0) close(sock_);
  }

  // The responders are held by pointer, so a reference returned here stays valid when later calls
  // make the vector grow. They live until the fixture ends unless a test clears them.
  sim::StunResponder& server() {
    servers_.push_back(std::make_unique<sim::StunResponder>(loop_, address_.text()));
    return *servers_.back();
  }
  // A server entry for the core (the host text stays owned by the test).
  core::StunServer entry(const sim::StunResponder& responder) {
    return core::StunServer{const_cast<char*>(address_.text().c_str()), responder.port()};
  }
  // One exchange with one server, whose results land in the fixture's address and port. These keep
  // their values between calls, so they say something about this exchange only when it returned
  // true.
  bool ask(const sim::StunResponder& responder) {
    const core::StunServer server = entry(responder);
    return core::stun_get_external_address(&log_, &server, address, &port, &sock_);
  }

  sim::LoopbackAddress address_;
  sim::PollLoop loop_;
  std::vector<std::unique_ptr<sim::StunResponder>> servers_;
  sim::LogCapture logs_;
  core::Log log_;
  int sock_ = -1;
  uint16_t localPort_ = 0;
  char address[core::kStunAddrSize] = {};
  uint16_t port = 0;
};

// No NAT lies between the socket and the responder, so the external address must equal the bound
// one. A request is the bare 20 byte STUN header, hence the length field of 0.
TEST_F(StunTest, RequestsCarryAFreshTransactionIdAndTheAnswerGivesTheSendersAddress) {
  sim::StunResponder& stun = server();
  ASSERT_TRUE(ask(stun));
  EXPECT_EQ(std::string(address), address_.text());
  EXPECT_EQ(port, localPort_);
  ASSERT_TRUE(ask(stun));

  const std::vector<sim::StunRequest> requests = stun.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const sim::StunRequest& request : requests) {
    EXPECT_EQ(request.bytes.size(), 20u);
    EXPECT_EQ(request.type, sim::kStunBindingRequest);
    EXPECT_EQ(request.length, 0);
    EXPECT_EQ(request.cookie, sim::kStunCookie);
  }
  EXPECT_NE(requests[0].transactionId, requests[1].transactionId);
  // Two different ids could still include one that was never filled in, so the first is also
  // compared with the all-zero id.
  EXPECT_NE(requests[0].transactionId, sim::StunTransactionId{});
}

// The same two port bytes read plainly in a MAPPED-ADDRESS and XORed in an XOR-MAPPED-ADDRESS;
// an IPv6 XOR address is unmasked with the cookie and the transaction id.
TEST_F(StunTest, MappedAndXorMappedAddressesAreDecodedAsTheirTypeSays) {
  // A value starts with a zero byte and the family, 1 for IPv4, followed by port and address. The
  // XOR form masks the port with the upper half of the cookie: 0x1234 ^ 0x2112 = 0x3326, which is
  // 13094. The address bytes are masked with 0x21, 0x12, 0xA4 and 0x42.
  struct Case {
    uint16_t type;
    std::vector<uint8_t> value;
    bool xorIpv6;  // value built by the responder for 2001:db8::1 port 3478
    std::string address;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {sim::kStunAttrMappedAddress, {0, 1, 0x12, 0x34, 203, 0, 113, 9}, false, "203.0.113.9", 0x1234},
      {sim::kStunAttrXorMappedAddress,
       {0, 1, 0x12, 0x34, 203 ^ 0x21, 0 ^ 0x12, 113 ^ 0xA4, 9 ^ 0x42},
       false,
       "203.0.113.9",
       0x1234 ^ 0x2112},
      {sim::kStunAttrXorMappedAddress, {}, true, "2001:db8::1", 3478},
  };
  for (const Case& c : cases) {
    sim::StunResponder& stun = server();
    // The case is captured by copy because the responder stays in servers_ until the fixture ends,
    // after the local table is gone. The answer is built per request, as the IPv6 mask needs that
    // request's transaction id.
    stun.answerWith([c](const sim::StunRequest& r) -> std::optional<std::vector<uint8_t>> {
      const sim::StunAttribute attribute = c.xorIpv6
                                               ? sim::stunXorMappedAddress(c.address, c.port, r.transactionId)
                                               : sim::StunAttribute{c.type, c.value};
      return sim::stunMessage(sim::kStunBindingSuccess, r.transactionId, {attribute});
    });
    ASSERT_TRUE(ask(stun)) << c.address << "\n" << logs_.dump();
    EXPECT_EQ(std::string(address), c.address);
    EXPECT_EQ(port, c.port);
  }
}

// Every refusal of an answer, with the line it logs (or none), and one that is accepted after an
// attribute of another type.
TEST_F(StunTest, MalformedAnswersAreRefusedWithTheirLogLine) {
  using Bytes = std::vector<uint8_t>;
  using Build = std::function<Bytes(const sim::StunTransactionId&)>;
  const auto message = [](const sim::StunTransactionId& id, std::vector<sim::StunAttribute> attributes) {
    return sim::stunMessage(sim::kStunBindingSuccess, id, attributes);
  };
  const auto address4 = [](uint16_t length) {
    sim::StunAttribute a{sim::kStunAttrMappedAddress, {0, 1, 0x0d, 0x96, 10, 0, 0, 1}};
    a.value.resize(length);
    return a;
  };
  struct Case {
    const char* name;
    Build build;
    std::string line;  // empty: refused without a log line
    bool accepted = false;
  };
  // Each case breaks one thing and leaves the rest valid, so the answer passes the other checks
  // and reaches the one whose log line is expected.
  const std::vector<Case> cases = {
      {"other transaction id",
       [&](const sim::StunTransactionId& id) {
         sim::StunTransactionId other = id;
         // Flips one bit in the last of the 12 id bytes, so a comparison that stops early would
         // accept the answer.
         other[11] ^= 1;
         return message(other, {address4(8)});
       },
       "remote/stun: Received STUN response with invalid transaction ID"},
      {"binding request type",
       [&](const sim::StunTransactionId& id) { return sim::stunMessage(0x0111, id, {address4(8)}); },
       "remote/stun: Received STUN response with invalid message type"},
      {"other cookie",
       [&](const sim::StunTransactionId& id) {
         // Differs from the real cookie, 0x2112A442, in the lowest bit only.
         return sim::stunMessage(sim::kStunBindingSuccess, id, {address4(8)}, 0x2112A443);
       },
       "remote/stun: Received STUN response with invalid magic cookie"},
      {"length field too long",
       [&](const sim::StunTransactionId& id) {
         Bytes b = message(id, {address4(8)});
         // Byte 3 is the low byte of the length field. The datagram has 20 + 4 + 8 = 32 bytes and
         // a length of 12; raising that to 16 announces 20 + 16 = 36.
         b[3] += 4;
         return b;
       },
       "remote/stun: Received STUN response with invalid length: 32 received, 36 expected"},
      {"too small",
       [&](const sim::StunTransactionId& id) {
         Bytes b = message(id, {});
         // One byte short of a header. The next case has exactly 20 bytes: it passes the size
         // check, holds no address, and is refused without a log line.
         b.resize(19);
         return b;
       },
       "remote/stun: Received message is too small"},
      {"exactly 20 bytes", [&](const sim::StunTransactionId& id) { return message(id, {}); }, ""},
      {"attribute cut by the end",
       [&](const sim::StunTransactionId& id) {
         sim::StunAttribute a = address4(8);
         // The attribute claims 12 bytes while only 8 follow its header.
         a.declaredLength = 12;
         return message(id, {a});
       },
       "remote/stun: Received STUN response with invalid data"},
      // An attribute of another type whose padding reaches past the datagram: the walk ends
      // there instead of reading beyond.
      {"padding past the end",
       [&](const sim::StunTransactionId& id) {
         Bytes b = message(id, {sim::StunAttribute{0x8022, {'a', 'b', 'c', 'd', 'e'}}});
         // The 5 byte value is padded to 8, giving 32 bytes. Cutting the 3 padding bytes leaves
         // 29, and the length field must become 9 or the length check would refuse the answer
         // before the attributes are walked. The next attribute would start at 32, beyond the end.
         b.resize(b.size() - 3);
         b[3] = 9;
         return b;
       },
       ""},
      {"nothing after another attribute",
       [&](const sim::StunTransactionId& id) {
         return message(id, {sim::StunAttribute{0x8022, {1, 2, 3, 4}}});
       },
       ""},
      {"address of 7 bytes", [&](const sim::StunTransactionId& id) { return message(id, {address4(7)}); },
       "remote/stun: Received STUN mapped address with invalid length 7"},
      {"IPv4 of 20 bytes", [&](const sim::StunTransactionId& id) { return message(id, {address4(20)}); },
       "remote/stun: Expected atribute length: 8. Received attribute length 20"},
      {"IPv6 of 8 bytes",
       [&](const sim::StunTransactionId& id) {
         sim::StunAttribute a = address4(8);
         // Byte 1 of the value is the address family. 2 means IPv6, which needs 20 bytes, so the 8
         // that fit IPv4 are now wrong.
         a.value[1] = 2;
         return message(id, {a});
       },
       "remote/stun: Expected atribute length: 20. Received attribute length 8"},
      {"family 3",
       [&](const sim::StunTransactionId& id) {
         sim::StunAttribute a = address4(8);
         a.value[1] = 3;
         return message(id, {a});
       },
       "remote/stun: Received STUN response with invalid address family: 3"},
      {"address after an attribute of another type",
       [&](const sim::StunTransactionId& id) {
         // The 3 byte value takes 4 bytes with its padding. A reader that advanced by 3 would look
         // for the address one byte too early.
         return message(id, {sim::StunAttribute{0x8022, {'x', 'y', 'z'}}, address4(8)});
       },
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    sim::StunResponder& stun = server();
    // The case is captured by reference, which is fine only while the table exists; the responders
    // are therefore dropped at the end of the test.
    stun.answerWith([&c](const sim::StunRequest& r) -> std::optional<std::vector<uint8_t>> {
      return c.build(r.transactionId);
    });
    EXPECT_EQ(ask(stun), c.accepted) << logs_.dump();
    if (c.accepted) {
      EXPECT_EQ(std::string(address), "10.0.0.1");
      EXPECT_EQ(port, 3478);
    }
    if (c.line.empty()) {
      // A silent refusal means no line from the STUN client at all, so the count covers its common
      // prefix.
      EXPECT_EQ(logs_.count("remote/stun"), 0u) << logs_.dump();
    } else {
      EXPECT_TRUE(logs_.contains(c.line)) << logs_.dump();
    }
    EXPECT_GE(sock_, 0);  // only send and time-out failures close the socket
  }
  servers_.clear();  // their answers use the cases
}

TEST_F(StunTest, ASilentServerCostsTheResponseTimeAndKeepsTheSocket) {
  sim::StunResponder& stun = server();
  stun.silent();
  EXPECT_FALSE(ask(stun));
  EXPECT_TRUE(logs_.contains("remote/stun: Failed to receive STUN response, error was")) << logs_.dump();
  // A missing answer is no fault of the socket. It has to stay open so that the next server can be
  // asked from the same local port.
  EXPECT_GE(sock_, 0);
}

struct Reported {
  std::string address;
  uint16_t port;
};

// Answers of up to four servers, each reporting an address and port as a NAT would.
struct AllocationCase {
  const char* name;
  // In asking order, since the position counts when addresses differ. For a, b, b, a the matching
  // answers are 0 and 3: ports 1000 and 1030 lie three steps apart, so the increment is 30 / 3 =
  // 10. For a, a, b, a the step from 1002 to 1006 spans two positions, which again gives 2.
  std::vector<Reported> answers;
  // Port steps wrap at 16 bits, so ports falling by 2 are reported as 65534 and not as -2.
  int32_t increment;
  bool random;
  // Not simply the last port seen. Two answers, 1000 and 1003, give 1003 + 2 * 3 = 1009, and the
  // three answers ending at 1004 with increment 4 give 1008. With four answers it is the last
  // one's port.
  uint16_t port;
  std::string line;  // a log line the evaluation writes
};

TEST_F(StunTest, AllocationIsEvaluatedFromTheAnswersAsTheTableSays) {
  // With one address throughout, the differences of neighbouring ports decide: 2, 2, 2 is steady,
  // while 3, 7, 20 sets random. With several addresses the evaluation uses the answers that share
  // one, and three different ones leave the increment at 0.
  const std::vector<AllocationCase> cases = {
      {"steady 2",
       {{"198.51.100.1", 1000}, {"198.51.100.1", 1002}, {"198.51.100.1", 1004}, {"198.51.100.1", 1006}},
       2,
       false,
       1006,
       "Got 3 idential allocation increment calculations out of 3,\nIncrement 2"},
      {"three steps",
       {{"198.51.100.1", 1000}, {"198.51.100.1", 1003}, {"198.51.100.1", 1010}, {"198.51.100.1", 1030}},
       3,
       true,
       1030,
       "Increment 0: 3, Increment 1: 7, Increment 2: 20"},
      {"falling ports",
       {{"198.51.100.1", 1006}, {"198.51.100.1", 1004}, {"198.51.100.1", 1002}, {"198.51.100.1", 1000}},
       65534,
       false,
       1000,
       "Increment 65534"},
      {"three answers, first step 0",
       {{"198.51.100.1", 1000}, {"198.51.100.1", 1000}, {"198.51.100.1", 1004}},
       4,
       true,
       1008,
       "Increment0: 4, Increment1: 4"},
      {"two answers",
       {{"198.51.100.1", 1000}, {"198.51.100.1", 1003}},
       3,
       false,
       1009,
       "Only 2 STUN servers responded for packet allocation calculation."},
      {"one answer",
       {{"198.51.100.1", 1000}},
       0,
       false,
       1000,
       "Couldn't determine packet allocation because not enough STUN servers responded."},
      {"a, b, c, c",
       {{"198.51.100.1", 1000}, {"198.51.100.2", 1003}, {"198.51.100.3", 1010}, {"198.51.100.3", 1030}},
       20,
       false,
       1030,
       "Calculating packet allocation based on 2 responses with the same address"},
      {"a, b, b, a: the pair (0, 3)",
       {{"198.51.100.1", 1000}, {"198.51.100.2", 1003}, {"198.51.100.2", 1010}, {"198.51.100.1", 1030}},
       10,
       false,
       1030,
       "Calculating packet allocation based on 2 responses with the same address"},
      {"a, a, b, a: three of four",
       {{"198.51.100.1", 1000}, {"198.51.100.1", 1002}, {"198.51.100.2", 1010}, {"198.51.100.1", 1006}},
       2,
       false,
       1006,
       "Calculating packet allocation based on 3 responses with the same address"},
      {"three different",
       {{"198.51.100.1", 1000}, {"198.51.100.2", 1003}, {"198.51.100.3", 1010}},
       0,
       false,
       1010,
       "Got 3 different addresses between 3 responses, using 3rd one..."},
  };
  for (const AllocationCase& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    std::vector<core::StunServer> list;
    for (const Reported& r : c.answers) {
      sim::StunResponder& stun = server();
      stun.reportMapped({.address = r.address, .port = r.port, .xor_ = true});
      list.push_back(entry(stun));
    }
    // A start value that no case expects, so the cases with increment 0 show that 0 was really
    // written.
    int32_t increment = -1;
    bool random = false;
    ASSERT_TRUE(core::stun_port_allocation_test(&log_, address, &port, &increment, &random, list.data(),
                                                list.size(), &sock_));
    EXPECT_EQ(increment, c.increment);
    EXPECT_EQ(random, c.random);
    EXPECT_EQ(port, c.port);
    // The address comes from the last answer, also when the servers disagree about it.
    EXPECT_EQ(std::string(address), c.answers.back().address);
    EXPECT_TRUE(logs_.contains(c.line)) << logs_.dump();
  }
}

// The listed servers first, in order, then the built-in table until four answered; entry 0 of
// the table is always asked first among its entries.
TEST_F(StunTest, ListedServersComeFirstThenTheBuiltInTable) {
  sim::StunResponder& silentListed = server();
  silentListed.silent();
  sim::StunResponder& listed = server();
  std::vector<sim::StunResponder*> table;
  // Taken from the current settings, not the defaults, to keep the short response time set in
  // SetUp; the silent server would otherwise hold up the test for longer.
  core::StunSettings settings = core::stun_settings();
  // Five entries are more than needed: one listed server answers, so three from the table complete
  // the four and two are left unasked.
  for (int i = 0; i < 5; i++) {
    table.push_back(&server());
    settings.builtin_servers.push_back({address_.text(), table.back()->port()});
  }
  core::stun_set_settings(settings);
  const std::vector<core::StunServer> list = {entry(silentListed), entry(listed)};
  int32_t increment = -1;
  bool random = false;
  ASSERT_TRUE(core::stun_port_allocation_test(&log_, address, &port, &increment, &random, list.data(),
                                              list.size(), &sock_));
  EXPECT_EQ(silentListed.requests().size(), 1u);
  EXPECT_EQ(listed.requests().size(), 1u);
  EXPECT_EQ(table[0]->requests().size(), 1u);  // entry 0 stays first
  size_t tableAsked = 0;
  // Which of entries 1 to 4 are asked depends on the shuffle, so only the sum is checked.
  for (const sim::StunResponder* stun : table) tableAsked += stun->requests().size();
  EXPECT_EQ(tableAsked, 3u);  // four answers in all
  EXPECT_EQ(increment, 0);    // one socket, no NAT: the same port every time
  EXPECT_EQ(port, localPort_);
  EXPECT_TRUE(logs_.contains("Failed to get external address from " + address_.text() + ":" +
                             std::to_string(silentListed.port()) + ", retrying with another STUN server..."));
}

TEST_F(StunTest, TheShuffleKeepsEntryZeroFirstAndReordersTheRest) {
  core::StunSettings settings = core::stun_settings();
  // The port doubles as the entry's identity, 0 to 10, so an order can be recorded as a list of
  // ports.
  for (uint16_t i = 0; i < 11; i++) settings.builtin_servers.push_back({"host" + std::to_string(i), i});
  core::stun_set_settings(settings);
  std::set<std::vector<uint16_t>> orders;
  for (int round = 0; round < 50; round++) {
    const std::vector<core::StunHost> table = core::stun_builtin_servers_shuffled();
    ASSERT_EQ(table.size(), 11u);
    EXPECT_EQ(table[0].port, 0);
    std::vector<uint16_t> order;
    for (const core::StunHost& host : table) order.push_back(host.port);
    // Eleven entries with eleven distinct ports: the shuffle neither repeats nor loses one.
    EXPECT_EQ(std::set<uint16_t>(order.begin(), order.end()).size(), 11u);
    orders.insert(order);
  }
  // Ten entries can be ordered in 3628800 ways, so 50 rounds should hardly repeat. The limit of 40
  // leaves room for chance, while a fixed order would give a set of size 1.
  EXPECT_GT(orders.size(), 40u);
}

TEST_F(StunTest, NoAnswerLeavesTheOutputsAndASocketThatCannotSendIsClosed) {
  sim::StunResponder& a = server();
  a.silent();
  sim::StunResponder& b = server();
  const std::vector<core::StunServer> list = {entry(a), entry(b)};
  // 7 and 4242 are marks that no evaluation would produce here; finding them afterwards shows that
  // a failed test wrote neither output.
  int32_t increment = 7;
  bool random = false;
  port = 4242;

  // An IPv6 socket cannot send to the IPv4 servers: the first send closes it, nothing more is asked.
  const int v6 = socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(v6, 0);
  const int one = 1;
  // Without this option a dual-stack socket could still reach an IPv4 destination, and the send
  // would not fail.
  setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // A separate variable, because the core closes this socket and sets it to -1. The test must not
  // close v6 itself, and sock_ remains for TearDown.
  int closing = v6;
  EXPECT_FALSE(core::stun_port_allocation_test(&log_, address, &port, &increment, &random, list.data(),
                                               list.size(), &closing));
  EXPECT_EQ(closing, -1);
  EXPECT_TRUE(logs_.contains("remote/stun: Failed to send STUN request, error was")) << logs_.dump();
  EXPECT_TRUE(logs_.contains("Failed to get external address from any STUN server."));
  // Server b would have answered. That it saw no request shows the loop over the servers ends once
  // the socket is gone.
  EXPECT_EQ(a.requests().size() + b.requests().size(), 0u);
  EXPECT_EQ(increment, 7);
  EXPECT_EQ(port, 4242);
  EXPECT_FALSE(random);
}

}  // namespace
