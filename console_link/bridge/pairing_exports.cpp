// The pairing exports: synchronous pairing (h04) and a registration in the background (h20, h21).
#include "console_link/bridge/boundary_guard.h"
#include "console_link/bridge/pairing.h"
#include "console_link/bridge/pending_registration.h"
#include "console_link/include/console_link.h"

extern "C" {

// Blocks the calling thread, for up to the default kPairingWaitLimit plus the time the
// registration takes to end.
int32_t h04(const char* address, const char* accountIdBase64, int32_t loginPin, int32_t isPs5,
            PairingResult* result) {
  return bridge::guardBoundary(
      -1, [&] { return bridge::pairConsole(address, accountIdBase64, loginPin, isPs5, result); });
}

// Returns without waiting for the outcome, which arrives through the callbacks; `user` must stay
// valid until h21 has returned. A non-null handle must be given to h21 once.
PendingRegistration* h20(const char* address, int32_t isPs5, const uint8_t* accountId, int32_t loginPin,
                         RegistrationResultCallback resultCallback, RegistrationEventCallback eventCallback,
                         void* user) {
  return bridge::guardBoundary(nullptr, [&] {
    return bridge::startRegistration(address, isPs5, accountId, loginPin, resultCallback, eventCallback,
                                     user);
  });
}

// Null is ignored. Do not call it from a registration callback, since it waits for the thread that
// runs them.
void h21(PendingRegistration* registration) {
  bridge::guardBoundary([&] { bridge::endRegistration(registration); });
}

}  // extern "C"
