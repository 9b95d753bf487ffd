/*
 * Turns access units into decoded pictures through a platform decoder session, either
 * synchronously or with a bounded number of asynchronous submissions. decode() admits one caller
 * at a time, converts the unit, adopts changed parameter sets, builds a session when needed and
 * submits the sample with a FrameContext. That context comes back in onOutput, where a usable
 * picture becomes latest_ and goes to the frame callback. Repeated failures or an invalid session
 * lead to a new session at a later picture.
 */
#include "console_link/bridge/st_decoder.h"

#include <algorithm>
#include <new>
#include <span>
#include <utility>

#include "console_link/bridge/picture_color_flags.h"
#include "console_link/core/base/monotonic_clock.h"

namespace bridge {

namespace {

// Submission and output times on the core's clock, the one arrival times are taken from.
int64_t nowUs() { return static_cast<int64_t>(core::time_now_monotonic_us()); }

// Hands a pooled conversion buffer back unless it was lent to the platform decoder.
struct PooledBuffer {
  // Null in synchronous mode and after release(), so giveBack must accept a null pointer.
  std::unique_ptr<ConversionBuffer> buffer;
  ~PooledBuffer() { AvccVecPool::giveBack(std::move(buffer)); }
};

}  // namespace

// One submission, seen again by the output callback. Asynchronous: allocated per submission and
// freed by its output; synchronous: on the submitter's stack.
struct StDecoder::FrameContext {
  StDecoder* decoder;
  bool keyFrame;
  bool asynchronous;
  // Read by submitSynchronous once decodeFrame has returned; stays 0 for asynchronous submissions.
  int32_t outputCount;
  int64_t arrivalUs;
  int64_t submitUs;  // 0 when the arrival time is unknown
};

StDecoder::StDecoder(std::shared_ptr<linkplatform::DecoderBackend> backend) : backend_(std::move(backend)) {}

StDecoder::~StDecoder() {
  // Must come before the lock: a submitter waiting for a free slot holds decodeMutex_ and leaves
  // only when woken.
  stop();
  // A submitter woken above leaves decode() before the session goes.
  std::lock_guard decodeLock(decodeMutex_);
  teardown();
  // Declared outside the inner scope so that the picture is released after frameMutex_ has been
  // unlocked.
  linkplatform::PixelBufferRef latest;
  {
    std::lock_guard lock(frameMutex_);
    latest = std::move(latest_);
  }
}

void StDecoder::stop() {
  // The flag is set before the mutex is taken. A submitter then either sees it in its wait
  // condition or is already waiting and gets the notification.
  stopping_.store(true);
  std::lock_guard lock(inFlightMutex_);
  inFlightCondition_.notify_all();
}

// The output callback reads the callbacks and user_ without decodeMutex_, so call this before the
// first decode(). A timescale below 1 becomes 60.
void StDecoder::setAsynchronous(int32_t timescale, FrameCallback onFrame, ErrorCallback onError, void* user) {
  std::lock_guard decodeLock(decodeMutex_);
  asynchronous_ = true;
  timescale_ = timescale > 0 ? timescale : 60;
  onFrame_ = onFrame;
  onError_ = onError;
  user_ = user;
}

linkplatform::PixelBufferRef StDecoder::latestPicture(uint64_t* sequence) const {
  std::lock_guard lock(frameMutex_);
  // handleOutput changes the sequence and the picture under this same lock, so the number belongs
  // to the picture returned.
  if (sequence) *sequence = frameSequence_.load(std::memory_order_relaxed);
  return latest_;
}

// Returns 1 for an accepted asynchronous submission, the number of pictures output for a
// synchronous one, 0 when nothing was submitted, or an error code. keyFrameOut is left unwritten
// on the early returns for bad arguments, stopping or a missing session.
int32_t StDecoder::decode(const uint8_t* bytes, int32_t size, uint8_t* keyFrameOut, int64_t arrivalUs) {
  if (!bytes || size < 1) return kInvalidArgument;
  std::lock_guard decodeLock(decodeMutex_);
  if (stopping_.load()) return 0;
  try {
    return decodeLocked(bytes, size, keyFrameOut, arrivalUs);
  } catch (const std::bad_alloc&) {
    return kBlockBufferFailed;  // no memory for the conversion buffer or the parameter sets
  }
}

int32_t StDecoder::decodeLocked(const uint8_t* bytes, int32_t size, uint8_t* keyFrameOut, int64_t arrivalUs) {
  PooledBuffer pooled;
  std::vector<uint8_t>* out = &syncBuffer_;
  if (asynchronous_) {
    // Earlier samples may still be with the platform decoder, so each asynchronous submission
    // needs a buffer of its own.
    pooled.buffer = pool_->take();
    out = &pooled.buffer->bytes;
  }
  out->clear();
  out->reserve(size_t(size) + linkplatform::kSampleTailPadding);

  const AccessUnitScan scan = convertAccessUnit(codec_ != 0, {bytes, size_t(size)}, stored_, *out);
  // Comes before the picture is submitted, so a key frame that carries new sets is decoded by the
  // session built from them.
  if (!applyParameterSets(scan)) return kNoSession;
  if (scan.pictureUnits == 0) {
    if (keyFrameOut) *keyFrameOut = scan.keyFrame;
    return 0;
  }
  // Rebuilding uses the stored sets, so a reset need not wait for new ones. Until those sets are
  // complete, pictures are refused.
  if (!session_ || !format_ || needsReset_.load()) {
    std::shared_ptr<const linkplatform::VideoFormatDescription> format = makeFormat(stored_);
    if (!format || !createSession(std::move(format))) return kNoSession;
  }

  // The payload is followed by zero padding that the platform decoder may read.
  const size_t payload = out->size();
  // The resize may move the bytes, so data() is taken only afterwards, and the sample is given the
  // length without padding.
  out->resize(payload + linkplatform::kSampleTailPadding, 0);
  // Counts submitted pictures instead of measuring time: at timescale 60, pictures 60 submissions
  // apart are one second apart.
  const int64_t presentationTime = nextPresentationTime_++;
  if (keyFrameOut) *keyFrameOut = scan.keyFrame;
  const int64_t submitUs = arrivalUs > 0 ? nowUs() : 0;
  if (asynchronous_) {
    // The platform decoder owns the buffer from here; its release hands it back to the pool.
    ConversionBuffer* lent = pooled.buffer.release();
    return submitAsynchronous(linkplatform::EncodedSample(lent->bytes.data(), payload, presentationTime,
                                                          timescale_, releaseConversionBuffer, lent),
                              scan.keyFrame, arrivalUs, submitUs);
  }
  return submitSynchronous(linkplatform::EncodedSample(out->data(), payload, presentationTime, timescale_),
                           scan.keyFrame, arrivalUs, submitUs);
}

int32_t StDecoder::submitAsynchronous(linkplatform::EncodedSample sample, bool keyFrame, int64_t arrivalUs,
                                      int64_t submitUs) {
  {
    std::unique_lock lock(inFlightMutex_);
    // Waits with decodeMutex_ held, so the output path that frees slots must not take that mutex.
    inFlightCondition_.wait(lock, [this] { return inFlight_ < kMaxInFlight || stopping_.load(); });
    if (stopping_.load()) return 0;  // the sample's release hands the buffer back
    ++inFlight_;
  }
  // A throw here would leave the slot counted as taken; a null context goes through the failure
  // path below, which gives it back.
  auto* context = new (std::nothrow) FrameContext{this, keyFrame, true, 0, arrivalUs, submitUs};
  const int32_t status =
      context ? session_->decodeFrame(std::move(sample), true, context) : linkplatform::kDecoderMalfunction;
  // From here the context belongs to handleOutput, which may already have deleted it.
  if (status == linkplatform::kDecoderOk) return 1;
  // Relies on a refused sample getting no output callback, since the context and the slot are both
  // given back here.
  delete context;
  releaseInFlight();
  bool resetNeeded = false;
  const int32_t before = countFailure(status, &resetNeeded);
  if (onError_ && !stopping_.load()) onError_(before + 1, user_);
  return kRefused;
}

int32_t StDecoder::submitSynchronous(linkplatform::EncodedSample sample, bool keyFrame, int64_t arrivalUs,
                                     int64_t submitUs) {
  FrameContext context{this, keyFrame, false, 0, arrivalUs, submitUs};
  const int32_t status = session_->decodeFrame(std::move(sample), false, &context);
  // Can be 0 although the decoder accepted the sample, for instance when the output callback
  // received no image.
  if (status == linkplatform::kDecoderOk) return context.outputCount;
  bool resetNeeded = false;
  countFailure(status, &resetNeeded);
  if (resetNeeded) teardown();  // a synchronous decoder rebuilds at once, not at the next picture
  return kRefused;
}

bool StDecoder::applyParameterSets(const AccessUnitScan& scan) {
  const bool changed = std::any_of(scan.changedSets.begin(), scan.changedSets.end(),
                                   [](const auto& set) { return set.has_value(); });
  if (!changed) return true;
  // Changes are merged into a copy, so sets that make no format cannot spoil those of the running
  // session. A unit with only a new PPS is combined with the stored SPS.
  ParameterSets candidate = stored_;
  for (size_t kind = 0; kind < candidate.size(); ++kind) {
    if (scan.changedSets[kind])
      candidate[kind].assign(scan.changedSets[kind]->begin(), scan.changedSets[kind]->end());
  }
  std::shared_ptr<const linkplatform::VideoFormatDescription> format = makeFormat(candidate);
  if (format) {
    // Stored before the session is created, so if that fails a later picture can try again with
    // these sets.
    stored_ = std::move(candidate);
    return createSession(std::move(format));
  }
  // Sets that arrive over several access units accumulate until they make a format; once a
  // session runs, a set that does not make one is ignored.
  if (!session_) stored_ = std::move(candidate);
  return true;
}

std::shared_ptr<const linkplatform::VideoFormatDescription> StDecoder::makeFormat(
    const ParameterSets& sets) const {
  const bool hevc = codec_ != 0;
  std::vector<std::span<const uint8_t>> spans;
  // Depends on the indices running VPS, SPS, PPS: HEVC needs all three, H.264 starts at the SPS.
  // One empty set means there is no format yet.
  for (size_t kind = hevc ? kVps : kSps; kind <= kPps; ++kind) {
    if (sets[kind].empty()) return nullptr;
    spans.emplace_back(sets[kind]);
  }
  return backend_->createFormatDescription(
      hevc ? linkplatform::VideoCodec::Hevc : linkplatform::VideoCodec::H264, spans);
}

bool StDecoder::createSession(std::shared_ptr<const linkplatform::VideoFormatDescription> format) {
  // The old session is drained and released before the new one is created.
  teardown();
  linkplatform::DecoderSessionOptions options;
  options.pixelFormat = linkplatform::kPixelFormat420v;
  options.hardwareAcceleration = true;
  options.metalCompatible = true;
  options.output = onOutput;
  options.outputContext = this;
  session_ = backend_->createSession(format, options);
  if (!session_) {
    teardown();
    return false;
  }
  session_->setRealTime(true);
  session_->setMaximizePowerEfficiency(false);
  format_ = std::move(format);
  return true;
}

// Needs decodeMutex_ held, and must not run inside the output callback, which would wait for
// itself. Waiting first lets outstanding outputs free their contexts while the decoder still
// exists.
void StDecoder::teardown() {
  if (session_) {
    session_->waitForAsynchronousFrames();
    session_->invalidate();
    session_.reset();
  }
  {
    std::lock_guard lock(inFlightMutex_);
    inFlight_ = 0;
    inFlightCondition_.notify_all();
  }
  format_.reset();
  // Cleared after the wait, because a failing output of the old session may set it and would
  // otherwise cost the new session a reset.
  needsReset_.store(false);
}

void StDecoder::releaseInFlight() {
  std::lock_guard lock(inFlightMutex_);
  // The clamp keeps the count from going negative if a release comes after teardown() has zeroed
  // it.
  inFlight_ = std::max(inFlight_ - 1, 0);
  inFlightCondition_.notify_one();
}

int32_t StDecoder::countFailure(int32_t status, bool* resetNeeded) {
  // fetch_add returns the count before this failure. With a limit of 3, three failures in a row
  // give 0, 1 and 2, and the third asks for the reset.
  const int32_t before = consecutiveErrors_.fetch_add(1);
  *resetNeeded = status == linkplatform::kDecoderInvalidSession || before >= kErrorsBeforeReset - 1;
  if (*resetNeeded) {
    needsReset_.store(true);
    consecutiveErrors_.store(0);
  }
  return before;
}

void StDecoder::releaseConversionBuffer(void* buffer) {
  AvccVecPool::giveBack(std::unique_ptr<ConversionBuffer>(static_cast<ConversionBuffer*>(buffer)));
}

void StDecoder::onOutput(void* decoder, void* frameContext, int32_t status,
                         const linkplatform::PixelBufferRef& image) {
  auto* context = static_cast<FrameContext*>(frameContext);
  if (!context) return;
  if (!context->decoder) {
    if (context->asynchronous) delete context;
    return;
  }
  static_cast<StDecoder*>(decoder)->handleOutput(*context, status, image);
}

void StDecoder::handleOutput(FrameContext& context, int32_t status,
                             const linkplatform::PixelBufferRef& image) {
  // A good status without an image counts as a failure too. A picture with a zero dimension is
  // neither counted nor published.
  if (status != linkplatform::kDecoderOk || !image) {
    bool resetNeeded = false;
    const int32_t before = countFailure(status, &resetNeeded);
    if (onError_ && !stopping_.load()) onError_(before + 1, user_);
  } else if (image->width() > 0 && image->height() > 0) {
    consecutiveErrors_.store(0);
    const int32_t colorFlags = pictureColorFlags(*image);
    linkplatform::PixelBufferRef previous;
    {
      std::lock_guard lock(frameMutex_);
      // The old picture is swapped out under the lock but released after it, so freeing it does
      // not hold up latestPicture().
      previous = std::exchange(latest_, image);
      frameSequence_.fetch_add(1, std::memory_order_release);
    }
    previous.reset();
    if (!context.asynchronous) ++context.outputCount;
    if (onFrame_ && !stopping_.load()) {
      // Stays 0 when the submission time is unknown, and is never negative.
      const int64_t decodeUs = context.submitUs > 0 ? std::max<int64_t>(nowUs() - context.submitUs, 0) : 0;
      onFrame_(image, int32_t(image->width()), int32_t(image->height()), colorFlags, context.keyFrame,
               context.arrivalUs, decodeUs, user_);
    }
  }
  if (context.asynchronous) {
    releaseInFlight();  // only after the frame callback has published the frame
    delete &context;
  }
}

}  // namespace bridge
