/*
 * Serves scripted HTTP answers, over TLS when certificates are given, and keeps a record of the
 * requests. The accept thread gives each connection a thread of its own, which reads a request,
 * has answerFor pick a route, records the request, pushes notifications to the feed, and writes
 * the serialized answer as the fault hooks shape it. Routes, requests and the connection list have
 * a mutex each. stopFd_ is polled next to the sockets; the destructor writes to it once and nobody
 * reads it, so it stays readable and wakes each thread that waits.
 */
#include "testing/console_sim/session_manager_service.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "testing/console_sim/socket_address.h"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr int kHandshakeTimeoutMs = 10000;

std::string lower(std::string text) {
  // tolower is undefined for negative values, which a plain char above 0x7F can have, hence the
  // cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // With <= a trailing slash yields a last empty segment: "/a/" gives "", "a", "", while "/a"
  // gives "", "a". An empty path gives one empty segment.
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    parts.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool pathMatches(const std::string& pattern, const std::string& path) {
  const auto want = segments(pattern);
  const auto have = segments(path);
  if (want.size() != have.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "*" ? have[i].empty() : want[i] != have[i]) return false;
  }
  return true;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The bytes of one answer, head and body.
std::string serialize(const WebAnswer& answer) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonPhrase(answer.status) + "\r\n";
  // HTTP gives these statuses no body, so a scripted one is left out; otherwise a client on a kept
  // connection would take it for the start of the next answer.
  const bool noBody =
      answer.status == 204 || answer.status == 304 || (answer.status >= 100 && answer.status < 200);
  if (!noBody && !answer.body.empty()) out += "Content-Type: " + answer.contentType + "\r\n";
  // Scripted lines go out as they stand, so they must come without a line ending.
  for (const auto& line : answer.headerLines) out += line + "\r\n";
  if (answer.close) out += "Connection: close\r\n";
  if (noBody) return out + "\r\n";
  // The length is sent for an empty body too, because on a kept connection the client has no other
  // way to see where the answer ends.
  if (!answer.chunked)
    return out + "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
  out += "Transfer-Encoding: chunked\r\n\r\n";
  constexpr size_t kChunk = 16 * 1024;
  for (size_t at = 0; at < answer.body.size(); at += kChunk) {
    const size_t n = std::min(kChunk, answer.body.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(answer.body, at, n);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

WebAnswer statusAnswer(int status, const std::string& message, bool close) {
  WebAnswer answer;
  answer.status = status;
  // The message is placed in the JSON as it is, so it must be text that needs no escaping.
  answer.body = "{\"error\":{\"message\":\"" + message + "\"}}";
  answer.close = close;
  return answer;
}

}  // namespace

// Without a question mark find gives npos, and substr then returns the whole target.
std::string WebRequest::path() const { return target.substr(0, target.find('?')); }

std::string WebRequest::query() const {
  const size_t mark = target.find('?');
  return mark == std::string::npos ? "" : target.substr(mark + 1);
}

// Names compare without regard to case, and the first matching line wins when a header is
// repeated. Lines without a colon are passed over.
std::optional<std::string> WebRequest::header(const std::string& name) const {
  const std::string want = lower(name);
  for (const auto& line : headerLines) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && lower(trim(line.substr(0, colon))) == want) {
      return trim(line.substr(colon + 1));
    }
  }
  return std::nullopt;
}

