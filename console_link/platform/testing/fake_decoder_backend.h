#pragma once
// A scripted decoder backend for tests of the decoder's bookkeeping: it records the format
// descriptions, sessions and submissions it sees, answers with scripted outcomes, and can hold
// asynchronous outputs back until the test releases them (back-pressure).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "console_link/platform/decoder_backend.h"

namespace linkplatform {

class FakeDecoderBackend : public DecoderBackend {
 public:
  // What one accepted submission outputs: a picture with status 0, or a failure.
  struct Outcome {
    int32_t status = kDecoderOk;
    PixelBufferRef image;
  };
  struct Submission {
    int session = 0;  // index of the session, in creation order
    std::vector<uint8_t> bytes;
    bool asynchronous = false;
    int64_t presentationTime = 0;
    int32_t timescale = 0;
  };

  // --- Script (set before or between decode calls) ---
  // Decides whether parameter sets make a format; default: every set present and non-empty.
  void setFormatCheck(std::function<bool(VideoCodec, const std::vector<std::vector<uint8_t>>&)> check);
  void setSessionCreationFails(bool fails);
  // Status decodeFrame returns for the next submissions (in order); afterwards 0 (accepted).
  void queueSubmitStatus(int32_t status);
  // Outcomes of the next accepted submissions (in order); afterwards a fresh picture of the
  // default size.
  void queueOutcome(Outcome outcome);
  void setDefaultPicture(size_t width, size_t height, uint32_t pixelFormat = kPixelFormat420v);
  // While held, asynchronous outputs wait for deliverHeldOutputs (or a session's wait/invalidate).
  void setHoldAsynchronousOutputs(bool hold);
  // Delivers up to `count` held outputs on the calling thread, oldest first; returns how many it
  // delivered. A session's wait or end delivers its own held outputs and waits for those being
  // delivered here.
  size_t deliverHeldOutputs(size_t count = SIZE_MAX);

  // --- Observation ---
  int formatsCreated() const;
  int sessionsCreated() const;
  int sessionsInvalidated() const;
  size_t heldOutputs() const;
  std::vector<Submission> submissions() const;
  std::shared_ptr<const VideoFormatDescription> lastFormat() const;

  std::shared_ptr<const VideoFormatDescription> createFormatDescription(
      VideoCodec codec, std::span<const std::span<const uint8_t>> parameterSets) override;
  std::unique_ptr<DecoderSession> createSession(std::shared_ptr<const VideoFormatDescription> format,
                                                const DecoderSessionOptions& options) override;

 private:
  class Session;
  struct HeldOutput {
    Session* session;
    void* frameContext;
    Outcome outcome;
    EncodedSample sample;
  };

  Outcome nextOutcome();  // under mutex_
  void deliver(HeldOutput& held);
  void flushSession(Session* session);

  mutable std::mutex mutex_;
  std::condition_variable delivered_;  // a popped output has been delivered
  std::function<bool(VideoCodec, const std::vector<std::vector<uint8_t>>&)> formatCheck_;
  bool sessionCreationFails_ = false;
  std::deque<int32_t> submitStatuses_;
  std::deque<Outcome> outcomes_;
  size_t pictureWidth_ = 64;
  size_t pictureHeight_ = 48;
  uint32_t pictureFormat_ = kPixelFormat420v;
  bool hold_ = false;
  std::deque<HeldOutput> held_;
  int formatsCreated_ = 0;
  int sessionsCreated_ = 0;
  int sessionsInvalidated_ = 0;
  std::vector<Submission> submissions_;
  std::shared_ptr<const VideoFormatDescription> lastFormat_;
};

}  // namespace linkplatform
