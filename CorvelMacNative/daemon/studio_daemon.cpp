#include "CorvelMacNative/daemon/studio_daemon.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "CorvelMacNative/daemon/studio_app_delegate.h"

namespace shell {

void runStudioDaemon(const platform::Url& studioUrl) {
  platform::Application application(platform::MainQueue::shared());
  application.setActivationPolicy(platform::ActivationPolicy::regular);
  const auto delegate = std::make_shared<StudioAppDelegate>(studioUrl, application);
  application.setDelegate(delegate);
  application.run();
  // The standard-input reader may still be blocked on its input and may submit to the main
  // queue at any moment; ending without static destructors keeps it away from a torn-down
  // queue. Everything the daemon wrote goes out first.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace shell
