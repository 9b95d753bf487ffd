#pragma once
// The decoder backend on libavcodec: H.264 and HEVC in software, tuned for a live stream: low
// delay (a picture leaves with the access unit that carries it), slice threads only (frame
// threads would hold pictures back and stall a submitter that keeps at most three in flight).
// Asynchronous submissions are decoded in order on one output thread per session.

#include <memory>

#include "console_link/platform/decoder_backend.h"

namespace linkplatform {

std::shared_ptr<DecoderBackend> makeAvcodecDecoderBackend();

}  // namespace linkplatform
