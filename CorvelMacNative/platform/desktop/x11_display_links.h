// Display links on an X11 desktop. Each link paces itself on a thread of its own by the screen it
// follows: Present's MSC notifications for that screen's CRTC where the server's counter runs at
// the screen's mode (a real display); otherwise a timer at the RandR mode's refresh on the
// monotonic clock (60 Hz when the mode gives none). A window's link follows the screen under the
// window's centre, looked up again at each refresh, so it moves with the window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "CorvelMacNative/platform/api/drawing/geometry.h"
#include "CorvelMacNative/platform/api/windows/display_link.h"

namespace platform::desktop {

// What paces a refresh pacer at the moment.
enum class RefreshSource { none, present, timer };

// Calls its callback at each refresh of the screen it follows, on its own thread.
class RefreshPacer {
 public:
  struct Options {
    std::string display;     // the X display; empty: $DISPLAY
    bool usePresent = true;  // false: the timer alone
  };

  // `onRefresh` gets the refresh period in seconds.
  RefreshPacer(Options options, std::function<void(double period)> onRefresh);
  ~RefreshPacer();
  RefreshPacer(const RefreshPacer&) = delete;
  RefreshPacer& operator=(const RefreshPacer&) = delete;

  // Follows the screen containing `point` (screen points, origin at the primary's bottom left),
  // or the primary when none does.
  void followPoint(Point point);
  // Follows the screen of that id (the primary when there is none of it).
  void followScreen(std::uint32_t id);

  RefreshSource source() const;
  // The screen followed now (0 before the first refresh).
  std::uint32_t screen() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

class X11DisplayLinks final : public DisplayLinks {
 public:
  explicit X11DisplayLinks(RefreshPacer::Options options = {});

  std::shared_ptr<DisplayLink> makeWindowDisplayLink(Window& window,
                                                     std::function<void(DisplayLink&)> target) override;
  std::shared_ptr<CvDisplayLink> makeCvDisplayLink() override;

 private:
  RefreshPacer::Options options_;
};

// The process's display links on the desktop, on the display the desktop backend opened.
DisplayLinks& desktopDisplayLinks();

}  // namespace platform::desktop
