/*
 * Sorts the connections of one listening port among several roles by the first request line each
 * one sends. The responder hands every receive to onReceive, which runs on the loop thread, parses
 * the line, tries the routes and remembers the choice in routeOf_ under the connection's id. The
 * routes, the default route and routeOf_ are touched on that thread alone, so the public methods
 * change them through runSync. The free functions at the top are plain text parsers without shared
 * state.
 */
#include "testing/console_sim/console_tcp_port.h"

#include <strings.h>

#include <vector>

namespace sim {
namespace {

constexpr size_t kMaxRequestLine = 8192;

std::vector<uint8_t> plainAnswer(const std::string& statusLine) {
  const std::string text = "HTTP/1.1 " + statusLine + "\r\nContent-Length: 0\r\n\r\n";
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

// Missing parts stay empty instead of failing: a line without spaces is all method. For "GET /a
// HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4 and the version
// starts at 7. Further spaces stay in the version.
std::optional<RequestLine> parseRequestLine(std::string_view input) {
  const size_t end = input.find("\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = input.substr(0, end);
  RequestLine parsed;
  const size_t first = line.find(' ');
  parsed.method = std::string(line.substr(0, first));
  if (first != std::string_view::npos) {
    const size_t second = line.find(' ', first + 1);
    parsed.path = std::string(line.substr(
        first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
    if (second != std::string_view::npos) parsed.version = std::string(line.substr(second + 1));
  }
  return parsed;
}

HeaderFields parseHeaderFields(std::string_view header) {
  HeaderFields fields;
  size_t from = header.find("\r\n");
  from = from == std::string_view::npos ? header.size() : from + 2;
  while (from < header.size()) {
    size_t end = header.find("\r\n", from);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view line = header.substr(from, end - from);
    // When the last line has no CR LF, this goes past the size and ends the loop.
    from = end + 2;
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return fields;
}

std::optional<std::string> findField(const HeaderFields& fields, std::string_view key, bool anyCase) {
  for (const auto& [k, v] : fields) {
    // The sizes are compared first, so a key that is only a prefix never matches and strncasecmp
    // stays within both buffers.
    if (anyCase ? (k.size() == key.size() && strncasecmp(k.data(), key.data(), key.size()) == 0) : k == key)
      return v;
  }
  return std::nullopt;
}

ConsoleTcpPort::ConsoleTcpPort(PollLoop& loop, Recorder& recorder, const std::string& address, uint16_t port)
    : loop_(loop), address_(address) {
  // Created last, since its callback uses the other members.
  responder_ = std::make_unique<TcpResponder>(loop, recorder, unroutedFaults_, address, port,
                                              [this](TcpConnection& c) { onReceive(c); });
}

ConsoleTcpPort::~ConsoleTcpPort() { responder_.reset(); }

uint64_t ConsoleTcpPort::addRoute(PathMatch match, FaultHooks& faults, Handler handler) {
  uint64_t id = 0;
  loop_.runSync([&] {
    // Ids count up from 1, so they never equal kUnrouted and the map's order is the order of
    // adding. The hooks are kept by pointer and must outlive the route.
    id = nextRoute_++;
    routes_[id] = Route{std::move(match), &faults, std::move(handler)};
  });
  return id;
}

void ConsoleTcpPort::removeRoute(uint64_t route) {
  dropRoute([&] { routes_.erase(route); }, route);
}

void ConsoleTcpPort::setDefaultRoute(FaultHooks& faults, Handler handler) {
  // Connections already on the default route stay there and reach the new handler with their next
  // receive.
  loop_.runSync([&] { defaultRoute_ = Route{nullptr, &faults, std::move(handler)}; });
}

void ConsoleTcpPort::clearDefaultRoute() {
  dropRoute([&] { defaultRoute_.reset(); }, kDefault);
}

void ConsoleTcpPort::dropRoute(const std::function<void()>& forget, uint64_t route) {
  std::vector<uint64_t> connections;
  // The route and its connection entries go in one step on the loop thread, so onReceive cannot
  // run between the two.
  loop_.runSync([&] {
    forget();
    for (auto it = routeOf_.begin(); it != routeOf_.end();) {
      if (it->second == route) {
        connections.push_back(it->first);
        it = routeOf_.erase(it);
      } else {
        ++it;
      }
    }
  });
  for (uint64_t id : connections) responder_->withConnection(id, [](TcpConnection& c) { c.close(); });
}

bool ConsoleTcpPort::withConnection(uint64_t connection, const std::function<void(TcpConnection&)>& action) {
  return responder_->withConnection(connection, action);
}

void ConsoleTcpPort::setAccepting(bool accepting) { responder_->setAccepting(accepting); }

void ConsoleTcpPort::onReceive(TcpConnection& c) {
  auto known = routeOf_.find(c.id());
  if (known == routeOf_.end()) {
    const std::string_view input(reinterpret_cast<const char*>(c.input().data()), c.input().size());
    const std::optional<RequestLine> line = parseRequestLine(input);
    if (!line) {
      if (input.size() > kMaxRequestLine) {
        c.answer(plainAnswer("400 Bad Request"), true);
      } else if (c.peerClosed()) {
        c.close();
      }
      return;
    }
    uint64_t chosen = kUnrouted;
    for (const auto& [id, route] : routes_) {
      if (route.match(*line)) {
        chosen = id;
        break;
      }
    }
    if (chosen == kUnrouted && defaultRoute_) chosen = kDefault;
    // No choice is stored yet, so each further receive tries the routes again.
    if (chosen == kUnrouted) {
      if (input.find("\r\n\r\n") != std::string_view::npos) {
        c.answer(plainAnswer("404 Not Found"), true);
      } else if (c.peerClosed()) {
        c.close();
      }
      return;
    }
    known = routeOf_.emplace(c.id(), chosen).first;
  }
  Route* route = nullptr;
  if (known->second == kDefault) {
    if (defaultRoute_) route = &*defaultRoute_;
  } else if (auto it = routes_.find(known->second); it != routes_.end()) {
    route = &it->second;
  }
  const bool last = c.peerClosed();
  // The peer sends nothing more, so the entry goes now; the route was looked up before, as this
  // invalidates known.
  if (last) routeOf_.erase(known);
  if (!route) {
    c.close();
    return;
  }
  c.useFaults(*route->faults);
  const Handler handler = route->handler;  // the handler may remove its own route
  handler(c);
}

}  // namespace sim
