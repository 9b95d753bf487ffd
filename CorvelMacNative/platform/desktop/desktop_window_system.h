// The window system of the desktop backend: a native X11 window (GtkSurfaceWindow) for each of
// the program's windows, painted with the program's own renderer, and the user's input on them
// turned into the platform's events.
//
// - Non-activating panels (every overlay) are override-redirect RGBA windows kept above every
//   other window in the model's order; other windows are managed by the window manager, kept
//   above normal windows when their level is above 0. A managed window's X window is the model's
//   content rectangle; the window manager's title bar height is reported back to the model.
// - Painting: a window is rendered again when its picture may have changed (window_picture_state.h)
//   and shown only when its pixels did change; the windows are looked at after main-queue work
//   (each peer's settingsChanged) at most once per display frame, and every frame while an
//   animation runs.
// - Click-through (ignoresMouseEvents) is an empty input shape. Without a compositing manager a
//   translucent panel is shaped to its drawn pixels, except a selector the user draws on (a panel
//   that takes the mouse and can become key), which shows a snapshot of the screen beneath; the
//   windows follow a compositor that comes or goes.
// - Input: pointer and key events GTK gives for a window become the platform's events aimed at
//   that window (Application::sendEvent with the target), keys through the shared key table.
//   Keyboard focus moving into or out of our windows makes the window key and the application
//   active, or the application inactive.
//
// Main thread only (GTK's, which drives the main queue).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "CorvelMacNative/platform/api/drawing/geometry.h"
#include "CorvelMacNative/platform/api/windows/window_system.h"

typedef struct _GdkDisplay GdkDisplay;

namespace platform::desktop {

class GtkPanelStack;
class DesktopWindowPeer;

class DesktopWindowSystem final : public WindowSystem {
 public:
  // The display must stay open while the system lives.
  explicit DesktopWindowSystem(GdkDisplay* display);
  ~DesktopWindowSystem() override;
  DesktopWindowSystem(const DesktopWindowSystem&) = delete;
  DesktopWindowSystem& operator=(const DesktopWindowSystem&) = delete;

  std::unique_ptr<WindowPeer> makePeer(Window& window) override;

  GdkDisplay* display() const { return display_; }

  // Paints at once every window whose picture changed (the frame clock does this on its own).
  void paintChangedWindows();
  // Whether the keyboard focus is in one of our windows (keys typed then are ours, not another
  // application's).
  bool hasKeyboardFocus() const;
  // Another window may have moved over or away from ours: occlusion is read again once idle.
  void occlusionMayHaveChanged();
  // The X window showing a model window, 0 when none is shown.
  unsigned long xWindowOf(const Window& window) const;
  // How many times a window's pixels were handed to its X window (tests).
  std::uint64_t paintsOf(const Window& window) const;
  // After a batch of main-queue work (every window's settingsChanged told): a frame that is due
  // now is painted at once instead of on the loop's next turn.
  void paintIfDue();

  // Screen points (origin at the primary's bottom left, y up) and X root pixels (y down).
  Point toScreen(double rootX, double rootY) const;
  // The X rectangle (top-left origin) of a rectangle in screen points, rounded outward.
  struct XRect {
    int x = 0;
    int y = 0;
    int width = 1;
    int height = 1;
  };
  XRect toX(const Rect& rect) const;

 private:
  friend class DesktopWindowPeer;
  void add(DesktopWindowPeer* peer);
  void remove(DesktopWindowPeer* peer);
  // A frame is due: the windows are looked at no sooner than one display frame after the last look.
  void requestFrame();
  static int frameThunk(void* self);
  // Panels raised in the model's order, above every managed window.
  void restack();
  void readPrimaryArea();
  static void screenChanged(void* screen, DesktopWindowSystem* self);
  // Focus left one of our windows: once the focus settles, the application is inactive if no
  // window of ours has it.
  void focusLeft();
  static int focusCheckThunk(void* self);
  static int occlusionThunk(void* self);
  // The click count of a press (1, 2 for a double click...) as the desktop's settings count
  // them; a release repeats its press's count.
  int clickCount(unsigned button, std::uint32_t time, double x, double y, bool down);
  DesktopWindowPeer* peerOf(const Window& window) const;

  GdkDisplay* display_;
  std::unique_ptr<GtkPanelStack> panels_;
  std::vector<DesktopWindowPeer*> peers_;
  unsigned frameSource_ = 0;
  unsigned focusSource_ = 0;
  unsigned occlusionSource_ = 0;
  bool focusReport_ = false;  // a key change that follows the keyboard focus, not one to make
  unsigned long screenHandlers_[2] = {0, 0};
  std::int64_t lastFrameMicros_ = 0;
  int primaryX_ = 0;
  int primaryTop_ = 0;
  int primaryHeight_ = 0;
  // Hardware key codes held down, to mark key repeats.
  std::set<unsigned> heldKeys_;
  // The last press, for click counts.
  struct Press {
    std::uint32_t time = 0;
    double x = 0;
    double y = 0;
    unsigned button = 0;
    int count = 0;
  } lastPress_;
};

}  // namespace platform::desktop
