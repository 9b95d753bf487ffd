#include "CorvelMacNative/shared/standard_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "stdout_capture.h"

namespace {

// Points file descriptor `target` at `fd` for the guard's lifetime.
class Redirect {
 public:
  Redirect(int target, int fd) : target_(target), saved_(::dup(target)) { ::dup2(fd, target); }
  ~Redirect() {
    ::dup2(saved_, target_);
    ::close(saved_);
  }

 private:
  int target_;
  int saved_;
};

// Sets a signal's disposition for the guard's lifetime.
class SignalAction {
 public:
  SignalAction(int signal, void (*handler)(int), int flags) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, &saved_);
  }
  ~SignalAction() { ::sigaction(signal_, &saved_, nullptr); }

 private:
  int signal_;
  struct sigaction saved_ {};
};

std::atomic<int> interruptions{0};
void countInterruption(int) { ++interruptions; }

TEST(StandardStreamsTest, StderrLineIsOneWriteAndRefusesBrokenText) {
  char name[] = "/tmp/corvel_stderr_XXXXXX";
  const int fd = ::mkstemp(name);
  ::unlink(name);
  {
    Redirect redirect(STDERR_FILENO, fd);
    shared::writeStderrLine("Không tìm thấy cửa sổ");
    shared::writeStderrLine("broken \xE2\x82 text");
    shared::writeStderrLine("");
  }
  char buffer[256] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  ::close(fd);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "Không tìm thấy cửa sổ\n\n");
}

TEST(StandardStreamsTest, WholeBlockAndLinesReachStdout) {
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  StdoutCapture capture;
  EXPECT_TRUE(shared::writeAllToStdout(block.data(), block.size()));
  EXPECT_TRUE(shared::writeAllToStdout(block.data(), 0));
  EXPECT_TRUE(shared::writeStdoutLine(R"({"accessibility":true})"));
  EXPECT_EQ(capture.take(), block + "{\"accessibility\":true}\n");
}

TEST(StandardStreamsTest, ClosedPipeGivesFalseWhenSigpipeIsIgnored) {
  SignalAction ignore(SIGPIPE, SIG_IGN, 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ::close(pipeFds[0]);
  bool result;
  {
    Redirect redirect(STDOUT_FILENO, pipeFds[1]);
    const char bytes[] = "frame";
    result = shared::writeAllToStdout(bytes, sizeof bytes);
  }
  ::close(pipeFds[1]);
  EXPECT_FALSE(result);
}

// Writes of one block, and of a block in two parts (which a full pipe cuts inside the first part,
// across the boundary and inside the second), go on after signals and after partial writes.
TEST(StandardStreamsTest, RetriesWritesInterruptedBySignals) {
  // No SA_RESTART: a write blocked on a full pipe fails with EINTR when the signal arrives.
  SignalAction handler(SIGUSR1, countInterruption, 0);
  std::string block(300000, 'x');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  for (const std::size_t headLength : {std::size_t{0}, std::size_t{100001}}) {
    SCOPED_TRACE(headLength == 0 ? "one block" : "header and body");
    interruptions = 0;
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // Fill the pipe so the writer blocks before it writes anything.
    ::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
    std::string prefill;
    for (char chunk[4096] = {}; ::write(pipeFds[1], chunk, sizeof chunk) > 0;)
      prefill.append(chunk, sizeof chunk);
    for (char byte = 0; ::write(pipeFds[1], &byte, 1) == 1;) prefill.push_back(byte);
    ::fcntl(pipeFds[1], F_SETFL, 0);

    std::atomic<bool> done{false};
    bool result = false;
    pthread_t writerThread{};
    std::atomic<bool> started{false};
    std::string received;
    {
      Redirect redirect(STDOUT_FILENO, pipeFds[1]);
      std::thread writer([&] {
        writerThread = pthread_self();
        started = true;
        result = headLength == 0
                     ? shared::writeAllToStdout(block.data(), block.size())
                     : shared::writeAllToStdout(block.data(), headLength, block.data() + headLength,
                                                block.size() - headLength);
        done = true;
      });
      while (!started) std::this_thread::yield();
      // Interrupt the blocked write repeatedly, then drain the pipe in small reads so it can
      // finish in many partial writes.
      while (interruptions < 20) {
        ::pthread_kill(writerThread, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      char buffer[6000];
      while (received.size() < prefill.size() + block.size()) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<size_t>(n));
        if (!done) ::pthread_kill(writerThread, SIGUSR1);
      }
      writer.join();
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_TRUE(result);
    EXPECT_TRUE(received == prefill + block);
  }
}

}  // namespace
