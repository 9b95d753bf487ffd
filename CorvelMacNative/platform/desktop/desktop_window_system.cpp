#include "CorvelMacNative/platform/desktop/desktop_window_system.h"

// clang-format off
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

#include "CorvelMacNative/platform/api/gpu/gpu_layer.h"
#include "CorvelMacNative/platform/api/runloop/main_thread.h"
#include "CorvelMacNative/platform/api/windows/animation.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/event.h"
#include "CorvelMacNative/platform/api/windows/layer_renderer.h"
#include "CorvelMacNative/platform/api/windows/view.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/platform/desktop/gtk_panel_stack.h"
#include "CorvelMacNative/platform/desktop/gtk_surface_window.h"
#include "CorvelMacNative/platform/desktop/key_symbols.h"
#include "CorvelMacNative/platform/desktop/web/web_view_layer.h"
#include "CorvelMacNative/platform/desktop/window_picture_state.h"
#include "CorvelMacNative/platform/desktop/window_video_area.h"
#include "CorvelMacNative/platform/desktop/x11_screens.h"

namespace platform::desktop {

namespace {

constexpr std::int64_t kFrameMicros = 16667;  // one 60 Hz display frame
constexpr std::uint16_t kUnknownKeyCode = 0xFFFF;

std::uint64_t modifierFlags(guint state) {
  std::uint64_t flags = 0;
  if ((state & GDK_SHIFT_MASK) != 0) flags |= modifier::shift;
  if ((state & GDK_LOCK_MASK) != 0) flags |= modifier::capsLock;
  if ((state & GDK_CONTROL_MASK) != 0) flags |= modifier::control;
  if ((state & GDK_MOD1_MASK) != 0) flags |= modifier::option;
  if ((state & (GDK_MOD4_MASK | GDK_SUPER_MASK)) != 0) flags |= modifier::command;
  return flags;
}

bool samePicture(const Bitmap& a, const Bitmap& b) {
  return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

// The first GPU layer of the tree that is not hidden (depth first), or nothing.
std::shared_ptr<GpuLayer> findGpuLayer(const std::shared_ptr<Layer>& layer) {
  if (!layer || layer->hidden) return nullptr;
  if (auto gpu = std::dynamic_pointer_cast<GpuLayer>(layer)) return gpu;
  for (const auto& sublayer : layer->sublayers()) {
    if (auto found = findGpuLayer(sublayer)) return found;
  }
  return nullptr;
}

// Whether the viewable windows stacked above `window`'s top-level window cover all of it (X's
// visibility events say nothing of this under a compositing manager, which redirects every window).
bool coveredFromAbove(::Display* x, ::Window window) {
  ::Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
  unsigned count = 0;
  // The window's top-level ancestor: a window manager's frame, or the window itself.
  ::Window top = window;
  while (true) {
    ::Window rootOut = 0;
    if (XQueryTree(x, top, &rootOut, &parent, &children, &count) == 0) return false;
    if (children != nullptr) XFree(children);
    if (parent == root || parent == 0) break;
    top = parent;
  }
  XWindowAttributes ours{};
  if (XGetWindowAttributes(x, window, &ours) == 0 || ours.map_state != IsViewable) return false;
  int ourX = 0, ourY = 0;
  ::Window child = 0;
  XTranslateCoordinates(x, window, root, 0, 0, &ourX, &ourY, &child);
  ::Window rootOut = 0;
  if (XQueryTree(x, root, &rootOut, &parent, &children, &count) == 0) return false;
  Region above = XCreateRegion();
  bool seen = false;  // children come bottom to top
  for (unsigned i = 0; i < count; ++i) {
    if (children[i] == top) {
      seen = true;
      continue;
    }
    XWindowAttributes attributes{};
    if (!seen || XGetWindowAttributes(x, children[i], &attributes) == 0 ||
        attributes.map_state != IsViewable || attributes.c_class != InputOutput) {
      continue;
    }
    XRectangle rect{static_cast<short>(attributes.x), static_cast<short>(attributes.y),
                    static_cast<unsigned short>(attributes.width + 2 * attributes.border_width),
                    static_cast<unsigned short>(attributes.height + 2 * attributes.border_width)};
    XUnionRectWithRegion(&rect, above, above);
  }
  if (children != nullptr) XFree(children);
  const bool covered = XRectInRegion(above, ourX, ourY, static_cast<unsigned>(ours.width),
                                     static_cast<unsigned>(ours.height)) == RectangleIn;
  XDestroyRegion(above);
  return covered;
}

// The part of `bitmap` inside the rectangle (which lies inside it).
Bitmap crop(const Bitmap& bitmap, int x, int y, int width, int height) {
  Bitmap out{width, height, std::vector<std::uint8_t>(std::size_t(width) * std::size_t(height) * 4)};
  for (int row = 0; row < height; ++row)
    std::memcpy(out.row(row), bitmap.row(y + row) + std::size_t(x) * 4, out.bytesPerRow());
  return out;
}

}  // namespace

// --- one window ------------------------------------------------------------------------------

class DesktopWindowPeer final : public WindowPeer {
 public:
  DesktopWindowPeer(DesktopWindowSystem& system, Window& window)
      : system_(system),
        window_(window),
        panel_((window.styleMask() & style::nonactivatingPanel) != 0),
        native_(std::make_unique<GtkSurfaceWindow>(system.display(), panel_)) {
    GtkWidget* widget = native_->widget();
    gtk_widget_add_events(widget, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_BUTTON1_MOTION_MASK |
                                      GDK_SCROLL_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK |
                                      GDK_FOCUS_CHANGE_MASK | GDK_STRUCTURE_MASK | GDK_PROPERTY_CHANGE_MASK);
    // Composed pages see the pointer move over them.
    if (!panel_) gtk_widget_add_events(widget, GDK_POINTER_MOTION_MASK);
    g_signal_connect(widget, "button-press-event", G_CALLBACK(onButton), this);
    g_signal_connect(widget, "button-release-event", G_CALLBACK(onButton), this);
    g_signal_connect(widget, "motion-notify-event", G_CALLBACK(onMotion), this);
    g_signal_connect(widget, "scroll-event", G_CALLBACK(onScroll), this);
    g_signal_connect(widget, "key-press-event", G_CALLBACK(onKey), this);
    g_signal_connect(widget, "key-release-event", G_CALLBACK(onKey), this);
    if (!panel_) {
      // After GTK's own handler, so the window already counts as focused when the model makes it
      // key: otherwise keyChanged would present it again, and a focus change still on its way for
      // another window of ours would bounce the focus between them without end.
      g_signal_connect_after(widget, "focus-in-event", G_CALLBACK(onFocusIn), this);
      g_signal_connect(widget, "focus-out-event", G_CALLBACK(onFocusOut), this);
      g_signal_connect(widget, "configure-event", G_CALLBACK(onConfigure), this);
      g_signal_connect(widget, "property-notify-event", G_CALLBACK(onProperty), this);
      g_signal_connect(widget, "window-state-event", G_CALLBACK(onWindowState), this);
      g_signal_connect(widget, "delete-event", G_CALLBACK(onDelete), this);
      // The window's pages: native children over its picture.
      GtkWidget* area = newWebViewArea();
      native_->setChildArea(area);
      pages_ = std::make_unique<WebViewLayer>(area, [this] { system_.requestFrame(); });
    }
    system_.add(this);
  }

