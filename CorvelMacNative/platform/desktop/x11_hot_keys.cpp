#include "CorvelMacNative/platform/desktop/x11_hot_keys.h"

#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/desktop/key_symbols.h"
#include "CorvelMacNative/platform/desktop/x11_keyboard_map.h"
#include "CorvelMacNative/platform/desktop/xkb_auto_repeat.h"

namespace platform::desktop {

namespace {

// The X error code of a grab held by another client.
constexpr std::uint8_t kBadAccess = 10;
// Modifier state bits that matter (the rest are pointer buttons).
constexpr std::uint16_t kModifierBits = 0xFF;

// The lock variants of a grab: every combination of the ignored bits.
std::vector<std::uint16_t> lockVariants(std::uint16_t ignored) {
  std::vector<std::uint16_t> variants{0};
  for (std::uint16_t bit = 1; bit != 0 && bit <= ignored; bit = static_cast<std::uint16_t>(bit << 1)) {
    if ((ignored & bit) == 0) continue;
    const std::size_t count = variants.size();
    for (std::size_t i = 0; i < count; ++i) variants.push_back(static_cast<std::uint16_t>(variants[i] | bit));
  }
  return variants;
}

}  // namespace

struct X11HotKeyRegistry::Connection {
  xcb_connection_t* xcb = nullptr;
  xcb_window_t root = 0;
  // A window of ours that the destructor sends a message to, so the reader wakes and ends.
  xcb_window_t wakeWindow = 0;

