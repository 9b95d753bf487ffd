#include "CorvelMacNative/platform/desktop/capture/x_application_activation.h"

#include <X11/Xatom.h>

#include <algorithm>

#include "CorvelMacNative/platform/desktop/capture/x_desktop.h"

namespace platform::desktop {

namespace {

// Whether a running window manager handles _NET_ACTIVE_WINDOW: its check window must still exist
// and name itself (a manager that ended leaves its root properties behind).
bool managerActivatesWindows(XConnection& connection) {
  const std::vector<unsigned long> check =
      windowCardinals(connection, connection.root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (check.empty() || check[0] == 0) return false;
  const std::vector<unsigned long> self =
      windowCardinals(connection, check[0], "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (self.empty() || self[0] != check[0]) return false;
  const std::vector<unsigned long> supported =
      windowCardinals(connection, connection.root(), "_NET_SUPPORTED", XA_ATOM);
  return std::find(supported.begin(), supported.end(), connection.atom("_NET_ACTIVE_WINDOW")) !=
         supported.end();
}

}  // namespace

bool activateXApplication(std::int32_t pid, bool ignoringOtherApps) {
  if (pid <= 0) return false;
  std::unique_ptr<XConnection> connection = XConnection::open();
  if (!connection) return false;
  const bool managed = managerActivatesWindows(*connection);
  // Front to back: the first shown window of the process; under a window manager a minimised one
  // when none is shown (the manager shows it again), without one only a shown window can take the
  // focus.
  const std::vector<XWindowEntry> windows = listXWindows(*connection);
  const XWindowEntry* chosen = nullptr;
  for (const XWindowEntry& entry : windows) {
    if (entry.pid != pid || entry.overrideRedirect || entry.desktopElement) continue;
    if (entry.viewable) {
      chosen = &entry;
      break;
    }
    if (managed && chosen == nullptr) chosen = &entry;
  }
  if (chosen == nullptr) return false;

  ::Display* display = connection->display();
  connection->withoutErrorSoFar();  // errors of the listing (windows gone meanwhile) are not ours
  if (managed) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = chosen->id;
    event.xclient.message_type = connection->atom("_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = ignoringOtherApps ? 2 : 1;  // source: a pager (the user) or an application
    event.xclient.data.l[1] = CurrentTime;
    event.xclient.data.l[2] = 0;  // we have no window of ours active to name
    XSendEvent(display, connection->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    XRaiseWindow(display, chosen->toplevel);
    XSetInputFocus(display, chosen->id, RevertToParent, CurrentTime);
  }
  // False when the window vanished before the server took the requests.
  return connection->syncedWithoutError();
}

}  // namespace platform::desktop
