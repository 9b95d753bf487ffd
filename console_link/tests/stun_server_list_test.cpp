// The STUN server lists: the lines a list may hold and what becomes of them, and both downloads
// from an HTTPS service of the test's own (HTTP errors, an untrusted certificate, plain http).
#include "console_link/core/internet/stun_server_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_link/core/internet/stun.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/session_manager_service.h"
#include "testing/console_sim/test_certificates.h"

namespace {

using core::ErrorCode;
using namespace std::string_literals;

// Owned copy of one parsed server. The core's own entry keeps its host as a raw pointer, which
// would compare by address. With a std::string here the defaulted equality compares host text and
// port, so whole vectors can be checked with one EXPECT_EQ.
struct Entry {
  std::string host;
  uint16_t port;
  bool operator==(const Entry&) const = default;
};

struct Parsed {
  ErrorCode result;
  std::vector<Entry> entries;
};

// Runs the parser on one body and moves its output into owned values. The body goes in as pointer
// and length, so NUL bytes inside it reach the parser instead of ending the text.
Parsed parse(core::Log* log, bool ipv6, const std::string& body) {
  core::StunServer entries[core::kStunServerSlots] = {};
  size_t count = 0;
  // The parser call sits inside the initializer, so count is set before the loop below reads it.
  // The result is not checked first: a parse that stops with an error still reports the entries
  // before the bad line, and the cases compare those too.
  Parsed parsed{core::stun_parse_server_list(log, ipv6, body.data(), body.size(), entries, &count), {}};
  for (size_t i = 0; i < count; i++) {
    parsed.entries.push_back({entries[i].host, entries[i].port});
    // The parser hands over a heap-allocated host for each counted entry. It is freed right after
    // its text was copied, on failed parses as well, or those cases would leak.
    free(entries[i].host);
  }
  return parsed;
}

// Numbers the lines from 0, each ended by a newline: prefix "v4-", count 3 and suffix ".test:3478"
// give v4-0.test:3478 to v4-2.test:3478.
std::string lines(const std::string& prefix, int count, const std::string& suffix) {
  std::string text;
  for (int i = 0; i < count; i++) text += prefix + std::to_string(i) + suffix + "\n";
  return text;
}

TEST(StunServerListTest, ListLinesBecomeEntriesOrStopTheParse) {
  const std::string longHost(253, 'h');  // 253 + ":3478" = 258 characters
  struct Case {
    const char* name;
    bool ipv6;
    std::string body;
    ErrorCode result;
    std::vector<Entry> entries;
    // Left empty where the case expects no particular text; the log is then not checked, which
    // does not mean that nothing was written.
    std::string line;  // a warning it writes
  };
  // Twelve valid lines go in and ten entries are expected, stun0 to stun9. A list longer than that
  // is cut and still counts as Success.
  std::vector<Entry> ten;
  for (int i = 0; i < 10; i++) ten.push_back({"stun" + std::to_string(i) + ".test", 3478});
  // Two kinds of bad line are told apart. A line that is too long, or an IPv6 line without its
  // bracket, is skipped and later lines are still read; a missing host or port stops the parse
  // with InvalidData. In the 47 character case, 40 letters plus the 7 characters of "]:34780"
  // follow the opening bracket. Bodies with NUL bytes need the s suffix, since a std::string built
  // from a plain literal would end at the first NUL.
  const std::vector<Case> cases = {
      {"twelve lines", false, lines("stun", 12, ".test:3478"), ErrorCode::Success, ten, ""},
      {"empty lines and CR LF",
       false,
       "\n\na.test:19302\r\n\nb.test:3478:extra\n",
       ErrorCode::Success,
       {{"a.test", 19302}, {"b.test", 3478}},
       ""},
      {"258 and 259 characters",
       false,
       longHost + ":3478\n" + longHost + "h:3478\nc.test:1\n",
       ErrorCode::Success,
       {{longHost, 3478}, {"c.test", 1}},
       "get_stun_servers: STUN host line too long (259 bytes), skipping"},
      {"no colon",
       false,
       "a.test:1\nb.test\nc.test:2\n",
       ErrorCode::InvalidData,
       {{"a.test", 1}},
       "Problem reading stun server list port"},
      {"no port after the colon",
       false,
       "a.test:\n",
       ErrorCode::InvalidData,
       {},
       "Problem reading stun server list port"},
      {"no host",
       false,
       "a.test:1\n:3478\n",
       ErrorCode::InvalidData,
       {{"a.test", 1}},
       "Problem reading stun server list host"},
      {"IPv6 forms",
       true,
       "[2001:db8::1]:3478\n2001:db8::2:3478\n[::1]:19302\n",
       ErrorCode::Success,
       {{"2001:db8::1", 3478}, {"::1", 19302}},
       "get_stun_servers: IPv6 STUN line malformed or too long, skipping"},
      {"IPv6 rest of 47 characters",
       true,
       "[" + std::string(40, 'a') + "]:34780\n[::2]:1\n",
       ErrorCode::Success,
       {{"::2", 1}},
       "get_stun_servers: IPv6 STUN line malformed or too long, skipping"},
      {"IPv6 without port",
       true,
       "[::1]:1\n[::2]\n",
       ErrorCode::InvalidData,
       {{"::1", 1}},
       "Problem reading stun server list port"},
      {"IPv6 without host",
       true,
       "[]:3478\n",
       ErrorCode::InvalidData,
       {},
       "Problem reading stun server list host"},
      // A NUL byte is one byte of the list like any other: it ends neither the list nor a line,
      // and a host holding one is no host (its copy would be empty or cut short).
      {"a host of NUL bytes",
       false,
       "a.test:1\n\0\0\0\0-:7\x01"s,
       ErrorCode::InvalidData,
       {{"a.test", 1}},
       "Problem reading stun server list host"},
      {"a NUL inside a host", false, "b.te\0st:2\n"s, ErrorCode::InvalidData, {}, ""},
      {"a NUL after the port",
       false,
       "a.test:1\0x\nb.test:2\n"s,
       ErrorCode::Success,
       {{"a.test", 1}, {"b.test", 2}},
       ""},
      {"a NUL inside an IPv6 host",
       true,
       "[::1]:1\n[::\0]:2\n"s,
       ErrorCode::InvalidData,
       {{"::1", 1}},
       "Problem reading stun server list host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture and log for each case, so a warning from an earlier case cannot satisfy this
    // one.
    sim::LogCapture logs;
    core::Log log;
    core::log_init(&log, core::kLogAll, sim::LogCapture::callback, &logs);
    const Parsed parsed = parse(&log, c.ipv6, c.body);
    EXPECT_EQ(parsed.result, c.result);
    EXPECT_EQ(parsed.entries, c.entries);
    if (!c.line.empty()) {
      EXPECT_TRUE(logs.contains(c.line)) << logs.dump();
    }
  }
}

// Member order matters here: certificates_ is built from the text of address_, so address_ has to
// be declared first. The session is given a pointer to log_, and log_ reports into logs_, so both
// live in the fixture beside it.
class StunListDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::log_init(&log_, core::kLogAll, sim::LogCapture::callback, &logs_);
    ASSERT_EQ(core::holepunch_session_init(&session_, &log_), ErrorCode::Success);
  }
  void TearDown() override { core::holepunch_session_fini(&session_); }

