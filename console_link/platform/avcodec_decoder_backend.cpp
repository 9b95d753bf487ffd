#include "console_link/platform/avcodec_decoder_backend.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "console_link/platform/avframe_to_nv12.h"
#include "console_link/platform/decoder_config_record.h"
#include "console_link/platform/parameter_set_probe.h"

namespace linkplatform {

namespace {

struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A decoder context for the format's codec with its configuration record as extradata: slice
// threads as many as suit the stream, and low delay.
CodecContextPtr openContext(const VideoFormatDescription& format) {
  const AVCodec* codec =
      avcodec_find_decoder(format.codec == VideoCodec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  if (!codec) return nullptr;
  const std::vector<uint8_t> record = makeDecoderConfigRecord(format.codec, format.parameterSets);
  if (record.empty()) return nullptr;
  CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) return nullptr;
  context->extradata = static_cast<uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!context->extradata) return nullptr;
  std::memcpy(context->extradata, record.data(), record.size());
  context->extradata_size = int(record.size());
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context->thread_type = FF_THREAD_SLICE;
  context->thread_count = sliceThreadCount(format.codec, format.height, std::thread::hardware_concurrency());
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
  return context;
}

class AvcodecDecoderSession final : public DecoderSession {
 public:
  AvcodecDecoderSession(CodecContextPtr context, PacketPtr packet, FramePtr frame,
                        const DecoderSessionOptions& options)
      : context_(std::move(context)),
        packet_(std::move(packet)),
        frame_(std::move(frame)),
        options_(options) {}

  ~AvcodecDecoderSession() override { invalidate(); }

  int32_t decodeFrame(EncodedSample sample, bool asynchronous, void* frameContext) override {
    {
      std::unique_lock lock(queueMutex_);
      if (invalid_) return kDecoderInvalidSession;
      if (asynchronous) {
        try {
          if (!worker_.joinable()) worker_ = std::thread([this] { runOutputThread(); });
          jobs_.push_back(Job{std::move(sample), frameContext});
        } catch (const std::exception&) {  // no thread or no memory: refused
          return kDecoderMalfunction;
        }
        queueChanged_.notify_all();
        return kDecoderOk;
      }
      // A synchronous frame follows any asynchronous ones still being decoded.
      queueChanged_.wait(lock, [this] { return jobs_.empty() && !busy_; });
      busy_ = true;
    }
    deliver(decode(sample), frameContext);
    std::lock_guard lock(queueMutex_);
    busy_ = false;
    queueChanged_.notify_all();
    return kDecoderOk;
  }

  void waitForAsynchronousFrames() override {
    std::unique_lock lock(queueMutex_);
    queueChanged_.wait(lock, [this] { return jobs_.empty() && !busy_; });
  }

