// The interface frame: version text, handle check, once-only core start, the thread-start
// handler (names read back from /proc) and the discarding log sink.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "console_link/bridge/core_start.h"
#include "console_link/bridge/discard_core_log.h"
#include "console_link/bridge/thread_qos.h"
#include "console_link/bridge/thread_start_handler.h"
#include "console_link/core/base/log.h"
#include "console_link/core/base/thread.h"
#include "console_link/core/base/thread_start_hook.h"
#include "console_link/include/console_link.h"

namespace {

using core::CoreThreadType;
using core::ErrorCode;

// Checks the exported calls and the start-up helpers through what the process shows from outside:
// buffer contents, run counters, captured standard output and thread names under /proc. The core
// start and the hook installation happen once per process, so their effects outlast a single test.
// For that reason the counters are compared with 1 or with a baseline taken earlier, and the
// thread test must look at unnamed threads before it installs the hook.
constexpr char kVersion[] = "console_link v2.8 (core=ON, video-decoder=VideoToolbox, opus=ON)";

TEST(BridgeFrame, VersionText) {
  EXPECT_EQ(h01(nullptr, 0), 3);
  EXPECT_EQ(h01(nullptr, 100), 3);

  char buffer[128];
  memset(buffer, '#', sizeof buffer);
  // With size 0 not even a terminator is written. The return value is 3 in every call, so it tells
  // nothing about truncation.
  EXPECT_EQ(h01(buffer, 0), 3);
  EXPECT_EQ(buffer[0], '#');

  // Size 10 leaves room for nine characters and the terminator, and the byte behind them keeps its
  // filler.
  EXPECT_EQ(h01(buffer, 10), 3);
  EXPECT_STREQ(buffer, "console_l");
  EXPECT_EQ(buffer[10], '#');

  EXPECT_EQ(h01(buffer, 1), 3);
  EXPECT_STREQ(buffer, "");

  EXPECT_EQ(h01(buffer, sizeof buffer), 3);
  EXPECT_STREQ(buffer, kVersion);
  // Six calls to h01 have been made by now, yet the core start has run once.
  EXPECT_EQ(bridge::coreStartRuns(), 1u);
}

TEST(BridgeFrame, HandleCheck) {
  EXPECT_EQ(h31(nullptr), -1);
  // Any non-null pointer is accepted without being read.
  EXPECT_EQ(h31(reinterpret_cast<const void*>(uintptr_t{1})), 0);
  int value = 0;
  EXPECT_EQ(h31(&value), 0);
}

TEST(BridgeFrame, ConcurrentFirstCallsStartTheCoreOnce) {
  constexpr int kThreads = 16;
  // The latch counts all the threads, so none goes on until the last has arrived and the first
  // calls really compete.
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&go, i] {
      go.arrive_and_wait();
      if (i % 2 == 0) {
        bridge::initCoreOnce();
      } else {
        char text[8];
        h01(text, sizeof text);
      }
      // Every caller returns only after the start has finished.
      EXPECT_EQ(bridge::coreStartRuns(), 1u);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bridge::coreStartRuns(), 1u);
}

TEST(BridgeFrame, DiscardedCoreLinesReachNoOutput) {
  // Text buffered earlier must leave before the redirection, or it could end up in the capture and
  // be counted.
  fflush(stdout);
  const int capture = memfd_create("discard", 0);
  const int saved = dup(STDOUT_FILENO);
  dup2(capture, STDOUT_FILENO);

  core::Log log;
  core::log_init(&log, bridge::kDiscardedLogMask, bridge::discardCoreLog, nullptr);
  core::log_printf(&log, core::kLogError, "Discovery: failed");
  core::log_printf(&log, core::kLogWarning, "Regist: warning");
  const uint8_t bytes[3] = {1, 2, 3};
  core::log_hexdump(&log, core::kLogError, bytes, sizeof bytes);

  dup2(saved, STDOUT_FILENO);
  close(saved);
  // Seeking to the end returns the file size, so 0 means that nothing was written.
  EXPECT_EQ(lseek(capture, 0, SEEK_END), 0);
  close(capture);
}

// A core thread that announces itself, then stays alive until released so its name can be read.
struct ProbeThread {
  CoreThreadType type;
  std::atomic<pid_t> tid{0};
  // Holds the thread in run(), because its /proc entry disappears once it exits.
  std::latch released{1};
  core::Thread thread{};

