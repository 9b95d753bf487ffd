// Test support: a view of the console player window controller's private state. probe(controller)
// names each field as the controller holds it, without the trailing underscore; tests read through
// it and, to set up a case, may write through it.
#pragma once

#include <memory>

#include "CorvelMacNative/daemon/player/ps5_player_window_controller.h"

namespace player {

// The player's window, views, video region, display state and close flag.
struct PlayerWindowProbe {
  using Controller = Ps5PlayerWindowController;
  explicit PlayerWindowProbe(Controller& c)
      : window(c.window_),
        containerView(c.containerView_),
        metalStageView(c.metalStageView_),
        webView(c.webView_),
        videoShm(c.videoShm_),
        isShowingLiveMetal(c.isShowingLiveMetal_),
        hudExpanded(c.hudExpanded_),
        isTransitioningFullscreen(c.isTransitioningFullscreen_),
        currentSharpnessLevel(c.currentSharpnessLevel_),
        suppressCloseEvent(c.suppressCloseEvent_) {}
  decltype(Controller::window_)& window;
  decltype(Controller::containerView_)& containerView;
  decltype(Controller::metalStageView_)& metalStageView;
  decltype(Controller::webView_)& webView;
  decltype(Controller::videoShm_)& videoShm;
  decltype(Controller::isShowingLiveMetal_)& isShowingLiveMetal;
  decltype(Controller::hudExpanded_)& hudExpanded;
  decltype(Controller::isTransitioningFullscreen_)& isTransitioningFullscreen;
  decltype(Controller::currentSharpnessLevel_)& currentSharpnessLevel;
  decltype(Controller::suppressCloseEvent_)& suppressCloseEvent;
};
inline PlayerWindowProbe probe(Ps5PlayerWindowController& c) { return PlayerWindowProbe(c); }
inline PlayerWindowProbe probe(const std::shared_ptr<Ps5PlayerWindowController>& c) {
  return PlayerWindowProbe(*c);
}

}  // namespace player
