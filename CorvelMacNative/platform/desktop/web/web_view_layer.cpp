/*
 * Keeps the WebKit widgets of one window in step with its view tree. sync walks the tree, place
 * creates or updates a Placed record for each web view found, and records not met on the walk are
 * taken out. A page is either a child of the GtkFixed or, when composed, the child of an offscreen
 * window whose damage events lead to a capture into the view's layer. Pointer and key events for
 * composed pages are copied and sent on by hand, steered by pointer_ and keyboard_, which point
 * into the placed records.
 */
#include "CorvelMacNative/platform/desktop/web/web_view_layer.h"

#include <gtk/gtk.h>

#include <cmath>
#include <utility>

#include "CorvelMacNative/platform/api/drawing/bitmap.h"
#include "CorvelMacNative/platform/api/windows/layer.h"
#include "CorvelMacNative/platform/api/windows/web_view.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/platform/desktop/web/webkit_web_engine.h"

namespace platform::desktop {

namespace {

// GObject requires the parent's struct to be the first member, so that a pointer to the area is
// also a valid GtkFixed pointer; the class struct follows the same rule.
struct WebViewArea {
  GtkFixed parent;
};
struct WebViewAreaClass {
  GtkFixedClass parentClass;
};

// Defines web_view_area_get_type and expects the class_init and init functions below under exactly
// these names.
G_DEFINE_TYPE(WebViewArea, web_view_area, GTK_TYPE_FIXED)

void askNoSize(GtkWidget*, gint* minimum, gint* natural) { *minimum = *natural = 0; }

void web_view_area_class_init(WebViewAreaClass* type) {
  GtkWidgetClass* widget = GTK_WIDGET_CLASS(type);
  // GtkFixed would otherwise ask for enough room to hold its children at their positions and
  // requested sizes.
  widget->get_preferred_width = askNoSize;
  widget->get_preferred_height = askNoSize;
}

void web_view_area_init(WebViewArea*) {}

}  // namespace

GtkWidget* newWebViewArea() { return GTK_WIDGET(g_object_new(web_view_area_get_type(), nullptr)); }

// The state of one placed web view. Its address is handed to GTK as signal and idle data, so the
// record must stay put while placed, and both must be withdrawn before it is reset or freed.
struct WebViewLayer::Placed {
  WebViewLayer* layer = nullptr;
  std::weak_ptr<const View> view;
  GtkWidget* widget = nullptr;  // referenced while placed
  bool composed = false;
  GtkWidget* offscreen = nullptr;  // a composed page's window
  unsigned captureSource = 0;      // a capture due after the page drew
  // Sizes are at least 1 once computed, so -1 makes the first place call set the size.
  int x = -1, y = -1, width = -1, height = -1;
  bool visible = false;

  // The page drew: its picture is read once GTK has finished this round of drawing.
  static gboolean damaged(GtkWidget*, GdkEvent*, Placed* self) {
    // A nonzero id means a capture is already waiting, so several damage events in a row cost one
    // copy.
    if (self->captureSource == 0) self->captureSource = g_idle_add(captureThunk, self);
    return FALSE;
  }
  static gboolean captureThunk(gpointer self) {
    // Cleared first because this source ends on return; a stale id would make takeOut remove a
    // source that no longer exists.
    static_cast<Placed*>(self)->captureSource = 0;
    static_cast<Placed*>(self)->capture();
    return G_SOURCE_REMOVE;
  }

  // The offscreen window's picture as the view's layer contents (premultiplied BGRA, as Cairo's
  // ARGB32 is here).
  void capture() {
    const std::shared_ptr<const View> owner = view.lock();
    if (!owner || offscreen == nullptr) return;
    cairo_surface_t* surface = gtk_offscreen_window_get_surface(GTK_OFFSCREEN_WINDOW(offscreen));
    const int w = gtk_widget_get_allocated_width(offscreen);
    const int h = gtk_widget_get_allocated_height(offscreen);
    if (surface == nullptr || w <= 0 || h <= 0) return;
    auto picture = std::make_shared<Bitmap>();
    picture->width = w;
    picture->height = h;
    // Four bytes per pixel: a page of 300 by 200 takes 240000 bytes.
    picture->pixels.assign(static_cast<std::size_t>(w) * h * 4, 0);
    cairo_surface_t* image = cairo_image_surface_create_for_data(
        picture->pixels.data(), CAIRO_FORMAT_ARGB32, w, h, static_cast<int>(picture->bytesPerRow()));
    cairo_t* cr = cairo_create(image);
    // SOURCE copies the page's pixels with their alpha instead of blending them over what is
    // there.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    // The surface only borrows the bitmap's memory, so its drawing is finished and it is destroyed
    // before the picture is handed to the layer.
    cairo_surface_flush(image);
    cairo_surface_destroy(image);
    Layer& shown = owner->layer();
    shown.contentsGravity = ContentsGravity::topLeft;
    shown.contents = std::move(picture);
    if (layer->composedChanged_) layer->composedChanged_();
  }