  ~Connection() {
    if (xcb != nullptr) xcb_disconnect(xcb);
  }
};

X11HotKeyRegistry::X11HotKeyRegistry(const std::string& displayName, Deliver deliver)
    : connection_(std::make_unique<Connection>()), deliver_(std::move(deliver)) {
  if (!deliver_) {
    deliver_ = [](std::function<void()> work) { MainQueue::shared().async(std::move(work)); };
  }
  int screenNumber = 0;
  xcb_connection_t* xcb = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
  if (xcb_connection_has_error(xcb) != 0) {
    xcb_disconnect(xcb);
    return;
  }
  connection_->xcb = xcb;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(xcb));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  connection_->root = screens.data->root;
  connection_->wakeWindow = xcb_generate_id(xcb);
  xcb_create_window(xcb, XCB_COPY_FROM_PARENT, connection_->wakeWindow, connection_->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  // A held key then repeats as presses without releases, which the reader tells from new presses.
  corvelEnableDetectableAutoRepeat(xcb);
  xcb_flush(xcb);
  reader_ = std::thread([this] { readEvents(); });
}

X11HotKeyRegistry::~X11HotKeyRegistry() {
  if (connection_->xcb == nullptr) return;
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = connection_->wakeWindow;
  message.type = XCB_ATOM_NONE;
  xcb_send_event(connection_->xcb, 0, connection_->wakeWindow, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(connection_->xcb);
  reader_.join();
}

bool X11HotKeyRegistry::connected() const { return connection_->xcb != nullptr; }

void X11HotKeyRegistry::installHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

HotKeyRegistry::Registration X11HotKeyRegistry::registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                                               HotKeyIdentity identity) {
  if (!connected()) return {kHotKeyExistsError, 0};
  std::lock_guard lock(mutex_);
  const bool registeredHere = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return entry.keyCode == keyCode && entry.modifiers == modifiers;
  });
  if (registeredHere) return {kHotKeyExistsError, 0};

  xcb_connection_t* xcb = connection_->xcb;
  const KeyboardMap map = KeyboardMap::read(xcb);
  Entry entry;
  entry.ref = nextRef_;
  entry.keyCode = keyCode;
  entry.modifiers = modifiers;
  entry.identity = identity;
  const auto symbol = keySymForKeyCode(static_cast<std::uint16_t>(std::min<std::uint32_t>(keyCode, 0xFFFF)));
  if (symbol && keyCode <= 0xFFFF) entry.xKey = map.keyFor(static_cast<xcb_keysym_t>(*symbol));
  std::uint16_t wanted = 0;
  if ((modifiers & kShiftKey) != 0) wanted |= XCB_MOD_MASK_SHIFT;
  if ((modifiers & kControlKey) != 0) wanted |= XCB_MOD_MASK_CONTROL;
  const std::uint16_t super = map.modifierFor({XK_Super_L, XK_Super_R});
  const std::uint16_t alt = map.modifierFor({XK_Alt_L, XK_Alt_R, XK_Meta_L});
  if ((modifiers & kCommandKey) != 0) {
    if (super == 0) entry.xKey = 0;  // no Super modifier on this keyboard: the combination cannot be typed
    wanted |= super;
  }
  if ((modifiers & kOptionKey) != 0) {
    if (alt == 0) entry.xKey = 0;
    wanted |= alt;
  }
  entry.xModifiers = wanted;
  entry.ignored = static_cast<std::uint16_t>((XCB_MOD_MASK_LOCK | map.modifierFor({XK_Num_Lock})) & ~wanted);

  if (entry.xKey != 0) {
    // Every variant is grabbed, then each reply checked: one held elsewhere makes the whole
    // registration taken, and the variants that did succeed are let go.
    std::vector<xcb_void_cookie_t> cookies;
    for (std::uint16_t variant : lockVariants(entry.ignored)) {
      cookies.push_back(xcb_grab_key_checked(xcb, 0, connection_->root,
                                             static_cast<std::uint16_t>(wanted | variant), entry.xKey,
                                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    bool taken = false;
    bool failed = false;
    for (const xcb_void_cookie_t& cookie : cookies) {
      if (xcb_generic_error_t* error = xcb_request_check(xcb, cookie)) {
        (error->error_code == kBadAccess ? taken : failed) = true;
        std::free(error);
      }
    }
    if (taken || failed) {
      ungrab(entry);
      return {kHotKeyExistsError, 0};
    }
  }
  ++nextRef_;
  entries_.push_back(entry);
  return {kHotKeyNoError, entry.ref};
}

void X11HotKeyRegistry::ungrab(const Entry& entry) {
  if (entry.xKey == 0) return;
  for (std::uint16_t variant : lockVariants(entry.ignored)) {
    xcb_ungrab_key(connection_->xcb, entry.xKey, connection_->root,
                   static_cast<std::uint16_t>(entry.xModifiers | variant));
  }
  // Waits for the server, so the key is free for others once this returns.
  std::free(xcb_get_input_focus_reply(connection_->xcb, xcb_get_input_focus(connection_->xcb), nullptr));
}

int X11HotKeyRegistry::unregisterHotKey(HotKeyRef ref) {
  std::lock_guard lock(mutex_);
  const auto found =
      std::find_if(entries_.begin(), entries_.end(), [ref](const Entry& entry) { return entry.ref == ref; });
  if (found == entries_.end()) return kHotKeyInvalidReference;
  // Another registration may grab the same key with other modifiers; ungrabbing is per
  // combination, so it keeps its own.
  ungrab(*found);
  entries_.erase(found);
  return kHotKeyNoError;
}

void X11HotKeyRegistry::readEvents() {
  xcb_connection_t* xcb = connection_->xcb;
  while (xcb_generic_event_t* event = xcb_wait_for_event(xcb)) {
    const std::uint8_t type = event->response_type & 0x7F;
    if (type == XCB_KEY_PRESS) {
      const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
      keyPressed(press->detail, press->state);
    } else if (type == XCB_KEY_RELEASE) {
      const auto* release = reinterpret_cast<const xcb_key_release_event_t*>(event);
      keyReleased(release->detail);
    } else if (type == XCB_CLIENT_MESSAGE &&
               reinterpret_cast<const xcb_client_message_event_t*>(event)->window ==
                   connection_->wakeWindow) {
      std::free(event);
      return;
    }
    std::free(event);
  }
}

void X11HotKeyRegistry::keyPressed(std::uint8_t xKey, std::uint16_t state) {
  // A key already down is repeating.
  if (!held_.insert(xKey).second) return;
  std::vector<HotKeyIdentity> pressed;
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.xKey == xKey && ((state & kModifierBits) & ~entry.ignored) == entry.xModifiers) {
        pressed.push_back(entry.identity);
      }
    }
    handlers = handlers_;
  }
  for (const HotKeyIdentity& identity : pressed) {
    deliver_([handlers, identity] {
      for (const Handler& handler : handlers) handler(HotKeyEvent{identity});
    });
  }
}

void X11HotKeyRegistry::keyReleased(std::uint8_t xKey) { held_.erase(xKey); }

}  // namespace platform::desktop
