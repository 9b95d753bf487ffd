// The session-manager web requests as the service receives them: method, path, header lines in
// order and the body byte for byte; HTTP error statuses, silence, large answers; the TLS rules
// (HTTPS only, the peer's certificate and host name verified); the URL limit; and finalisation
// leaving the web session. The service is the simulator's, over HTTPS on a loopback address with
// a test CA.
#include "console_link/core/internet/holepunch_web.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "console_link/core/base/monotonic_clock.h"
#include "console_link/core/internet/holepunch_session.h"
#include "console_link/core/session/lib_init.h"
#include "console_link/tests/holepunch_test_support.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/notification_feed.h"
#include "testing/console_sim/session_manager_service.h"
#include "testing/console_sim/test_certificates.h"

namespace {

using core::ErrorCode;
using core::HolepunchSession;
using core::SessionMessage;
using namespace std::chrono_literals;

constexpr char kHeaderLine[] = "Authorization: Bearer web-secret-7f3a";
constexpr char kListHeaderLine[] = "X-Session-View: remote-play-list-4c1d";
constexpr char kContentType[] = "Content-Type: application/json; charset=utf-8";
constexpr char kWebSession[] = "6f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b";
constexpr int64_t kAccountId = 7654321098765432109;
constexpr char kAccountIdText[] = "7654321098765432109";
// Requests the service answers get the library's own time-out: a TLS handshake between two
// sanitized ends of a loaded machine can take far longer than a short one. Silence is awaited
// for the short one only.
constexpr uint32_t kWebTimeoutMs = core::kHolepunchWebTimeoutMs;
constexpr uint32_t kSilenceTimeoutMs = 500;

std::string sessionsPath() { return "/api/sessionManager/v1/remotePlaySessions"; }

// Where a line stands among the request's header lines; -1 when absent.
int indexOf(const sim::WebRequest& request, const std::string& line) {
  for (size_t i = 0; i < request.headerLines.size(); i++)
    if (request.headerLines[i] == line) return static_cast<int>(i);
  return -1;
}

class HolepunchWebTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(core::lib_init(), ErrorCode::Success); }

  void SetUp() override {
    core::log_init(&log_, core::kLogAll, sim::LogCapture::callback, &logs_);
    ASSERT_EQ(core::holepunch_session_init(session_.get(), &log_), ErrorCode::Success);
    session_->web_base_url = strdup(service_.baseUrl().c_str());
    session_->ca_file = strdup(certificates_.caFile().c_str());
    session_->header_line = strdup(kHeaderLine);
    session_->header_line_list = strdup(kListHeaderLine);
    std::strcpy(session_->session_id, kWebSession);
    session_->psn_account_id = kAccountId;
    session_->console_ps5 = 1;
    for (size_t i = 0; i < core::kDeviceUniqueIdSize; i++) session_->device_uid[i] = static_cast<uint8_t>(i);
    session_->web_timeout_ms = kWebTimeoutMs;
    session_->deletion_timeout_ms = 2000;
  }
  void TearDown() override {
    if (!finalised_) core::holepunch_session_fini(session_.get());
    // No form of the service's credentials or the account id reaches the log.
    EXPECT_EQ(logs_.lineWithText("web-secret-7f3a"), "");
    EXPECT_EQ(logs_.lineWithText("remote-play-list-4c1d"), "");
    EXPECT_EQ(logs_.lineWithText(kAccountIdText), "");
  }

  ErrorCode sendAck(uint16_t reqId) {
    SessionMessage ack{};
    ack.action = core::kSessionMessageActionResult;
    ack.req_id = reqId;
    return core::http_send_session_message(session_.get(), &ack, true);
  }

  // The only request the service saw.
  sim::WebRequest onlyRequest() {
    EXPECT_TRUE(service_.waitForRequests(1, 5s));
    const std::vector<sim::WebRequest> requests = service_.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? sim::WebRequest{} : requests[0];
  }

  sim::LoopbackAddress address_;
  sim::TestCertificates certificates_{address_.text()};
  sim::NotificationFeed feed_;
  sim::SessionManagerService service_{address_.text(), &certificates_, {.feed = &feed_}};
  core::Log log_{};
  sim::LogCapture logs_;
  std::unique_ptr<HolepunchSession> session_ = std::make_unique<HolepunchSession>();
  bool finalised_ = false;
};

