/*
 * Builds a front-to-back list of the X11 desktop's top-level windows by querying the server over a
 * connection of its own. The listing first gathers (client, toplevel) pairs back to front, from
 * the window manager's published stacking or from the root's children, then walks them in reverse
 * to read geometry, title, process and layer. Windows can vanish between two requests, so a
 * process-wide error handler counts errors per connection, where Xlib's default handler would end
 * the program, and a window whose attributes cannot be read is dropped. Those counts sit in one
 * mutex-guarded map, entered on open, zeroed by each check and erased after close.
 */
#include "CorvelMacNative/platform/desktop/capture/x_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include "CorvelMacNative/platform/desktop/x11_window_properties.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace platform::desktop {

namespace {

// Errors on our connections are counted for the code that made the request; errors on other
// connections go to the handler that was there before.
std::mutex trapMutex;
// The presence of a key, not its count, marks a display as ours, so a connection needs its entry
// before its first request.
std::map<::Display*, int> trappedErrors;
XErrorHandler previousHandler = nullptr;
bool handlerInstalled = false;

int trapError(::Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(trapMutex);
    auto found = trappedErrors.find(display);
    if (found != trappedErrors.end()) {
      ++found->second;
      return 0;
    }
  }
  // Reached only after the lock's scope has ended, so the earlier handler runs without trapMutex
  // held.
  return previousHandler != nullptr ? previousHandler(display, event) : 0;
}

