// Synchronous pairing (h04).
#include "console_link/bridge/pairing.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "console_link/bridge/core_start.h"
#include "console_link/bridge/pending_registration.h"
#include "console_link/core/base/base64.h"

namespace bridge {
namespace {

constexpr const char* kInvalidAccountIdText =
    "PSN Account ID Base64 khong hop le (can dung 8 byte / 12 ky tu Base64).";
constexpr const char* kNotStartedText = "Khong the khoi tao phien ghep noi PS5.";
constexpr const char* kTimeoutText =
    "Het thoi gian cho ghep noi PS5 (20s). Hay kiem tra IP PS5 va ma PIN 8 so con hieu luc.";
constexpr const char* kFailedText = "Ghep noi PS5 that bai. Kiem tra lai IP, Account ID va ma PIN 8 so.";

// What the registration's callbacks report to the waiting thread. The callbacks run on the
// registration thread and allocate nothing, so they cannot throw there.
struct PairingWaiter {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool abandoned = false;  // the wait timed out: later reports are ignored
  int32_t status = -1;
  char message[sizeof PairingResult::message] = {};  // empty: no text reported
  RegisteredConsole console{};

  ~PairingWaiter() { explicit_bzero(&console, sizeof console); }

  static void onResult(int32_t status, const RegisteredConsole* console, void* user) {
    auto* waiter = static_cast<PairingWaiter*>(user);
    std::lock_guard<std::mutex> lock(waiter->mutex);
    if (waiter->abandoned) return;
    waiter->status = status;
    if (console != nullptr) waiter->console = *console;
    waiter->done = true;
    waiter->changed.notify_all();
  }

  static void onEvent(int32_t code, int32_t, const char* text, void* user) {
    auto* waiter = static_cast<PairingWaiter*>(user);
    std::lock_guard<std::mutex> lock(waiter->mutex);
    if (waiter->abandoned) return;
    if ((code == REGISTRATION_EVENT_FAILED || code == REGISTRATION_EVENT_CANCELED) && text != nullptr) {
      snprintf(waiter->message, sizeof waiter->message, "%s", text);
    }
  }
};

int32_t fail(PairingResult* result, int32_t status, const char* message) {
  result->status = status;
  snprintf(result->message, sizeof result->message, "%s", message);
  return status;
}

}  // namespace

bool decodeAccountIdBase64(const char* text, uint8_t* out) {
  // Room for two ids: anything longer is refused as soon as it overflows.
  uint8_t bytes[2 * kAccountIdSize];
  size_t count = sizeof bytes;
  const bool valid = core::base64_decode(text, strlen(text), bytes, &count, core::Base64Skip::Blanks) ==
                         core::ErrorCode::Success &&
                     count == kAccountIdSize;
  if (valid) memcpy(out, bytes, kAccountIdSize);
  explicit_bzero(bytes, sizeof bytes);
  return valid;
}

int32_t pairConsole(const char* address, const char* accountIdBase64, int32_t loginPin, int32_t isPs5,
                    PairingResult* result, std::chrono::milliseconds waitLimit, uint64_t registTimeoutMs) {
  initCoreOnce();
  if (address == nullptr || accountIdBase64 == nullptr || result == nullptr) return -1;
  memset(result, 0, sizeof *result);
  result->status = -1;  // until the pairing has succeeded

  uint8_t accountId[kAccountIdSize];
  if (!decodeAccountIdBase64(accountIdBase64, accountId)) return fail(result, -2, kInvalidAccountIdText);

  PairingWaiter waiter;
  // The registration reports into waiter: it ends (its thread joined) before waiter goes, on every
  // path out of here.
  std::unique_ptr<PendingRegistration, void (*)(PendingRegistration*)> registration(
      startRegistration(address, isPs5, accountId, loginPin, PairingWaiter::onResult, PairingWaiter::onEvent,
                        &waiter, registTimeoutMs),
      endRegistration);
  explicit_bzero(accountId, sizeof accountId);
  if (registration == nullptr) return fail(result, -3, kNotStartedText);

  {
    std::unique_lock<std::mutex> lock(waiter.mutex);
    if (!waiter.changed.wait_for(lock, waitLimit, [&] { return waiter.done; })) {
      waiter.abandoned = true;
      waiter.status = -4;
      snprintf(waiter.message, sizeof waiter.message, "%s", kTimeoutText);
    }
  }
  // Joining the registration thread also lets its event callback finish before the message is read.
  registration.reset();

  std::lock_guard<std::mutex> lock(waiter.mutex);
  if (waiter.status != 0) {
    return fail(result, waiter.status, waiter.message[0] == '\0' ? kFailedText : waiter.message);
  }
  const uint8_t* mac = waiter.console.mac;
  snprintf(result->macText, sizeof result->macText, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
           mac[3], mac[4], mac[5]);
  snprintf(result->nickname, sizeof result->nickname, "%s", waiter.console.nickname);
  memcpy(result->registKey, waiter.console.registKey, sizeof result->registKey);
  memcpy(result->rpKey, waiter.console.rpKey, sizeof result->rpKey);
  result->status = 0;
  return 0;
}

}  // namespace bridge
