/*
 * Plays the part of a video decoder without decoding. Each decodeFrame call logs its sample, takes
 * a submit status and an outcome from the scripted queues, and passes the outcome to the session's
 * output callback at once or puts it in a held queue shared by all sessions. One backend mutex
 * guards the script, the records and the sessions' flags, and it is released before an output
 * callback runs. Sessions keep a reference to the backend, so it must outlive them.
 */
#include "console_link/platform/testing/fake_decoder_backend.h"

namespace linkplatform {

// Held outputs point at their session by raw pointer. The destructor therefore invalidates, which
// delivers what is still queued and waits for deliveries in progress.
class FakeDecoderBackend::Session final : public DecoderSession {
 public:
  Session(FakeDecoderBackend& backend, int index, DecoderSessionOptions options)
      : backend_(backend), index_(index), options_(options) {}
  ~Session() override { invalidate(); }

  int32_t decodeFrame(EncodedSample sample, bool asynchronous, void* frameContext) override {
    HeldOutput output{this, frameContext, {}, std::move(sample)};
    {
      std::lock_guard lock(backend_.mutex_);
      if (invalid_) return kDecoderInvalidSession;
      // Logged before the status is looked up, so refused submissions are recorded too, while
      // those to an invalidated session are not. The bytes are copied because deliver drops the
      // sample.
      backend_.submissions_.push_back(
          {index_, std::vector<uint8_t>(output.sample.data(), output.sample.data() + output.sample.size()),
           asynchronous, output.sample.presentationTime(), output.sample.timescale()});
      if (!backend_.submitStatuses_.empty()) {
        const int32_t status = backend_.submitStatuses_.front();
        backend_.submitStatuses_.pop_front();
        // A refused submission uses up no outcome and calls no callback. With statuses {-1, 0} and
        // one queued outcome, the first call returns -1 and the second gets the outcome.
        if (status != kDecoderOk) return status;
      }
      // Picked at submission, so outcomes follow submission order even when held outputs are
      // delivered in another order.
      output.outcome = backend_.nextOutcome();
      if (asynchronous && backend_.hold_) {
        backend_.held_.push_back(std::move(output));
        return kDecoderOk;
      }
    }
    backend_.deliver(output);
    return kDecoderOk;
  }

  void waitForAsynchronousFrames() override { backend_.flushSession(this); }

  void invalidate() override {
    // Runs before the lock below is taken, because flushSession locks the same non-recursive
    // mutex.
    backend_.flushSession(this);
    std::lock_guard lock(backend_.mutex_);
    // An explicit invalidate followed by the destructor counts once.
    if (!invalid_) ++backend_.sessionsInvalidated_;
    invalid_ = true;
  }

  void setRealTime(bool) override {}
  void setMaximizePowerEfficiency(bool) override {}

  const DecoderSessionOptions& options() const { return options_; }
  int delivering = 0;  // outputs popped and not yet delivered; guarded by the backend's mutex

