#include "CorvelMacNative/platform/desktop/gtk_panel_stack.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "CorvelMacNative/platform/desktop/gtk_surface_window.h"

namespace platform::desktop {

namespace {

GdkWindow* rootOf(GdkDisplay* display) {
  return gdk_screen_get_root_window(gdk_display_get_default_screen(display));
}

}  // namespace

GtkPanelStack::GtkPanelStack(GdkDisplay* display) : display_(display) {
  GdkWindow* root = rootOf(display);
  // Other clients' maps and restacks are seen as the root's substructure events.
  gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
  gdk_window_add_filter(root, reinterpret_cast<GdkFilterFunc>(&GtkPanelStack::filter), this);
}

GtkPanelStack::~GtkPanelStack() {
  gdk_window_remove_filter(rootOf(display_), reinterpret_cast<GdkFilterFunc>(&GtkPanelStack::filter), this);
  if (idle_ != 0) g_source_remove(idle_);
}

void GtkPanelStack::setOrder(std::vector<GtkSurfaceWindow*> bottomToTop) {
  panels_ = std::move(bottomToTop);
  for (GtkSurfaceWindow* panel : panels_) {
    if (panel->visible()) panel->raise();
  }
}

void GtkPanelStack::restackIfCovered() {
  ::Display* x = GDK_DISPLAY_XDISPLAY(display_);
  std::vector<unsigned long> ours;
  for (GtkSurfaceWindow* panel : panels_) {
    if (panel->visible() && panel->xid() != 0) ours.push_back(panel->xid());
  }
  if (ours.empty()) return;
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  // Other clients' windows may go at any moment: errors about them are ignored.
  gdk_x11_display_error_trap_push(display_);
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) == 0) {
    gdk_x11_display_error_trap_pop_ignored(display_);
    return;
  }
  // The root's children bottom to top: covered when a viewable window of another client lies
  // above our lowest panel, or ours are out of their order.
  std::size_t seen = 0;
  bool covered = false;
  for (unsigned i = 0; i < count && !covered; ++i) {
    const auto found = std::find(ours.begin(), ours.end(), children[i]);
    if (found != ours.end()) {
      covered = static_cast<std::size_t>(found - ours.begin()) != seen;
      ++seen;
      continue;
    }
    if (seen == 0) continue;
    XWindowAttributes attributes{};
    covered = XGetWindowAttributes(x, children[i], &attributes) != 0 && attributes.map_state == IsViewable &&
              attributes.c_class == InputOutput;
  }
  if (children != nullptr) XFree(children);
  gdk_x11_display_error_trap_pop_ignored(display_);
  if (!covered) return;
  for (GtkSurfaceWindow* panel : panels_) {
    if (panel->visible()) panel->raise();
  }
}

int GtkPanelStack::filter(void* xEvent, void*, void* self) {
  auto* stack = static_cast<GtkPanelStack*>(self);
  const auto* event = static_cast<const XEvent*>(xEvent);
  if ((event->type == MapNotify || event->type == ConfigureNotify) && stack->idle_ == 0) {
    // Restacked once the burst of events is handled.
    stack->idle_ = g_idle_add(reinterpret_cast<GSourceFunc>(&GtkPanelStack::idleRestack), stack);
  }
  return GDK_FILTER_CONTINUE;
}

int GtkPanelStack::idleRestack(void* self) {
  auto* stack = static_cast<GtkPanelStack*>(self);
  stack->idle_ = 0;
  stack->restackIfCovered();
  return G_SOURCE_REMOVE;
}

}  // namespace platform::desktop