  ~DesktopWindowPeer() override {
    dropVideo();
    system_.remove(this);
    g_signal_handlers_disconnect_matched(native_->widget(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                         this);
    pages_.reset();
    native_.reset();
    system_.restack();
  }

  void orderChanged() override {
    const bool onScreen = window_.isVisible() && !closed_;
    if (onScreen && window_.isMiniaturized()) {
      if (!panel_ && shown_ && !iconified_) gtk_window_iconify(GTK_WINDOW(native_->widget()));
    } else if (onScreen) {
      if (!shown_) {
        applySettings();
        placePages();
        place();
        paint(true);
        native_->show();
        shown_ = true;
      } else if (iconified_) {
        gtk_window_deiconify(GTK_WINDOW(native_->widget()));
      } else {
        native_->raise();
      }
    } else if (shown_) {
      native_->hide();
      shown_ = false;
      iconified_ = false;
    }
    system_.restack();
    system_.occlusionMayHaveChanged();
  }

  void frameChanged() override {
    placePages();
    if (!reporting_) place();
    system_.requestFrame();
  }

  void keyChanged() override {
    // Our key window takes the keyboard focus while the application is active; not when the key
    // change reports where the focus went (a late focus event would pull it back otherwise).
    if (panel_ || !shown_ || system_.focusReport_ || !window_.isKeyWindow() ||
        !window_.application().isActive())
      return;
    if (!gtk_window_has_toplevel_focus(GTK_WINDOW(native_->widget())))
      gtk_window_present(GTK_WINDOW(native_->widget()));
  }

  void settingsChanged() override {
    applySettings();
    placePages();
    system_.requestFrame();
  }

  bool requestFullScreen(bool enter) override {
    if (panel_ || !shown_ || closed_) return false;
    // Without a window manager that does full screen, the model places the window itself.
    GdkScreen* screen = gdk_display_get_default_screen(system_.display());
    if (gdk_x11_screen_supports_net_wm_hint(
            screen, gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN")) == FALSE) {
      return false;
    }
    if (enter) {
      gtk_window_fullscreen(GTK_WINDOW(native_->widget()));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(native_->widget()));
    }
    return true;
  }

  void willClose() override {
    closed_ = true;
    dropVideo();
    if (shown_) {
      native_->hide();
      shown_ = false;
    }
    system_.restack();
  }

  // Settings that cost nothing when unchanged, applied again after each batch of work.
  void applySettings() {
    if (closed_) return;
    native_->setClickThrough(window_.ignoresMouseEvents);
    native_->setSharingType(static_cast<std::uint32_t>(window_.sharingType));
    if (window_.title != title_) {
      title_ = window_.title;
      native_->setTitle(title_);
    }
    const bool above = !panel_ && window_.level > windowLevel::normal;
    if (above != keepAbove_) {
      keepAbove_ = above;
      native_->setKeepAbove(above);
    }
    // A selector the user draws on over the screen: a frozen picture of what it covers costs
    // nothing, where shaping its dimming would black the screen out.
    native_->setSnapshotBackdrop(panel_ && !window_.ignoresMouseEvents && window_.canBecomeKeyWindow());
    const std::shared_ptr<const Bitmap>& icon = window_.application().iconImage();
    if (icon != icon_) {
      icon_ = icon;
      if (icon_) native_->setIcon(*icon_);
    }
  }

  // Renders the window when its picture may have changed and shows the pixels when they did.
  // Returns whether an animation runs in it.
  bool paint(bool force) {
    if (closed_ || (!shown_ && !force)) return false;
    const WindowPictureState state = readPictureState(window_, animationQueue().clock().now(), !panel_);
    // The frame after an animation ends is drawn too: it shows the animation's end.
    const bool render = force || state.animating || wasAnimating_ || state.needsDisplay || !fingerprint_ ||
                        *fingerprint_ != state.fingerprint;
    wasAnimating_ = state.animating;
    if (!render) return false;
    fingerprint_ = state.fingerprint;
    std::optional<Bitmap> picture;
    // A managed window with a GPU layer (the player's video): that layer's pictures go to the
    // window as they are presented, over the rest rendered here.
    const std::shared_ptr<View>& content = window_.contentView();
    std::shared_ptr<GpuLayer> video = panel_ || !content ? nullptr : findGpuLayer(content->layerPointer());
    if (video) {
      if (std::optional<SplitContent> split = renderWindowContentAround(window_, *video)) {
        picture = std::move(split->rest);
        placeVideo(video, *split);
      } else {
        video.reset();
      }
    }
    if (!video) {
      dropVideo();
      picture = panel_ ? renderWindow(window_) : renderWindowContent(window_);
    }
    if (!picture || samePicture(*picture, native_->content())) return state.animating;
    native_->setContent(std::move(*picture));
    ++paints_;
    return state.animating;
  }

  // Pictures of `layer` go to the window from now on, where the split render found it.
  void placeVideo(const std::shared_ptr<GpuLayer>& layer, SplitContent& split) {
    if (!video_) {
      video_ = std::make_shared<WindowVideoArea>(gdk_display_get_name(system_.display()));
      native_->setDrawnAbove([area = video_](void* cairo) { area->paint(cairo); });
    }
    if (videoLayer_.lock() != layer) {
      if (const auto old = videoLayer_.lock()) old->presented()->set(nullptr);
      layer->presented()->set(
          [area = video_](const std::shared_ptr<const Bitmap>& picture) { area->present(picture); });
      videoLayer_ = layer;
    }
    const Bitmap& rest = split.rest;
    const int left = std::clamp(static_cast<int>(std::lround(split.at.x)), 0, rest.width);
    const int top = std::clamp(static_cast<int>(std::lround(split.at.y)), 0, rest.height);
    const int right =
        std::clamp(static_cast<int>(std::lround(split.at.x + split.at.width)), left, rest.width);
    const int bottom =
        std::clamp(static_cast<int>(std::lround(split.at.y + split.at.height)), top, rest.height);
    WindowVideoArea::Placement placement;
    placement.xWindow = native_->xid();
    placement.x = left;
    placement.y = top;
    placement.width = right - left;
    placement.height = bottom - top;
    if (placement.width > 0 && placement.height > 0)
      placement.above = crop(split.above, left, top, placement.width, placement.height);
    video_->place(std::move(placement), layer->displayedContents());
  }

  // No layer's pictures go to the window directly any more.
  void dropVideo() {
    if (const auto layer = videoLayer_.lock()) layer->presented()->set(nullptr);
    videoLayer_.reset();
    if (video_) video_->clear();
  }

  // The window's web views at their views' frames.
  void placePages() {
    if (pages_ && !closed_) pages_->sync(window_);
  }

  // The native window where the model has the window: a panel's whole frame, a managed window's
  // content rectangle (the window manager frames it).
  void place() {
    const DesktopWindowSystem::XRect at = system_.toX(panel_ ? window_.frame() : window_.contentRect());
    native_->setFrame(at.x, at.y, at.width, at.height);
  }

  // Occlusion: covered when the windows above ours in the stacking order hide all of it.
  void readOcclusion() {
    if (panel_ || !shown_ || closed_ || iconified_) return;
    // Windows may go while they are asked after: their errors are trapped.
    gdk_x11_display_error_trap_push(system_.display());
    const bool covered = coveredFromAbove(GDK_DISPLAY_XDISPLAY(system_.display()), native_->xid());
    gdk_x11_display_error_trap_pop_ignored(system_.display());
    window_.setCoveredByOtherWindows(covered);
  }

  const Window& window() const { return window_; }
  bool panel() const { return panel_; }
  bool shown() const { return shown_; }
  GtkSurfaceWindow& native() const { return *native_; }
  std::uint64_t paints() const { return paints_; }
  bool hasFocus() const {
    return !panel_ && shown_ && gtk_window_has_toplevel_focus(GTK_WINDOW(native_->widget())) != FALSE;
  }

 private:
  // Input handlers. The event may close or destroy the window: nothing of the peer is touched
  // once it is sent.
  static void send(DesktopWindowSystem& system, Window& window, Event event) {
    window.application().sendEvent(std::move(event), &window);
    system.requestFrame();
  }

  // A pointer event on the window itself (not one a native page passed up) over a composed page
  // goes to that page.
  bool toComposedPage(GtkWidget* widget, const GdkEvent* event, double x, double y) {
    return pages_ && event->any.window == gtk_widget_get_window(widget) &&
           pages_->forwardPointer(event, x, y);
  }

  static gboolean onButton(GtkWidget* widget, GdkEventButton* button, DesktopWindowPeer* self) {
    if (self->toComposedPage(widget, reinterpret_cast<GdkEvent*>(button), button->x, button->y)) return TRUE;
    // GDK's extra double- and triple-press events: the count is kept here.
    if (button->type != GDK_BUTTON_PRESS && button->type != GDK_BUTTON_RELEASE) return TRUE;
    const bool down = button->type == GDK_BUTTON_PRESS;
    EventType type;
    if (button->button == 1) {
      type = down ? EventType::leftMouseDown : EventType::leftMouseUp;
    } else if (button->button == 3) {
      type = down ? EventType::rightMouseDown : EventType::rightMouseUp;
    } else {
      return TRUE;
    }
    Event event = Event::mouse(type, self->system_.toScreen(button->x_root, button->y_root),
                               modifierFlags(button->state));
    event.clickCount =
        self->system_.clickCount(button->button, button->time, button->x_root, button->y_root, down);
    send(self->system_, self->window_, std::move(event));
    return TRUE;
  }

  static gboolean onMotion(GtkWidget* widget, GdkEventMotion* motion, DesktopWindowPeer* self) {
    if (self->toComposedPage(widget, reinterpret_cast<GdkEvent*>(motion), motion->x, motion->y)) return TRUE;
    // Only drags: plain moves reach no responder.
    if ((motion->state & GDK_BUTTON1_MASK) == 0) return TRUE;
    send(self->system_, self->window_,
         Event::mouse(EventType::leftMouseDragged, self->system_.toScreen(motion->x_root, motion->y_root),
                      modifierFlags(motion->state)));
    return TRUE;
  }

  static gboolean onScroll(GtkWidget* widget, GdkEventScroll* scroll, DesktopWindowPeer* self) {
    if (self->toComposedPage(widget, reinterpret_cast<GdkEvent*>(scroll), scroll->x, scroll->y)) return TRUE;
    Event event = Event::mouse(EventType::scrollWheel, self->system_.toScreen(scroll->x_root, scroll->y_root),
                               modifierFlags(scroll->state));
    switch (scroll->direction) {
      case GDK_SCROLL_UP:
        event.deltaY = 1;
        break;
      case GDK_SCROLL_DOWN:
        event.deltaY = -1;
        break;
      case GDK_SCROLL_LEFT:
        event.deltaX = 1;
        break;
      case GDK_SCROLL_RIGHT:
        event.deltaX = -1;
        break;
      default:
        event.deltaX = -scroll->delta_x;
        event.deltaY = -scroll->delta_y;
        break;
    }
    send(self->system_, self->window_, std::move(event));
    return TRUE;
  }

  static gboolean onKey(GtkWidget*, GdkEventKey* key, DesktopWindowPeer* self) {
    const bool down = key->type == GDK_KEY_PRESS;
    // A page hands a key it did not take back to GTK, which brings it here again: it was offered
    // to the monitors and key equivalents already.
    const PageKey pageKey{key->time, key->hardware_keycode, key->state, down};
    std::deque<PageKey>& given = self->pageKeys_;
    if (const auto again = std::find(given.begin(), given.end(), pageKey); again != given.end()) {
      given.erase(again);
      return FALSE;
    }
    std::set<unsigned>& held = self->system_.heldKeys_;
    const bool repeat = down && !held.insert(key->hardware_keycode).second;
    if (!down) held.erase(key->hardware_keycode);
    if (key->is_modifier != 0) return FALSE;
    // A page with the keyboard focus takes the keys that the local monitors and key equivalents
    // leave it.
    const bool toPage = self->pages_ && self->pages_->hasFocus();
    const bool toComposedPage = self->pages_ && !toPage && self->pages_->composedHasKeyboard();
    // The key as labelled: its symbol without modifiers.
    guint plain = key->keyval;
    gdk_keymap_translate_keyboard_state(gdk_keymap_get_for_display(self->system_.display()),
                                        key->hardware_keycode, static_cast<GdkModifierType>(0), key->group,
                                        &plain, nullptr, nullptr, nullptr);
    const std::uint16_t code =
        keyCodeForKeySym(plain).value_or(keyCodeForKeySym(key->keyval).value_or(kUnknownKeyCode));
    Event event = Event::key(down ? EventType::keyDown : EventType::keyUp, code,
                             charactersForKeySym(key->keyval), modifierFlags(key->state), repeat);
    event.charactersIgnoringModifiers = charactersForKeySym(plain);
    if (toPage) {
      // The page answers later, so several keys may be out at once; the oldest are forgotten.
      given.push_back(pageKey);
      if (given.size() > 64) given.pop_front();
      DesktopWindowSystem& system = self->system_;
      const bool taken =
          self->window_.application().sendKeyBeforeNativeView(std::move(event), &self->window_);
      system.requestFrame();
      return taken ? TRUE : FALSE;
    }
    if (toComposedPage) {
      const std::weak_ptr<bool> alive = self->alive_;
      const bool taken =
          self->window_.application().sendKeyBeforeNativeView(std::move(event), &self->window_);
      if (!alive.expired()) {
        if (!taken) self->pages_->forwardKey(reinterpret_cast<GdkEvent*>(key));
        self->system_.requestFrame();
      }
      return TRUE;
    }
    send(self->system_, self->window_, std::move(event));
    return TRUE;
  }

  static gboolean onFocusIn(GtkWidget*, GdkEventFocus*, DesktopWindowPeer* self) {
    Window& window = self->window_;
    Application& application = window.application();
    self->system_.focusReport_ = true;
    if (!application.isActive()) application.activate(false);
    if (!window.isKeyWindow() && window.canBecomeKeyWindow()) window.makeKeyWindow();
    self->system_.focusReport_ = false;
    self->system_.requestFrame();
    return FALSE;
  }

  static gboolean onFocusOut(GtkWidget*, GdkEventFocus*, DesktopWindowPeer* self) {
    self->system_.focusLeft();
    return FALSE;
  }

  // The window manager moved or resized the window: the model follows.
  static gboolean onConfigure(GtkWidget*, GdkEventConfigure* configure, DesktopWindowPeer* self) {
    if (!self->shown_ || self->closed_) return FALSE;
    self->followNativeFrame(configure->width, configure->height);
    self->system_.occlusionMayHaveChanged();
    return FALSE;
  }

  // The model's frame where the X window is now, `width` x `height` pixels of content.
  void followNativeFrame(int width, int height) {
    int rootX = 0, rootY = 0;
    gdk_window_get_origin(gtk_widget_get_window(native_->widget()), &rootX, &rootY);
    const DesktopWindowSystem::XRect placed = system_.toX(window_.contentRect());
    if (placed.x == rootX && placed.y == rootY && placed.width == width && placed.height == height) return;
    const Point topLeft = system_.toScreen(rootX, rootY);
    const Rect content{topLeft.x, topLeft.y - height, static_cast<double>(width),
                       static_cast<double>(height)};
    reporting_ = true;
    window_.setFrame(window_.frameRectForContentRect(content));
    reporting_ = false;
  }

  // The window manager's frame: its top edge is the title bar.
  static gboolean onProperty(GtkWidget* widget, GdkEventProperty* property, DesktopWindowPeer* self) {
    static const GdkAtom extents = gdk_atom_intern_static_string("_NET_FRAME_EXTENTS");
    if (property->atom != extents || property->state != GDK_PROPERTY_NEW_VALUE || self->closed_) return FALSE;
    ::Display* x = GDK_DISPLAY_XDISPLAY(self->system_.display());
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const ::Window id = gdk_x11_window_get_xid(gtk_widget_get_window(widget));
    if (XGetWindowProperty(x, id, XInternAtom(x, "_NET_FRAME_EXTENTS", False), 0, 4, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) == Success &&
        type == XA_CARDINAL && format == 32 && count == 4) {
      const long top = reinterpret_cast<const long*>(data)[2];
      if (self->window_.drawsTitleBar() && top >= 0 && top != std::lround(self->window_.titleBarHeight())) {
        self->reporting_ = true;
        self->window_.setTitleBarHeight(static_cast<double>(top));
        self->reporting_ = false;
      }
    }
    if (data != nullptr) XFree(data);
    return FALSE;
  }

  static gboolean onWindowState(GtkWidget* widget, GdkEventWindowState* state, DesktopWindowPeer* self) {
    if (self->closed_) return FALSE;
    if ((state->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
      // The window manager's answer: the model's state, then its frame where the window is now
      // (the configure event may have come before the state changed the title bar away).
      self->window_.fullScreenChangedBySystem((state->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
      if (self->closed_) return FALSE;
      GdkWindow* native = gtk_widget_get_window(widget);
      self->followNativeFrame(gdk_window_get_width(native), gdk_window_get_height(native));
      self->system_.requestFrame();
    }
    if ((state->changed_mask & GDK_WINDOW_STATE_ICONIFIED) == 0) return FALSE;
    const bool iconified = (state->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    self->iconified_ = iconified;
    Window& window = self->window_;
    if (iconified && !window.isMiniaturized()) {
      window.miniaturize();
    } else if (!iconified && window.isMiniaturized()) {
      window.deminiaturize();
    }
    return FALSE;
  }

  // The window manager's close button closes as the window's own does.
  static gboolean onDelete(GtkWidget*, GdkEvent*, DesktopWindowPeer* self) {
    DesktopWindowSystem& system = self->system_;
    if (!self->closed_) self->window_.performClose();
    system.requestFrame();
    return TRUE;
  }

  DesktopWindowSystem& system_;
  Window& window_;
  const bool panel_;
  std::unique_ptr<GtkSurfaceWindow> native_;
  std::unique_ptr<WebViewLayer> pages_;  // managed windows only
  // Gone once the peer is: input handlers see whether the window went away while they ran.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The keys given to a page that it may hand back.
  struct PageKey {
    std::uint32_t time = 0;
    std::uint16_t keyCode = 0;
    unsigned state = 0;
    bool down = false;
    bool operator==(const PageKey&) const = default;
  };
  std::deque<PageKey> pageKeys_;
  bool shown_ = false;
  bool iconified_ = false;
  bool closed_ = false;
  bool reporting_ = false;  // a model change that came from the window manager
  std::optional<std::uint64_t> fingerprint_;
  bool wasAnimating_ = false;
  std::uint64_t paints_ = 0;
  std::string title_;
  bool keepAbove_ = false;
  std::shared_ptr<const Bitmap> icon_;
  // The GPU layer whose pictures go straight to the window, and where they go.
  std::weak_ptr<GpuLayer> videoLayer_;
  std::shared_ptr<WindowVideoArea> video_;
};

// --- the system ------------------------------------------------------------------------------

static GdkFilterReturn rootFilter(GdkXEvent* xEvent, GdkEvent*, gpointer self);

DesktopWindowSystem::DesktopWindowSystem(GdkDisplay* display)
    : display_(display), panels_(std::make_unique<GtkPanelStack>(display)) {
  GdkScreen* screen = gdk_display_get_default_screen(display);
  screenHandlers_[0] = g_signal_connect(screen, "monitors-changed", G_CALLBACK(screenChanged), this);
  screenHandlers_[1] = g_signal_connect(screen, "size-changed", G_CALLBACK(screenChanged), this);
  readPrimaryArea();
  GdkWindow* root = gdk_screen_get_root_window(screen);
  gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
  gdk_window_add_filter(root, &rootFilter, this);
}

DesktopWindowSystem::~DesktopWindowSystem() {
  GdkScreen* screen = gdk_display_get_default_screen(display_);
  for (unsigned long handler : screenHandlers_) g_signal_handler_disconnect(screen, handler);
  gdk_window_remove_filter(gdk_screen_get_root_window(screen), &rootFilter, this);
  if (frameSource_ != 0) g_source_remove(frameSource_);
  if (focusSource_ != 0) g_source_remove(focusSource_);
  if (occlusionSource_ != 0) g_source_remove(occlusionSource_);
}

// The root's substructure changes (windows mapped, moved, restacked): occlusion may change.
static GdkFilterReturn rootFilter(GdkXEvent* xEvent, GdkEvent*, gpointer self) {
  switch (static_cast<XEvent*>(xEvent)->type) {
    case ConfigureNotify:
    case MapNotify:
    case UnmapNotify:
    case DestroyNotify:
    case CirculateNotify:
    case ReparentNotify:
      static_cast<DesktopWindowSystem*>(self)->occlusionMayHaveChanged();
      break;
    default:
      break;
  }
  return GDK_FILTER_CONTINUE;
}

void DesktopWindowSystem::occlusionMayHaveChanged() {
  if (occlusionSource_ != 0) return;
  occlusionSource_ = g_idle_add(&occlusionThunk, this);
}

int DesktopWindowSystem::occlusionThunk(void* self) {
  auto* system = static_cast<DesktopWindowSystem*>(self);
  system->occlusionSource_ = 0;
  for (DesktopWindowPeer* peer : std::vector<DesktopWindowPeer*>(system->peers_)) {
    // A window's delegate may have closed another one meanwhile.
    if (std::find(system->peers_.begin(), system->peers_.end(), peer) != system->peers_.end())
      peer->readOcclusion();
  }
  return G_SOURCE_REMOVE;
}

std::unique_ptr<WindowPeer> DesktopWindowSystem::makePeer(Window& window) {
  CORVEL_ASSERT_MAIN_THREAD();
  return std::make_unique<DesktopWindowPeer>(*this, window);
}

void DesktopWindowSystem::add(DesktopWindowPeer* peer) { peers_.push_back(peer); }

void DesktopWindowSystem::remove(DesktopWindowPeer* peer) {
  peers_.erase(std::remove(peers_.begin(), peers_.end(), peer), peers_.end());
}

DesktopWindowPeer* DesktopWindowSystem::peerOf(const Window& window) const {
  for (DesktopWindowPeer* peer : peers_) {
    if (&peer->window() == &window) return peer;
  }
  return nullptr;
}

void DesktopWindowSystem::paintChangedWindows() {
  bool animating = false;
  for (DesktopWindowPeer* peer : std::vector<DesktopWindowPeer*>(peers_)) {
    peer->applySettings();
    animating = peer->paint(false) || animating;
  }
  lastFrameMicros_ = g_get_monotonic_time();
  if (animating) requestFrame();
}

void DesktopWindowSystem::requestFrame() {
  if (frameSource_ != 0) return;
  const std::int64_t wait =
      std::max<std::int64_t>(0, lastFrameMicros_ + kFrameMicros - g_get_monotonic_time());
  frameSource_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>((wait + 999) / 1000), &frameThunk,
                                    this, nullptr);
}

void DesktopWindowSystem::paintIfDue() {
  if (frameSource_ == 0 || g_get_monotonic_time() < lastFrameMicros_ + kFrameMicros) return;
  g_source_remove(frameSource_);
  frameSource_ = 0;
  paintChangedWindows();
}

int DesktopWindowSystem::frameThunk(void* self) {
  auto* system = static_cast<DesktopWindowSystem*>(self);
  system->frameSource_ = 0;
  system->paintChangedWindows();
  return G_SOURCE_REMOVE;
}

void DesktopWindowSystem::restack() {
  Application* application = Application::current();
  std::vector<GtkSurfaceWindow*> bottomToTop;
  if (application != nullptr) {
    const std::vector<Window*> frontToBack = application->orderedWindows();
    for (auto it = frontToBack.rbegin(); it != frontToBack.rend(); ++it) {
      DesktopWindowPeer* peer = peerOf(**it);
      if (peer != nullptr && peer->panel() && peer->shown()) bottomToTop.push_back(&peer->native());
    }
  }
  panels_->setOrder(std::move(bottomToTop));
}

bool DesktopWindowSystem::hasKeyboardFocus() const {
  return std::any_of(peers_.begin(), peers_.end(),
                     [](const DesktopWindowPeer* peer) { return peer->hasFocus(); });
}

void DesktopWindowSystem::focusLeft() {
  if (focusSource_ != 0) return;
  focusSource_ = g_idle_add(&focusCheckThunk, this);
}

int DesktopWindowSystem::focusCheckThunk(void* self) {
  auto* system = static_cast<DesktopWindowSystem*>(self);
  system->focusSource_ = 0;
  Application* application = Application::current();
  if (application != nullptr && application->isActive() && !system->hasKeyboardFocus()) {
    application->deactivate();
    system->requestFrame();
  }
  return G_SOURCE_REMOVE;
}

unsigned long DesktopWindowSystem::xWindowOf(const Window& window) const {
  const DesktopWindowPeer* peer = peerOf(window);
  return peer != nullptr && peer->shown() ? peer->native().xid() : 0;
}

std::uint64_t DesktopWindowSystem::paintsOf(const Window& window) const {
  const DesktopWindowPeer* peer = peerOf(window);
  return peer != nullptr ? peer->paints() : 0;
}

void DesktopWindowSystem::readPrimaryArea() {
  const ScreenArea primary = primaryScreenArea(GDK_DISPLAY_XDISPLAY(display_));
  primaryX_ = primary.x;
  primaryTop_ = primary.y;
  primaryHeight_ = primary.height;
}

void DesktopWindowSystem::screenChanged(void*, DesktopWindowSystem* self) {
  self->readPrimaryArea();
  for (DesktopWindowPeer* peer : self->peers_) {
    if (peer->shown()) peer->place();
  }
}

Point DesktopWindowSystem::toScreen(double rootX, double rootY) const {
  return {rootX - primaryX_, static_cast<double>(primaryTop_ + primaryHeight_) - rootY};
}

DesktopWindowSystem::XRect DesktopWindowSystem::toX(const Rect& rect) const {
  const double top = static_cast<double>(primaryTop_ + primaryHeight_) - (rect.y + rect.height);
  XRect out;
  out.x = static_cast<int>(std::lround(rect.x + primaryX_));
  out.y = static_cast<int>(std::lround(top));
  out.width = std::max(1, static_cast<int>(std::ceil(rect.width)));
  out.height = std::max(1, static_cast<int>(std::ceil(rect.height)));
  return out;
}

int DesktopWindowSystem::clickCount(unsigned button, std::uint32_t time, double x, double y, bool down) {
  if (!down) return lastPress_.count;
  // The desktop's settings (XSETTINGS), else GTK's defaults.
  GdkScreen* screen = gdk_display_get_default_screen(display_);
  const auto setting = [screen](const char* name, int fallback) {
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_TYPE_INT);
    const int read =
        gdk_screen_get_setting(screen, name, &value) != FALSE ? g_value_get_int(&value) : fallback;
    g_value_unset(&value);
    return read;
  };
  const int doubleClickTime = setting("gtk-double-click-time", 400);
  const int doubleClickDistance = setting("gtk-double-click-distance", 5);
  const bool continues = lastPress_.count > 0 && button == lastPress_.button &&
                         time - lastPress_.time <= static_cast<std::uint32_t>(doubleClickTime) &&
                         std::abs(x - lastPress_.x) <= doubleClickDistance &&
                         std::abs(y - lastPress_.y) <= doubleClickDistance;
  lastPress_ = {time, x, y, button, continues ? lastPress_.count + 1 : 1};
  return lastPress_.count;
}

}  // namespace platform::desktop
