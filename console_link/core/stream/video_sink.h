// Where the core hands a stream's video: a user pointer and the sample callback. An all-zero sink
// means no consumer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace core {

// Called once per completed video frame (and with each video profile's codec header before its
// first frame, with 0 and false). False: the frame was not taken.
using VideoSampleCallback = bool (*)(const uint8_t* buf, size_t size, int32_t frames_lost, bool recovered,
                                     void* user);

struct VideoSink {
  void* user;
  VideoSampleCallback sample_cb;
};

}  // namespace core
