// The simulated session-manager web service against a plain libcurl client: requests as
// recorded, scripted answers, faults, keep-alive, certificates and the notification feed.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/notification_feed.h"
#include "testing/console_sim/session_manager_service.h"
#include "testing/console_sim/test_certificates.h"

namespace {

using namespace std::chrono_literals;

const std::string kMessagePath = "/api/sessionManager/v1/remotePlaySessions/web-1/sessionMessage";
const std::string kListPath = "/api/sessionManager/v1/remotePlaySessions";
const std::string kLeavePath = "/api/sessionManager/v1/remotePlaySessions/web-1/members/me";

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};
// Built before main, so libcurl is initialised before a test starts a transfer or a thread, and
// cleaned up after the last one.
const CurlGlobal curlGlobal;

// Settings for one transfer. The defaults describe a GET over https that treats an error status as
// a failed transfer.
struct Fetch {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string> body;  // POST fields
  std::string caFile;               // empty: the system store
  // Covers the whole transfer, so a service that never answers fails the test instead of hanging
  // it.
  long timeoutMs = 5000;
  // Not owned: the test that creates the handle cleans it up after its last fetch. Without one, a
  // connection ends with its fetch.
  CURLSH* share = nullptr;
  // With this on, a status of 400 or above ends in CURLE_HTTP_RETURNED_ERROR and the answer's body
  // is not collected. The status can still be read.
  bool failOnError = true;
  bool chunkedUpload = false;  // send `body` through a read callback with chunked coding
  bool httpsOnly = true;
};

struct Fetched {
  CURLcode code = CURLE_OK;
  // Stays 0 when no response arrived, as after a time-out or a failed handshake.
  long status = 0;
  std::string body;
};

// libcurl may call this many times for one body, with data that has no terminating null. Returning
// anything but the full byte count would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct Upload {
  std::string bytes;
  size_t at = 0;
};

// Hands out at most 1000 bytes a call, so a 300 KiB body takes 308 calls. Once everything is sent
// n is 0, which tells libcurl that the body has ended.
size_t supply(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const size_t n = std::min({size * count, upload->bytes.size() - upload->at, size_t{1000}});
  std::memcpy(buffer, upload->bytes.data() + upload->at, n);
  upload->at += n;
  return n;
}

// Runs one blocking transfer on a fresh easy handle. libcurl keeps pointers to the header list,
// the upload state and the POST body without copying them, so all three must live until
// curl_easy_perform returns.
Fetched fetch(const Fetch& f) {
  Fetched result;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& line : f.headers) headers = curl_slist_append(headers, line.c_str());
  Upload upload{f.body.value_or(""), 0};
  if (f.share) curl_easy_setopt(curl, CURLOPT_SHARE, f.share);
  curl_easy_setopt(curl, CURLOPT_URL, f.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, f.httpsOnly ? "https" : "http");
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, f.failOnError ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, f.timeoutMs);
  if (!f.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, f.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // This branch sets no size and adds no header; the caller supplies "Transfer-Encoding: chunked"
  // itself.
  if (f.chunkedUpload) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, supply);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  } else if (f.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, f.body->c_str());
    // The explicit size keeps libcurl from measuring the body with strlen, which would stop at a
    // null byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(f.body->size()));
  }
  // The body options above already make a request a POST, so a POST needs a body here: without one
  // it would go out as a GET. Other methods merely replace the method word.
  if (f.method != "GET" && f.method != "POST")
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, f.method.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  result.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  // The list can be freed only now that the transfer is over.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

// Each test: its own address, certificates, feed and service.
class SessionManagerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // Replaces the running service. The old one is destroyed before its successor is built, and the
  // new one starts with no requests and no counts. Its base URL may differ, so build requests
  // after calling this.
  void start(sim::SessionManagerService::Options options) {
    service_.reset();
    options.feed = &feed_;
    service_ = std::make_unique<sim::SessionManagerService>(address_.text(), &certificates_, options);
  }
  sim::SessionManagerService& service() { return *service_; }
  std::string url(const std::string& target) { return service_->baseUrl() + target; }
  Fetch request(const std::string& method, const std::string& target) {
    Fetch f;
    f.method = method;
    f.url = url(target);
    f.caFile = certificates_.caFile();
    return f;
  }

  // The order of these members matters: the certificates are made for address_.text(), so the
  // address must be constructed first.
  sim::LoopbackAddress address_;
  sim::TestCertificates certificates_{address_.text()};
  sim::NotificationFeed feed_;
  // Declared last and so destroyed first, while the feed and certificates it was given pointers to
  // still exist.
  std::unique_ptr<sim::SessionManagerService> service_;
};