// One accepted connection and its thread: TLS handshake, then requests until either side closes.
class SessionManagerService::Connection {
 public:
  // Takes ownership of fd, which the destructor closes.
  Connection(SessionManagerService& service, int fd, uint64_t id) : service_(service), fd_(fd), id_(id) {}
  ~Connection() {
    // The thread uses both the TLS object and the socket, so it has to end before either is
    // released. SSL_free does not close a descriptor set with SSL_set_fd, hence the separate
    // close.
    if (thread_.joinable()) thread_.join();
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  void start() {
    thread_ = std::thread([this] {
      run();
      // Set as the thread's last act, so that a reaper who sees it waits only for the thread to
      // return.
      finished_ = true;
    });
  }
  bool finished() const { return finished_; }

 private:
  // Closed also stands for socket errors and for a wait that timed out; Stopped means that the
  // service is shutting down.
  enum class Io { Ok, Closed, Stopped };

  // Waits until the socket is ready for `events`, the service stops or timeoutMs pass (-1: no
  // limit). Ok when ready.
  Io wait(short events, int timeoutMs) {
    for (;;) {
      pollfd fds[2] = {{fd_, events, 0}, {service_.stopFd_, POLLIN, 0}};
      const int n = poll(fds, 2, timeoutMs);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Io::Closed;
      // Looked at before the socket, so a stop wins even while the client keeps sending. A hang-up
      // or error on the socket counts as ready, and the read or write that follows reports it.
      if (fds[1].revents & POLLIN) return Io::Stopped;
      if (n == 0) return Io::Closed;
      return Io::Ok;
    }
  }

  // Reads what is there (waiting for it) and appends it to input_.
  Io readMore() {
    char buffer[16384];
    for (;;) {
      if (!ssl_) {
        // The read is tried before any waiting; the socket is non-blocking, so EAGAIN is the sign
        // to poll.
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
          input_.append(buffer, static_cast<size_t>(n));
          return Io::Ok;
        }
        if (n == 0) return Io::Closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return Io::Closed;
        if (Io io = wait(POLLIN, -1); io != Io::Ok) return io;
        continue;
      }
      size_t got = 0;
      // SSL_get_error also looks at this thread's OpenSSL error queue, and an old entry there
      // would make a plain retry look like a failure.
      ERR_clear_error();
      if (SSL_read_ex(ssl_, buffer, sizeof buffer, &got) == 1) {
        input_.append(buffer, got);
        return Io::Ok;
      }
      const int error = SSL_get_error(ssl_, 0);
      Io io = Io::Closed;
      // The direction to wait for comes from the error, not from the call: TLS may have to write
      // before it can go on reading. Any other error, or the client's close_notify, leaves Closed.
      if (error == SSL_ERROR_WANT_READ) {
        io = wait(POLLIN, -1);
      } else if (error == SSL_ERROR_WANT_WRITE) {
        io = wait(POLLOUT, -1);
      }
      if (io != Io::Ok) return io;
    }
  }