  // Not to be called from an output callback.
  void invalidate() override {
    {
      std::lock_guard lock(queueMutex_);
      invalid_ = true;
      queueChanged_.notify_all();
    }
    // The output thread answers what is still queued with failures, then ends.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  }

  // libavcodec decodes as fast as it can and has no power mode; nothing to set.
  void setRealTime(bool) override {}
  void setMaximizePowerEfficiency(bool) override {}

 private:
  struct Job {
    EncodedSample sample;
    void* frameContext;
  };
  struct Output {
    int32_t status = kDecoderOk;
    PixelBufferRef image;
  };

  void runOutputThread() {
    std::unique_lock lock(queueMutex_);
    for (;;) {
      queueChanged_.wait(lock, [this] { return !jobs_.empty() || invalid_; });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      const bool cancelled = invalid_;
      lock.unlock();
      Output output = cancelled ? Output{kDecoderInvalidSession, nullptr} : decode(job.sample);
      job.sample.reset();
      deliver(output, job.frameContext);
      lock.lock();
      busy_ = false;
      queueChanged_.notify_all();
    }
  }

  void deliver(const Output& output, void* frameContext) {
    if (options_.output) options_.output(options_.outputContext, frameContext, output.status, output.image);
  }

  static void releaseSample(void* opaque, uint8_t*) { delete static_cast<EncodedSample*>(opaque); }

  // Decodes one access unit; the newest picture it yields is the output.
  Output decode(EncodedSample& sample) {
    if (sample.size() > size_t(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return {kDecoderBadData, nullptr};
    AVPacket* packet = packet_.get();
    av_packet_unref(packet);
    packet->data = const_cast<uint8_t*>(sample.data());
    packet->size = int(sample.size());
    packet->pts = sample.presentationTime();
    if (sample.ownsRelease()) {
      // Lend the memory without copying; libavcodec releases it when done with the packet.
      // Without a buffer reference libavcodec copies the bytes instead.
      std::unique_ptr<EncodedSample> owned(new (std::nothrow) EncodedSample(std::move(sample)));
      if (owned) {
        packet->buf = av_buffer_create(packet->data, size_t(packet->size) + kSampleTailPadding, releaseSample,
                                       owned.get(), AV_BUFFER_FLAG_READONLY);
        if (packet->buf) {
          owned.release();
        } else {
          sample = std::move(*owned);
        }
      }
    }

    const int sent = avcodec_send_packet(context_.get(), packet);
    av_packet_unref(packet);
    if (sent < 0) return {kDecoderBadData, nullptr};
    Output output;
    for (;;) {
      const int received = avcodec_receive_frame(context_.get(), frame_.get());
      if (received < 0) break;
      PixelBufferRef image;
      int32_t failure = kDecoderUnsupportedData;
      try {
        image = toNv12_.convert(*frame_);
      } catch (const std::bad_alloc&) {
        // This runs on the session's output thread: running out of memory is a failed output,
        // never an exception that would end the host process.
        failure = kDecoderMalfunction;
      }
      av_frame_unref(frame_.get());
      output = image ? Output{kDecoderOk, std::move(image)} : Output{failure, nullptr};
    }
    return output;  // status 0 without a picture when the access unit yielded none
  }

  CodecContextPtr context_;
  PacketPtr packet_;
  FramePtr frame_;
  const DecoderSessionOptions options_;
  FrameToNv12 toNv12_;

  std::mutex queueMutex_;
  std::condition_variable queueChanged_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool invalid_ = false;
  std::thread worker_;
};

class AvcodecDecoderBackend final : public DecoderBackend {
 public:
  AvcodecDecoderBackend() {
    // The library's host owns standard error; libavcodec's own diagnostics stay quiet.
    av_log_set_level(AV_LOG_QUIET);
  }

  std::shared_ptr<const VideoFormatDescription> createFormatDescription(
      VideoCodec codec, std::span<const std::span<const uint8_t>> parameterSets) override {
    auto format = std::make_shared<VideoFormatDescription>();
    format->codec = codec;
    for (std::span<const uint8_t> set : parameterSets)
      format->parameterSets.emplace_back(set.begin(), set.end());
    const PictureSize size = probeParameterSets(codec, format->parameterSets);
    if (size.width < 1 || size.height < 1) return nullptr;
    format->width = size.width;
    format->height = size.height;
    return format;
  }

  std::unique_ptr<DecoderSession> createSession(std::shared_ptr<const VideoFormatDescription> format,
                                                const DecoderSessionOptions& options) override {
    if (!format) return nullptr;
    CodecContextPtr context = openContext(*format);
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!context || !packet || !frame) return nullptr;
    return std::make_unique<AvcodecDecoderSession>(std::move(context), std::move(packet), std::move(frame),
                                                   options);
  }
};

}  // namespace

int sliceThreadCount(VideoCodec codec, int32_t height, unsigned cores) {
  if (codec == VideoCodec::H264) return 0;
  constexpr int32_t kOneThreadUpTo = 1088;  // 1080p as coded, in 16-line rows
  constexpr int32_t kLinesPerThread = 512;
  if (height <= kOneThreadUpTo) return 1;
  return int(std::clamp<int64_t>(height / kLinesPerThread, 1, std::max(1u, cores)));
}

std::shared_ptr<DecoderBackend> makeAvcodecDecoderBackend() {
  return std::make_shared<AvcodecDecoderBackend>();
}

std::shared_ptr<DecoderBackend> defaultDecoderBackend() {
  static const std::shared_ptr<DecoderBackend> backend = makeAvcodecDecoderBackend();
  return backend;
}

}  // namespace linkplatform

#if defined(__SANITIZE_THREAD__)
// libavcodec is not built with ThreadSanitizer: its slice threads hand work over through
// synchronisation the sanitizer cannot see, so races reported inside it are not ours.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:libavcodec.so\n";
}
#endif
