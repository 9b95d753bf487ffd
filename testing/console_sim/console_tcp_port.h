// The console's TCP port 9295 on one address, shared by the roles that answer there: the
// registration, the session request and the control channel. One listener takes every
// connection; each connection goes to the role whose path matches the path of its first request
// line ("GET /sie/ps5/rp/sess/init HTTP/1.1"), once that line is complete. From then on that
// role's handler sees every receive of the connection (the request line included, nothing
// consumed) and its answers go through that role's fault hooks.
//
// Connections that no route takes go to the default route (the registration server sets itself
// there, as it answers every other path 404); without one, such a request is answered "HTTP/1.1
// 404 Not Found" once its header is complete, and closed. A first line longer than 8 KiB is
// answered 400 and closed.
//
//   sim::ConsoleTcpPort port(loop, recorder, address.text());
//   sim::RegistServer regist(loop, recorder, port, constants, registConsole);
//   sim::SessionServer session(loop, port, constants, sessionConsole);   // init and ctrl paths
//
// Destroy the roles before the port and the port before the loop. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/console_sim/fault_hooks.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/tcp_responder.h"

namespace sim {

inline constexpr uint16_t kConsoleTcpPort = 9295;

// The parts of a request line "METHOD PATH VERSION".
struct RequestLine {
  std::string method;
  std::string path;
  std::string version;
};
// The request line at the start of `input`, once its CR LF has arrived; none before.
std::optional<RequestLine> parseRequestLine(std::string_view input);

using HeaderFields = std::vector<std::pair<std::string, std::string>>;
// The "key: value" lines after the first line of an HTTP header, in order (one space after the
// colon is dropped; a line without a colon is a key with an empty value).
HeaderFields parseHeaderFields(std::string_view header);
// The first value of a key, compared exactly or without regard to case.
std::optional<std::string> findField(const HeaderFields& fields, std::string_view key, bool anyCase = false);

class ConsoleTcpPort {
 public:
  using Handler = TcpResponder::Handler;
  using PathMatch = std::function<bool(const RequestLine& line)>;

  // Listens on address:port; throws std::system_error when the port cannot be bound.
  ConsoleTcpPort(PollLoop& loop, Recorder& recorder, const std::string& address,
                 uint16_t port = kConsoleTcpPort);
  ~ConsoleTcpPort();
  ConsoleTcpPort(const ConsoleTcpPort&) = delete;
  ConsoleTcpPort& operator=(const ConsoleTcpPort&) = delete;

  const std::string& address() const { return address_; }
  uint16_t port() const { return responder_->port(); }
  PollLoop& loop() { return loop_; }

  // Routes are tried in the order they were added. Returns the route's id.
  uint64_t addRoute(PathMatch match, FaultHooks& faults, Handler handler);
  // The route's connections are closed; its handler is not called again once this returns.
  void removeRoute(uint64_t route);
  void setDefaultRoute(FaultHooks& faults, Handler handler);
  void clearDefaultRoute();

  // Runs action with the connection on the loop thread (see TcpResponder::withConnection).
  bool withConnection(uint64_t connection, const std::function<void(TcpConnection&)>& action);
  // Off: the port accepts nothing and its listen backlog is full, so a client's connect stays
  // unanswered (see TcpResponder::setAccepting). The whole port: every role on it.
  void setAccepting(bool accepting);
  size_t acceptedCount() const { return responder_->acceptedCount(); }

  // The answers to requests that no route takes (the 404 and 400 answers).
  FaultHooks& unroutedFaults() { return unroutedFaults_; }

 private:
  struct Route {
    PathMatch match;
    FaultHooks* faults = nullptr;
    Handler handler;
  };
  static constexpr uint64_t kUnrouted = 0;
  static constexpr uint64_t kDefault = ~uint64_t{0};

  void onReceive(TcpConnection& connection);  // loop thread
  // Runs forget() on the loop thread, then closes the connections routed to `route`.
  void dropRoute(const std::function<void()>& forget, uint64_t route);

  PollLoop& loop_;
  std::string address_;
  FaultHooks unroutedFaults_;
  // Loop thread only (changed through runSync):
  std::map<uint64_t, Route> routes_;
  std::optional<Route> defaultRoute_;
  std::map<uint64_t, uint64_t> routeOf_;  // connection -> route
  uint64_t nextRoute_ = 1;
  std::unique_ptr<TcpResponder> responder_;
};

}  // namespace sim
