#pragma once
// `RawStreamSession`: a Remote Play session for a host that decodes and presents the stream
// itself (h22 to h25). Every encoded video frame and every event the host cares about goes
// straight to the host's callbacks on the core's threads; nothing is decoded, published or kept.

#include <atomic>
#include <cstdint>
#include <string>

#include "console_link/core/base/log.h"
#include "console_link/core/session/session.h"
#include "console_link/include/console_link.h"

namespace bridge {

// Event texts.
inline constexpr const char* kRawTextConnected = "Connected";
inline constexpr const char* kRawTextPinRequired = "Login PIN required";
inline constexpr const char* kRawTextPinIncorrect = "Login PIN incorrect";
inline constexpr const char* kRawTextQuit = "Quit";
inline constexpr const char* kRawTextFecFailure = "FEC failure";

// The connect defaults of a raw session.
inline constexpr int32_t kRawDefaultWidth = 1920;
inline constexpr int32_t kRawDefaultHeight = 1080;
inline constexpr int32_t kRawDefaultFps = 30;
inline constexpr uint32_t kRawBitrateKbpsPs5 = 12000;
inline constexpr uint32_t kRawBitrateKbpsPs4 = 10000;
inline constexpr double kRawPacketLossMax = 0.05;

// One core event as the host receives it. The text points into the core's event or into
// `nickname`, so it is valid only while both are.
struct RawEvent {
  int32_t code = 0;
  int32_t value = 0;
  const char* text = "";
  // The console's nickname, NUL-terminated even when it fills the core's whole array.
  char nickname[sizeof(core::SessionEvent{}.server_nickname.nickname) + 1] = {};
};

// Fills `out` with the host's view of a core event; false for the events a raw session does not
// forward.
bool rawEventFor(const core::SessionEvent& event, RawEvent& out);

// What a raw session asks the console for.
struct RawConnectSettings {
  const char* address = nullptr;
  bool isPs5 = false;
  const uint8_t* registKey = nullptr;  // 16 bytes
  const uint8_t* rpKey = nullptr;      // 16 bytes
  int32_t width = 0;                   // below 1: the defaults above
  int32_t height = 0;
  int32_t fps = 0;
};
core::SessionConnectInfo rawConnectInfo(const RawConnectSettings& settings);

class RawStreamSession {
 public:
  // Creates and starts a session (h22); null for a missing address or key, or when the core
  // session cannot be set up or started. deviceId: 32 bytes or null; all zero keeps the core's.
  static RawStreamSession* start(const RawConnectSettings& settings, const uint8_t* deviceId,
                                 RawVideoCallback videoCallback, RawEventCallback eventCallback, void* user);
  // Sets the stop flag, then stops, joins and releases the core session (h25). Never from inside
  // the session's own callbacks: it joins the core's session thread.
  ~RawStreamSession();
  RawStreamSession(const RawStreamSession&) = delete;
  RawStreamSession& operator=(const RawStreamSession&) = delete;

  // h23 and h24; the core's failures are not reported.
  void setLoginPin(const char* pin);
  void requestKeyFrame();

  // Callbacks of the core (user: the session).
  static bool onVideoSample(const uint8_t* bytes, size_t size, int32_t framesLost, bool recovered,
                            void* user);
  static void onSessionEvent(const core::SessionEvent* event, void* user);

 private:
  RawStreamSession(const char* address, RawVideoCallback videoCallback, RawEventCallback eventCallback,
                   void* user);

  core::Log log_{};
  core::Session core_{};
  std::string address_;
  RawVideoCallback videoCallback_;
  RawEventCallback eventCallback_;
  void* user_;
  std::atomic<bool> stopping_ = false;
  bool inited_ = false;
  bool started_ = false;
};

}  // namespace bridge
