// Configuring a capture session with one device input and one data output, as every device mode
// does before it starts the session.
#pragma once

#include <functional>
#include <memory>

#include "CorvelMacNative/platform/api/capture/capture_devices.h"

namespace capture {

enum class SessionSetup { ready, inputRefused, outputRefused };

// Adds the device's input, then the output through `addOutput`, inside one configuration that
// is committed on every path.
SessionSetup configureCaptureSession(platform::CaptureSession& session,
                                     const std::shared_ptr<platform::CaptureDevice>& device,
                                     const std::function<bool()>& addOutput);

}  // namespace capture
