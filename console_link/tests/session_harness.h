// A session as the bridge runs it, for tests: init from a connect info, a log captured line by
// line, every event recorded, optional answers given from inside the event callback (a PIN, a
// standby or key-frame request, a stop), and the wait for the quit event.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "console_link/core/session/session.h"
#include "testing/console_sim/log_capture.h"

namespace test_support {

struct RecordedEvent {
  core::SessionEventType type = core::SessionEventType::Connected;
  uint8_t pin_incorrect = 0;
  uint8_t finished = 0;  // the data hole's event: 0 started, 1 punched
  core::QuitReason reason = core::QuitReason::None;
  std::optional<std::string> text;  // quit reason text or keyboard text
};

class SessionHarness {
 public:
  using EventHook = std::function<void(core::Session* session, const core::SessionEvent* event)>;

  SessionHarness() { core::log_init(&log_, core::kLogAll, sim::LogCapture::callback, &logs); }
  ~SessionHarness() { finish(); }
  SessionHarness(const SessionHarness&) = delete;
  SessionHarness& operator=(const SessionHarness&) = delete;

  static core::SessionConnectInfo connectInfo(bool ps5) {
    core::SessionConnectInfo info{};
    info.ps5 = ps5;
    info.host = nullptr;
    for (int i = 0; i < 16; i++) {
      info.regist_key[i] = static_cast<uint8_t>(0xa1 + i);
      info.rp_key[i] = static_cast<uint8_t>(0x51 + 3 * i);
    }
    info.video_profile = {1280, 720, 60, 10000, core::Codec::H264};
    info.packet_loss_max = 0.05;
    return info;
  }

  // session_init with the host text; the session's waits can be changed before start().
  core::ErrorCode init(core::SessionConnectInfo info, const std::string& host) {
    host_ = host;
    info.host = host_.c_str();
    const core::ErrorCode err = core::session_init(session.get(), &info, &log_);
    initialised_ = err == core::ErrorCode::Success;
    if (initialised_) {
      session->event_cb = &SessionHarness::onEvent;
      session->event_cb_user = this;
      session->content_blocked_cb = &SessionHarness::onContentBlocked;
      session->content_blocked_cb_user = this;
    }
    return err;
  }

  core::ErrorCode start() {
    const core::ErrorCode err = core::session_start(session.get());
    started_ = err == core::ErrorCode::Success;
    return err;
  }

  // Runs inside the event callback, after the event is recorded.
  void onEventDo(EventHook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

  // Waits for the quit event; false when it has not come within `limit`.
  bool waitQuit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return quitSeen_; });
  }

  // Waits until an event of the type has been recorded.
  bool waitEvent(core::SessionEventType type, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (e.type == type) return true;
      }
      return false;
    });
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<bool> contentBlocked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return contentBlocked_;
  }

  // The quit event, which must be the last one and the only one.
  RecordedEvent quit() const {
    const auto all = events();
    size_t quits = 0;
    for (const auto& e : all) quits += e.type == core::SessionEventType::Quit ? 1 : 0;
    EXPECT_EQ(quits, 1u) << logs.dump();
    if (all.empty() || all.back().type != core::SessionEventType::Quit) {
      ADD_FAILURE() << "the quit event is not the last event\n" << logs.dump();
      RecordedEvent none;
      none.type = core::SessionEventType::Quit;
      return none;
    }
    return all.back();
  }

  // Stops (when still running), joins and finalises; safe to call twice.
  void finish() {
    if (started_) {
      core::session_stop(session.get());
      core::session_join(session.get());
      started_ = false;
    }
    if (initialised_) {
      core::session_fini(session.get());
      initialised_ = false;
    }
  }

  std::unique_ptr<core::Session> session = std::make_unique<core::Session>();
  sim::LogCapture logs;

 private:
  static void onEvent(const core::SessionEvent* event, void* user) {
    auto* self = static_cast<SessionHarness*>(user);
    RecordedEvent recorded;
    recorded.type = event->type;
    switch (event->type) {
      case core::SessionEventType::LoginPinRequest:
        recorded.pin_incorrect = event->login_pin_request.pin_incorrect;
        break;
      case core::SessionEventType::HolepunchData:
        recorded.finished = event->data_holepunch.finished;
        break;
      case core::SessionEventType::Quit:
        recorded.reason = event->quit.reason;
        if (event->quit.reason_str) recorded.text = event->quit.reason_str;
        break;
      case core::SessionEventType::KeyboardOpen:
      case core::SessionEventType::KeyboardTextChange:
        if (event->keyboard.text) recorded.text = event->keyboard.text;
        break;
      default:
        break;
    }
    EventHook hook;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->events_.push_back(recorded);
      hook = self->hook_;
    }
    if (hook) hook(self->session.get(), event);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (event->type == core::SessionEventType::Quit) self->quitSeen_ = true;
    self->cv_.notify_all();
  }

  static void onContentBlocked(void* user, bool blocked) {
    auto* self = static_cast<SessionHarness*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->contentBlocked_.push_back(blocked);
    self->cv_.notify_all();
  }

  core::Log log_{};
  std::string host_;
  bool initialised_ = false;
  bool started_ = false;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::vector<bool> contentBlocked_;
  EventHook hook_;
  bool quitSeen_ = false;
};

}  // namespace test_support
