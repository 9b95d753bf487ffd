// The raw-stream session exports: start (h22), login PIN (h23), key frame (h24) and stop (h25).
#include "console_link/bridge/boundary_guard.h"
#include "console_link/bridge/raw_stream_session.h"
#include "console_link/include/console_link.h"

namespace {

// The public handle is the address of the bridge object under another type, so this cast and the
// one in h22 must stay exact inverses.
bridge::RawStreamSession* toSession(RawStreamSession* handle) {
  return reinterpret_cast<bridge::RawStreamSession*>(handle);
}

}  // namespace

extern "C" {

// Any non-zero isPs5 selects a PS5. A null result leaves no session behind, so there is no handle
// to pass to h25.
RawStreamSession* h22(const char* address, int32_t isPs5, const uint8_t* registKey, const uint8_t* rpKey,
                      const uint8_t* deviceId, int32_t width, int32_t height, int32_t fps,
                      RawVideoCallback videoCallback, RawEventCallback eventCallback, void* user) {
  return bridge::guardBoundary(nullptr, [&] {
    const bridge::RawConnectSettings settings{.address = address,
                                              .isPs5 = isPs5 != 0,
                                              .registKey = registKey,
                                              .rpKey = rpKey,
                                              .width = width,
                                              .height = height,
                                              .fps = fps};
    return reinterpret_cast<RawStreamSession*>(
        bridge::RawStreamSession::start(settings, deviceId, videoCallback, eventCallback, user));
  });
}

// The null checks matter here: setLoginPin measures the string without testing it.
void h23(RawStreamSession* session, const char* loginPin) {
  bridge::guardBoundary([&] {
    if (session && loginPin) toSession(session)->setLoginPin(loginPin);
  });
}

void h24(RawStreamSession* session) {
  bridge::guardBoundary([&] {
    if (session) toSession(session)->requestKeyFrame();
  });
}

// A null handle is accepted, because deleting null does nothing. For a started session the call
// blocks until its thread has ended, and the handle is invalid afterwards.
void h25(RawStreamSession* session) {
  bridge::guardBoundary([&] { delete toSession(session); });
}

}  // extern "C"