TEST_F(SessionManagerServiceTest, RecordsEachRequestWholeAndAnswersAsTheServiceDoes) {
  Fetch post = request("POST", kMessagePath);
  post.headers = {"Authorization: Bearer first-line", "Content-Type: application/json; charset=utf-8"};
  post.body = std::string("{\"channel\":\"remote_play:1\",\"payload\":\"a \\\"quoted\\\" body\"}");
  Fetch list = request("GET", kListPath + "?view=v1.0");
  list.headers = {"Authorization: Bearer first-line", "X-Second: second-line"};
  Fetch leave = request("DELETE", kLeavePath);
  Fetch unknown = request("GET", "/api/other");
  unknown.failOnError = false;

  // Sent one after another, so the recorded requests can be checked by index. The unknown target
  // is recorded too, even though it gets a 404.
  const Fetched posted = fetch(post);
  const Fetched listed = fetch(list);
  const Fetched left = fetch(leave);
  const Fetched missing = fetch(unknown);
  EXPECT_EQ(posted.code, CURLE_OK);
  EXPECT_EQ(posted.status, 204);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "{\"remotePlaySessions\":[]}");
  EXPECT_EQ(left.status, 204);
  EXPECT_EQ(missing.status, 404);

  const auto requests = service().requests();
  ASSERT_EQ(requests.size(), 4u);
  const sim::WebRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, kMessagePath);
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.bodyText(), *post.body);
  EXPECT_FALSE(r.chunked);
  // libcurl writes Host and Accept first, then the caller's lines in the caller's order.
  ASSERT_GE(r.headerLines.size(), 4u);
  EXPECT_EQ(r.headerLines[0], "Host: " + address_.text() + ":" + std::to_string(service().port()));
  // Checks that the two caller lines are neighbours, without fixing which lines libcurl puts
  // before them.
  const auto auth = std::find(r.headerLines.begin(), r.headerLines.end(), "Authorization: Bearer first-line");
  ASSERT_NE(auth, r.headerLines.end());
  ASSERT_NE(auth + 1, r.headerLines.end());
  EXPECT_EQ(*(auth + 1), "Content-Type: application/json; charset=utf-8");
  // Names are looked up without regard to case: the line was sent as "Content-Type".
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("content-length"), std::to_string(post.body->size()));
  EXPECT_EQ(r.header("X-Absent"), std::nullopt);

  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path(), kListPath);
  EXPECT_EQ(requests[1].query(), "view=v1.0");
  EXPECT_EQ(requests[1].header("X-Second"), "second-line");
  EXPECT_TRUE(requests[1].body.empty());
  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(requests[2].target, kLeavePath);
  EXPECT_EQ(requests[2].query(), "");
}

TEST_F(SessionManagerServiceTest, ScriptedAnswersComeOneShotFirstThenTheNewestStandingRoute) {
  service().answer("POST", sim::kSessionMessagePath, {.status = 200, .body = "{\"standing\":1}"});
  service().answerNext("POST", sim::kSessionMessagePath, {.status = 403, .body = "{\"error\":{\"code\":1}}"});
  // The posts leave this one-shot alone, as their path has more segments after v1. The list path
  // would match it, so the PUT below has to use it up before the list is fetched.
  service().answerNext("", "/api/sessionManager/v1/*", {.status = 500}, 1);  // any method, one segment
  int responderCalls = 0;
  service().respond("GET", sim::kSessionListPath, [&](const sim::WebRequest& r) {
    ++responderCalls;
    return sim::WebAnswer{.status = 200, .body = "{\"query\":\"" + r.query() + "\"}"};
  });

  Fetch post = request("POST", kMessagePath);
  post.body = "{}";
  // The one-shot wins although a standing answer for the same route was set before it.
  const Fetched refused = fetch(post);
  EXPECT_EQ(refused.code, CURLE_HTTP_RETURNED_ERROR);
  EXPECT_EQ(refused.status, 403);
  post.failOnError = false;
  const Fetched refusedBody = fetch(post);  // the one-shot is used up: the standing answer
  EXPECT_EQ(refusedBody.status, 200);
  EXPECT_EQ(refusedBody.body, "{\"standing\":1}");

  EXPECT_EQ(fetch(request("PUT", "/api/sessionManager/v1/anything")).status, 500);
  EXPECT_EQ(fetch(request("PUT", "/api/sessionManager/v1/anything")).status, 404);
  EXPECT_EQ(fetch(request("GET", "/api/sessionManager/v1/a/b")).status, 404);  // "*" is one segment
  // The route matches on the path alone, and the responder sees the query without its question
  // mark.
  EXPECT_EQ(fetch(request("GET", kListPath + "?view=v1.0")).body, "{\"query\":\"view=v1.0\"}");
  EXPECT_EQ(responderCalls, 1);
}

