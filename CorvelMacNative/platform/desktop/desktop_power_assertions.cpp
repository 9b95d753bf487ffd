#include "CorvelMacNative/platform/desktop/desktop_power_assertions.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace platform::desktop {

namespace {

constexpr char kApplicationName[] = "Tessavane";
// A service that does not answer within this long refuses.
constexpr int kCallTimeoutMs = 5000;

// A bus connection: to the address given, else to the bus of the type. Null when unreachable.
GDBusConnection* connectBus(const std::string& address, GBusType type) {
  GError* error = nullptr;
  GDBusConnection* connection = nullptr;
  if (address.empty()) {
    connection = g_bus_get_sync(type, nullptr, &error);
  } else {
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  if (error != nullptr) g_error_free(error);
  return connection;
}

}  // namespace

// The connections, made when first needed and kept: a screen-saver inhibition lasts as long as the
// connection that asked for it.
struct DesktopPowerAssertions::Buses {
  GDBusConnection* session = nullptr;
  GDBusConnection* system = nullptr;
  Display* display = nullptr;
  bool displayTried = false;

  ~Buses() {
    if (session != nullptr) g_object_unref(session);
    if (system != nullptr) g_object_unref(system);
    if (display != nullptr) XCloseDisplay(display);
  }
};

struct DesktopPowerAssertions::Held {
  bool suspended = false;    // the X server's screen saver
  std::uint32_t cookie = 0;  // the screen saver's inhibition
  int inhibitor = -1;        // logind's descriptor
};

DesktopPowerAssertions::DesktopPowerAssertions() : DesktopPowerAssertions(Options{}) {}

DesktopPowerAssertions::DesktopPowerAssertions(Options options)
    : options_(std::move(options)), buses_(std::make_unique<Buses>()) {}

DesktopPowerAssertions::~DesktopPowerAssertions() {
  while (!held_.empty()) release(held_.begin()->first);
}

PowerAssertions::Creation DesktopPowerAssertions::createWithName(const std::string& type, std::uint32_t level,
                                                                 const std::string& reason) {
  const bool display = type == kAssertionPreventUserIdleDisplaySleep;
  if (!display && type != kAssertionPreventUserIdleSystemSleep) return {kPowerBadArgument, 0};
  auto held = std::make_unique<Held>();
  // An assertion made at level off prevents nothing.
  if (level != 0) {
    GError* error = nullptr;
    if (display) {
      if (buses_->session == nullptr) buses_->session = connectBus(options_.sessionBus, G_BUS_TYPE_SESSION);
      if (buses_->session == nullptr) return {kPowerRefused, 0};
      GVariant* reply = g_dbus_connection_call_sync(
          buses_->session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
          "org.freedesktop.ScreenSaver", "Inhibit", g_variant_new("(ss)", kApplicationName, reason.c_str()),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
      if (reply == nullptr) {
        g_error_free(error);
        return {kPowerRefused, 0};
      }
      g_variant_get(reply, "(u)", &held->cookie);
      g_variant_unref(reply);
      // The X server's own screen saver, where there is a display: suspended until released.
      if (!buses_->displayTried) {
        buses_->displayTried = true;
        buses_->display = XOpenDisplay(options_.display.empty() ? nullptr : options_.display.c_str());
      }
      int eventBase = 0, errorBase = 0;
      if (buses_->display != nullptr && XScreenSaverQueryExtension(buses_->display, &eventBase, &errorBase)) {
        XScreenSaverSuspend(buses_->display, True);
        XFlush(buses_->display);
        held->suspended = true;
      }
    } else {
      if (buses_->system == nullptr) buses_->system = connectBus(options_.systemBus, G_BUS_TYPE_SYSTEM);
      if (buses_->system == nullptr) return {kPowerRefused, 0};
      GUnixFDList* descriptors = nullptr;
      GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
          buses_->system, "org.freedesktop.login1", "/org/freedesktop/login1",
          "org.freedesktop.login1.Manager", "Inhibit",
          g_variant_new("(ssss)", "idle", kApplicationName, reason.c_str(), "block"), G_VARIANT_TYPE("(h)"),
          G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &descriptors, nullptr, &error);
      if (reply == nullptr) {
        g_error_free(error);
        return {kPowerRefused, 0};
      }
      gint32 index = -1;
      g_variant_get(reply, "(h)", &index);
      g_variant_unref(reply);
      if (descriptors != nullptr) {
        // Taken out of the reply, so no copy stays open in it: closing ours releases the inhibitor.
        gint count = 0;
        gint* received = g_unix_fd_list_steal_fds(descriptors, &count);
        for (gint i = 0; i < count; ++i) {
          if (i == index) {
            held->inhibitor = received[i];
          } else {
            close(received[i]);
          }
        }
        g_free(received);
        g_object_unref(descriptors);
      }
      // No descriptor: nothing is inhibited.
      if (held->inhibitor < 0) return {kPowerRefused, 0};
    }
  }
  const std::uint32_t id = nextId_++;
  held_.emplace(id, std::move(held));
  return {kPowerSuccess, id};
}

int DesktopPowerAssertions::release(std::uint32_t id) {
  const auto found = held_.find(id);
  if (found == held_.end()) return kPowerBadArgument;
  const Held& held = *found->second;
  if (held.cookie != 0 && buses_->session != nullptr) {
    GVariant* reply = g_dbus_connection_call_sync(
        buses_->session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
        "org.freedesktop.ScreenSaver", "UnInhibit", g_variant_new("(u)", held.cookie), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }
  if (held.suspended) {
    // The server counts suspensions per client: one resume for each suspension.
    XScreenSaverSuspend(buses_->display, False);
    XFlush(buses_->display);
  }
  if (held.inhibitor >= 0) close(held.inhibitor);
  held_.erase(found);
  return kPowerSuccess;
}

}  // namespace platform::desktop
