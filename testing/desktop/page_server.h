#pragma once
// Test support: pages served over HTTP on a loopback address (127.0.0.1, or 127.0.0.2 as a
// foreign origin), from a thread of its own. Each path answers with the status, headers and body
// the test set; every request's path is recorded.
//
//   desktop_test::PageServer pages("127.0.0.1");
//   pages.serve("/", "<p>hello</p>");
//   view.load(pages.url("/"));

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace desktop_test {

struct PageAnswer {
  int status = 200;
  std::string contentType = "text/html; charset=utf-8";
  std::map<std::string, std::string> headers;  // more header lines
  std::string body;
};

class PageServer {
 public:
  // Listens on `address` at a free port; ok() says whether it could.
  explicit PageServer(const std::string& address);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  bool ok() const { return listener_ >= 0; }
  // "http://<address>:<port><path>".
  std::string url(const std::string& path) const;
  // "http://<address>:<port>".
  std::string origin() const;

  void serve(const std::string& path, PageAnswer answer);
  void serve(const std::string& path, const std::string& html) {
    serve(path, PageAnswer{200, "text/html; charset=utf-8", {}, html});
  }
  // Paths requested so far (without the query), in order.
  std::vector<std::string> requested() const;
  // Whether the path was requested.
  bool wasRequested(const std::string& path) const;

 private:
  void run();
  void answer(int client);

  std::string address_;
  int port_ = 0;
  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::map<std::string, PageAnswer> pages_;
  std::vector<std::string> requested_;
  std::thread thread_;
};

}  // namespace desktop_test
