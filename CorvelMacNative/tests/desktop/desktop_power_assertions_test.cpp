// Display awake on a Linux desktop, against fake screen-saver and logind services on a private
// bus: each level makes the services' calls, logind's descriptor is closed on release, and a
// missing bus or a refusing service leaves nothing held.
#include "CorvelMacNative/platform/desktop/desktop_power_assertions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CorvelMacNative/daemon/devices/display_awake_manager.h"
// clang-format off
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include "testing/desktop/private_bus.h"
#include "testing/desktop/x_pixels.h"
#include "testing/desktop/x_server.h"
// clang-format on

namespace {

using platform::desktop::DesktopPowerAssertions;

// The two interfaces are looked up by position in serve(), so the screen saver must stay first and
// logind second. The out arguments fix what answer() may reply: a "u" cookie for the screen saver,
// an "h" descriptor handle for logind.
constexpr char kInterfaces[] = R"(<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="u" direction="out"/></method>
    <method name="UnInhibit"><arg type="u" direction="in"/></method>
  </interface>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="h" direction="out"/></method>
  </interface>
</node>)";

// The session's screen saver and logind as a desktop runs them, on the private bus: each call is
// recorded as a line; logind's inhibitor is a pipe whose other end the fake keeps, so it sees when
// the caller closes its end. With `refuse` every call is answered with an error.
class FakeDesktopServices {
 public:
  // The services get their own thread and main context, so they can answer while the test thread
  // is inside a call to the code under test. The constructor waits for started_; if the bus
  // connection fails it stays unset, the wait runs out and ready() is false.
  FakeDesktopServices(const std::string& address, bool refuse) : refuse_(refuse) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this, address] { serve(address); });
    ready_ = desktop_test::pollUntil([this] {
      std::lock_guard lock(mutex_);
      return started_;
    });
  }

  // The quit is posted to the loop's own context rather than called directly. serve() owns that
  // context while it sets up, so a quit posted then is kept until the loop runs; a direct call
  // made before g_main_loop_run() would be lost.
  ~FakeDesktopServices() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // The join comes before everything below, because the thread still uses the loop, the context
    // and inhibitors_ until serve() returns.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    for (int end : inhibitors_) close(end);
  }

  bool ready() const { return ready_; }

  // Taking also empties the record, so each expectation sees just the calls made since the
  // previous take.
  std::vector<std::string> takeCalls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

  // Whether the caller's end of the n-th inhibitor is closed.
  bool inhibitorClosed(std::size_t index) {
    std::lock_guard lock(mutex_);
    // An inhibitor that was never handed out counts as not closed, so a polling test keeps waiting
    // instead of passing early.
    if (index >= inhibitors_.size()) return false;
    // Nothing is written to the pipe, so the read end reports POLLHUP once the last copy of the
    // write end is closed. The zero timeout makes this a snapshot; callers poll for the change.
    pollfd item{inhibitors_[index], POLLIN, 0};
    return poll(&item, 1, 0) == 1 && (item.revents & POLLHUP) != 0;
  }

 private:
  void serve(const std::string& address) {
    // GDBus delivers an object's calls to the context that was the thread's default at
    // registration, so this must precede the registrations below for answer() to run on this
    // thread.
    g_main_context_push_thread_default(context_);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaces, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeDesktopServices::call, nullptr, nullptr, {}};
    if (connection != nullptr && node != nullptr) {
      // Both objects are registered before their names are requested, so a caller that finds a
      // name also finds the object behind it.
      g_dbus_connection_register_object(connection, "/org/freedesktop/ScreenSaver", node->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      g_dbus_connection_register_object(connection, "/org/freedesktop/login1", node->interfaces[1], &vtable,
                                        this, nullptr, nullptr);
      for (const char* name : {"org.freedesktop.ScreenSaver", "org.freedesktop.login1"}) {
        GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus",
                                                      "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                      "RequestName", g_variant_new("(su)", name, 4u), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
      }
      {
        std::lock_guard lock(mutex_);
        // Set after both name requests have returned. A call that arrives before the loop starts
        // waits in the context and is answered once it runs.
        started_ = true;
      }
      g_main_loop_run(loop_);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context_);
  }

  // The vtable takes a plain function pointer, so the instance travels as the user data given at
  // registration.
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar* interfaceName,
                   const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                   gpointer self) {
    static_cast<FakeDesktopServices*>(self)->answer(interfaceName, method, parameters, invocation);
  }

  void answer(const std::string& interfaceName, const std::string& method, GVariant* parameters,
              GDBusMethodInvocation* invocation) {
    // Without type annotations a cookie prints as "(4100,)" and strings in single quotes, which is
    // the form the tests compare against.
    gchar* printed = g_variant_print(parameters, FALSE);
    const std::string service = interfaceName == "org.freedesktop.ScreenSaver" ? "ScreenSaver" : "login1";
    {
      std::lock_guard lock(mutex_);
      // Recorded before the refusal is decided, so refused calls are counted too.
      calls_.push_back(service + "." + method + " " + printed);
    }
    g_free(printed);
    if (refuse_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "refused");
      return;
    }
    if (service == "ScreenSaver" && method == "Inhibit") {
      // The fixed cookie lets a test recognise it when it comes back in UnInhibit.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 4100u));
    } else if (service == "ScreenSaver") {
      // UnInhibit declares no out argument, so the reply is empty.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
        return;
      }
      GUnixFDList* list = g_unix_fd_list_new();
      const gint index = g_unix_fd_list_append(list, ends[1], nullptr);
      // The list holds its own duplicate of the write end. This copy has to go, or the pipe would
      // never report a hang-up when the caller closes its end.
      close(ends[1]);
      {
        std::lock_guard lock(mutex_);
        // Stored before the reply is sent, so the index is valid by the time the caller has its
        // descriptor.
        inhibitors_.push_back(ends[0]);
      }
      // The "h" value is an index into the descriptor list, not a descriptor number.
      g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
      g_object_unref(list);
    }
  }

  // Set before the thread starts and never changed, so it is read without the lock.
  const bool refuse_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  bool ready_ = false;
  // Guards started_, calls_ and inhibitors_, which the service thread writes and the test thread
  // reads.
  std::mutex mutex_;
  bool started_ = false;
  std::vector<std::string> calls_;
  std::vector<int> inhibitors_;
};

