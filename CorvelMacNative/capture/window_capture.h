// "--capture" id out: one screenshot of a window (or of the first display for id 0) written to
// `out` as a raw image file, then "OK" on standard output. Nothing goes to standard error; the
// status tells the cases apart: 0 written, 2 no capture (system before 14, no content, no such
// window or display, failed or late screenshot), 3 the file cannot be written.
#pragma once

#include <cstdint>
#include <string>

#include "CorvelMacNative/capture/capture_services.h"

namespace capture {

int runWindowCapture(std::uint32_t id, const std::string& out, const CaptureServices& services);

}  // namespace capture