 private:
  FakeDecoderBackend& backend_;
  const int index_;
  const DecoderSessionOptions options_;
  bool invalid_ = false;  // guarded by the backend's mutex
};

void FakeDecoderBackend::setFormatCheck(
    std::function<bool(VideoCodec, const std::vector<std::vector<uint8_t>>&)> check) {
  std::lock_guard lock(mutex_);
  formatCheck_ = std::move(check);
}

void FakeDecoderBackend::setSessionCreationFails(bool fails) {
  std::lock_guard lock(mutex_);
  sessionCreationFails_ = fails;
}

void FakeDecoderBackend::queueSubmitStatus(int32_t status) {
  std::lock_guard lock(mutex_);
  submitStatuses_.push_back(status);
}

void FakeDecoderBackend::queueOutcome(Outcome outcome) {
  std::lock_guard lock(mutex_);
  outcomes_.push_back(std::move(outcome));
}

void FakeDecoderBackend::setDefaultPicture(size_t width, size_t height, uint32_t pixelFormat) {
  std::lock_guard lock(mutex_);
  pictureWidth_ = width;
  pictureHeight_ = height;
  pictureFormat_ = pixelFormat;
}

void FakeDecoderBackend::setHoldAsynchronousOutputs(bool hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
}

size_t FakeDecoderBackend::deliverHeldOutputs(size_t count) {
  size_t delivered = 0;
  while (delivered < count) {
    HeldOutput output{nullptr, nullptr, {}, EncodedSample(nullptr, 0, 0, 1)};
    {
      std::lock_guard lock(mutex_);
      if (held_.empty()) break;
      output = std::move(held_.front());
      held_.pop_front();
      // Raised under the same lock as the pop, so flushSession sees the output either in the queue
      // or in this count.
      ++output.session->delivering;
    }
    deliver(output);
    {
      std::lock_guard lock(mutex_);
      --output.session->delivering;
    }
    // The condition variable belongs to the backend. The session must not be touched here: once
    // its count is zero, a waiting thread may destroy it.
    delivered_.notify_all();
    ++delivered;
  }
  return delivered;
}

// Delivers the session's held outputs oldest first and leaves those of other sessions in place.
// The search restarts at the front each time, since the queue may change while the lock is
// released for a delivery.
void FakeDecoderBackend::flushSession(Session* session) {
  for (;;) {
    HeldOutput output{nullptr, nullptr, {}, EncodedSample(nullptr, 0, 0, 1)};
    {
      std::unique_lock lock(mutex_);
      auto it = held_.begin();
      while (it != held_.end() && it->session != session) ++it;
      if (it == held_.end()) {
        // Nothing is queued for this session now, but deliverHeldOutputs may still be inside its
        // callback on another thread.
        delivered_.wait(lock, [session] { return session->delivering == 0; });
        return;
      }
      output = std::move(*it);
      held_.erase(it);
    }
    deliver(output);
  }
}

void FakeDecoderBackend::deliver(HeldOutput& held) {
  held.sample.reset();  // the decoder is done with the data before it outputs
  const DecoderSessionOptions& options = held.session->options();
  if (options.output)
    options.output(options.outputContext, held.frameContext, held.outcome.status, held.outcome.image);
}

FakeDecoderBackend::Outcome FakeDecoderBackend::nextOutcome() {
  if (!outcomes_.empty()) {
    Outcome outcome = std::move(outcomes_.front());
    outcomes_.pop_front();
    return outcome;
  }
  return {kDecoderOk, PixelBufferRef(PixelBuffer::create(pictureWidth_, pictureHeight_, pictureFormat_))};
}

int FakeDecoderBackend::formatsCreated() const {
  std::lock_guard lock(mutex_);
  return formatsCreated_;
}

int FakeDecoderBackend::sessionsCreated() const {
  std::lock_guard lock(mutex_);
  return sessionsCreated_;
}

int FakeDecoderBackend::sessionsInvalidated() const {
  std::lock_guard lock(mutex_);
  return sessionsInvalidated_;
}

size_t FakeDecoderBackend::heldOutputs() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

std::vector<FakeDecoderBackend::Submission> FakeDecoderBackend::submissions() const {
  std::lock_guard lock(mutex_);
  return submissions_;
}

std::shared_ptr<const VideoFormatDescription> FakeDecoderBackend::lastFormat() const {
  std::lock_guard lock(mutex_);
  return lastFormat_;
}

std::shared_ptr<const VideoFormatDescription> FakeDecoderBackend::createFormatDescription(
    VideoCodec codec, std::span<const std::span<const uint8_t>> parameterSets) {
  auto format = std::make_shared<VideoFormatDescription>();
  format->codec = codec;
  for (std::span<const uint8_t> set : parameterSets)
    format->parameterSets.emplace_back(set.begin(), set.end());
  std::lock_guard lock(mutex_);
  // H.264 needs two sets (SPS and PPS); HEVC adds a VPS, which makes three.
  const size_t expected = codec == VideoCodec::H264 ? 2 : 3;
  bool accepted = format->parameterSets.size() == expected;
  for (const auto& set : format->parameterSets) accepted = accepted && !set.empty();
  // The test's check sees only sets that passed the count and emptiness tests. It runs under
  // mutex_, so it must not call back into the backend.
  if (accepted && formatCheck_) accepted = formatCheck_(codec, format->parameterSets);
  if (!accepted) return nullptr;
  ++formatsCreated_;
  lastFormat_ = format;
  return format;
}

std::unique_ptr<DecoderSession> FakeDecoderBackend::createSession(
    std::shared_ptr<const VideoFormatDescription> format, const DecoderSessionOptions& options) {
  std::lock_guard lock(mutex_);
  if (!format || sessionCreationFails_) return nullptr;
  // Indices start at 0, and a refused creation uses none up.
  return std::make_unique<Session>(*this, sessionsCreated_++, options);
}

}  // namespace linkplatform