TEST(DesktopPowerAssertions, EachLevelInhibitsItsServiceAndReleasesItOnTheNextLevel) {
  desktop_test::PrivateBus bus;
  if (!bus.ok()) GTEST_SKIP() << bus.whyNot();
  desktop_test::XServer server;
  if (!server.ok()) GTEST_SKIP() << server.whyNot();
  FakeDesktopServices services(bus.address(), false);
  ASSERT_TRUE(services.ready());
  DesktopPowerAssertions power({bus.address(), bus.address(), server.name()});
  devices::MacDisplayAwakeManager awake(power);

  awake.setLevel(2, "watching");
  EXPECT_EQ(awake.currentLevel(), 2);
  EXPECT_EQ(services.takeCalls(), std::vector<std::string>{"ScreenSaver.Inhibit ('Tessavane', 'watching')"});

  awake.setLevel(1, "");
  EXPECT_EQ(awake.currentLevel(), 1);
  // Going from 2 to 1 gives back cookie 4100 before logind is asked, and the empty reason is
  // replaced by a default text.
  EXPECT_EQ(services.takeCalls(),
            (std::vector<std::string>{
                "ScreenSaver.UnInhibit (4100,)",
                "login1.Inhibit ('idle', 'Tessavane', 'Tessavane active game stream', 'block')"}));
  EXPECT_FALSE(services.inhibitorClosed(0));

  awake.setLevel(0, "");
  EXPECT_EQ(awake.currentLevel(), 0);
  EXPECT_TRUE(desktop_test::pollUntil([&] { return services.inhibitorClosed(0); }));
  // Letting go of logind's inhibitor is closing the descriptor, so no bus call is recorded.
  EXPECT_EQ(services.takeCalls(), std::vector<std::string>{});

  // A display assertion still held when the object goes is let go.
  {
    DesktopPowerAssertions scoped({bus.address(), bus.address(), server.name()});
    ASSERT_EQ(
        scoped
            .createWithName(platform::kAssertionPreventUserIdleDisplaySleep, platform::kAssertionLevelOn, "x")
            .status,
        platform::kPowerSuccess);
    ASSERT_EQ(
        scoped
            .createWithName(platform::kAssertionPreventUserIdleSystemSleep, platform::kAssertionLevelOn, "y")
            .status,
        platform::kPowerSuccess);
  }
  EXPECT_EQ(services.takeCalls(),
            (std::vector<std::string>{"ScreenSaver.Inhibit ('Tessavane', 'x')",
                                      "login1.Inhibit ('idle', 'Tessavane', 'y', 'block')",
                                      "ScreenSaver.UnInhibit (4100,)"}));
  // Index 1, because the fake still keeps the pipe from the level 1 step at index 0.
  EXPECT_TRUE(desktop_test::pollUntil([&] { return services.inhibitorClosed(1); }));
}

TEST(DesktopPowerAssertions, ARefusingServiceOrNoBusHoldsNothing) {
  desktop_test::PrivateBus bus;
  if (!bus.ok()) GTEST_SKIP() << bus.whyNot();
  FakeDesktopServices services(bus.address(), true);
  ASSERT_TRUE(services.ready());
  const std::string nowhere = "unix:path=/nonexistent/corvel-bus";
  struct Case {
    const char* name;
    std::string bus;
    const char* type;
  };
  // Each kind is tried against a service that refuses and against an address with no bus; both
  // must give the same status and id 0.
  const Case cases[] = {{"refused display", bus.address(), platform::kAssertionPreventUserIdleDisplaySleep},
                        {"refused system", bus.address(), platform::kAssertionPreventUserIdleSystemSleep},
                        {"no bus, display", nowhere, platform::kAssertionPreventUserIdleDisplaySleep},
                        {"no bus, system", nowhere, platform::kAssertionPreventUserIdleSystemSleep}};
  for (const Case& c : cases) {
    DesktopPowerAssertions power({c.bus, c.bus, "/nonexistent:0"});
    const auto creation = power.createWithName(c.type, platform::kAssertionLevelOn, "r");
    EXPECT_EQ(creation.status, platform::kPowerRefused) << c.name;
    EXPECT_EQ(creation.id, 0u) << c.name;
  }
  // The refusing service was asked once for each kind.
  EXPECT_EQ(services.takeCalls().size(), 2u);

  // The manager stays at level 0 and asks again next time.
  DesktopPowerAssertions power({bus.address(), bus.address(), ""});
  devices::MacDisplayAwakeManager awake(power);
  awake.setLevel(2, "");
  EXPECT_EQ(awake.currentLevel(), 0);
  awake.setLevel(2, "");
  // One call for each setLevel: the first refusal left the level at 0, so the second request was
  // not taken as already met.
  EXPECT_EQ(services.takeCalls().size(), 2u);

  // An unknown type is a bad argument, distinct from a refusal by a service.
  EXPECT_EQ(power.createWithName("PreventSomethingElse", platform::kAssertionLevelOn, "r").status,
            platform::kPowerBadArgument);
  // Every creation on this object failed, so no id, 77 included, is held.
  EXPECT_EQ(power.release(77), platform::kPowerBadArgument);
}

}  // namespace