  // Points the setting at a list service with the given certificate.
  std::unique_ptr<sim::SessionManagerService> serve(sim::ServedCertificate certificate, bool tls = true) {
    // The returned service has to be kept by the caller while lists are downloaded, because
    // destroying it ends the server that the settings point to. Without tls it gets no
    // certificates and speaks plain http.
    sim::SessionManagerService::Options options;
    options.certificate = certificate;
    auto service = std::make_unique<sim::SessionManagerService>(address_.text(),
                                                                tls ? &certificates_ : nullptr, options);
    // Starts from the defaults rather than the current settings, so nothing carries over from an
    // earlier call. The CA file is the test's own, which is what lets the Trusted certificate pass
    // verification.
    core::StunSettings settings = core::stun_default_settings();
    settings.builtin_servers.clear();
    settings.ipv4_list_url = service->baseUrl() + "/lists/ipv4.txt";
    settings.ipv6_list_url = service->baseUrl() + "/lists/ipv6.txt";
    settings.list_ca_file = certificates_.caFile();
    settings.list_timeout_ms = 2000;
    core::stun_set_settings(settings);
    return service;
  }
  std::vector<Entry> ipv4() const {
    std::vector<Entry> entries;
    for (size_t i = 0; i < session_.num_stun_servers_ipv4; i++)
      entries.push_back({session_.stun_servers_ipv4[i].host, session_.stun_servers_ipv4[i].port});
    return entries;
  }

