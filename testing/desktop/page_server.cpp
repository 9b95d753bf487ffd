/*
 * Serves preset answers over HTTP from one background thread, which handles one connection at a
 * time: accept, read the request head, answer, close. Other threads fill the page map and read the
 * log of requested paths, both guarded by one mutex. The socket and the stop pipe are ready before
 * the thread starts, and a byte through that pipe ends its loop so that the destructor can join
 * it.
 */
#include "testing/desktop/page_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace desktop_test {

namespace {

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

// One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed
// by the client into an error return; otherwise SIGPIPE could end the whole test process.
void sendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

PageServer::PageServer(const std::string& address) : address_(address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so the kernel picks a free one; getsockname reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    ::close(fd);
    return;
  }
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  // Set only after every step has succeeded, because ok() goes by it, and before the thread
  // starts, because run() polls it.
  listener_ = fd;
  thread_ = std::thread([this] { run(); });
}

PageServer::~PageServer() {
  if (thread_.joinable()) {
    const char byte = 0;
    // Wakes the poll in run(), which has no timeout. The descriptors are closed only after the
    // join, while nothing uses them any more.
    [[maybe_unused]] const ssize_t n = ::write(stopPipe_[1], &byte, 1);
    thread_.join();
  }
  for (int fd : {listener_, stopPipe_[0], stopPipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string PageServer::origin() const { return "http://" + address_ + ":" + std::to_string(port_); }

std::string PageServer::url(const std::string& path) const { return origin() + path; }

void PageServer::serve(const std::string& path, PageAnswer answer) {
  std::lock_guard lock(mutex_);
  pages_[path] = std::move(answer);
}

std::vector<std::string> PageServer::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

bool PageServer::wasRequested(const std::string& path) const {
  // Searches a copy, so the lock is not held during the search.
  const auto paths = requested();
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

void PageServer::run() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Looked at before the listener, so a stop wins over connections still waiting.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    answer(client);
    ::close(client);
  }
}

void PageServer::answer(int client) {
  std::string request;
  char buffer[4096];
  // Reads up to the blank line that ends the head, or until 65536 bytes have come. A client that
  // stays silent for 5 seconds is dropped without an answer; other clients wait meanwhile.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd fd{client, POLLIN, 0};
    if (::poll(&fd, 1, 5000) <= 0) return;
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  // "GET /path?query HTTP/1.1"
  const auto firstSpace = request.find(' ');
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, giving "/a?b=1", which is then cut to
  // "/a".
  const auto secondSpace = request.find(' ', firstSpace + 1);
  if (firstSpace == std::string::npos || secondSpace == std::string::npos) return;
  std::string path = request.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  if (const auto query = path.find('?'); query != std::string::npos) path.resize(query);

  PageAnswer page{404, "text/plain", {}, "not found"};
  {
    // The answer is copied under the lock and sent after its release, so a slow client cannot
    // block serve() or requested().
    std::lock_guard lock(mutex_);
    requested_.push_back(path);
    if (auto found = pages_.find(path); found != pages_.end()) page = found->second;
  }
  std::string head = "HTTP/1.1 " + std::to_string(page.status) + " " + reason(page.status) + "\r\n";
  head += "Content-Type: " + page.contentType + "\r\n";
  head += "Content-Length: " + std::to_string(page.body.size()) + "\r\n";
  head += "Cache-Control: no-store\r\nConnection: close\r\n";
  for (const auto& [name, value] : page.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  sendAll(client, head + page.body);
  ::shutdown(client, SHUT_WR);
}

}  // namespace desktop_test
