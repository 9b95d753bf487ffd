// The console maker's session-manager web service, simulated: an HTTPS/1.1 server (OpenSSL) on a
// loopback address of the test's own, for the internet connection path's web requests.
//
// It records every request whole (method, target, header lines in order, body bytes), answers
// with scripted statuses and bodies, or with faults (silence, delay, a dropped or cut answer), and
// can push notifications to a NotificationFeed when a request arrives, as the console's side of
// the web session would.
//
//   sim::LoopbackAddress address;
//   sim::TestCertificates certificates(address.text());
//   sim::NotificationFeed feed;
//   sim::SessionManagerService service(address.text(), &certificates, {.feed = &feed});
//   // the client's base address: service.baseUrl() ("https://127.0.0.N:PORT"), its CA file:
//   // certificates.caFile()
//   service.answerNext("POST", sim::kSessionMessagePath, {.status = 403, .body = "{\"error\":{}}"});
//   service.faults().next({sim::FaultKind::Silent});       // the next answer never comes
//   … the client's requests …
//   ASSERT_TRUE(service.waitForRequests(1, 5s));
//   const sim::WebRequest r = service.requests().at(0);
//   EXPECT_EQ(r.method, "POST"); EXPECT_EQ(r.target, "/api/…/sessionMessage");
//   EXPECT_EQ(r.headerLines.at(2), "Authorization: Bearer test");
//
// Answers without a script (each route can be replaced by the test):
//   POST   kSessionMessagePath  204, no body
//   GET    kSessionListPath     200 {"remotePlaySessions":[]}
//   DELETE kLeaveSessionPath    204, no body
//   anything else               404 {"error":{"message":"Not Found"}}
// Path patterns match the request's path without its query; "*" matches one path segment.
//
// Connections: one thread each; HTTP/1.1 keep-alive (several requests per connection, as libcurl
// reuses them) unless the request or the answer says "Connection: close"; request bodies by
// Content-Length or chunked, "Expect: 100-continue" answered. With a Silent fault the connection
// stays open, unanswered, until the client leaves or the service is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/console_sim/fault_hooks.h"
#include "testing/console_sim/notification_feed.h"
#include "testing/console_sim/test_certificates.h"

namespace sim {

inline constexpr const char* kSessionMessagePath =
    "/api/sessionManager/v1/remotePlaySessions/*/sessionMessage";
inline constexpr const char* kSessionListPath = "/api/sessionManager/v1/remotePlaySessions";
inline constexpr const char* kLeaveSessionPath = "/api/sessionManager/v1/remotePlaySessions/*/members/me";

struct WebRequest {
  uint64_t connection = 0;  // the accepted connection's number, from 1 (equal: a reused connection)
  std::string method;
  std::string target;                    // as on the request line: path and query
  std::string version;                   // "HTTP/1.1"
  std::vector<std::string> headerLines;  // as received, in order, without the line ends
  std::vector<uint8_t> body;             // the body's bytes (a chunked body joined)
  bool chunked = false;                  // the body came in chunks
  std::chrono::steady_clock::time_point at;

  std::string path() const;   // target without the query
  std::string query() const;  // after "?", empty when none
  // The value of the first header of that name (case-insensitive), surrounding blanks removed.
  std::optional<std::string> header(const std::string& name) const;
  std::string bodyText() const { return std::string(body.begin(), body.end()); }
};

struct WebAnswer {
  int status = 200;
  std::string body{};
  std::string contentType = "application/json; charset=utf-8";  // sent when there is a body
  std::vector<std::string> headerLines{};                       // further header lines ("Name: value")
  bool chunked = false;                                         // send the body with chunked transfer coding
  bool close = false;                         // "Connection: close", and close after the answer
  std::vector<Notification> notifications{};  // pushed to the feed when the request has arrived
};

class SessionManagerService {
 public:
  using Responder = std::function<WebAnswer(const WebRequest&)>;

  struct Options {
    NotificationFeed* feed =
        nullptr;  // where answers' notifications go (none: dropped); outlives the service
    ServedCertificate certificate = ServedCertificate::Trusted;
    uint16_t port = 0;                       // 0: a free port chosen by the system
    size_t maxBodyBytes = 16 * 1024 * 1024;  // larger requests are answered 413 and closed
  };

  // Listens on address:port and serves HTTPS with `certificates` (null: plain HTTP, an "http://"
  // service). Throws std::system_error or std::runtime_error when it cannot listen or load them.
  SessionManagerService(const std::string& address, const TestCertificates* certificates, Options options);
  SessionManagerService(const std::string& address, const TestCertificates* certificates)
      : SessionManagerService(address, certificates, Options{}) {}
  ~SessionManagerService();  // closes every connection and joins its threads
  SessionManagerService(const SessionManagerService&) = delete;
  SessionManagerService& operator=(const SessionManagerService&) = delete;

  uint16_t port() const { return port_; }
  std::string baseUrl() const;  // "https://127.0.0.N:PORT" ("http://" without TLS; IPv6 in brackets)

  // Scripts: one-shot answers are used first, in order; then the latest standing answer or
  // responder of a matching route. method "" matches any method.
  void answer(const std::string& method, const std::string& pathPattern, WebAnswer answer);
  void answerNext(const std::string& method, const std::string& pathPattern, WebAnswer answer,
                  size_t count = 1);
  void respond(const std::string& method, const std::string& pathPattern, Responder responder);

  // Faults for each answer (Drop: close without an answer; Silent: never answer; Delay; Duplicate;
  // Corrupt and Truncate alter the answer's bytes, Truncate then closes).
  FaultHooks& faults() { return faults_; }

  std::vector<WebRequest> requests() const;
  // Waits (real time) until at least `count` requests have been recorded.
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  void clearRequests();

  size_t acceptedCount() const { return accepted_.load(); }  // TCP connections so far
  size_t handshakeFailures() const;                          // TLS handshakes that failed
  bool waitForHandshakeFailures(size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::optional<WebAnswer> standing;
    Responder responder;
    std::vector<WebAnswer> oneShots;
  };
  class Connection;

  void acceptLoop();
  WebAnswer answerFor(const WebRequest& request);
  void record(WebRequest request);
  void noteHandshakeFailure();
  // Sleeps for delay; true when the service stopped meanwhile.
  bool sleep(std::chrono::milliseconds delay) const;
  void reapFinished();  // under connectionsMutex_

  std::string address_;
  Options options_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int stopFd_ = -1;             // an eventfd: readable once the service stops
  void* sslContext_ = nullptr;  // SSL_CTX
  FaultHooks faults_;

  std::mutex routesMutex_;
  std::list<Route> routes_;  // newest first

  mutable std::mutex requestsMutex_;
  mutable std::condition_variable requestsChanged_;
  std::vector<WebRequest> requests_;

  std::atomic<size_t> accepted_{0};
  size_t handshakeFailures_ = 0;  // under requestsMutex_
  std::mutex connectionsMutex_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::thread acceptThread_;
};

}  // namespace sim