std::optional<std::string> textProperty(XConnection& connection, ::Window window, const char* name,
                                        Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> text;
  if (XGetWindowProperty(connection.display(), window, connection.atom(name), 0, 65536, False, type,
                         &actualType, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 8 && actualType != None) {
    text = std::string(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return text;
}

// A read of length zero transfers no content; the server still reports the property's type, which
// stays None when the property is absent.
bool hasProperty(XConnection& connection, ::Window window, Atom property) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(connection.display(), window, property, 0, 0, False, AnyPropertyType,
                                        &actualType, &format, &count, &after, &data) == Success &&
                     actualType != None;
  if (data != nullptr) XFree(data);
  return found;
}

// Bottom-most first, as XQueryTree reports them; listXWindows depends on that order. Empty both
// for a childless window and for one that is gone.
std::vector<::Window> children(XConnection& connection, ::Window window) {
  ::Window rootReturn = 0, parent = 0;
  ::Window* list = nullptr;
  unsigned int count = 0;
  std::vector<::Window> found;
  if (XQueryTree(connection.display(), window, &rootReturn, &parent, &list, &count) != 0 && list != nullptr)
    found.assign(list, list + count);
  if (list != nullptr) XFree(list);
  return found;
}

::Window parentOf(XConnection& connection, ::Window window) {
  ::Window rootReturn = 0, parent = 0;
  ::Window* list = nullptr;
  unsigned int count = 0;
  // 0 stands for the root, which has no parent, and for a window that is gone; toplevelOf stops at
  // either.
  if (XQueryTree(connection.display(), window, &rootReturn, &parent, &list, &count) == 0) parent = 0;
  if (list != nullptr) XFree(list);
  return parent;
}

// The client under a root child: itself when it has WM_STATE, else the first descendant that has.
::Window clientUnder(XConnection& connection, ::Window window, Atom wmState, int depth = 0) {
  if (hasProperty(connection, window, wmState)) return window;
  // Tested after the property, so windows down to five levels below the root child are still
  // checked, but nothing beneath them is.
  if (depth > 4) return 0;
  for (::Window child : children(connection, window)) {
    if (::Window client = clientUnder(connection, child, wmState, depth + 1)) return client;
  }
  return 0;
}

std::optional<XWindowEntry> describe(XConnection& connection, ::Window client, ::Window toplevel) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(connection.display(), client, &attributes) == 0) return std::nullopt;
  XWindowAttributes topAttributes = attributes;
  if (toplevel != client && XGetWindowAttributes(connection.display(), toplevel, &topAttributes) == 0)
    return std::nullopt;
  XWindowEntry entry;
  entry.id = client;
  entry.toplevel = toplevel;
  // Read from the toplevel, since that is the window the manager either manages or leaves alone;
  // viewability comes from the client, and X reports IsViewable only when its ancestors are mapped
  // too.
  entry.overrideRedirect = topAttributes.override_redirect != 0;
  entry.viewable = attributes.map_state == IsViewable;
  ::Window child = 0;
  int x = 0, y = 0;
  // The attributes' own x and y are relative to the parent, which may be a frame, so the client's
  // origin is translated to root coordinates.
  XTranslateCoordinates(connection.display(), client, connection.root(), 0, 0, &x, &y, &child);
  // The frame the window manager drew around it counts as the window's.
  const std::vector<unsigned long> extents =
      windowCardinals(connection, client, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  // The extents come as left, right, top, bottom. A client of 800x600 at (105, 230) with extents
  // 5, 5, 30, 5 becomes 810x635 at (100, 200). Without exactly four values the client's own
  // rectangle stands.
  const long left = extents.size() == 4 ? static_cast<long>(extents[0]) : 0;
  const long right = extents.size() == 4 ? static_cast<long>(extents[1]) : 0;
  const long top = extents.size() == 4 ? static_cast<long>(extents[2]) : 0;
  const long bottom = extents.size() == 4 ? static_cast<long>(extents[3]) : 0;
  entry.x = static_cast<int>(x - left);
  entry.y = static_cast<int>(y - top);
  entry.width = static_cast<int>(attributes.width + left + right);
  entry.height = static_cast<int>(attributes.height + top + bottom);

  entry.title = textProperty(connection, client, "_NET_WM_NAME", connection.atom("UTF8_STRING"));
  if (!entry.title) entry.title = textProperty(connection, client, "WM_NAME", AnyPropertyType);
  entry.pid = windowProcess(connection, client);
  entry.ownerName = processName(entry.pid);
  XClassHint hint{};
  if (XGetClassHint(connection.display(), client, &hint) != 0) {
    if (hint.res_class != nullptr) entry.windowClass = hint.res_class;
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
  }
  if (entry.ownerName.empty()) entry.ownerName = entry.windowClass;

  const std::vector<unsigned long> sharing =
      windowCardinals(connection, client, kSharingTypeProperty, XA_CARDINAL);
  // A value above 2 is ignored and leaves the entry's default of 2.
  if (!sharing.empty() && sharing[0] <= 2) entry.sharingType = static_cast<int>(sharing[0]);

  const std::vector<unsigned long> types =
      windowCardinals(connection, client, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  const std::vector<unsigned long> states = windowCardinals(connection, client, "_NET_WM_STATE", XA_ATOM);
  auto has = [&](const std::vector<unsigned long>& list, const char* name) {
    return std::find(list.begin(), list.end(), connection.atom(name)) != list.end();
  };
  // The first match decides: a desktop window keeps the desktop layer even when it is
  // override-redirect, and an override-redirect dock gets 1000 rather than 20. A window matching
  // none stays at layer 0.
  if (has(types, "_NET_WM_WINDOW_TYPE_DESKTOP")) {
    entry.layer = kDesktopLayer;
    entry.desktopElement = true;
  } else if (entry.overrideRedirect) {
    entry.layer = kOverrideRedirectLayer;
  } else if (has(types, "_NET_WM_WINDOW_TYPE_DOCK")) {
    entry.layer = kDockLayer;
  } else if (has(states, "_NET_WM_STATE_ABOVE")) {
    entry.layer = kKeepAboveLayer;
  }
  return entry;
}

}  // namespace

std::vector<unsigned long> windowCardinals(XConnection& connection, ::Window window, const char* name,
                                           Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(connection.display(), window, connection.atom(name), 0, 65536, False, type,
                         &actualType, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    // Xlib hands out format 32 items as C longs, 8 bytes each on 64-bit Linux, so reading them as
    // 32-bit integers would split every value in two.
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    values.assign(longs, longs + count);
  }
  if (data != nullptr) XFree(data);
  return values;
}

std::unique_ptr<XConnection> XConnection::open() {
  ::Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  std::unique_ptr<XConnection> connection(new XConnection);
  connection->display_ = display;
  std::lock_guard lock(trapMutex);
  trappedErrors[display] = 0;
  // Installing twice would make trapError its own predecessor, and an error on a foreign
  // connection would then recurse without end.
  if (!handlerInstalled) {
    previousHandler = XSetErrorHandler(trapError);
    handlerInstalled = true;
  }
  return connection;
}

XConnection::~XConnection() {
  // Closing still syncs with the server and may deliver late errors. The entry must exist to count
  // them, and trapMutex must not be held, because trapError locks it.
  XCloseDisplay(display_);
  std::lock_guard lock(trapMutex);
  trappedErrors.erase(display_);
}

bool XConnection::syncedWithoutError() {
  // Done before taking trapMutex: the sync can call trapError on this thread, which would deadlock
  // on the lock.
  XSync(display_, False);
  return withoutErrorSoFar();
}

bool XConnection::withoutErrorSoFar() {
  std::lock_guard lock(trapMutex);
  const bool clean = trappedErrors[display_] == 0;
  // Reading clears the count, so each check covers just the requests since the one before.
  trappedErrors[display_] = 0;
  return clean;
}

::Window toplevelOf(XConnection& connection, ::Window window) {
  const ::Window root = connection.root();
  // The bound ends the climb if the tree is rearranged meanwhile. If a window vanishes on the way,
  // the last one reached is returned.
  for (int depth = 0; depth < 16; ++depth) {
    const ::Window parent = parentOf(connection, window);
    if (parent == 0 || parent == root) return window;
    window = parent;
  }
  return window;
}

std::int32_t windowProcess(XConnection& connection, ::Window window) {
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  std::int32_t pid = 0;
  int eventBase = 0, errorBase = 0;
  if (XResQueryExtension(connection.display(), &eventBase, &errorBase) &&
      XResQueryClientIds(connection.display(), 1, &spec, &count, &values) == Success) {
    for (long i = 0; i < count; ++i) {
      if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
        const pid_t found = XResGetClientPid(&values[i]);
        if (found > 0) pid = found;
      }
    }
    XResClientIdsDestroy(count, values);
  }
  if (pid > 0) return pid;
  // A client on another machine: only the window's own word is left.
  const std::vector<unsigned long> claimed = windowCardinals(connection, window, "_NET_WM_PID", XA_CARDINAL);
  return claimed.empty() ? 0 : static_cast<std::int32_t>(claimed[0]);
}

