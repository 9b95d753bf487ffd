#include "CorvelMacNative/platform/desktop/web/web_view_layer.h"

#include <gtk/gtk.h>

#include <cmath>

#include "CorvelMacNative/platform/api/windows/web_view.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/platform/desktop/web/webkit_web_engine.h"

namespace platform::desktop {

namespace {

struct WebViewArea {
  GtkFixed parent;
};
struct WebViewAreaClass {
  GtkFixedClass parentClass;
};

G_DEFINE_TYPE(WebViewArea, web_view_area, GTK_TYPE_FIXED)

void askNoSize(GtkWidget*, gint* minimum, gint* natural) { *minimum = *natural = 0; }

void web_view_area_class_init(WebViewAreaClass* type) {
  GtkWidgetClass* widget = GTK_WIDGET_CLASS(type);
  widget->get_preferred_width = askNoSize;
  widget->get_preferred_height = askNoSize;
}

void web_view_area_init(WebViewArea*) {}

}  // namespace

GtkWidget* newWebViewArea() { return GTK_WIDGET(g_object_new(web_view_area_get_type(), nullptr)); }

bool WebViewLayer::hasFocus() const {
  GtkWidget* top = gtk_widget_get_toplevel(fixed_);
  if (!GTK_IS_WINDOW(top)) return false;
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(top));
  if (focus == nullptr) return false;
  for (const auto& [view, placed] : placed_) {
    if (placed.widget != nullptr && placed.visible &&
        (focus == placed.widget || gtk_widget_is_ancestor(focus, placed.widget)))
      return true;
  }
  return false;
}

WebViewLayer::~WebViewLayer() {
  for (auto& [view, placed] : placed_) takeOut(placed);
}

// A widget whose view is gone has left already (its engine destroyed it).
void WebViewLayer::takeOut(Placed& placed) {
  if (placed.widget == nullptr) return;
  if (gtk_widget_get_parent(placed.widget) == fixed_)
    gtk_container_remove(GTK_CONTAINER(fixed_), placed.widget);
  g_object_unref(placed.widget);
  placed.widget = nullptr;
}

void WebViewLayer::sync(const Window& window) {
  std::map<const WebView*, bool> seen;
  if (const auto& content = window.contentView()) visit(*content, content->frame().height, seen);
  for (auto it = placed_.begin(); it != placed_.end();) {
    if (seen.count(it->first) != 0) {
      ++it;
      continue;
    }
    takeOut(it->second);
    it = placed_.erase(it);
  }
}

bool liesOverOtherViews(const WebView& view) {
  if (view.drawsBackground || view.superview() == nullptr) return false;
  const auto& siblings = view.superview()->subviews();
  return !siblings.empty() && siblings.front().get() != &view;
}

void WebViewLayer::visit(const View& view, double contentHeight, std::map<const WebView*, bool>& seen) {
  if (const auto* web = dynamic_cast<const WebView*>(&view)) {
    if (webKitWidget(*web) != nullptr && !liesOverOtherViews(*web)) {
      seen[web] = true;
      place(*web, contentHeight);
    }
  }
  for (const auto& child : view.subviews()) visit(*child, contentHeight, seen);
}

void WebViewLayer::place(const WebView& view, double contentHeight) {
  GtkWidget* widget = webKitWidget(view);
  auto [it, added] = placed_.try_emplace(&view);
  Placed& placed = it->second;
  const bool fresh = added || placed.widget != widget;
  if (fresh) {
    takeOut(placed);
    placed = Placed{};
    placed.widget = GTK_WIDGET(g_object_ref(widget));
    if (GtkWidget* parent = gtk_widget_get_parent(widget))
      gtk_container_remove(GTK_CONTAINER(parent), widget);
    gtk_fixed_put(GTK_FIXED(fixed_), widget, 0, 0);
    refreshWebKitSettings(view);
  }
  const Rect frame = view.convertRectToWindow(view.bounds());
  const int x = static_cast<int>(std::lround(frame.x));
  const int y = static_cast<int>(std::lround(contentHeight - frame.y - frame.height));
  const int width = std::max(1, static_cast<int>(std::lround(frame.width)));
  const int height = std::max(1, static_cast<int>(std::lround(frame.height)));
  if (x != placed.x || y != placed.y) {
    gtk_fixed_move(GTK_FIXED(fixed_), widget, x, y);
    placed.x = x;
    placed.y = y;
  }
  if (width != placed.width || height != placed.height) {
    gtk_widget_set_size_request(widget, width, height);
    placed.width = width;
    placed.height = height;
  }
  const bool visible = !view.isHiddenOrHasHiddenAncestor();
  if (visible != placed.visible || fresh) {
    gtk_widget_set_visible(widget, visible);
    placed.visible = visible;
  }
}

}  // namespace platform::desktop