  // A copy of the event aimed at the page's own GDK window, at (x, y) of the page.
  GdkEvent* aimed(const GdkEvent* event, double atX, double atY) const {
    GdkWindow* target = gtk_widget_get_window(widget);
    if (target == nullptr) return nullptr;
    GdkEvent* copy = gdk_event_copy(event);
    // An event owns a reference to its window and gdk_event_free drops it, so the old window is
    // released and the new one referenced.
    g_object_unref(copy->any.window);
    copy->any.window = GDK_WINDOW(g_object_ref(target));
    copy->any.send_event = TRUE;
    switch (copy->type) {
      case GDK_BUTTON_PRESS:
      case GDK_2BUTTON_PRESS:
      case GDK_3BUTTON_PRESS:
      case GDK_BUTTON_RELEASE:
        copy->button.x = atX;
        copy->button.y = atY;
        break;
      case GDK_MOTION_NOTIFY:
        copy->motion.x = atX;
        copy->motion.y = atY;
        break;
      case GDK_SCROLL:
        copy->scroll.x = atX;
        copy->scroll.y = atY;
        break;
      default:
        break;
    }
    return copy;
  }
};

bool WebViewLayer::hasFocus() const {
  GtkWidget* top = gtk_widget_get_toplevel(fixed_);
  if (!GTK_IS_WINDOW(top)) return false;
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(top));
  if (focus == nullptr) return false;
  // Composed pages are skipped because they live in their own offscreen toplevel. The focus may
  // also sit on a widget inside the page, hence the ancestor test.
  for (const auto& [view, placed] : placed_) {
    if (placed->widget != nullptr && !placed->composed && placed->visible &&
        (focus == placed->widget || gtk_widget_is_ancestor(focus, placed->widget)))
      return true;
  }
  return false;
}

WebViewLayer::WebViewLayer(GtkWidget* fixed, std::function<void()> composedChanged)
    : fixed_(fixed), composedChanged_(std::move(composedChanged)) {}

WebViewLayer::~WebViewLayer() {
  for (auto& [view, placed] : placed_) takeOut(*placed);
}

// A widget whose view is gone has left already (its engine destroyed it).
void WebViewLayer::takeOut(Placed& placed) {
  // The record may be erased or reset right after this, so neither event target may go on pointing
  // at it.
  if (&placed == pointer_) pointer_ = nullptr;
  if (&placed == keyboard_) keyboard_ = nullptr;
  if (placed.captureSource != 0) g_source_remove(placed.captureSource);
  placed.captureSource = 0;
  if (placed.widget != nullptr) {
    GtkWidget* parent = gtk_widget_get_parent(placed.widget);
    // The widget is removed only from a container of this layer, as it may have been moved
    // elsewhere. This comes before the offscreen window is destroyed, which would destroy the
    // page's widget with it.
    if (parent != nullptr && (parent == fixed_ || parent == placed.offscreen))
      gtk_container_remove(GTK_CONTAINER(parent), placed.widget);
    g_object_unref(placed.widget);
    placed.widget = nullptr;
  }
  if (placed.offscreen != nullptr) {
    g_signal_handlers_disconnect_matched(placed.offscreen, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                         &placed);
    gtk_widget_destroy(placed.offscreen);
    g_object_unref(placed.offscreen);
    placed.offscreen = nullptr;
  }
  // A composed page's last picture is not shown once it has left.
  if (placed.composed) {
    if (const std::shared_ptr<const View> owner = placed.view.lock()) owner->layer().contents.reset();
  }
}

void WebViewLayer::sync(const Window& window) {
  std::map<const WebView*, bool> seen;
  if (const auto& content = window.contentView()) visit(*content, content->frame().height, seen);
  for (auto it = placed_.begin(); it != placed_.end();) {
    // The key is only compared here, not dereferenced, since its view may already be gone.
    if (seen.count(it->first) != 0) {
      ++it;
      continue;
    }
    takeOut(*it->second);
    it = placed_.erase(it);
  }
}

bool liesOverOtherViews(const WebView& view) {
  if (view.drawsBackground || view.superview() == nullptr) return false;
  const auto& siblings = view.superview()->subviews();
  // Only the order among siblings counts; frames are not compared. With subviews [list, page] the
  // page is composed, with [page, list] it is a native child.
  return !siblings.empty() && siblings.front().get() != &view;
}

void WebViewLayer::visit(const View& view, double contentHeight, std::map<const WebView*, bool>& seen) {
  if (const auto* web = dynamic_cast<const WebView*>(&view)) {
    // A web view without a WebKit widget is left unmarked, so sync takes out any record it had.
    if (webKitWidget(*web) != nullptr) {
      seen[web] = true;
      place(*web, contentHeight);
    }
  }
  for (const auto& child : view.subviews()) visit(*child, contentHeight, seen);
}