  Io writeAll(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      if (!ssl_) {
        // A client that has gone would otherwise raise SIGPIPE and end the whole process; with the
        // flag send just fails with EPIPE.
        const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
          at += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
          if (Io io = wait(POLLOUT, -1); io != Io::Ok) return io;
          continue;
        }
        return Io::Closed;
      }
      size_t written = 0;
      ERR_clear_error();
      // Partial writes are switched on in handshake(), so one call may take only part of the rest,
      // and the loop moves on by what was written.
      if (SSL_write_ex(ssl_, bytes.data() + at, bytes.size() - at, &written) == 1) {
        at += written;
        continue;
      }
      const int error = SSL_get_error(ssl_, 0);
      Io io = Io::Closed;
      if (error == SSL_ERROR_WANT_WRITE) {
        io = wait(POLLOUT, -1);
      } else if (error == SSL_ERROR_WANT_READ) {
        io = wait(POLLIN, -1);
      }
      if (io != Io::Ok) return io;
    }
    return Io::Ok;
  }

  bool handshake() {
    // Stored in the member at once, so the destructor frees it when the handshake fails as well.
    ssl_ = SSL_new(static_cast<SSL_CTX*>(service_.sslContext_));
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return false;
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // One deadline covers all rounds of the handshake. The time left is worked out anew before
    // each wait, so a client that trickles bytes cannot stretch it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs);
    for (;;) {
      ERR_clear_error();
      const int result = SSL_accept(ssl_);
      if (result == 1) return true;
      const int error = SSL_get_error(ssl_, result);
      short events = 0;
      if (error == SSL_ERROR_WANT_READ) events = POLLIN;
      if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // No event to wait for means that OpenSSL reported a real failure rather than a need for
      // more traffic.
      if (events == 0 || left <= 0 || wait(events, static_cast<int>(left)) != Io::Ok) return false;
    }
  }

  // Makes sure input_ holds at least `count` bytes from `from` on.
  Io need(size_t from, size_t count) {
    while (input_.size() < from + count) {
      if (Io io = readMore(); io != Io::Ok) return io;
    }
    return Io::Ok;
  }

  // One CRLF-terminated line starting at `at` (waiting for it); the position after it in `next`.
  Io line(size_t at, std::string& out, size_t& next) {
    for (;;) {
      // The search starts again from the line's beginning after each read, so a CR and LF that
      // arrive in separate reads are still found together.
      const size_t end = input_.find("\r\n", at);
      if (end != std::string::npos) {
        out = input_.substr(at, end - at);
        next = end + 2;
        return Io::Ok;
      }
      if (input_.size() - at > kMaxHeadBytes) return Io::Closed;
      if (Io io = readMore(); io != Io::Ok) return io;
    }
  }

  enum class Parse { Ok, Closed, Stopped, Bad, TooLarge };

  // Meant for results other than Ok, which would come out as Closed.
  static Parse fromIo(Io io) { return io == Io::Stopped ? Parse::Stopped : Parse::Closed; }

  // Reads one request into `request`; consumes its bytes from input_.
  Parse readRequest(WebRequest& request) {
    size_t headEnd;
    for (;;) {
      headEnd = input_.find("\r\n\r\n");
      if (headEnd != std::string::npos) break;
      // Tested only while the blank line is still missing, before each further read, so the buffer
      // can pass the limit by up to one read.
      if (input_.size() > kMaxHeadBytes) return Parse::TooLarge;
      if (Io io = readMore(); io != Io::Ok) return fromIo(io);
    }
    const std::string head = input_.substr(0, headEnd);
    // Only the head is removed. What follows is the body or, from a client that sends ahead, the
    // next request, and it stays in input_ from index 0.
    input_.erase(0, headEnd + 4);
    std::vector<std::string> lines;
    // An empty head still gives one empty line, so lines.front() below is valid.
    for (size_t at = 0; at <= head.size();) {
      const size_t end = head.find("\r\n", at);
      lines.push_back(head.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 2;
    }
    const std::string& requestLine = lines.front();
    const size_t space1 = requestLine.find(' ');
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4 and
    // the version starts at 7. The fallback to 0 only keeps the search valid until the next line
    // refuses the request.
    const size_t space2 = requestLine.find(' ', space1 == std::string::npos ? 0 : space1 + 1);
    if (space1 == std::string::npos || space2 == std::string::npos) return Parse::Bad;
    request.connection = id_;
    request.method = requestLine.substr(0, space1);
    request.target = requestLine.substr(space1 + 1, space2 - space1 - 1);
    request.version = requestLine.substr(space2 + 1);
    request.headerLines.assign(lines.begin() + 1, lines.end());
    if (request.version.rfind("HTTP/1.", 0) != 0) return Parse::Bad;

    // Such a client may hold its body back until it gets this interim answer, while the reads
    // below would be waiting for that body.
    if (auto expect = request.header("Expect"); expect && lower(*expect) == "100-continue") {
      if (Io io = writeAll("HTTP/1.1 100 Continue\r\n\r\n"); io != Io::Ok) return fromIo(io);
    }
    // Checked before Content-Length because chunked framing takes precedence when a request
    // carries both.
    const auto encoding = request.header("Transfer-Encoding");
    if (encoding && lower(*encoding).find("chunked") != std::string::npos) {
      request.chunked = true;
      size_t at = 0;
      for (;;) {
        std::string sizeLine;
        size_t next = 0;
        if (Io io = line(at, sizeLine, next); io != Io::Ok) return fromIo(io);
        char* end = nullptr;
        // Parsing stops at the first character that is not a hex digit, so an extension is
        // ignored: "1a;x=y" is 26 bytes. A line with no digits at all is refused below.
        const unsigned long long size = std::strtoull(sizeLine.c_str(), &end, 16);
        if (end == sizeLine.c_str()) return Parse::Bad;
        // Compares with the room left instead of adding, as body size plus a huge chunk size could
        // wrap around. With a limit of 1000 and 900 bytes held, a chunk of 101 is too large and
        // one of 100 fits.
        if (size >
            service_.options_.maxBodyBytes - std::min(request.body.size(), service_.options_.maxBodyBytes)) {
          return Parse::TooLarge;
        }
        if (size == 0) {  // trailers until an empty line
          std::string trailer;
          do {
            // line() takes its start by value, so next can be both the start and the result. The
            // trailers themselves are dropped.
            if (Io io = line(next, trailer, next); io != Io::Ok) return fromIo(io);
          } while (!trailer.empty());
          input_.erase(0, next);
          break;
        }
        // The 2 extra bytes are the line end after the chunk's data, which is checked before the
        // chunk is erased.
        if (Io io = need(next, size + 2); io != Io::Ok) return fromIo(io);
        request.body.insert(request.body.end(), input_.begin() + static_cast<ptrdiff_t>(next),
                            input_.begin() + static_cast<ptrdiff_t>(next + size));
        if (input_.compare(next + size, 2, "\r\n") != 0) return Parse::Bad;
        input_.erase(0, next + size + 2);
        // The chunk just read is gone from input_, so the next size line starts at the front
        // again.
        at = 0;
      }
    } else if (auto length = request.header("Content-Length")) {
      char* end = nullptr;
      const unsigned long long size = std::strtoull(length->c_str(), &end, 10);
      // The value must be digits to its end: "12a" and an empty value are both refused.
      if (length->empty() || *end != '\0') return Parse::Bad;
      // Refused on the announced size, before any of the body is waited for.
      if (size > service_.options_.maxBodyBytes) return Parse::TooLarge;
      if (Io io = need(0, size); io != Io::Ok) return fromIo(io);
      request.body.assign(input_.begin(), input_.begin() + static_cast<ptrdiff_t>(size));
      input_.erase(0, size);
    }
    // Taken once the whole body is in, so it marks the end of the request and not its first byte.
    request.at = Clock::now();
    return Parse::Ok;
  }

  // Waits until the client leaves or the service stops, discarding what it sends.
  void stayQuiet() {
    while (readMore() == Io::Ok) input_.clear();
  }

  void run() {
    // Without a context the connection speaks plain HTTP and ssl_ stays null, which is what the
    // read and write paths test.
    if (service_.sslContext_ && !handshake()) {
      service_.noteHandshakeFailure();
      return;
    }
    for (;;) {
      WebRequest request;
      const Parse parse = readRequest(request);
      if (parse == Parse::Closed || parse == Parse::Stopped) break;
      if (parse == Parse::Bad || parse == Parse::TooLarge) {
        // After a refused request it is unknown where the next one would begin, so the refusal
        // announces a close and the loop ends.
        const WebAnswer refusal = parse == Parse::Bad ? statusAnswer(400, "Bad Request", true)
                                                      : statusAnswer(413, "Payload Too Large", true);
        writeAll(serialize(refusal));
        break;
      }
      const auto connectionHeader = request.header("Connection");
      // HTTP/1.1 connections stay open unless the client says close; HTTP/1.0 ones close unless it
      // says keep-alive. The header value is compared whole, so a list of several tokens counts as
      // neither.
      const bool clientCloses =
          (connectionHeader && lower(*connectionHeader) == "close") ||
          (request.version == "HTTP/1.0" && !(connectionHeader && lower(*connectionHeader) == "keep-alive"));
      WebRequest copy = request;
      const WebAnswer answer = service_.answerFor(request);
      // Recorded after the answer is chosen, so a responder does not yet see its own request in
      // requests(), but before the write, so a client that has its answer can count on the record.
      service_.record(std::move(copy));
      // Pushed before the answer is written and before the fault is decided, so notifications go
      // out even when the answer itself is dropped.
      if (service_.options_.feed) {
        for (const auto& notification : answer.notifications) service_.options_.feed->push(notification);
      }
      std::string bytes = serialize(answer);
      const bool closeAfter = answer.close || clientCloses;
      // The hooks judge the serialized answer as one unit, head and body together.
      const Fault fault = service_.faults_.decide(
          Outgoing{service_.port_, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())});
      switch (fault.kind) {
        case FaultKind::Silent:
          // The connection stays open and its input is drained, so the client sees neither an
          // answer nor a close until it gives up or the service stops.
          stayQuiet();
          return;
        case FaultKind::Drop:
        case FaultKind::Empty:
          // Returning skips SSL_shutdown below, so a TLS client sees the stream end without a
          // close_notify.
          return;
        case FaultKind::Delay:
          // True means that the service is stopping, and the answer is then given up.
          if (service_.sleep(fault.delay)) return;
          break;
        case FaultKind::Duplicate:
          // On a kept connection the client finds the second copy where it expects the answer to
          // its next request.
          bytes += bytes;
          break;
        case FaultKind::Corrupt:
        case FaultKind::BadMac:
        case FaultKind::Truncate: {
          std::vector<uint8_t> altered(bytes.begin(), bytes.end());
          FaultHooks::alter(fault, altered, std::nullopt);
          bytes.assign(altered.begin(), altered.end());
          if (fault.kind == FaultKind::Truncate) {
            // The connection must end after the shortened answer, or the client would keep waiting
            // for the bytes its head promised.
            writeAll(bytes);
            return;
          }
          break;
        }
        case FaultKind::None:
        case FaultKind::Reorder:  // one stream has nothing to reorder against
          break;
      }
      if (writeAll(bytes) != Io::Ok || closeAfter) break;
    }
    // Reached only by leaving the loop with break. A failed handshake returns earlier, as there is
    // no session to close then.
    if (ssl_) SSL_shutdown(ssl_);  // close_notify; the client's answer to it is not awaited
  }

  SessionManagerService& service_;
  int fd_;
  uint64_t id_;
  SSL* ssl_ = nullptr;
  // Bytes received but not yet used up by a request; they carry over from one readRequest to the
  // next.
  std::string input_;
  std::thread thread_;
  // Written by the connection's thread and read by the accept thread, hence atomic.
  std::atomic<bool> finished_{false};
};

