#pragma once
// `StreamDiagLog`: the optional timing log of one streaming session, for judging how smoothly a
// console stream runs. Turned on by CORVEL_PS5_DIAG=1 for normal (not silent) sessions, written to
// HOME/Library/Application Support/Tessavane/logs/ps5_stream_diag.log and rewritten by every
// session. In 5-second STAT windows it records how regularly frames arrive from the network and
// leave the decoder for the video region; it flags late frames (HITCH), gaps in the network's
// delivery (NET_GAP), decode errors and the core's lines about error correction, key frames and
// corruption.
//
// Threads: frames are recorded by the thread that presents them, which is the only one that
// writes to the file during the session; the network thread, the decoder's error callbacks and
// the core's logging threads only count and queue finished lines (at most 12), so they never wait
// on file output. The host thread opens and closes the log. One mutex serialises all of them.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace bridge {

// Steady-clock microseconds; a session's clock can be replaced in tests.
using SteadyClock = std::function<int64_t()>;
int64_t steadyClockMicros();

// One presented frame.
struct PresentTelemetrySample {
  uint64_t sequence = 0;
  int64_t arrivalUs = 0;  // when the encoded frame arrived (steady clock), 0 unknown
  int64_t decodeUs = 0;
  int64_t copyUs = 0;
  int64_t drawUs = 0;
  int64_t presentUs = 0;
  int64_t gapUs = 0;  // since the previous presented frame, 0 unknown
  int32_t queueDepth = 0;
  int32_t refreshHz = 0;
  int32_t dropped = 0;  // 1 when the frame was dropped
};

// What the SESSION line says about the stream asked of the console.
struct DiagSessionInfo {
  bool silent = false;
  int32_t width = 0;
  int32_t height = 0;
  int32_t fps = 0;
  int32_t bitrateKbps = 0;
  const char* codec = "H264";  // "H264", "HEVC" or "HEVC-HDR"
  bool autoDowngrade = true;
  bool idrOnFec = true;
  double packetLossMax = 0.05;
};

class StreamDiagLog {
 public:
  static constexpr int32_t kLineCap = 600;
  static constexpr size_t kMaxPendingLines = 12;
  static constexpr size_t kMaxGapSamples = 400;
  static constexpr int64_t kStatWindowUs = 5'000'000;
  static constexpr int32_t kMinFrameRate = 15;

  explicit StreamDiagLog(SteadyClock clock = steadyClockMicros);
  ~StreamDiagLog();
  StreamDiagLog(const StreamDiagLog&) = delete;
  StreamDiagLog& operator=(const StreamDiagLog&) = delete;

  // The file this user's log goes to, or empty when the environment does not ask for one.
  static std::string enabledPath(bool silent);

  // Closes any earlier log, then, when enabled, truncates the file and writes the SESSION line.
  void open(const DiagSessionInfo& info);
  // Writes what is pending, the last window's STAT line (when it saw frames) and the END line.
  void close();
  // True while the file is open for this session.
  bool ready() const { return ready_.load(std::memory_order_acquire); }

  // A frame left for the video region (the presenting thread writes the pending lines here).
  void recordPresented(const PresentTelemetrySample& sample);
  // The core delivered an encoded frame; `queueLength` after it was queued.
  void noteVideoCallback(int64_t arrivalUs, int32_t framesLost, bool recovered, size_t queueLength);
  void noteDecodeError(int32_t consecutiveErrors, bool keyFrameRequested);
  // A line of the core's session log: errors and warnings are all kept, other lines only when
  // they name error correction, key frames, corruption, missing data, a downgrade or the BANG.
  void noteCoreLine(bool errorOrWarning, const char* text);

 private:
  struct Window {
    int32_t videoCallbacks = 0;
    int32_t presented = 0;
    int32_t lost = 0;
    int32_t fecSuccesses = 0;
    int32_t fecFailures = 0;
    int32_t keyFrameRequests = 0;
    int32_t decodeErrors = 0;
    int32_t dropped = 0;
    int32_t queueMax = 0;
    int64_t videoGapMaxUs = 0;
    int64_t decodeMaxUs = 0;
    int64_t copyMaxUs = 0;
    int64_t drawMaxUs = 0;
    int64_t presentMaxUs = 0;
    int64_t gapMaxUs = 0;
  };

  void closeLocked();
  long long stampMsLocked(int64_t nowUs) const;
  void queueLocked(std::string line);
  void writeLineLocked(const std::string& line);
  bool writePendingLocked();
  void writeStatLocked(int64_t nowUs, int32_t refreshHz);

  const SteadyClock clock_;
  std::atomic<bool> ready_ = false;

  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  int32_t frameRate_ = 60;
  int64_t targetIntervalUs_ = 1'000'000 / 60;
  int64_t sessionStartUs_ = 0;
  int64_t windowStartUs_ = 0;
  int64_t lastVideoCallbackUs_ = 0;
  uint64_t totalPresented_ = 0;
  int32_t linesWritten_ = 0;
  Window window_;
  std::vector<int64_t> gapSamples_;
  std::deque<std::string> pending_;
};

}  // namespace bridge
