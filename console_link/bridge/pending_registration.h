// A registration (pairing by PIN) running in the background for the host (h20, h21): the core's
// registration with its log and the host's two callbacks, which hear the outcome exactly once.
#pragma once

#include <atomic>
#include <cstdint>

#include "console_link/core/base/log.h"
#include "console_link/core/regist/regist.h"
#include "console_link/include/console_link.h"

struct PendingRegistration {
  core::Log log;  // errors and warnings, dropped
  core::Regist regist;
  char* address;  // the host's console address, copied
  RegistrationResultCallback resultCallback;
  RegistrationEventCallback eventCallback;
  void* user;
  std::atomic<bool> done{false};  // the outcome has been reported

  // The core's RegistEventCallback, on the registration thread.
  static void onRegistEvent(const core::RegistEvent* event, void* user);
};

namespace bridge {

inline constexpr const char* kRegistrationFailedText =
    "Registration failed (check PIN / PSN Account ID / PS5 IP)";
inline constexpr const char* kRegistrationCanceledText = "Registration canceled";

// h20 with the core's time-out for each wait of the registration (shortened by tests).
PendingRegistration* startRegistration(const char* address, int32_t isPs5, const uint8_t* accountId,
                                       int32_t loginPin, RegistrationResultCallback resultCallback,
                                       RegistrationEventCallback eventCallback, void* user,
                                       uint64_t waitTimeoutMs = core::kRegistTimeoutMs);

// h21: cancels a registration that has not reported yet, waits for its thread and frees it.
void endRegistration(PendingRegistration* registration);

}  // namespace bridge