void WebViewLayer::place(const WebView& view, double contentHeight) {
  GtkWidget* widget = webKitWidget(view);
  const bool composed = liesOverOtherViews(view);
  auto [it, added] = placed_.try_emplace(&view);
  if (added) it->second = std::make_unique<Placed>();
  Placed& placed = *it->second;
  // Switching between native and composed also rebuilds the placement. The old widget is still
  // referenced, so a new view at a reused address cannot have the same widget pointer and is
  // noticed here.
  const bool fresh = added || placed.widget != widget || placed.composed != composed;
  if (fresh) {
    // Must come before the reset, which would otherwise lose the widget reference, the pending
    // capture and the offscreen window without releasing them.
    takeOut(placed);
    placed = Placed{};
    placed.layer = this;
    placed.view = view.weak_from_this();
    placed.composed = composed;
    // Referenced before it leaves its old parent, whose reference might be the last one.
    placed.widget = GTK_WIDGET(g_object_ref(widget));
    if (GtkWidget* parent = gtk_widget_get_parent(widget))
      gtk_container_remove(GTK_CONTAINER(parent), widget);
    if (composed) {
      placed.offscreen = gtk_offscreen_window_new();
      g_object_ref_sink(placed.offscreen);
      // The visual with alpha and the app-paintable flag keep the offscreen window from putting an
      // opaque background behind the page.
      GdkScreen* screen = gtk_widget_get_screen(fixed_);
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
        gtk_widget_set_visual(placed.offscreen, visual);
      gtk_widget_set_app_paintable(placed.offscreen, TRUE);
      gtk_container_add(GTK_CONTAINER(placed.offscreen), widget);
      g_signal_connect(placed.offscreen, "damage-event", G_CALLBACK(Placed::damaged), &placed);
    } else {
      gtk_fixed_put(GTK_FIXED(fixed_), widget, 0, 0);
    }
    refreshWebKitSettings(view);
  }
  const Rect frame = view.convertRectToWindow(view.bounds());
  const int x = static_cast<int>(std::lround(frame.x));
  // Flips from a bottom-left to a top-left origin: with a content height of 600, a view at y 100
  // that is 200 high lands at 600 - 100 - 200 = 300.
  const int y = static_cast<int>(std::lround(contentHeight - frame.y - frame.height));
  // An empty frame still gets one pixel, as gtk_window_resize needs sizes above zero.
  const int width = std::max(1, static_cast<int>(std::lround(frame.width)));
  const int height = std::max(1, static_cast<int>(std::lround(frame.height)));
  // A composed page has no place in the GtkFixed; its position is only recorded, for hit testing
  // and for shifting events.
  if ((x != placed.x || y != placed.y) && !composed) gtk_fixed_move(GTK_FIXED(fixed_), widget, x, y);
  placed.x = x;
  placed.y = y;
  if (width != placed.width || height != placed.height) {
    gtk_widget_set_size_request(widget, width, height);
    if (composed) gtk_window_resize(GTK_WINDOW(placed.offscreen), width, height);
    placed.width = width;
    placed.height = height;
  }
  const bool visible = !view.isHiddenOrHasHiddenAncestor();
  if (visible != placed.visible || fresh) {
    gtk_widget_set_visible(widget, visible);
    if (composed) gtk_widget_set_visible(placed.offscreen, visible);
    placed.visible = visible;
  }
}

WebViewLayer::Placed* WebViewLayer::composedAt(double x, double y) const {
  // The last in the view tree's order lies on top.
  Placed* found = nullptr;
  for (const auto& [view, placed] : placed_) {
    // The right and bottom edges are outside: a page at x 10 with width 100 takes 10 up to, but
    // not including, 110.
    if (placed->composed && placed->visible && x >= placed->x && y >= placed->y &&
        x < placed->x + placed->width && y < placed->y + placed->height)
      found = placed.get();
  }
  return found;
}

bool WebViewLayer::forwardPointer(const GdkEvent* event, double x, double y) {
  const bool press =
      event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS;
  // A page holding a press keeps getting events even when the pointer has left its frame.
  Placed* target = pointer_ != nullptr ? pointer_ : composedAt(x, y);
  if (press) {
    // A press outside the composed pages stores null in both, which is how they lose the keyboard.
    pointer_ = target;
    keyboard_ = target;
  }
  // Cleared after the target was chosen, so the release itself still reaches the page.
  if (event->type == GDK_BUTTON_RELEASE) pointer_ = nullptr;
  if (target == nullptr) return false;
  // Shifted into the page's coordinates: for a page at (40, 30), an event at (55, 70) arrives at
  // (15, 40).
  GdkEvent* aimed = target->aimed(event, x - target->x, y - target->y);
  if (aimed == nullptr) return false;
  gtk_main_do_event(aimed);
  gdk_event_free(aimed);
  return true;
}

bool WebViewLayer::forwardKey(const GdkEvent* event) {
  if (keyboard_ == nullptr || keyboard_->offscreen == nullptr) return false;
  // Keys go to the offscreen toplevel, not the page's own window, and GTK passes them to that
  // window's focus widget.
  GdkWindow* target = gtk_widget_get_window(keyboard_->offscreen);
  if (target == nullptr) return false;
  GdkEvent* copy = gdk_event_copy(event);
  g_object_unref(copy->any.window);
  copy->any.window = GDK_WINDOW(g_object_ref(target));
  copy->any.send_event = TRUE;
  gtk_main_do_event(copy);
  gdk_event_free(copy);
  return true;
}

}  // namespace platform::desktop
