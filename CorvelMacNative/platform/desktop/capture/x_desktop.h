// The X11 desktop as the capture roles read it: a connection of their own that survives errors
// about windows that vanish meanwhile, and the list of top-level windows with what the window
// list reports of each.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::desktop {

// Layers the window list reports (as the window server numbers its levels).
inline constexpr std::int64_t kNormalLayer = 0;
inline constexpr std::int64_t kKeepAboveLayer = 3;
inline constexpr std::int64_t kDockLayer = 20;
inline constexpr std::int64_t kOverrideRedirectLayer = 1000;
inline constexpr std::int64_t kDesktopLayer = -2147483623;

class XConnection {
 public:
  // Null when no X server answers at DISPLAY.
  static std::unique_ptr<XConnection> open();
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  ::Display* display() const { return display_; }
  ::Window root() const { return DefaultRootWindow(display_); }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }
  // Waits for the server to handle every request so far; false when one of them failed since the
  // last check (a window gone meanwhile, for example).
  bool syncedWithoutError();
  // Waits for nothing: false when a request failed since the last check, as far as the server's
  // answers so far tell (every request before the last one answered is covered).
  bool withoutErrorSoFar();

 private:
  XConnection() = default;
  ::Display* display_ = nullptr;
};

struct XWindowEntry {
  ::Window id = 0;        // the client window (the window list's number)
  ::Window toplevel = 0;  // its frame, or itself when it has none: the child of the root it shows in
  std::int32_t pid = 0;
  std::string ownerName;
  std::optional<std::string> title;
  std::int64_t layer = kNormalLayer;
  // Root coordinates of the frame, frame extents included, in pixels.
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
  bool overrideRedirect = false;
  bool desktopElement = false;
  // From this program's sharing-type property: 0 none, 1 read-only, 2 read-write (also when the
  // window has none).
  int sharingType = 2;
  std::string windowClass;
};

// The top-level windows, front to back: the window manager's clients in its stacking order when it
// publishes one, else the clients found under the root's children in the server's order; then
// (for both) the override-redirect windows in their places.
std::vector<XWindowEntry> listXWindows(XConnection& connection);

// The child of the root a window shows in: its frame when a window manager framed it, else itself.
::Window toplevelOf(XConnection& connection, ::Window window);

// The owning process of a window: the X server's answer for the client that made it, else the
// window's _NET_WM_PID; 0 when neither knows.
std::int32_t windowProcess(XConnection& connection, ::Window window);

// A window's property of 32-bit items (cardinals, atoms, windows) of the given type; empty when it
// has none, of another type or format, or the window is gone.
std::vector<unsigned long> windowCardinals(XConnection& connection, ::Window window, const char* name,
                                           Atom type);

// The program name of a process (its first argument without the folder, else its short name).
std::string processName(std::int32_t pid);

}  // namespace platform::desktop
