// The stand-in display links. Nothing refreshes on its own: tick() stands for one refresh of
// every screen with the given period. A window link that is scheduled, not paused and not
// invalidated gets its target performed on its run loop; a running CVDisplayLink with a callback
// gets the callback on the thread calling tick(). The process's shared instance ticks at 60 Hz on
// the real clock once the first link is made; tests make their own and tick by hand.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "CorvelMacNative/platform/api/runloop/clock.h"
#include "CorvelMacNative/platform/api/windows/display_link.h"

namespace platform {

class StandInDisplayLinks final : public DisplayLinks {
 public:
  // With `autoTickPeriod` above zero, a thread ticks every link at that period on the real clock
  // from the first link made on.
  explicit StandInDisplayLinks(Duration autoTickPeriod = Duration::zero());
  ~StandInDisplayLinks() override;
  StandInDisplayLinks(const StandInDisplayLinks&) = delete;
  StandInDisplayLinks& operator=(const StandInDisplayLinks&) = delete;

  std::shared_ptr<DisplayLink> makeWindowDisplayLink(Window& window,
                                                     std::function<void(DisplayLink&)> target) override;
  std::shared_ptr<CvDisplayLink> makeCvDisplayLink() override;

  // Test side: one refresh of every live link; `period` is the refresh period.
  void tick(Duration period);
  int windowLinksMade() const;
  int cvLinksMade() const;
  // The links made, in order (they may have been dropped by the program since).
  std::vector<std::shared_ptr<DisplayLink>> windowLinks() const;
  std::vector<std::shared_ptr<CvDisplayLink>> cvLinks() const;
  void setCvCreationFails(bool fails);
  void setCvCallbackFails(bool fails);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform
