// The raw-stream session's own callbacks, called directly: events only the internet path sends
// (the console's nickname) or that a console cannot be made to send, the frame callback's
// result, and the exports' argument checks.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console_link/bridge/raw_stream_session.h"
#include "console_link/include/console_link.h"
#include "testing/console_sim/loopback_address.h"

namespace {

struct Event {
  int32_t code = 0;
  int32_t value = 0;
  std::string text;
  bool operator==(const Event&) const = default;
};

// The host: records what its callbacks get on the test's own thread (the session's threads
// report the session's real end, which these tests do not look at).
struct Host {
  std::thread::id testThread = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<Event> events;
  std::vector<std::vector<uint8_t>> frames;
  bool takeFrames = true;

  static void onEvent(int32_t code, int32_t value, const char* text, void* user) {
    auto* host = static_cast<Host*>(user);
    if (std::this_thread::get_id() != host->testThread) return;
    std::lock_guard lock(host->mutex);
    host->events.push_back({code, value, text});
  }
  static bool onFrame(const uint8_t* bytes, size_t size, int32_t, bool, void* user) {
    auto* host = static_cast<Host*>(user);
    if (std::this_thread::get_id() == host->testThread) {
      std::lock_guard lock(host->mutex);
      host->frames.emplace_back(bytes, bytes + size);
    }
    return host->takeFrames;
  }
  std::vector<Event> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A session against a loopback address where no console listens: it ends by itself, and its
// object stays valid until h25.
RawStreamSession* startAgainstNobody(const sim::LoopbackAddress& address, RawVideoCallback video,
                                     Host& host) {
  return h22(address.text().c_str(), 1, kKey, kKey, nullptr, 0, 0, 0, video, Host::onEvent, &host);
}

core::SessionEvent eventOf(core::SessionEventType type) {
  core::SessionEvent event;
  std::memset(&event, 0, sizeof event);
  event.type = type;
  return event;
}

TEST(RawStreamSession, EventsHandedToTheSessionsCallback) {
  sim::LoopbackAddress address;
  Host host;
  RawStreamSession* handle = startAgainstNobody(address, Host::onFrame, host);
  ASSERT_NE(handle, nullptr);
  auto* session = reinterpret_cast<bridge::RawStreamSession*>(handle);

  core::SessionEvent nickname = eventOf(core::SessionEventType::ServerNickname);
  std::strcpy(nickname.server_nickname.nickname, "Phong khach");
  core::SessionEvent fullNickname = eventOf(core::SessionEventType::ServerNickname);
  std::memset(fullNickname.server_nickname.nickname, 'N', sizeof fullNickname.server_nickname.nickname);
  core::SessionEvent emptyQuitText = eventOf(core::SessionEventType::Quit);
  emptyQuitText.quit.reason = core::QuitReason::StreamConnectionRemoteDisconnected;
  emptyQuitText.quit.reason_str = "";
  core::SessionEvent quitWithoutReason = eventOf(core::SessionEventType::Quit);
  core::SessionEvent rumble = eventOf(core::SessionEventType::Rumble);
  core::SessionEvent keyboard = eventOf(core::SessionEventType::KeyboardOpen);
  core::SessionEvent registered = eventOf(core::SessionEventType::RegistDone);

  struct Case {
    const char* name;
    const core::SessionEvent* event;
    std::vector<Event> want;
  };
  const Case cases[] = {
      {"nickname", &nickname, {{RAW_STREAM_EVENT_NICKNAME, 0, "Phong khach"}}},
      {"nickname filling its array", &fullNickname, {{RAW_STREAM_EVENT_NICKNAME, 0, std::string(32, 'N')}}},
      {"quit with an empty text", &emptyQuitText, {{RAW_STREAM_EVENT_QUIT, 11, ""}}},
      {"quit without a reason", &quitWithoutReason, {{RAW_STREAM_EVENT_QUIT, 0, "Unknown"}}},
      {"rumble", &rumble, {}},
      {"keyboard", &keyboard, {}},
      {"registration done", &registered, {}},
      {"no event", nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge::RawStreamSession::onSessionEvent(c.event, session);
    EXPECT_EQ(host.take(), c.want);
  }
  // No session: nothing, and no crash.
  bridge::RawStreamSession::onSessionEvent(&nickname, nullptr);
  h25(handle);
}

TEST(RawStreamSession, FrameCallbackResult) {
  sim::LoopbackAddress address;
  const uint8_t frame[] = {0, 0, 0, 1, 0x40, 1};
  Host withCallback, withoutCallback;
  RawStreamSession* handle = startAgainstNobody(address, Host::onFrame, withCallback);
  RawStreamSession* silent = startAgainstNobody(address, nullptr, withoutCallback);
  ASSERT_NE(handle, nullptr);
  ASSERT_NE(silent, nullptr);

  // The host's answer passes through; its bytes are the frame's.
  for (const bool take : {true, false}) {
    withCallback.takeFrames = take;
    EXPECT_EQ(bridge::RawStreamSession::onVideoSample(frame, sizeof frame, 0, false, handle), take);
  }
  ASSERT_EQ(withCallback.frames.size(), 2u);
  EXPECT_EQ(withCallback.frames[0], std::vector<uint8_t>(frame, frame + sizeof frame));
  // Without a host callback or a session, every frame counts as taken.
  EXPECT_TRUE(bridge::RawStreamSession::onVideoSample(frame, sizeof frame, 0, false, silent));
  EXPECT_TRUE(bridge::RawStreamSession::onVideoSample(frame, sizeof frame, 0, false, nullptr));
  h25(silent);
  h25(handle);
}

TEST(RawStreamSession, MissingArgumentsGiveNoSession) {
  Host host;
  struct Case {
    const char* name;
    const char* address;
    const uint8_t* registKey;
    const uint8_t* rpKey;
  };
  const Case cases[] = {
      {"address", nullptr, kKey, kKey},
      {"regist key", "127.0.0.1", nullptr, kKey},
      {"RP key", "127.0.0.1", kKey, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h22(c.address, 1, c.registKey, c.rpKey, nullptr, 0, 0, 0, Host::onFrame, Host::onEvent, &host),
              nullptr);
  }
  // Null handles and PINs do nothing.
  h23(nullptr, "1234");
  h24(nullptr);
  h25(nullptr);
  sim::LoopbackAddress address;
  RawStreamSession* handle = startAgainstNobody(address, Host::onFrame, host);
  ASSERT_NE(handle, nullptr);
  h23(handle, nullptr);
  h25(handle);
}

}  // namespace
