// Keeps our panels (every overlay) above other windows on X11: when another window maps or is
// restacked over them (a game that raises itself), they are raised again, in the model's order.
// Main thread only (GTK's).
#pragma once

#include <vector>

typedef struct _GdkDisplay GdkDisplay;

namespace platform::desktop {

class GtkSurfaceWindow;

class GtkPanelStack {
 public:
  explicit GtkPanelStack(GdkDisplay* display);
  ~GtkPanelStack();
  GtkPanelStack(const GtkPanelStack&) = delete;
  GtkPanelStack& operator=(const GtkPanelStack&) = delete;

  // The panels from bottom to top; they are restacked so at once. Each must outlive its place here.
  void setOrder(std::vector<GtkSurfaceWindow*> bottomToTop);
  // Raises the panels in order if another window lies over any of them.
  void restackIfCovered();

 private:
  static int filter(void* xEvent, void* gdkEvent, void* self);
  static int idleRestack(void* self);

  GdkDisplay* display_;
  std::vector<GtkSurfaceWindow*> panels_;
  unsigned idle_ = 0;
};

}  // namespace platform::desktop