SessionManagerService::SessionManagerService(const std::string& address, const TestCertificates* certificates,
                                             Options options)
    : address_(address), options_(options) {
  // No certificates means plain HTTP: sslContext_ stays null and baseUrl() gives an http address.
  if (certificates) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) throw std::runtime_error("SessionManagerService: SSL_CTX_new failed");
    sslContext_ = context;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(context,
                                           certificates->certificateFile(options.certificate).c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, certificates->keyFile(options.certificate).c_str(),
                                    SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
      SSL_CTX_free(context);
      throw std::runtime_error("SessionManagerService: cannot load the server certificate and key");
    }
  }
  stopFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stopFd_ < 0) {
    // The destructor does not run when a constructor throws, so each failing step below releases
    // what the earlier ones acquired. errno is saved first because the cleanup calls may change
    // it.
    const int error = errno;
    if (sslContext_) SSL_CTX_free(static_cast<SSL_CTX*>(sslContext_));
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  try {
    listenFd_ = bindSocket(address, options.port, SOCK_STREAM);
  } catch (...) {
    ::close(stopFd_);
    if (sslContext_) SSL_CTX_free(static_cast<SSL_CTX*>(sslContext_));
    throw;
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  std::string ignored;
  // The port is read back from the socket because binding to port 0 lets the kernel choose one.
  if (listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    const int error = errno;
    ::close(listenFd_);
    ::close(stopFd_);
    if (sslContext_) SSL_CTX_free(static_cast<SSL_CTX*>(sslContext_));
    throw std::system_error(error, std::generic_category(), "listen " + address);
  }
  numericAddress(bound, &ignored, &port_);

  // These defaults go in first, so any route a test adds later sits in front of them.
  answer("POST", kSessionMessagePath, WebAnswer{.status = 204});
  answer("GET", kSessionListPath, WebAnswer{.status = 200, .body = "{\"remotePlaySessions\":[]}"});
  answer("DELETE", kLeaveSessionPath, WebAnswer{.status = 204});

  // Started last: the thread uses the descriptors and the port, and a client may ask for a route
  // at once.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

SessionManagerService::~SessionManagerService() {
  const uint64_t one = 1;
  (void)::write(stopFd_, &one, sizeof one);
  // Joined before the connections are cleared, so that none can be added behind the clearing. The
  // descriptors are closed only when no thread polls them any more.
  acceptThread_.join();
  {
    std::lock_guard lock(connectionsMutex_);
    connections_.clear();  // each destructor joins its thread, which sees the stop
  }
  ::close(listenFd_);
  ::close(stopFd_);
  if (sslContext_) SSL_CTX_free(static_cast<SSL_CTX*>(sslContext_));
}

std::string SessionManagerService::baseUrl() const {
  // A colon marks an IPv6 address, which a URL needs in brackets: ::1 on port 9000 becomes
  // [::1]:9000.
  const std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
  return std::string(sslContext_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

void SessionManagerService::answer(const std::string& method, const std::string& pathPattern,
                                   WebAnswer answer) {
  std::lock_guard lock(routesMutex_);
  // Newest first: a later standing answer hides an older one for the same requests without
  // removing it.
  routes_.push_front(Route{method, pathPattern, std::move(answer), nullptr, {}});
}

void SessionManagerService::answerNext(const std::string& method, const std::string& pathPattern,
                                       WebAnswer answer, size_t count) {
  std::lock_guard lock(routesMutex_);
  for (auto& route : routes_) {
    // Compares the pattern text itself and does not match it as a path, so the answers join a
    // route registered with the same words. They are appended and so served in the order they were
    // queued.
    if (route.method == method && route.pattern == pathPattern) {
      route.oneShots.insert(route.oneShots.end(), count, answer);
      return;
    }
  }
  // This route has neither a standing answer nor a responder, so once its queue is empty lookups
  // pass over it to older routes.
  routes_.push_front(
      Route{method, pathPattern, std::nullopt, nullptr, std::vector<WebAnswer>(count, answer)});
}

void SessionManagerService::respond(const std::string& method, const std::string& pathPattern,
                                    Responder responder) {
  std::lock_guard lock(routesMutex_);
  routes_.push_front(Route{method, pathPattern, std::nullopt, std::move(responder), {}});
}

WebAnswer SessionManagerService::answerFor(const WebRequest& request) {
  Responder responder;
  {
    std::lock_guard lock(routesMutex_);
    const std::string path = request.path();
    auto matches = [&](const Route& route) {
      return (route.method.empty() || route.method == request.method) && pathMatches(route.pattern, path);
    };
    // The first pass looks at queued answers alone, so one on an older or wider route still beats
    // a newer standing answer. Taking it under the lock keeps two connections from getting the
    // same one.
    for (auto& route : routes_) {
      if (matches(route) && !route.oneShots.empty()) {
        WebAnswer answer = std::move(route.oneShots.front());
        route.oneShots.erase(route.oneShots.begin());
        return answer;
      }
    }
    for (auto& route : routes_) {
      if (!matches(route)) continue;
      if (route.responder) {
        // Copied so that the call after the lock is released does not depend on the route list,
        // which another thread may be changing.
        responder = route.responder;
        break;
      }
      if (route.standing) return *route.standing;
    }
  }
  if (responder) return responder(request);  // outside the lock: it may script further answers
  // The connection is kept open, so a client can go on after asking for an unknown path.
  return statusAnswer(404, "Not Found", false);
}

bool SessionManagerService::sleep(std::chrono::milliseconds delay) const {
  const auto deadline = Clock::now() + delay;
  for (;;) {
    // Rounded up because poll counts whole milliseconds: with 0.4 ms left, rounding down would
    // give a timeout of 0 and end the sleep early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd stop = {stopFd_, POLLIN, 0};
    const int n = poll(&stop, 1, static_cast<int>(std::max<int64_t>(0, left)));
    if (n > 0) return true;
    // An interrupted poll goes round again with the time that is left; a timeout or another error
    // ends the sleep as not stopped.
    if (n == 0 || errno != EINTR) return false;
  }
}

void SessionManagerService::noteHandshakeFailure() {
  {
    std::lock_guard lock(requestsMutex_);
    // Shares the mutex and condition of the request records, so both kinds of waiter wake on
    // either change and test their own count again.
    ++handshakeFailures_;
  }
  requestsChanged_.notify_all();
}

bool SessionManagerService::waitForHandshakeFailures(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(requestsMutex_);
  return requestsChanged_.wait_for(lock, timeout, [&] { return handshakeFailures_ >= count; });
}

size_t SessionManagerService::handshakeFailures() const {
  std::lock_guard lock(requestsMutex_);
  return handshakeFailures_;
}

void SessionManagerService::record(WebRequest request) {
  {
    std::lock_guard lock(requestsMutex_);
    requests_.push_back(std::move(request));
  }
  requestsChanged_.notify_all();
}

std::vector<WebRequest> SessionManagerService::requests() const {
  std::lock_guard lock(requestsMutex_);
  return requests_;
}

bool SessionManagerService::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(requestsMutex_);
  // Counts what is held now, so after clearRequests() the count to wait for starts from zero
  // again.
  return requestsChanged_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void SessionManagerService::clearRequests() {
  std::lock_guard lock(requestsMutex_);
  // Handshake failures are counted apart and keep their total.
  requests_.clear();
}

void SessionManagerService::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    // The timeout makes the loop come round once a second with no new client, so finished
    // connections are reaped; their sockets are closed only then.
    const int n = poll(fds, 2, 1000);
    if (n < 0 && errno != EINTR) return;
    // After an interrupted poll revents still holds its initial zero, so this test and the one
    // below do not act on stale events.
    if (fds[1].revents & POLLIN) return;
    std::lock_guard lock(connectionsMutex_);
    reapFinished();
    if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
    // Non-blocking is required: the connection's reads and writes count on EAGAIN to reach the
    // poll that also watches for the stop.
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    const uint64_t id = ++accepted_;
    // Put in the list before it starts, so a running thread has an owner there that will join it.
    connections_.push_back(std::make_unique<Connection>(*this, fd, id));
    connections_.back()->start();
  }
}

void SessionManagerService::reapFinished() {
  // Removing an entry destroys the connection, which joins its thread. Only finished ones are
  // chosen, so the accept thread is not held up by a client still being served.
  connections_.remove_if([](const std::unique_ptr<Connection>& c) { return c->finished(); });
}

}  // namespace sim
