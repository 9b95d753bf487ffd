/*
 * Shows a bitmap in an X11 window made through GTK, either a popup panel or a managed toplevel.
 * setContent stores the picture, updates the window's shape and, for a visible panel, tries to
 * send the pixels straight to the server, through shared memory or else the socket; when that is
 * not possible, paint draws them in GTK's next frame. Without a compositor alpha cannot blend with
 * the windows below, so show may first copy the screen as a backdrop, and applyShape otherwise
 * cuts a panel to its drawn pixels.
 */
#include "CorvelMacNative/platform/desktop/gtk_surface_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "CorvelMacNative/platform/desktop/x11_window_properties.h"

namespace platform::desktop {

namespace {

// A Cairo image over the bitmap's pixels (premultiplied BGRA is Cairo's ARGB32 on this machine).
cairo_surface_t* surfaceOver(const Bitmap& bitmap) {
  // The surface borrows the pixels, so the bitmap must outlive it. Dropping const is sound as long
  // as the surface serves only as a source.
  return cairo_image_surface_create_for_data(const_cast<std::uint8_t*>(bitmap.pixels.data()),
                                             CAIRO_FORMAT_ARGB32, bitmap.width, bitmap.height,
                                             static_cast<int>(bitmap.bytesPerRow()));
}

// The pixels of the bitmap whose alpha is above 0, as a region of row runs.
cairo_region_t* drawnRegion(const Bitmap& bitmap) {
  // A row with alphas 0, 255, 255, 0, 9 adds two runs: x 1 with width 2, and x 4 with width 1. The
  // caller destroys the region.
  cairo_region_t* region = cairo_region_create();
  for (int y = 0; y < bitmap.height; ++y) {
    const std::uint8_t* row = bitmap.row(y);
    int x = 0;
    while (x < bitmap.width) {
      while (x < bitmap.width && row[x * 4 + 3] == 0) ++x;
      const int start = x;
      while (x < bitmap.width && row[x * 4 + 3] != 0) ++x;
      if (x > start) {
        const cairo_rectangle_int_t run{start, y, x - start, 1};
        cairo_region_union_rectangle(region, &run);
      }
    }
  }
  return region;
}

// Every alpha byte 255. Pixels are ANDed a block at a time (which the compiler vectorises), so a
// whole picture costs a few microseconds where a byte-by-byte look cost tens.
bool opaque(const Bitmap& bitmap) {
  constexpr std::size_t kBlock = 1024;
  const std::uint8_t* bytes = bitmap.pixels.data();
  const std::size_t count = bitmap.pixels.size() / 4;
  for (std::size_t start = 0; start < count; start += kBlock) {
    const std::size_t end = std::min(count, start + kBlock);
    // An AND keeps a bit only if every pixel has it, so one alpha of 0x80 among 0xFF leaves 0x80.
    // The test comes once a block, which ends the scan early at the first block with a hole. A
    // bitmap without pixels counts as opaque.
    std::uint32_t all = 0xFFFFFFFFu;
    for (std::size_t i = start; i < end; ++i) {
      std::uint32_t pixel;
      std::memcpy(&pixel, bytes + i * 4, 4);
      all &= pixel;
    }
    // Alpha is the fourth byte of each pixel, and so of their AND.
    std::uint8_t alpha[4];
    std::memcpy(alpha, &all, 4);
    if (alpha[3] != 0xFF) return false;
  }
  return true;
}

}  // namespace

// Pairs an XImage with the System V segment holding its pixels. The destructor also handles one
// that putShared gives up half made: no image yet, or an image whose shmaddr is null because the
// segment was not attached.
struct GtkSurfaceWindow::SharedImage {
  ::Display* display = nullptr;
  XShmSegmentInfo segment{};
  XImage* image = nullptr;
  int completionType = 0;
  bool busy = false;  // the server has not finished reading the last picture put through it

