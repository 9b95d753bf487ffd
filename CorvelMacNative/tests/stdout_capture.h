// Test support: sends file descriptor 1 (and the stdout stream), or 2 for StderrCapture, to a
// temporary file for the fixture's lifetime and hands back what was written.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class StdoutCapture {
 public:
  explicit StdoutCapture(int fd = STDOUT_FILENO) : target_(fd) {
    flush();
    char name[] = "/tmp/corvel_stdout_XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(target_);
    ::dup2(fd_, target_);
  }
  ~StdoutCapture() { restore(); }

  // Everything written so far; the stream goes back to where it was.
  std::string take() {
    restore();
    return peek();
  }

  // Everything written so far; the capture goes on.
  std::string peek() {
    std::fflush(stdout);
    std::string text;
    char buffer[65536];
    // pread leaves the shared file offset alone, so a thread writing meanwhile still appends.
    for (ssize_t n; (n = ::pread(fd_, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;)
      text.append(buffer, static_cast<size_t>(n));
    return text;
  }

 private:
  void flush() const { std::fflush(target_ == STDERR_FILENO ? stderr : stdout); }
  void restore() {
    if (saved_ < 0) return;
    flush();
    ::dup2(saved_, target_);
    ::close(saved_);
    saved_ = -1;
  }

  int target_;
  int fd_ = -1;
  int saved_ = -1;
};

class StderrCapture : public StdoutCapture {
 public:
  StderrCapture() : StdoutCapture(STDERR_FILENO) {}
};