TEST_F(SessionManagerServiceTest, LargeBodiesArriveWholeInBothDirections) {
  std::string big(300 * 1024, '\0');
  // The repeating alphabet makes a lost or displaced piece visible, unless it moved by a multiple
  // of 26 bytes.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    bool chunked;
  };
  for (const Case c : {Case{"content-length", false}, Case{"chunked", true}}) {
    SCOPED_TRACE(c.name);
    service().answerNext("GET", sim::kSessionListPath, {.status = 200, .body = big, .chunked = c.chunked});
    const Fetched got = fetch(request("GET", kListPath));
    EXPECT_EQ(got.code, CURLE_OK);
    EXPECT_EQ(got.body.size(), big.size());
    // Compared as a bool, so a mismatch doesn't print two 300 KiB strings.
    EXPECT_TRUE(got.body == big);
  }

  // Uploads: a chunked body of 300 KiB, and a 2 MiB body for which libcurl asks "Expect: 100-continue".
  Fetch chunked = request("POST", kMessagePath);
  chunked.headers = {"Transfer-Encoding: chunked"};
  chunked.body = big;
  chunked.chunkedUpload = true;
  Fetch expecting = request("POST", kMessagePath);
  expecting.body = std::string(2 * 1024 * 1024, 'x');
  EXPECT_EQ(fetch(chunked).status, 204);
  EXPECT_EQ(fetch(expecting).status, 204);
  const auto requests = service().requests();
  // The two downloads above come first, which puts the uploads at indexes 2 and 3. The chunked one
  // is recorded with its chunk framing removed.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[2].chunked);
  EXPECT_TRUE(requests[2].bodyText() == big);
  EXPECT_TRUE(requests[3].bodyText() == *expecting.body);
}