  ~SharedImage() {
    if (image == nullptr) return;
    // The server keeps the segment until it has handled the detach, after any put before it.
    if (segment.shmaddr != nullptr) {
      XShmDetach(display, &segment);
      XFlush(display);
      shmdt(segment.shmaddr);
    }
    image->data = nullptr;
    XDestroyImage(image);
  }
};

GdkDisplay* openGtkDisplay(const std::string& name) {
  // Runs once in the process, and its failure is remembered for later calls. gtk_parse_args sets
  // GTK up without opening a display, so the caller's choice of display below still counts.
  static const bool started = [] {
    gdk_set_allowed_backends("x11");
    return gtk_parse_args(nullptr, nullptr) != FALSE;
  }();
  if (!started) return nullptr;
  GdkDisplay* display = gdk_display_open(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) return nullptr;
  gdk_display_manager_set_default_display(gdk_display_manager_get(), display);
  return display;
}

bool compositorRunning(GdkDisplay* display) {
  return gdk_screen_is_composited(gdk_display_get_default_screen(display)) != FALSE;
}

GtkSurfaceWindow::GtkSurfaceWindow(GdkDisplay* display, bool panel) : display_(display), panel_(panel) {
  window_ = gtk_window_new(panel ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  // Holds a reference of our own, which keeps the pointer valid through gtk_widget_destroy until
  // the destructor's last unref.
  g_object_ref_sink(window_);
  GdkScreen* screen = gdk_display_get_default_screen(display);
  gtk_window_set_screen(GTK_WINDOW(window_), screen);
  // The visual must be set before the window is realized. Without an RGBA visual the window keeps
  // the default one and has no alpha.
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
  gtk_widget_set_app_paintable(window_, TRUE);
  if (panel) {
    gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  } else {
    // A managed window's position is its own top left; the window manager frames it around that.
    gtk_window_set_gravity(GTK_WINDOW(window_), GDK_GRAVITY_STATIC);
  }
  g_signal_connect(window_, "draw", G_CALLBACK(drawThunk), this);
  compositedHandler_ = g_signal_connect(screen, "composited-changed", G_CALLBACK(compositedChanged), this);
  gtk_window_set_default_size(GTK_WINDOW(window_), width_, height_);
  // Creates the X window without showing it, so xid is valid and the properties below are in place
  // before the first map.
  gtk_widget_realize(window_);

  ::Display* x = GDK_DISPLAY_XDISPLAY(display);
  const ::Window id = xid();
  XClassHint hint{const_cast<char*>(kWindowClass), const_cast<char*>(kWindowClass)};
  XSetClassHint(x, id, &hint);
  setCardinalProperty("_NET_WM_PID", static_cast<std::uint32_t>(getpid()));
  // Written here because setSharingType returns early when the value is unchanged.
  setCardinalProperty(kSharingTypeProperty, sharingType_);
}

GtkSurfaceWindow::~GtkSurfaceWindow() {
  if (shared_) {
    gdk_window_remove_filter(nullptr, reinterpret_cast<GdkFilterFunc>(&completionFilter), this);
    shared_.reset();
  }
  if (appliedShape_ != nullptr) cairo_region_destroy(appliedShape_);
  if (gc_ != nullptr) XFreeGC(GDK_DISPLAY_XDISPLAY(display_), static_cast<GC>(gc_));
  g_signal_handler_disconnect(gdk_display_get_default_screen(display_), compositedHandler_);
  // Comes after the signal handler is disconnected and the GC freed; the display must still be
  // open at this point.
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

unsigned long GtkSurfaceWindow::xid() const {
  GdkWindow* window = gtk_widget_get_window(window_);
  return window != nullptr ? gdk_x11_window_get_xid(window) : 0;
}

void GtkSurfaceWindow::setCardinalProperty(const char* name, std::uint32_t value) {
  ::Display* x = GDK_DISPLAY_XDISPLAY(display_);
  // Xlib takes format 32 items as C longs, which are 8 bytes on 64-bit Linux, so the value is
  // widened before its address is passed.
  const long item = value;
  XChangeProperty(x, xid(), XInternAtom(x, name, False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&item), 1);
}

void GtkSurfaceWindow::setFrame(int x, int y, int width, int height) {
  x_ = x;
  y_ = y;
  // X has no windows of size zero, so 0 becomes 1. These are the requested sizes; GDK's own may
  // lag behind, which is why paintNow compares the two.
  width_ = std::max(width, 1);
  height_ = std::max(height, 1);
  gtk_window_move(GTK_WINDOW(window_), x_, y_);
  gtk_window_resize(GTK_WINDOW(window_), width_, height_);
}

void GtkSurfaceWindow::setContent(Bitmap content) {
  content_ = std::move(content);
  applyShape();
  // A panel has no child widgets: its new pixels go to the server at once rather than at GTK's
  // next frame, which is what a changed subtitle waits on otherwise.
  if (panel_ && visible_ && paintNow()) return;
  gtk_widget_queue_draw(window_);
}

// True means the picture is on its way to the server; false leaves the caller to queue a GTK draw.
// The GC is made at first use and kept until the destructor.
bool GtkSurfaceWindow::paintNow() {
  GdkWindow* window = gtk_widget_get_window(window_);
  // Only a shown window whose size GDK already has and a picture of that size, with nothing
  // beneath it to compose: otherwise GTK's next frame draws it.
  if (window == nullptr || gdk_window_is_viewable(window) == FALSE || snapshot_ ||
      gdk_window_get_width(window) != width_ || gdk_window_get_height(window) != height_ ||
      content_.width != width_ || content_.height != height_ || content_.pixels.empty())
    return false;
  // The picture is premultiplied BGRA, the server's 32-bit pixel layout: it replaces the window's
  // pixels as they are.
  ::Display* x = GDK_DISPLAY_XDISPLAY(display_);
  Visual* visual = gdk_x11_visual_get_xvisual(gdk_window_get_visual(window));
  const int depth = gdk_visual_get_depth(gdk_window_get_visual(window));
  const ::Window id = gdk_x11_window_get_xid(window);
  if (gc_ == nullptr) gc_ = XCreateGC(x, id, 0, nullptr);
  // This fails for good where sharing is refused, but also for a moment while the server still
  // reads the last picture. The socket path then takes over, and since X handles a connection's
  // requests in order, the newer picture still lands last.
  if (putShared(x, id, visual, depth)) {
    XFlush(x);
    return true;
  }
  XImage* image = XCreateImage(x, visual, static_cast<unsigned>(depth), ZPixmap, 0,
                               reinterpret_cast<char*>(content_.pixels.data()), static_cast<unsigned>(width_),
                               static_cast<unsigned>(height_), 32, static_cast<int>(content_.bytesPerRow()));
  if (image == nullptr) return false;
  // Xlib has copied the pixels out when this returns, so content_ may be replaced straight after.
  XPutImage(x, id, static_cast<GC>(gc_), image, 0, 0, 0, 0, static_cast<unsigned>(width_),
            static_cast<unsigned>(height_));
  // XDestroyImage would otherwise free this memory along with the image.
  image->data = nullptr;  // the bitmap's own
  XDestroyImage(image);
  XFlush(x);
  return true;
}

// Copies content_ into the shared image and asks the server to draw it. A failure during setup
// sets sharedRefused_, and this window does not try again; a busy image gives false for this call
// alone. The caller must have checked that content_ is exactly width_ by height_, since the row
// copies rely on it.
bool GtkSurfaceWindow::putShared(void* xDisplay, unsigned long xWindow, void* xVisual, int depth) {
  auto* x = static_cast<::Display*>(xDisplay);
  if (sharedRefused_) return false;
  // An image made for 400 by 60 cannot serve a window grown to 400 by 90.
  if (shared_ && (shared_->image->width != width_ || shared_->image->height != height_)) {
    if (shared_->busy) return false;  // remade once the server has read it
    shared_.reset();
  }
  if (!shared_) {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    if (XShmQueryVersion(x, &major, &minor, &pixmaps) == False) {
      sharedRefused_ = true;
      return false;
    }
    auto shared = std::make_unique<SharedImage>();
    shared->display = x;
    // The server assigns extension event numbers at run time, so the completion type is computed
    // from the base.
    shared->completionType = XShmGetEventBase(x) + ShmCompletion;
    shared->image =
        XShmCreateImage(x, static_cast<Visual*>(xVisual), static_cast<unsigned>(depth), ZPixmap, nullptr,
                        &shared->segment, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
    // The copy below assumes 4 bytes a pixel.
    if (shared->image == nullptr || shared->image->bits_per_pixel != 32) {
      sharedRefused_ = true;
      return false;
    }
    // Uses the image's own row length, which may include padding beyond width_ * 4.
    const std::size_t size = static_cast<std::size_t>(shared->image->bytes_per_line) * height_;
    shared->segment.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shared->segment.shmid < 0) {
      sharedRefused_ = true;
      return false;
    }
    void* address = shmat(shared->segment.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      // A System V segment outlives its process until it is removed, so this early return has to
      // remove it.
      shmctl(shared->segment.shmid, IPC_RMID, nullptr);
      sharedRefused_ = true;
      return false;
    }
    shared->segment.shmaddr = shared->image->data = static_cast<char*>(address);
    shared->segment.readOnly = True;
    // A server on another machine cannot attach it (BadAccess): pictures go through the socket.
    gdk_x11_display_error_trap_push(display_);
    XShmAttach(x, &shared->segment);
    // Popping the trap waits for the server's answer. The attach has therefore succeeded or failed
    // by now, and the removal below cannot overtake it.
    const bool attached = gdk_x11_display_error_trap_pop(display_) == 0;
    // Gone once both sides have detached.
    shmctl(shared->segment.shmid, IPC_RMID, nullptr);
    if (!attached) {
      shmdt(address);
      // Null tells the destructor there is nothing to detach: the server never attached, and our
      // side is already unmapped.
      shared->segment.shmaddr = nullptr;
      sharedRefused_ = true;
      return false;
    }
    shared_ = std::move(shared);
    // With a null window the filter sees the events of every window, so completionFilter has to
    // pick out its own.
    gdk_window_add_filter(nullptr, reinterpret_cast<GdkFilterFunc>(&completionFilter), this);
  }
  // Writing now could change the picture while the server is reading it.
  if (shared_->busy) return false;
  XImage* image = shared_->image;
  const std::size_t rowBytes = static_cast<std::size_t>(width_) * 4;
  // Copied row by row because the two row lengths may differ.
  for (int row = 0; row < height_; ++row) {
    std::memcpy(image->data + static_cast<std::ptrdiff_t>(row) * image->bytes_per_line, content_.row(row),
                rowBytes);
  }
  // The final True requests a completion event; busy stays set until completionFilter receives it.
  XShmPutImage(x, xWindow, static_cast<GC>(gc_), image, 0, 0, 0, 0, static_cast<unsigned>(width_),
               static_cast<unsigned>(height_), True);
  shared_->busy = true;
  return true;
}

int GtkSurfaceWindow::completionFilter(void* xEvent, void*, void* self) {
  auto* window = static_cast<GtkSurfaceWindow*>(self);
  const auto* event = static_cast<const XEvent*>(xEvent);
  if (!window->shared_ || event->type != window->shared_->completionType) return GDK_FILTER_CONTINUE;
  const auto* completion = reinterpret_cast<const XShmCompletionEvent*>(event);
  // Other windows of this class send the same event type, so the segment decides whose completion
  // this is. A match is consumed; anything else passes on to the next filter.
  if (completion->shmseg != window->shared_->segment.shmseg) return GDK_FILTER_CONTINUE;
  window->shared_->busy = false;
  return GDK_FILTER_REMOVE;
}

void GtkSurfaceWindow::setClickThrough(bool clickThrough) {
  if (clickThrough == clickThrough_) return;
  clickThrough_ = clickThrough;
  applyShape();
}

// A GtkWindow holds a single child, so this is for one call per window. From then on drawThunk
// lets GTK go on to draw the child.
void GtkSurfaceWindow::setChildArea(GtkWidget* area) {
  gtk_container_add(GTK_CONTAINER(window_), area);
  gtk_widget_show(area);
  hasChildArea_ = true;
}

void GtkSurfaceWindow::setTitle(const std::string& title) {
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}

void GtkSurfaceWindow::setSharingType(std::uint32_t sharingType) {
  if (sharingType == sharingType_) return;
  sharingType_ = sharingType;
  setCardinalProperty(kSharingTypeProperty, sharingType_);
}

void GtkSurfaceWindow::setKeepAbove(bool above) {
  // Panels are popups, which bypass the window manager, so the hint would mean nothing for them;
  // their place comes from raise.
  if (!panel_) gtk_window_set_keep_above(GTK_WINDOW(window_), above ? TRUE : FALSE);
}

void GtkSurfaceWindow::setSnapshotBackdrop(bool snapshot) {
  // Turning this on takes effect at the next show. Turning it off drops a held snapshot at once
  // but queues no redraw.
  snapshotBackdrop_ = snapshot;
  if (!snapshot) snapshot_.reset();
}

void GtkSurfaceWindow::setIcon(const Bitmap& icon) {
  if (icon.width <= 0 || icon.height <= 0) return;
  // GDK's pixbufs are RGBA without premultiplication.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < icon.height; ++y) {
    const std::uint8_t* in = icon.row(y);
    guchar* out = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < icon.width; ++x) {
      const unsigned alpha = in[x * 4 + 3];
      const auto straight = [alpha](unsigned c) {
        // Divides the alpha back out with rounding: a stored 64 at alpha 128 gives (64 * 255 + 64)
        // / 128 = 128. Alpha 0 would divide by zero and gives 0, and the cap holds a colour above
        // its alpha to 255.
        return static_cast<guchar>(alpha == 0 ? 0 : std::min(255u, (c * 255 + alpha / 2) / alpha));
      };
      // Red and blue trade places between BGRA and RGBA.
      out[x * 4 + 0] = straight(in[x * 4 + 2]);
      out[x * 4 + 1] = straight(in[x * 4 + 1]);
      out[x * 4 + 2] = straight(in[x * 4 + 0]);
      out[x * 4 + 3] = static_cast<guchar>(alpha);
    }
  }
  gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
  // The window keeps its own reference to the icon.
  g_object_unref(pixbuf);
}

void GtkSurfaceWindow::show() {
  // Must come before the window is mapped, or the copy would contain the window itself. It also
  // comes before applyShape, which leaves a window with a snapshot unshaped.
  if (snapshotBackdrop_ && !compositorRunning(display_)) takeSnapshot();
  applyShape();
  gtk_widget_show(window_);
  visible_ = true;
  raise();
}

void GtkSurfaceWindow::hide() {
  gtk_widget_hide(window_);
  visible_ = false;
  // The screen below may change while the window is hidden, so the next show takes a new copy.
  snapshot_.reset();
}

void GtkSurfaceWindow::raise() {
  if (GdkWindow* window = gtk_widget_get_window(window_)) gdk_window_raise(window);
}

void GtkSurfaceWindow::takeSnapshot() {
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display_));
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, x_, y_, width_, height_);
  if (pixbuf == nullptr) return;
  // Starts as all zeros, so any part the pixbuf does not cover stays transparent. The loops keep
  // to the smaller of the two sizes.
  Bitmap snapshot{width_, height_, std::vector<std::uint8_t>(static_cast<std::size_t>(width_) * height_ * 4)};
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int width = std::min(width_, gdk_pixbuf_get_width(pixbuf));
  const int height = std::min(height_, gdk_pixbuf_get_height(pixbuf));
  for (int y = 0; y < height; ++y) {
    const guchar* in = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    std::uint8_t* out = snapshot.row(y);
    for (int x = 0; x < width; ++x) {
      // Steps by the pixbuf's channel count, which is 3 without alpha and 4 with it.
      out[x * 4 + 0] = in[x * channels + 2];
      out[x * 4 + 1] = in[x * channels + 1];
      out[x * 4 + 2] = in[x * channels + 0];
      // Opaque pixels are the same premultiplied or not, so the colours need no scaling.
      out[x * 4 + 3] = 255;
    }
  }
  g_object_unref(pixbuf);
  snapshot_ = std::move(snapshot);
}