TEST_F(HolepunchWebTest, SessionMessageAsReceived) {
  ASSERT_EQ(sendAck(7), ErrorCode::Success) << logs_.dump();
  const sim::WebRequest request = onlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, sessionsPath() + "/" + kWebSession + "/sessionMessage");
  const int credentials = indexOf(request, kHeaderLine);
  const int contentType = indexOf(request, kContentType);
  ASSERT_GE(credentials, 0);
  EXPECT_EQ(contentType, credentials + 1);
  EXPECT_EQ(indexOf(request, kListHeaderLine), -1);
  EXPECT_EQ(
      request.bodyText(),
      std::string(R"({"channel":"remote_play:1","payload":"ver=1.0, type=text, body={\"action\":\"RESULT\",)"
                  R"(\"reqId\":7,\"error\":0,\"connRequest\":{}}","to":[{"accountId":"7654321098765432109",)"
                  R"("deviceUniqueId":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",)"
                  R"("platform":"PS5"}]})"));
  // The body is logged before the request, the account id left out.
  EXPECT_EQ(logs_.count("Message to send: {\"channel\":\"remote_play:1\""), 1u) << logs_.dump();
}

TEST_F(HolepunchWebTest, SessionListAndLeaveAsReceived) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* method;
    std::string target;
    std::vector<std::string> headers;  // in this order, one after the other
    const char* absent;
  };
  const std::vector<Case> cases = {
      {"list",
       [&] { core::http_check_session(session_.get(), false); },
       "GET",
       sessionsPath(),
       {kHeaderLine, kListHeaderLine},
       kContentType},
      {"list with view",
       [&] { core::http_check_session(session_.get(), true); },
       "GET",
       sessionsPath() + "?view=v1.0",
       {kHeaderLine, kListHeaderLine},
       kContentType},
      {"leave",
       [&] { EXPECT_TRUE(core::delete_session(session_.get())); },
       "DELETE",
       sessionsPath() + "/" + kWebSession + "/members/me",
       {kHeaderLine, kContentType},
       kListHeaderLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clearRequests();
    c.call();
    const sim::WebRequest request = onlyRequest();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    const int first = indexOf(request, c.headers[0]);
    ASSERT_GE(first, 0);
    EXPECT_EQ(indexOf(request, c.headers[1]), first + 1);
    EXPECT_EQ(indexOf(request, c.absent), -1);
    EXPECT_TRUE(request.body.empty());
  }
  EXPECT_EQ(logs_.count("http_check_session: retrieved session data \n{"), 2u) << logs_.dump();
}

TEST_F(HolepunchWebTest, ErrorStatusesAndSilence) {
  service_.answerNext("POST", sim::kSessionMessagePath, {.status = 403, .body = R"({"error":{"code":2}})"});
  EXPECT_EQ(sendAck(1), ErrorCode::HttpNonOk);
  EXPECT_TRUE(logs_.contains(
      "http_send_session_message: Sending holepunch session message failed with HTTP code 403."));
  EXPECT_EQ(logs_.count("Request Body: {\"channel\":\"remote_play:1\""), 1u) << logs_.dump();

  service_.answerNext("DELETE", sim::kLeaveSessionPath, {.status = 500});
  EXPECT_FALSE(core::delete_session(session_.get()));
  EXPECT_TRUE(logs_.contains(
      "http_send_session_message: Sending holepunch session message failed with HTTP code 500."));

  service_.answerNext("GET", sim::kSessionListPath, {.status = 404});
  core::http_check_session(session_.get(), true);
  EXPECT_TRUE(logs_.contains("http_check_session: Creating holepunch session failed with HTTP code 404"));

  service_.faults().next({sim::FaultKind::Silent});
  session_->web_timeout_ms = kSilenceTimeoutMs;
  const uint64_t start = core::time_now_monotonic_us();
  EXPECT_EQ(sendAck(2), ErrorCode::Network);
  // curl keeps its own millisecond clock and may fire its time-out a millisecond before ours
  // sees the whole wait; what matters is that the request waited for the silence.
  EXPECT_GE((core::time_now_monotonic_us() - start) / 1000, kSilenceTimeoutMs - 10);
  EXPECT_TRUE(
      logs_.contains("http_send_session_message: Sending holepunch session message failed with CURL error "
                     "Timeout was reached."))
      << logs_.dump();
}

