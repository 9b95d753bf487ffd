// One native window of ours on X11 showing a picture the program rendered itself (premultiplied
// BGRA, the window's size). A panel is an override-redirect window (never managed, never
// activated); other windows are managed by the window manager. Both take an RGBA visual, so under
// a compositing manager their transparent pixels show what lies below.
//
// Without a compositing manager alpha means nothing to the server: a panel whose picture is not
// opaque is then shaped to its pixels whose alpha is above 0 (drawn pixels show, composited over
// black; clear ones show what is below), except a window that shows a snapshot backdrop (the
// region selector's full-screen dimming): it shows the screen as it was when it appeared with its
// picture over that, since shaping it would black out what it dims. The window follows a
// compositing manager that comes or goes.
//
// Every window carries WM_CLASS "Tessavane", _NET_WM_PID and the sharing-type property.
// Main thread only (GTK's).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "CorvelMacNative/platform/api/drawing/bitmap.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkDisplay GdkDisplay;
typedef struct _cairo cairo_t;
typedef struct _cairo_region cairo_region_t;

namespace platform::desktop {

// Starts GTK on the X display named (empty: $DISPLAY) and makes it GTK's default; null when the
// display cannot be reached.
GdkDisplay* openGtkDisplay(const std::string& name);

// Whether a compositing manager runs on the display's default screen.
bool compositorRunning(GdkDisplay* display);

class GtkSurfaceWindow {
 public:
  GtkSurfaceWindow(GdkDisplay* display, bool panel);
  ~GtkSurfaceWindow();
  GtkSurfaceWindow(const GtkSurfaceWindow&) = delete;
  GtkSurfaceWindow& operator=(const GtkSurfaceWindow&) = delete;

  // The frame in X coordinates (pixels from the root's top left).
  void setFrame(int x, int y, int width, int height);
  // The picture to show; its size should be the frame's (it is drawn from the top left).
  void setContent(Bitmap content);
  const Bitmap& content() const { return content_; }
  // Paints over the picture each time the window is drawn (given the cairo_t*): parts of the
  // window another thread keeps current, such as the video.
  void setDrawnAbove(std::function<void(void*)> paint) { drawnAbove_ = std::move(paint); }
  // Pointer input passes through to what lies below.
  void setClickThrough(bool clickThrough);
  void setTitle(const std::string& title);
  void setSharingType(std::uint32_t sharingType);
  // Managed windows only: kept above normal windows.
  void setKeepAbove(bool above);
  // Without a compositing manager, show the screen as it was at show() under the picture.
  void setSnapshotBackdrop(bool snapshot);
  void setIcon(const Bitmap& icon);

  void show();
  void hide();
  bool visible() const { return visible_; }
  // To the top of the stacking order (panels: above every other window).
  void raise();

  // A widget (a container of native children such as pages) laid over the picture, covering the
  // window; it is drawn after the picture.
  void setChildArea(GtkWidget* area);

  // The X window id (0 before the first show).
  unsigned long xid() const;
  GtkWidget* widget() const { return window_; }

 private:
  static int drawThunk(GtkWidget*, void* cairo, GtkSurfaceWindow* self);
  // The snapshot backdrop (when shown) and the picture over a cleared surface.
  void paint(cairo_t* cairo) const;
  // Draws the picture into the shown window now; false when GTK's next frame must draw it.
  bool paintNow();
  // Puts the picture through the shared image (made or remade for the picture's size); false when
  // the server takes no shared image or is still reading the last one.
  bool putShared(void* xDisplay, unsigned long xWindow, void* xVisual, int depth);
  // The server finished reading the shared image.
  static int completionFilter(void* xEvent, void* gdkEvent, void* self);
  static void compositedChanged(void* screen, GtkSurfaceWindow* self);
  void applyShape();
  void takeSnapshot();
  void setCardinalProperty(const char* name, std::uint32_t value);

  GdkDisplay* display_;
  bool panel_;
  GtkWidget* window_ = nullptr;
  void* gc_ = nullptr;  // X graphics context of paintNow, made at its first use
  // A MIT-SHM image of the window's size: a new picture is copied into it and the server reads it
  // from memory, not through the socket. Made at the first paintNow; none on a display that takes
  // no shared memory (a remote one), which then gets XPutImage.
  struct SharedImage;
  std::unique_ptr<SharedImage> shared_;
  bool sharedRefused_ = false;
  // The shapes last handed to GTK (-1 / unknown: none yet; a null region: unshaped).
  int appliedClickThrough_ = -1;
  bool appliedShapeKnown_ = false;
  cairo_region_t* appliedShape_ = nullptr;
  unsigned long compositedHandler_ = 0;
  Bitmap content_;
  std::function<void(void*)> drawnAbove_;
  std::optional<Bitmap> snapshot_;
  bool snapshotBackdrop_ = false;
  bool clickThrough_ = false;
  bool hasChildArea_ = false;
  bool visible_ = false;
  std::uint32_t sharingType_ = 2;
  int x_ = 0;
  int y_ = 0;
  int width_ = 1;
  int height_ = 1;
};

}  // namespace platform::desktop
