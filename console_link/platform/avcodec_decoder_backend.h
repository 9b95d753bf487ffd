#pragma once
// The decoder backend on libavcodec: H.264 and HEVC in software, tuned for a live stream: low
// delay (a picture leaves with the access unit that carries it), slice threads only (frame
// threads would hold pictures back and stall a submitter that keeps at most three in flight).
// Asynchronous submissions are decoded in order on one output thread per session.

#include <cstdint>
#include <memory>

#include "console_link/platform/decoder_backend.h"

namespace linkplatform {

std::shared_ptr<DecoderBackend> makeAvcodecDecoderBackend();

// The slice-thread count a session of this codec and picture height decodes with, on a machine
// with `cores` cores; 0 lets libavcodec take one per core.
// H.264: whole slices are decoded side by side, so one thread per core.
// HEVC: slices are decoded one after another and only the rows of one slice (wavefront) are
// spread over the threads, with a hand-over at every row. A console's pictures (up to 1080 lines,
// in several slices) leave a few rows per slice to share, and on a busy machine the hand-overs
// cost what the threads gain: one thread. Taller pictures gain from more: one per 512 lines
// (2160p: 4), at most one per core.
int sliceThreadCount(VideoCodec codec, int32_t height, unsigned cores);

}  // namespace linkplatform
