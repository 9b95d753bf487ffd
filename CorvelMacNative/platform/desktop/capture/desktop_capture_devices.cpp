/*
 * Joins the device sources into one catalogue and runs capture sessions on the devices found
 * there. A session takes one input, then one output of the same media type, and only then can
 * start. Samples arrive on the capture's thread, pass the late-frame check and are queued for the
 * delegate. The flags that this path reads live in a shared State, which the queued work keeps
 * alive even after the session is gone.
 */
#include "CorvelMacNative/platform/desktop/capture/desktop_capture_devices.h"

#include <atomic>
#include <mutex>

namespace platform::desktop {

namespace {

// The external type is searched under its current and its older name.
bool typeSearched(const std::string& deviceType, const std::vector<std::string>& searched) {
  for (const std::string& type : searched) {
    if (type == deviceType) return true;
    // Works one way: a search for the older name finds a device of the current type, not the
    // reverse. An empty search list matches nothing.
    if (deviceType == kDeviceTypeExternal && type == kDeviceTypeExternalUnknown) return true;
  }
  return false;
}

class Session final : public CaptureSession {
 public:
  ~Session() override { stopRunning(); }

  // Changes take effect as they are made, so there is nothing to gather or commit.
  void beginConfiguration() override {}
  void commitConfiguration() override {}

  bool addDeviceInput(const std::shared_ptr<CaptureDevice>& device) override {
    auto own = std::dynamic_pointer_cast<DesktopCaptureDevice>(device);
    // A null device, one of another class or a second input is refused.
    if (!own || device_) return false;
    device_ = std::move(own);
    return true;
  }

  bool addVideoDataOutput(const VideoDataOutputSettings& settings,
                          std::weak_ptr<SampleBufferDelegate> delegate,
                          std::shared_ptr<Queue> queue) override {
    // Frames are delivered as BGRA only.
    if (settings.pixelFormat != fourCharCode("BGRA")) return false;
    // The settings are stored only once the output is accepted, so a refused call leaves the
    // session as it was.
    if (!addOutput(MediaType::video, std::move(delegate), std::move(queue))) return false;
    state_->discardsLate = settings.alwaysDiscardsLateVideoFrames;
    return true;
  }

  bool addAudioDataOutput(const AudioDataOutputSettings& settings,
                          std::weak_ptr<SampleBufferDelegate> delegate,
                          std::shared_ptr<Queue> queue) override {
    if (!addOutput(MediaType::audio, std::move(delegate), std::move(queue))) return false;
    audioSettings_ = settings;
    // Sound is never dropped: every piece reaches the delegate in order.
    state_->discardsLate = false;
    return true;
  }

  void setRuntimeErrorObserver(std::function<void(const SessionRuntimeError&)> observer) override {
    std::lock_guard lock(state_->mutex);
    state_->observer = std::move(observer);
  }

  void startRunning() override {
    // Does nothing while a capture is open. After a failed open opened_ stays null, so a later
    // call tries again.
    if (!device_ || !queue_ || opened_) return;
    opened_ = device_->open(audioSettings_);
    if (!opened_) {
      state_->report({"Cannot open " + device_->localizedName(), 0});
      return;
    }
    CaptureSink sink;
    sink.deliver = [state = state_, queue = queue_,
                    delegate = delegate_](std::shared_ptr<const SampleBuffer> sample) {
      // A frame that comes while the delegate is still busy with the last one is dropped when the
      // output discards late frames.
      if (state->discardsLate && state->busy.exchange(true)) return;
      queue->async([state, delegate, sample = std::move(sample)] {
        if (state->running.load()) {
          if (std::shared_ptr<SampleBufferDelegate> receiver = delegate.lock())
            receiver->captureOutputDidOutputSampleBuffer(sample);
        }
        // Cleared even when the sample was skipped; otherwise busy would stay set and block every
        // frame after a restart.
        state->busy.store(false);
      });
    };
    sink.runtimeError = [state = state_](const SessionRuntimeError& error) { state->report(error); };
    // Set before start(), because the first sample may come at once and would be skipped if
    // running were still false.
    state_->running.store(true);
    opened_->start(std::move(sink));
  }

  void stopRunning() override {
    // Cleared first, so that samples still waiting in the queue are skipped when their turn comes.
    state_->running.store(false);
    if (opened_) opened_->stop();
    opened_.reset();
  }

 private:
  struct State {
    std::atomic<bool> running{false};
    std::atomic<bool> busy{false};
    bool discardsLate = true;
    std::mutex mutex;
    std::function<void(const SessionRuntimeError&)> observer;

    void report(const SessionRuntimeError& error) {
      // The observer is copied under the lock and called outside it, so it may itself replace the
      // observer without a deadlock.
      std::function<void(const SessionRuntimeError&)> told;
      {
        std::lock_guard lock(mutex);
        told = observer;
      }
      if (told) told(error);
    }
  };

  bool addOutput(MediaType mediaType, std::weak_ptr<SampleBufferDelegate> delegate,
                 std::shared_ptr<Queue> queue) {
    // The input must come first, since its media type is compared here. A set queue_ marks the
    // single output as taken; as startRunning() also needs queue_, discardsLate is never written
    // once a capture has run.
    if (!device_ || !queue || queue_ || device_->mediaType() != mediaType) return false;
    delegate_ = std::move(delegate);
    queue_ = std::move(queue);
    return true;
  }

  std::shared_ptr<DesktopCaptureDevice> device_;
  std::weak_ptr<SampleBufferDelegate> delegate_;
  std::shared_ptr<Queue> queue_;
  AudioDataOutputSettings audioSettings_;
  std::unique_ptr<OpenedDevice> opened_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

DesktopCaptureDevices::DesktopCaptureDevices(std::vector<std::shared_ptr<DeviceSource>> sources)
    : sources_(std::move(sources)) {}

std::vector<std::shared_ptr<CaptureDevice>> DesktopCaptureDevices::discover(
    const std::vector<std::string>& deviceTypes, MediaType mediaType) {
  std::vector<std::shared_ptr<CaptureDevice>> found;
  for (const auto& source : sources_) {
    if (source->mediaType() != mediaType) continue;
    for (auto& device : source->devices()) {
      if (typeSearched(device->deviceType(), deviceTypes)) found.push_back(std::move(device));
    }
  }
  return found;
}

std::shared_ptr<CaptureDevice> DesktopCaptureDevices::deviceWithUniqueID(const std::string& uniqueID) {
  for (const auto& source : sources_) {
    // Lists every source afresh until one matches, so an unknown id costs a full listing of them
    // all.
    for (auto& device : source->devices()) {
      if (device->uniqueID() == uniqueID) return device;
    }
  }
  return nullptr;
}

std::shared_ptr<CaptureDevice> DesktopCaptureDevices::defaultDevice(MediaType mediaType) {
  for (const auto& source : sources_) {
    if (source->mediaType() != mediaType) continue;
    // A source of the right type without a default passes the question on to the next.
    if (auto device = source->defaultDevice()) return device;
  }
  return nullptr;
}

std::shared_ptr<CaptureSession> DesktopCaptureDevices::makeSession() { return std::make_shared<Session>(); }

}  // namespace platform::desktop
