// Where the core hands a stream's audio (or haptic) frames: a user pointer and two callbacks.
// An all-zero sink means no consumer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace core {

struct AudioHeader;

using AudioSinkHeaderCallback = void (*)(const AudioHeader* header, void* user);
// No bytes and size 0 announce a lost frame.
using AudioSinkFrameCallback = void (*)(const uint8_t* buf, size_t size, void* user);

struct AudioSink {
  void* user;
  AudioSinkHeaderCallback header_cb;
  AudioSinkFrameCallback frame_cb;
};

}  // namespace core
