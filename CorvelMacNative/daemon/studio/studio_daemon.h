// The daemon mode: the application with its Studio delegate, run on the main thread.
#pragma once

#include "CorvelMacNative/platform/api/text/url.h"

namespace studio {

// Makes the application a regular one, installs the Studio delegate for `studioUrl` and runs
// the application's loop. When the loop returns the process ends with status 0 (see the source
// for why it ends here).
[[noreturn]] void runStudioDaemon(const platform::Url& studioUrl);

}  // namespace studio
