#pragma once
// The bridge's video decoder: takes one Annex-B access unit at a time, keeps the stream's
// parameter sets, hands the pictures to the platform decoder in length-prefixed form and keeps
// the latest decoded picture for the BGRA read-back.
//
// Two modes:
// - synchronous (the standalone decoder exports): decode() returns the number of pictures the
//   access unit produced;
// - asynchronous (a streaming session): decode() submits and returns 1, at most three frames are
//   in flight (a fourth submission waits), and each picture reaches the frame callback on the
//   platform decoder's output thread.
//
// Error policy: every failed output or refused submission counts; after 15 consecutive failures,
// or at once when the platform reports an invalid session, the session is rebuilt before the next
// picture. In asynchronous mode each failure is also reported to the error callback.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "console_link/bridge/annexb_access_unit.h"
#include "console_link/bridge/avcc_vec_pool.h"
#include "console_link/platform/decoder_backend.h"
#include "console_link/platform/pixel_buffer.h"

namespace bridge {

class StDecoder {
 public:
  // Frame callback: picture (valid during the call; copy the reference to keep it), width, height,
  // colour flags, key frame, arrival time and decode time (microseconds), user.
  using FrameCallback = void (*)(const linkplatform::PixelBufferRef& picture, int32_t width, int32_t height,
                                 int32_t colorFlags, bool keyFrame, int64_t arrivalUs, int64_t decodeUs,
                                 void* user);
  // Error callback: consecutive failures including this one, user.
  using ErrorCallback = void (*)(int32_t consecutiveErrors, void* user);

  // decode() results.
  static constexpr int32_t kInvalidArgument = -1;
  static constexpr int32_t kNoSession = -2;          // parameter sets missing or rejected
  static constexpr int32_t kBlockBufferFailed = -3;  // also: no memory for the conversion
  static constexpr int32_t kSampleBufferFailed = -4;
  static constexpr int32_t kRefused = -5;  // the platform decoder refused the frame

  static constexpr int32_t kMaxInFlight = 3;
  static constexpr int32_t kErrorsBeforeReset = 15;

  // Codec HEVC, synchronous, timescale 60, no callbacks.
  explicit StDecoder(
      std::shared_ptr<linkplatform::DecoderBackend> backend = linkplatform::defaultDecoderBackend());
  // Stops: waiting submitters return, callbacks end, outstanding frames are waited for.
  ~StDecoder();
  StDecoder(const StDecoder&) = delete;
  StDecoder& operator=(const StDecoder&) = delete;

  // Stops for good: waiting submitters return, later decodes and outputs are ignored. The
  // destructor does this too; a session calls it before joining the thread that decodes.
  void stop();

  // Settings, before the first decode. Codec 0 is H.264, any other value HEVC.
  void setCodec(uint32_t codec) { codec_ = codec; }
  uint32_t codec() const { return codec_; }
  void setAsynchronous(int32_t timescale, FrameCallback onFrame, ErrorCallback onError, void* user);

  // Decodes one access unit (see the mode notes above). Writes the key-frame flag when
  // `keyFrameOut` is given. Results: -1 bad arguments; 0 stopping, no picture NAL unit, or
  // stopped while waiting for room; 1 submitted (asynchronous); the picture count (synchronous);
  // or kNoSession, kBlockBufferFailed, kSampleBufferFailed, kRefused.
  int32_t decode(const uint8_t* bytes, int32_t size, uint8_t* keyFrameOut, int64_t arrivalUs);

  // Pictures output so far.
  uint64_t frameSequence() const { return frameSequence_.load(std::memory_order_acquire); }
  // The latest picture with its sequence number (null and 0 before the first).
  linkplatform::PixelBufferRef latestPicture(uint64_t* sequence = nullptr) const;

  // Read-back of the latest picture as BGRA; see frame_readback.h for the results.
  //
  // copyLatestFrame: the whole picture when it is newer than `afterSequence` (a streaming
  // session's frame export). copyLatestFrameRect: a rectangle of it (clamped to the picture).
  // copyLatestPicture: the latest picture whatever its sequence (the standalone export); once the
  // host has been told a picture size, a taller picture is not copied: the new size is reported
  // with -2.
  int32_t copyLatestFrame(uint64_t afterSequence, uint8_t* destination, size_t destinationSize,
                          int32_t* width, int32_t* height, int32_t* rowBytes, uint64_t* sequence) const;
  int32_t copyLatestFrameRect(uint64_t afterSequence, int32_t x, int32_t y, int32_t width, int32_t height,
                              uint8_t* destination, size_t destinationSize, int32_t* frameWidth,
                              int32_t* frameHeight, int32_t* rowBytes, uint64_t* sequence) const;
  int32_t copyLatestPicture(uint8_t* destination, int32_t rowBytes, int32_t* width, int32_t* height);

 private:
  struct FrameContext;

  int32_t decodeLocked(const uint8_t* bytes, int32_t size, uint8_t* keyFrameOut, int64_t arrivalUs);
  static void onOutput(void* decoder, void* frameContext, int32_t status,
                       const linkplatform::PixelBufferRef& image);
  static void releaseConversionBuffer(void* buffer);
  void handleOutput(FrameContext& context, int32_t status, const linkplatform::PixelBufferRef& image);
  // Counts a failure; returns the count before it. Sets needs-reset when the policy says so and
  // reports whether it did.
  int32_t countFailure(int32_t status, bool* resetNeeded);
  bool applyParameterSets(const AccessUnitScan& scan);  // false: no session for new sets
  bool createSession(std::shared_ptr<const linkplatform::VideoFormatDescription> format);
  std::shared_ptr<const linkplatform::VideoFormatDescription> makeFormat(const ParameterSets& sets) const;
  void teardown();
  void releaseInFlight();
  int32_t submitAsynchronous(linkplatform::EncodedSample sample, bool keyFrame, int64_t arrivalUs,
                             int64_t submitUs);
  int32_t submitSynchronous(linkplatform::EncodedSample sample, bool keyFrame, int64_t arrivalUs,
                            int64_t submitUs);

  const std::shared_ptr<linkplatform::DecoderBackend> backend_;
  uint32_t codec_ = 1;

  std::mutex decodeMutex_;  // serialises decode calls
  std::unique_ptr<linkplatform::DecoderSession> session_;
  std::shared_ptr<const linkplatform::VideoFormatDescription> format_;

  bool asynchronous_ = false;
  int32_t timescale_ = 60;
  int64_t nextPresentationTime_ = 0;
  FrameCallback onFrame_ = nullptr;
  ErrorCallback onError_ = nullptr;
  void* user_ = nullptr;

  mutable std::mutex frameMutex_;  // guards latest_ and frameSequence_ as a pair
  linkplatform::PixelBufferRef latest_;
  mutable std::mutex scratchMutex_;
  mutable std::vector<uint8_t> scratch_;
  std::atomic<uint64_t> frameSequence_ = 0;
  std::atomic<int32_t> hostKnownHeight_ = 0;  // height last reported by copyLatestPicture (0: none)

  std::mutex inFlightMutex_;
  std::condition_variable inFlightCondition_;
  int32_t inFlight_ = 0;

  std::atomic<bool> stopping_ = false;
  std::atomic<bool> needsReset_ = false;
  std::atomic<int32_t> consecutiveErrors_ = 0;

  ParameterSets stored_;
  std::vector<uint8_t> syncBuffer_;
  const std::shared_ptr<AvccVecPool> pool_ = AvccVecPool::create();
};

}  // namespace bridge