void GtkSurfaceWindow::applyShape() {
  // Each shape is handed to the server only when it changed: pictures change far more often.
  // Pointer input: none at all when clicks pass through.
  if (appliedClickThrough_ != static_cast<int>(clickThrough_)) {
    appliedClickThrough_ = clickThrough_;
    if (clickThrough_) {
      // An empty region accepts no pointer input anywhere, whereas null, used below, removes the
      // shape and makes the whole window clickable again.
      cairo_region_t* none = cairo_region_create();
      gtk_widget_input_shape_combine_region(window_, none);
      cairo_region_destroy(none);
    } else {
      gtk_widget_input_shape_combine_region(window_, nullptr);
    }
  }
  // The picture's own shape, where alpha cannot show through.
  const bool shaped =
      panel_ && !compositorRunning(display_) && !snapshot_ && !content_.pixels.empty() && !opaque(content_);
  cairo_region_t* drawn = shaped ? drawnRegion(content_) : nullptr;
  // When either region is null, the two match only if both are. appliedShapeKnown_ makes the first
  // call go through, even when there is no shape to set.
  const bool same = appliedShapeKnown_ && (drawn == nullptr || appliedShape_ == nullptr
                                               ? drawn == appliedShape_
                                               : cairo_region_equal(drawn, appliedShape_) != FALSE);
  if (same) {
    if (drawn != nullptr) cairo_region_destroy(drawn);
    return;
  }
  gtk_widget_shape_combine_region(window_, drawn);
  if (appliedShape_ != nullptr) cairo_region_destroy(appliedShape_);
  // The region is kept for the next comparison and freed when it is replaced or the window is
  // destroyed.
  appliedShape_ = drawn;
  appliedShapeKnown_ = true;
}

