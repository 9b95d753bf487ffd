/*
 * Wires one input and one output into a session as a single configuration change and reports which
 * of the two was refused.
 */
#include "CorvelMacNative/capture/capture_session_setup.h"

namespace capture {

SessionSetup configureCaptureSession(platform::CaptureSession& session,
                                     const std::shared_ptr<platform::CaptureDevice>& device,
                                     const std::function<bool()>& addOutput) {
  session.beginConfiguration();
  SessionSetup result = SessionSetup::ready;
  if (!session.addDeviceInput(device)) {
    // The output is not attempted after a refused input.
    result = SessionSetup::inputRefused;
  } else if (!addOutput()) {
    result = SessionSetup::outputRefused;
  }
  session.commitConfiguration();
  return result;
}

}  // namespace capture
