// Background registrations for the host.
#include "console_link/bridge/pending_registration.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "console_link/bridge/core_start.h"
#include "console_link/bridge/discard_core_log.h"
#include "console_link/core/crypto/rp_version.h"

// Runs on the registration thread and turns the core's event into the host's two callbacks, the
// result first and the event text second. A waiter woken by the result must therefore let this
// thread finish before it relies on the text, as pairConsole does by ending the registration
// first.
void PendingRegistration::onRegistEvent(const core::RegistEvent* event, void* user) {
  auto* self = static_cast<PendingRegistration*>(user);
  if (event == nullptr || self == nullptr) return;
  // Set before the callbacks run, so endRegistration may skip the stop request while they are
  // still busy; regist_fini has to come before anything they use is freed.
  self->done.store(true, std::memory_order_release);

  if (event->type == core::RegistEventType::Succeeded && event->registered_host != nullptr) {
    const core::RegisteredHost& host = *event->registered_host;
    RegisteredConsole console{};
    console.isPs5 = host.target > 999999 ? 1 : 0;
    // The precision limits the read to the source field, so a nickname that fills it without a
    // terminator is not overrun.
    snprintf(console.nickname, sizeof console.nickname, "%.*s",
             static_cast<int>(sizeof host.console_nickname), host.console_nickname);
    memcpy(console.mac, host.console_mac, sizeof console.mac);
    memcpy(console.registKey, host.regist_key, sizeof console.registKey);
    memcpy(console.rpKey, host.rp_key, sizeof console.rpKey);
    console.rpKeyType = host.rp_key_type;
    console.consolePin = host.console_pin;
    if (self->resultCallback) self->resultCallback(0, &console, self->user);
    if (self->eventCallback)
      self->eventCallback(REGISTRATION_EVENT_REGISTERED, 0, console.nickname, self->user);
    // The callbacks get a pointer to this local copy, so they must copy what they keep; its keys
    // are wiped once both have returned.
    explicit_bzero(&console, sizeof console);
  } else if (event->type == core::RegistEventType::Canceled) {
    if (self->resultCallback) self->resultCallback(-2, nullptr, self->user);
    if (self->eventCallback) {
      self->eventCallback(REGISTRATION_EVENT_CANCELED, -2, bridge::kRegistrationCanceledText, self->user);
    }
  } else {
    // A Succeeded event without a host record lands here too and is reported as a failure.
    if (self->resultCallback) self->resultCallback(-1, nullptr, self->user);
    if (self->eventCallback)
      self->eventCallback(REGISTRATION_EVENT_FAILED, -1, bridge::kRegistrationFailedText, self->user);
  }
}

namespace bridge {

PendingRegistration* startRegistration(const char* address, int32_t isPs5, const uint8_t* accountId,
                                       int32_t loginPin, RegistrationResultCallback resultCallback,
                                       RegistrationEventCallback eventCallback, void* user,
                                       uint64_t waitTimeoutMs) {
  initCoreOnce();
  if (address == nullptr || accountId == nullptr) return nullptr;

  auto* registration = new (std::nothrow) PendingRegistration;
  if (registration == nullptr) return nullptr;
  core::log_init(&registration->log, kDiscardedLogMask, discardCoreLog, nullptr);
  // The registration outlives this call, so it keeps its own copy of the address instead of the
  // caller's pointer.
  registration->address = strdup(address);
  registration->resultCallback = resultCallback;
  registration->eventCallback = eventCallback;
  registration->user = user;
  if (registration->address == nullptr) {
    delete registration;
    return nullptr;
  }

  core::RegistInfo info{};
  info.target = isPs5 != 0 ? core::kTargetPs5V1 : core::kTargetPs4V10;
  info.host = registration->address;
  memcpy(info.psn_account_id, accountId, sizeof info.psn_account_id);
  info.pin = static_cast<uint32_t>(loginPin);
  // The callbacks may fire before this function returns, so every field they read is set
  // beforehand and the caller's `user` object must be ready.
  const core::ErrorCode err =
      core::regist_start(&registration->regist, &registration->log, &info, PendingRegistration::onRegistEvent,
                         registration, waitTimeoutMs);
  // The local record holds the account id and the PIN, so it is wiped on success and failure
  // alike.
  explicit_bzero(&info, sizeof info);
  // After a failed start the object is released here without regist_fini, and the caller gets no
  // handle to end.
  if (err != core::ErrorCode::Success) {
    free(registration->address);
    delete registration;
    return nullptr;
  }
  return registration;
}

void endRegistration(PendingRegistration* registration) {
  if (registration == nullptr) return;
  // A stop is requested only while no outcome has been reported; regist_fini runs either way.
  if (!registration->done.load(std::memory_order_acquire)) core::regist_stop(&registration->regist);
  core::regist_fini(&registration->regist);
  // The order matters: the registration uses the address, the log and this object until
  // regist_fini returns.
  free(registration->address);
  delete registration;
}

}  // namespace bridge
