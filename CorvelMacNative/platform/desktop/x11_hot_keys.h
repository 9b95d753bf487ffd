// System-wide hot keys on X11: each registration grabs its key on the root window, once plain and
// once with each of Caps Lock and Num Lock (and both), so a lock that is on does not hide the
// combination. Command is the Super modifier and Option the Alt modifier. A grab that another
// client already holds makes the registration "already taken". A held key (auto-repeat) reports
// once. Presses are read on a thread of the registry's own and delivered through `deliver`, by
// default on the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CorvelMacNative/platform/api/system/hot_keys.h"

namespace platform::desktop {

class X11HotKeyRegistry final : public HotKeyRegistry {
 public:
  using Deliver = std::function<void(std::function<void()>)>;

  // Connects to the display named (empty: $DISPLAY). Without `deliver`, handlers run on the main
  // queue.
  explicit X11HotKeyRegistry(const std::string& displayName = {}, Deliver deliver = {});
  ~X11HotKeyRegistry() override;
  X11HotKeyRegistry(const X11HotKeyRegistry&) = delete;
  X11HotKeyRegistry& operator=(const X11HotKeyRegistry&) = delete;

  // False when the display could not be reached: every registration is then refused.
  bool connected() const;

  void installHandler(Handler handler) override;
  Registration registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                              HotKeyIdentity identity) override;
  int unregisterHotKey(HotKeyRef ref) override;

 private:
  struct Connection;
  struct Entry {
    HotKeyRef ref = 0;
    std::uint32_t keyCode = 0;
    std::uint32_t modifiers = 0;
    HotKeyIdentity identity;
    std::uint8_t xKey = 0;         // 0: the key is not on this keyboard, nothing is grabbed
    std::uint16_t xModifiers = 0;  // the modifier state that must be down
    std::uint16_t ignored = 0;     // lock modifiers that may be on as well
  };

  void readEvents();
  void keyPressed(std::uint8_t xKey, std::uint16_t state);
  void keyReleased(std::uint8_t xKey);
  void ungrab(const Entry& entry);

  std::unique_ptr<Connection> connection_;
  Deliver deliver_;
  std::mutex mutex_;
  std::vector<Handler> handlers_;
  std::vector<Entry> entries_;
  HotKeyRef nextRef_ = 1;
  // Reader thread only: keys held down (their repeats are not new presses).
  std::set<std::uint8_t> held_;
  std::thread reader_;
};

}  // namespace platform::desktop
