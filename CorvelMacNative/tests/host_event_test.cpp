/*
 * Sends JSON objects through emitEvent while standard output is captured, then checks the captured
 * text. An event is either one whole compact line ending in a newline or, when it can't be written
 * as valid JSON or isn't an object, nothing. The last test runs two emitting threads at once and
 * reads the lines back to prove that none are torn, lost or reordered within a thread.
 */
#include "CorvelMacNative/daemon/commands/host_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "stdout_capture.h"

namespace {

using nlohmann::json;

TEST(EmitEventTest, WritesOneCompactLine) {
  StdoutCapture capture;
  commands::emitEvent({{"event", "anchor_moved"}, {"anchorX", 0.25}, {"text", "Xin chào \"bạn\"\n"}});
  // Keys come out in alphabetical order, not as given. The newline inside the text is escaped, so
  // the only real one ends the line.
  EXPECT_EQ(capture.take(), R"({"anchorX":0.25,"event":"anchor_moved","text":"Xin chào \"bạn\"\n"})"
                            "\n");
}

TEST(EmitEventTest, RefusedObjectsWriteNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const json refused[] = {
      {{"event", "hotkey"}, {"value", nan}},
      {{"event", "hotkey"}, {"nested", {{"list", {1.0, -inf}}}}},
      {{"event", std::string("bad \xC3\x28 utf8")}},
      {{std::string("\xFF"), 1}},
      json::array({1, 2}),
      json("text"),
  };
  StdoutCapture capture;
  for (const json& object : refused) commands::emitEvent(object);
  EXPECT_EQ(capture.take(), "");
}

TEST(EmitEventTest, ThreadsNeverInterleaveLines) {
  constexpr int perThread = 3000;
  StdoutCapture capture;
  auto emitter = [](int thread) {
    // The padding differs in letter and length (200 and 250), so lines of the two threads are
    // unlike each other.
    const std::string padding(200 + thread * 50, thread == 0 ? 'a' : 'b');
    for (int i = 0; i < perThread; ++i) {
      commands::emitEvent({{"event", "controller_state"}, {"thread", thread}, {"i", i}, {"pad", padding}});
    }
  };
  std::thread first(emitter, 0), second(emitter, 1);
  first.join();
  second.join();
  // Both threads must be joined before the output is taken, or late lines would be missing.
  std::istringstream lines(capture.take());
  std::set<std::pair<int, int>> seen;
  int next[2] = {0, 0};
  for (std::string line; std::getline(lines, line);) {
    // With exceptions off, a torn line gives a discarded value, which the next check reports.
    const json parsed = json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line.substr(0, 80);
    const int thread = parsed["thread"];
    EXPECT_EQ(parsed["i"], next[thread]++);  // each thread's lines keep their order
    seen.emplace(thread, parsed["i"]);
  }
  EXPECT_EQ(seen.size(), 2u * perThread);
}

}  // namespace