int GtkSurfaceWindow::drawThunk(GtkWidget*, void* context, GtkSurfaceWindow* self) {
  self->paint(static_cast<cairo_t*>(context));
  // GTK's own drawing then draws the child area's widgets over the picture.
  return self->hasChildArea_ ? FALSE : TRUE;
}

void GtkSurfaceWindow::paint(cairo_t* cairo) const {
  cairo_save(cairo);
  // SOURCE overwrites what was there with transparency; under OVER, painting with alpha 0 would
  // change nothing.
  cairo_set_operator(cairo, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cairo, 0, 0, 0, 0);
  cairo_paint(cairo);
  cairo_set_operator(cairo, CAIRO_OPERATOR_OVER);
  // A compositor may have started since the snapshot was taken, and the live screen then shows
  // through instead.
  const bool withSnapshot = snapshot_.has_value() && !compositorRunning(display_);
  if (withSnapshot) {
    cairo_surface_t* backdrop = surfaceOver(*snapshot_);
    cairo_set_source_surface(cairo, backdrop, 0, 0);
    cairo_paint(cairo);
    cairo_surface_destroy(backdrop);
  }
  if (!content_.pixels.empty()) {
    cairo_surface_t* content = surfaceOver(content_);
    cairo_set_source_surface(cairo, content, 0, 0);
    cairo_paint(cairo);
    cairo_surface_destroy(content);
  }
  // Comes last so that it lies over the picture, and inside the save and restore so its Cairo
  // state does not leak out.
  if (drawnAbove_) drawnAbove_(cairo);
  cairo_restore(cairo);
}

void GtkSurfaceWindow::compositedChanged(void*, GtkSurfaceWindow* self) {
  // Both the shape and paint's use of the snapshot depend on the compositor, so a change needs a
  // new shape and a redraw. No snapshot is taken here; that happens only in show.
  self->applyShape();
  gtk_widget_queue_draw(self->window_);
}

}  // namespace platform::desktop