  // Returns only after the thread has stored its id. run() calls the start hook before that store,
  // so a finished constructor means the name and the request counter are final. The thread keeps a
  // pointer to this object, which must therefore stay in place.
  explicit ProbeThread(CoreThreadType t) : type(t) {
    EXPECT_EQ(core::thread_create(&thread, run, this), ErrorCode::Success);
    while (tid.load() == 0) std::this_thread::yield();
  }
  ~ProbeThread() {
    // The release must come before the join, which would otherwise wait forever.
    released.count_down();
    core::thread_join(&thread, nullptr);
  }
  static void* run(void* arg) {
    auto* self = static_cast<ProbeThread*>(arg);
    core::thread_run_start_hook(self->type);
    self->tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    self->released.wait();
    return nullptr;
  }
  std::string name() const {
    // Linux keeps at most 15 characters of a thread name; CorvelGKCrypt has 13, so it reads back
    // whole.
    std::ifstream comm("/proc/self/task/" + std::to_string(tid.load()) + "/comm");
    std::string line;
    std::getline(comm, line);
    return line;
  }
};

TEST(BridgeFrame, ThreadStartHandlerNamesAndPrioritisesCoreThreads) {
  // Before the hook is installed, core threads keep the name they inherit. (Only this test
  // installs it; a repeated run in the same process finds it installed already.)
  if (bridge::userInteractiveRequests() == 0) {
    ProbeThread takion(CoreThreadType::Takion);
    EXPECT_NE(takion.name(), "CorvelTakion");
    EXPECT_EQ(bridge::userInteractiveRequests(), 0u);
  }
  // Later counts are relative to this, as a repeated run starts with requests already made.
  const uint64_t requestsBefore = bridge::userInteractiveRequests();

  // Installation is once-only, also when several first sessions race.
  {
    std::vector<std::thread> installers;
    for (int i = 0; i < 8; ++i) installers.emplace_back(bridge::installThreadStartHook);
    for (auto& installer : installers) installer.join();
  }

  // Naming and priority are independent: TakionSendBuffer and FeedbackSender are prioritised but
  // keep the inherited name.
  const struct {
    CoreThreadType type;
    bool renamed;
    const char* name;
    bool prioritised;
  } cases[] = {
      {CoreThreadType::Takion, true, "CorvelTakion", true},
      {CoreThreadType::GKCrypt, true, "CorvelGKCrypt", true},
      {CoreThreadType::TakionSendBuffer, false, nullptr, true},
      {CoreThreadType::FeedbackSender, false, nullptr, true},
      {CoreThreadType::Ctrl, false, nullptr, false},
      {CoreThreadType::CongestionControl, false, nullptr, false},
      {CoreThreadType::Discovery, false, nullptr, false},
      {CoreThreadType::RudpSendBuffer, false, nullptr, false},
      {CoreThreadType::Session, false, nullptr, false},
      {CoreThreadType::Regist, false, nullptr, false},
      {static_cast<CoreThreadType>(3), false, nullptr, false},
  };
  // A new Linux thread starts with its creator's name, which is what a probe without renaming must
  // show.
  std::string inherited;
  {
    std::ifstream comm("/proc/self/comm");
    std::getline(comm, inherited);
  }
  uint64_t expectedRequests = requestsBefore;
  for (const auto& c : cases) {
    ProbeThread probe(c.type);
    EXPECT_EQ(probe.name(), c.renamed ? std::string(c.name) : inherited) << static_cast<int>(c.type);
    // Each prioritised thread adds exactly one request and the others none, so the table adds four
    // in total.
    if (c.prioritised) ++expectedRequests;
    EXPECT_EQ(bridge::userInteractiveRequests(), expectedRequests) << static_cast<int>(c.type);
  }

  // Two key-stream threads and a Takion thread at once: each carries its own name.
  ProbeThread gk1(CoreThreadType::GKCrypt), gk2(CoreThreadType::GKCrypt), takion(CoreThreadType::Takion);
  EXPECT_EQ(gk1.name(), "CorvelGKCrypt");
  EXPECT_EQ(gk2.name(), "CorvelGKCrypt");
  EXPECT_EQ(takion.name(), "CorvelTakion");
}

}  // namespace
