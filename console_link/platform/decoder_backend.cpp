/*
 * Moves and releases encoded samples so that a release callback runs once: assignment gives up the
 * target's own memory, then empties the source.
 */
#include "console_link/platform/decoder_backend.h"

#include <utility>

namespace linkplatform {

EncodedSample& EncodedSample::operator=(EncodedSample&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    presentationTime_ = other.presentationTime_;
    timescale_ = other.timescale_;
    release_ = std::exchange(other.release_, nullptr);
    releaseContext_ = std::exchange(other.releaseContext_, nullptr);
  }
  return *this;
}

void EncodedSample::reset() {
  // Cleared before the call, so a later reset or the destructor finds nothing to release.
  if (release_) std::exchange(release_, nullptr)(releaseContext_);
  data_ = nullptr;
  size_ = 0;
  releaseContext_ = nullptr;
}

}  // namespace linkplatform