std::string processName(std::int32_t pid) {
  if (pid <= 0) return "";
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string first;
  // Arguments in cmdline end with a NUL, so this reads the first alone: "/opt/tools/viewer" gives
  // "viewer". The file is empty for a zombie, for example, and then comm is used; if that cannot
  // be read either, the name is empty.
  if (std::getline(cmdline, first, '\0') && !first.empty()) {
    const std::size_t slash = first.rfind('/');
    return slash == std::string::npos ? first : first.substr(slash + 1);
  }
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::vector<XWindowEntry> listXWindows(XConnection& connection) {
  const Atom wmState = connection.atom("WM_STATE");
  // Back to front: the server's order of the root's children.
  std::vector<std::pair<::Window, ::Window>> backToFront;  // (client, toplevel)
  const std::vector<::Window> rootChildren = children(connection, connection.root());
  const std::vector<unsigned long> stacking =
      windowCardinals(connection, connection.root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  if (!stacking.empty()) {
    // The window manager's clients in its order, with the override-redirect windows (which it
    // does not manage) placed where the server stacks them.
    std::map<::Window, ::Window> clientOfToplevel;
    for (unsigned long client : stacking) clientOfToplevel[toplevelOf(connection, client)] = client;
    std::set<::Window> placed;
    // Shared by all root children below, so the manager's list is consumed once, in order. With
    // children A, M, B (M override-redirect) and stacking a, b framed by A and B, the result is a,
    // M, b. With stacking b, a, child A takes both, giving b, a, M, and child B adds nothing.
    std::size_t next = 0;
    for (::Window child : rootChildren) {
      XWindowAttributes attributes{};
      if (clientOfToplevel.contains(child)) {
        // The manager's order decides among its clients.
        while (next < stacking.size()) {
          const ::Window client = stacking[next++];
          if (placed.insert(client).second) backToFront.emplace_back(client, toplevelOf(connection, client));
          if (toplevelOf(connection, client) == child) break;
        }
      } else if (XGetWindowAttributes(connection.display(), child, &attributes) != 0 &&
                 attributes.override_redirect && attributes.map_state == IsViewable) {
        backToFront.emplace_back(child, child);
      }
    }
    // Clients whose toplevel was not met among the root's children, such as one framed after that
    // query, go last and so end up frontmost.
    for (; next < stacking.size(); ++next) {
      if (placed.insert(stacking[next]).second)
        backToFront.emplace_back(stacking[next], toplevelOf(connection, stacking[next]));
    }
  } else {
    for (::Window child : rootChildren) {
      if (::Window client = clientUnder(connection, child, wmState)) {
        backToFront.emplace_back(client, child);
        continue;
      }
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(connection.display(), child, &attributes) == 0) continue;
      // Without a window manager nothing sets WM_STATE: mapped windows are clients, and so are
      // unmapped ones with a name (the rest are helpers: clipboard owners, input windows).
      if (attributes.c_class == InputOutput &&
          (attributes.map_state == IsViewable ||
           hasProperty(connection, child, connection.atom("_NET_WM_NAME")) ||
           hasProperty(connection, child, XA_WM_NAME)))
        backToFront.emplace_back(child, child);
    }
  }
  std::vector<XWindowEntry> entries;
  for (auto it = backToFront.rbegin(); it != backToFront.rend(); ++it) {
    if (std::optional<XWindowEntry> entry = describe(connection, it->first, it->second))
      entries.push_back(std::move(*entry));
  }
  // Collects and clears the errors of windows that vanished during the listing, so the caller's
  // next check does not see them; the result is dropped on purpose.
  connection.syncedWithoutError();
  return entries;
}

}  // namespace platform::desktop