// A list answer far larger than the first buffer is read and logged whole, account ids left out.
TEST_F(HolepunchWebTest, LargeListAnswerIsLoggedWhole) {
  nlohmann::json sessions = nlohmann::json::array();
  for (int i = 0; i < 3000; i++) {
    sessions.push_back({{"sessionId", "session-" + std::to_string(i)},
                        {"accountId", kAccountIdText},
                        {"padding", std::string(64, static_cast<char>('a' + i % 26))}});
  }
  const std::string body = nlohmann::json{{"remotePlaySessions", sessions}}.dump();
  ASSERT_GT(body.size(), 300u * 1024);
  service_.answerNext("GET", sim::kSessionListPath, {.body = body, .chunked = true});
  core::http_check_session(session_.get(), true);
  const std::vector<sim::LogLine> lines = logs_.lines();
  const std::string prefix = "http_check_session: retrieved session data \n";
  std::string logged;
  for (const sim::LogLine& line : lines)
    if (line.text.rfind(prefix, 0) == 0) logged = line.text.substr(prefix.size());
  ASSERT_FALSE(logged.empty()) << logs_.dump().substr(0, 2000);
  const nlohmann::json read = nlohmann::json::parse(logged);
  ASSERT_EQ(read["remotePlaySessions"].size(), 3000u);
  EXPECT_EQ(read["remotePlaySessions"][2999]["sessionId"], "session-2999");
  EXPECT_EQ(read["remotePlaySessions"][2999]["accountId"], "");
}

// A service whose certificate is signed by another CA, or names another address, or that speaks
// plain HTTP: no request reaches it.
TEST_F(HolepunchWebTest, UntrustedServicesAreNeverTalkedTo) {
  struct Case {
    const char* name;
    sim::ServedCertificate certificate;
    bool plainHttp;
  };
  const Case cases[] = {
      {"certificate from another CA", sim::ServedCertificate::OtherCa, false},
      {"certificate for another address", sim::ServedCertificate::OtherAddress, false},
      {"http URL", sim::ServedCertificate::Trusted, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SessionManagerService untrusted(address_.text(), c.plainHttp ? nullptr : &certificates_,
                                         {.certificate = c.certificate});
    free(session_->web_base_url);
    session_->web_base_url = strdup(untrusted.baseUrl().c_str());
    EXPECT_EQ(sendAck(3), ErrorCode::Network);
    EXPECT_FALSE(core::delete_session(session_.get()));
    core::http_check_session(session_.get(), false);
    EXPECT_TRUE(untrusted.requests().empty());
  }
  EXPECT_EQ(
      logs_.count("http_send_session_message: Sending holepunch session message failed with CURL error"), 6u)
      << logs_.dump();
}

// The session message and leave URLs are limited to 127 characters: one longer is not requested
// at all (never cut to another path).
TEST_F(HolepunchWebTest, UrlLimit) {
  struct Case {
    const char* suffix;
    std::function<ErrorCode()> call;
    const char* line;
  };
  const Case cases[] = {
      {"/sessionMessage", [&] { return sendAck(1); },
       "http_send_session_message: Request URL is longer than 127 characters, not sent"},
      {"/members/me",
       [&] { return core::delete_session(session_.get()) ? ErrorCode::Success : ErrorCode::Network; },
       "delete_session: Request URL is longer than 127 characters, not sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    const size_t fixed = service_.baseUrl().size() + sessionsPath().size() + 1 + std::strlen(c.suffix);
    ASSERT_LT(fixed, 127u);
    for (const size_t length : {127, 128}) {
      service_.clearRequests();
      logs_.clear();
      const std::string id(length - fixed, 'a');
      std::strcpy(session_->session_id, id.c_str());
      EXPECT_EQ(c.call(), length == 127 ? ErrorCode::Success : ErrorCode::Network) << length;
      EXPECT_EQ(logs_.contains(c.line), length == 128) << length;
      if (length == 127) {
        EXPECT_TRUE(service_.waitForRequests(1, 5s));
      }
      EXPECT_EQ(service_.requests().size(), length == 127 ? 1u : 0u);
    }
  }
}

// Finalisation with a web session: the DELETE is seen, the console's deletion notification
// marks the record DELETED, the producer is stopped and joined.
TEST_F(HolepunchWebTest, FinalisationLeavesTheWebSession) {
  service_.answerNext(
      "DELETE", sim::kLeaveSessionPath,
      {.status = 204, .notifications = {{.type = 32, .json = R"({"type":"memberDeleted"})"}}});
  NotificationProducer producer{session_.get(), &feed_};
  ASSERT_EQ(core::thread_create(&session_->notification_thread, produceNotifications, &producer),
            ErrorCode::Success);
  session_->notification_thread_running = true;
  session_->created = true;

  core::holepunch_session_fini(session_.get());
  finalised_ = true;
  const sim::WebRequest request = onlyRequest();
  EXPECT_EQ(request.method, "DELETE");
  EXPECT_EQ(request.target, sessionsPath() + "/" + kWebSession + "/members/me");
  EXPECT_TRUE(session_->state & core::kHolepunchDeleted);
  EXPECT_TRUE(logs_.contains("holepunch_session_fini: Holepunch session deleted.")) << logs_.dump();
  EXPECT_FALSE(logs_.contains("Couldn't remove"));
  EXPECT_FALSE(session_->notification_thread_running);
}

}  // namespace