  sim::LoopbackAddress address_;
  sim::TestCertificates certificates_{address_.text()};
  sim::LogCapture logs_;
  core::Log log_;
  core::HolepunchSession session_;
};

TEST_F(StunListDownloadTest, BothListsAreReadIntoTheSessionAndAReadReplacesTheLast) {
  auto service = serve(sim::ServedCertificate::Trusted);
  service->answer("GET", "/lists/ipv4.txt", {.status = 200, .body = lines("v4-", 3, ".test:3478")});
  service->answer("GET", "/lists/ipv6.txt", {.status = 200, .body = "[2001:db8::1]:3478\n"});
  ASSERT_EQ(core::get_stun_servers(&session_), ErrorCode::Success) << logs_.dump();
  // The second read must replace the first: appending would leave six IPv4 entries instead of
  // three. Two reads of two lists also explain the four requests expected below, IPv4 before IPv6.
  ASSERT_EQ(core::get_stun_servers(&session_), ErrorCode::Success) << logs_.dump();
  EXPECT_EQ(ipv4(), (std::vector<Entry>{{"v4-0.test", 3478}, {"v4-1.test", 3478}, {"v4-2.test", 3478}}));
  ASSERT_EQ(session_.num_stun_servers_ipv6, 1u);
  EXPECT_STREQ(session_.stun_servers_ipv6[0].host, "2001:db8::1");
  EXPECT_EQ(session_.stun_servers_ipv6[0].port, 3478);
  const std::vector<sim::WebRequest> requests = service->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/lists/ipv4.txt");
  EXPECT_EQ(requests[1].target, "/lists/ipv6.txt");
}

// What a failed download returns and logs, and that the IPv6 list is then never asked for.
TEST_F(StunListDownloadTest, FailedDownloadsKeepWhatWasReadAndSayWhy) {
  struct Case {
    const char* name;
    sim::ServedCertificate certificate;
    bool tls;
    int ipv4Status;
    int ipv6Status;
    ErrorCode result;
    std::string line;
    // Requests that reached the service as HTTP. The certificate cases expect 0, since the TLS
    // handshake fails before a request is sent.
    size_t requests;
    size_t ipv4Entries;
  };
  // The cases share one session, so their order checks something too: the IPv6 500 case leaves two
  // IPv4 entries, and the certificate case after it expects 0. A read therefore drops the old
  // entries even when its own download fails.
  const std::vector<Case> cases = {
      {"IPv4 list 404", sim::ServedCertificate::Trusted, true, 404, 200, ErrorCode::HttpNonOk,
       "/lists/ipv4.txt failed with HTTP code 404", 1, 0},
      {"IPv6 list 500", sim::ServedCertificate::Trusted, true, 200, 500, ErrorCode::HttpNonOk,
       "Getting IPV6 stun servers from https://", 2, 2},
      {"certificate of another CA", sim::ServedCertificate::OtherCa, true, 200, 200, ErrorCode::Network,
       "failed with CURL error", 0, 0},
      {"certificate for another address", sim::ServedCertificate::OtherAddress, true, 200, 200,
       ErrorCode::Network, "failed with CURL error", 0, 0},
      {"plain http", sim::ServedCertificate::Trusted, false, 200, 200, ErrorCode::Network,
       "failed with CURL error", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    auto service = serve(c.certificate, c.tls);
    // The body is a valid list whatever the status. With a 404 the two entries must still not
    // appear, which shows that the body of an error answer is not parsed.
    service->answer("GET", "/lists/ipv4.txt", {.status = c.ipv4Status, .body = "a.test:1\nb.test:2\n"});
    service->answer("GET", "/lists/ipv6.txt", {.status = c.ipv6Status, .body = "[::1]:1\n"});
    EXPECT_EQ(core::get_stun_servers(&session_), c.result);
    EXPECT_TRUE(logs_.contains(c.line)) << logs_.dump();
    EXPECT_EQ(service->requests().size(), c.requests);
    EXPECT_EQ(session_.num_stun_servers_ipv4, c.ipv4Entries);
    EXPECT_EQ(session_.num_stun_servers_ipv6, 0u);
  }
}

}  // namespace
