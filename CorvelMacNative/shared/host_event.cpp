#include "CorvelMacNative/shared/host_event.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "CorvelMacNative/platform/api/runloop/once.h"

namespace shared {

namespace {

// Whether every number in `value` is finite; the JSON writer would print others as null.
bool allNumbersFinite(const nlohmann::json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (!allNumbersFinite(element)) return false;
    }
  }
  return true;
}

}  // namespace

std::mutex& stdoutLock() {
  // Made on first use by the thread-safe one-time initialiser; never destroyed, since
  // emitters may still run while the process exits.
  static platform::Once once;
  static std::mutex* lock = nullptr;
  once.call([] { lock = new std::mutex; });
  return *lock;
}

void emitEvent(const nlohmann::json& object) {
  if (!object.is_object() || !allNumbersFinite(object)) return;
  std::string line;
  try {
    line = object.dump();  // compact; throws on text that is not valid UTF-8
  } catch (const nlohmann::json::exception&) {
    return;
  }
  line.push_back('\n');
  std::lock_guard guard(stdoutLock());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace shared