TEST_F(SessionManagerServiceTest, BodiesAboveTheLimitAreRefusedWith413) {
  start({.maxBodyBytes = 1000});
  // Content-Length announces 1001 bytes before the body starts. A chunked body reveals its size as
  // it arrives: supply gives 1000 bytes, exactly the limit, and then the one that exceeds it.
  for (const bool chunked : {false, true}) {
    Fetch post = request("POST", kMessagePath);
    post.body = std::string(1001, 'x');
    post.chunkedUpload = chunked;
    if (chunked) post.headers = {"Transfer-Encoding: chunked"};
    EXPECT_EQ(fetch(post).status, 413) << chunked;
  }
  // A refused request leaves no record.
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(SessionManagerServiceTest, SilenceLetsTheClientTimeOutAndTheNextConnectionIsServed) {
  // Applies to one exchange, so the second post is answered normally.
  service().faults().next({sim::FaultKind::Silent});
  Fetch post = request("POST", kMessagePath);
  post.body = "{}";
  post.timeoutMs = 300;
  EXPECT_EQ(fetch(post).code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(service().requests().size(), 1u);  // received and recorded, never answered

  post.timeoutMs = 5000;
  EXPECT_EQ(fetch(post).status, 204);
  // The timed-out client dropped its connection, so the second post had to open another.
  EXPECT_EQ(service().acceptedCount(), 2u);
}

TEST_F(SessionManagerServiceTest, FaultsOnTheAnswer) {
  struct Case {
    const char* name;
    sim::Fault fault;
    CURLcode code;
  };
  const Case cases[] = {
      {"drop", {sim::FaultKind::Drop}, CURLE_GOT_NOTHING},
      {"truncate the body", {.kind = sim::FaultKind::Truncate, .truncateTo = 5000}, CURLE_PARTIAL_FILE},
      // "HTTP" with its first letter flipped: libcurl takes it for HTTP/0.9, which it refuses.
      {"corrupt status line",
       {.kind = sim::FaultKind::Corrupt, .corruptOffset = 0},
       CURLE_UNSUPPORTED_PROTOCOL},
      {"delay", {.kind = sim::FaultKind::Delay, .delay = 200ms}, CURLE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round uses up its own answer and its own fault, so nothing carries over to the next
    // case.
    service().answerNext("GET", sim::kSessionListPath, {.status = 200, .body = std::string(10000, 'b')});
    service().faults().next(c.fault);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(request("GET", kListPath)).code, c.code);
    if (c.fault.kind == sim::FaultKind::Delay) {
      // Just a lower bound: a slow machine may take longer.
      EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
    }
  }
}

TEST_F(SessionManagerServiceTest, KeepsConnectionsAliveForAShareHandleUntilEitherSideCloses) {
  CURLSH* share = curl_share_init();
  // fetch makes a new easy handle each time, so a connection can be reused only through this
  // shared pool. No lock functions are set, as all the fetches run on this thread.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  Fetch post = request("POST", kMessagePath);
  post.body = "{}";
  post.share = share;
  Fetch closing = post;
  closing.headers = {"Connection: close"};

  EXPECT_EQ(fetch(post).status, 204);
  EXPECT_EQ(fetch(post).status, 204);
  EXPECT_EQ(fetch(closing).status, 204);  // the client asks to close after this one
  EXPECT_EQ(fetch(post).status, 204);
  service().answerNext("POST", sim::kSessionMessagePath, {.status = 204, .close = true});
  EXPECT_EQ(fetch(post).status, 204);  // the service closes after this one
  EXPECT_EQ(fetch(post).status, 204);
  // Comes after the last fetch, since libcurl refuses to clean up a share that an easy handle
  // still uses.
  curl_share_cleanup(share);

  std::vector<uint64_t> connections;
  for (const auto& r : service().requests()) connections.push_back(r.connection);
  // The third request closes connection 1, so the fourth opens 2. The service closes that after
  // the fifth, and the sixth opens 3.
  EXPECT_EQ(connections, (std::vector<uint64_t>{1, 1, 1, 2, 2, 3}));
}

TEST_F(SessionManagerServiceTest, CertificatesFromAnotherCaOrForAnotherAddressFailVerification) {
  struct Case {
    const char* name;
    sim::ServedCertificate served;
    bool withCaFile;
    CURLcode code;
    bool handshakeFails;  // libcurl checks the address only after the handshake has completed
  };
  const Case cases[] = {
      {"trusted", sim::ServedCertificate::Trusted, true, CURLE_OK, false},
      {"trusted without the CA file", sim::ServedCertificate::Trusted, false, CURLE_PEER_FAILED_VERIFICATION,
       true},
      {"another CA", sim::ServedCertificate::OtherCa, true, CURLE_PEER_FAILED_VERIFICATION, true},
      {"another address", sim::ServedCertificate::OtherAddress, true, CURLE_PEER_FAILED_VERIFICATION, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case, so the counts below start from zero.
    start({.certificate = c.served});
    Fetch get = request("GET", kListPath);
    // Falls back to libcurl's default store, which doesn't hold the test CA.
    if (!c.withCaFile) get.caFile.clear();
    EXPECT_EQ(fetch(get).code, c.code);
    EXPECT_EQ(service().requests().size(), c.code == CURLE_OK ? 1u : 0u);
    // The TCP connection is accepted before TLS begins, so this is 1 even when verification fails.
    EXPECT_EQ(service().acceptedCount(), 1u);
    if (c.handshakeFails) {
      // The client may return before the service has noted the failure, so this waits instead of
      // reading a count at once.
      EXPECT_TRUE(service().waitForHandshakeFailures(1, 5s));
    }
  }
}

TEST_F(SessionManagerServiceTest, PlainHttpServiceForHttpUrls) {
  // A null certificate pointer selects plain http. This service runs beside the fixture's own,
  // which the test doesn't use.
  sim::SessionManagerService plain(address_.text(), nullptr);
  EXPECT_EQ(plain.baseUrl().rfind("http://" + address_.text() + ":", 0), 0u);
  Fetch get;
  get.url = plain.baseUrl() + kListPath;
  get.httpsOnly = false;
  EXPECT_EQ(fetch(get).status, 200);
  get.httpsOnly = true;  // a client limited to https never connects
  EXPECT_EQ(fetch(get).code, CURLE_UNSUPPORTED_PROTOCOL);
  // Still 1 after two fetches: the protocol limit stopped the second before it connected.
  EXPECT_EQ(plain.acceptedCount(), 1u);
}

TEST_F(SessionManagerServiceTest, AnswersPushTheirNotificationsWhenTheRequestArrives) {
  service().answerNext("DELETE", sim::kLeaveSessionPath,
                       {.status = 204, .notifications = {{4, "{\"deleted\":true}", "", 100ms}, {32, "{}"}}});
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(request("DELETE", kLeavePath)).status, 204);
  // The -1 stands for no stop descriptor; the wait ends with a notification or the time-out.
  const auto first = feed_.waitNext(-1, 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, 32);  // not delayed
  const auto second = feed_.waitNext(-1, 5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, 4);
  EXPECT_EQ(second->raw(), "{\"deleted\":true}");
  EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
}

TEST(NotificationFeedTest, ProducerThreadTakesNotificationsInDueOrderUntilItsStopFires) {
  sim::NotificationFeed feed;
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  std::mutex mutex;
  std::vector<sim::Notification> queue;  // the client's queue, as its producer fills it
  std::thread producer([&] {
    // No time-out is given, so the thread sleeps until a notification falls due or the pipe
    // becomes readable. The second case returns nothing and ends the loop.
    while (auto n = feed.waitNext(stop[0])) {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(*n));
    }
  });
  const std::string text = "{\"action\":\"OFFER\",\"addr\":\"a\\\\b\"}";
  // Pushed in the order 60 ms, at once, 30 ms, and expected back as types 7, 4 and 16: due time
  // decides, not push order.
  feed.push(sim::sessionMessageNotification(text, 60ms));
  feed.push({7, "not json", "raw bytes"});
  feed.push({4, "{}", "", 30ms});
  // All three must be taken before the stop is signalled, or the producer could end with some
  // still waiting.
  ASSERT_TRUE(feed.waitTaken(3, 5s));
  ASSERT_EQ(write(stop[1], "x", 1), 1);
  // A notification counts as taken before the producer has stored it, so the queue is complete
  // only after the join. From then on it can be read without the lock, and the pipe can be closed.
  producer.join();
  close(stop[0]);
  close(stop[1]);

  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0].type, 7);
  // The feed passes text through without parsing it, so invalid JSON arrives unchanged.
  EXPECT_EQ(queue[0].json, "not json");
  EXPECT_EQ(queue[0].raw(), "raw bytes");
  EXPECT_EQ(queue[1].type, 4);
  EXPECT_EQ(queue[2].type, 16);
  const auto json = nlohmann::json::parse(queue[2].json);
  // The text holds quotes and backslashes. Parsing removes one layer of escaping, so getting the
  // same text back shows it was escaped correctly when embedded.
  EXPECT_EQ(json.at(nlohmann::json::json_pointer("/body/data/sessionMessage/payload")),
            "ver=1.0, type=text, body=" + text);
  EXPECT_EQ(feed.pushedCount(), 3u);
}

TEST(NotificationFeedTest, ReadFdIsReadableExactlyWhileANotificationIsDue) {
  sim::NotificationFeed feed;
  auto readable = [&] {
    // A time-out of 0 samples the descriptor without waiting.
    pollfd p{feed.readFd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  };
  EXPECT_FALSE(readable());
  EXPECT_FALSE(feed.take());
  feed.push({16, "{}", "", 50ms});
  EXPECT_FALSE(readable());
  pollfd p{feed.readFd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1);  // falls due without anyone calling the feed
  // This one is due at once and joins the one already due. Taking one must leave the descriptor
  // readable, and taking the second must clear it.
  feed.push({4, "{}"});
  ASSERT_TRUE(feed.take());
  EXPECT_TRUE(readable());
  ASSERT_TRUE(feed.take());
  EXPECT_FALSE(readable());
  EXPECT_FALSE(feed.waitNext(-1, 20ms));  // nothing due: the time-out
}

}  // namespace
