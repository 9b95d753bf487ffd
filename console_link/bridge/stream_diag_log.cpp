/*
 * Collects timing and error figures of a running stream and writes them as text lines to a log
 * file. Calls from the network, decoder and core logging threads update the current window's
 * counters and queue finished lines; recordPresented() drains that queue to the file, adds its own
 * late-frame line and closes a window once it is old enough. open() resets all counters before it
 * marks the log ready, and close() writes what remains. The helpers ending in Locked expect the
 * caller to hold the mutex, which is not recursive.
 */
#include "console_link/bridge/stream_diag_log.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace bridge {

namespace {

// Lines other than errors and warnings are kept only when they name one of these.
constexpr const char* kCoreKeywords[] = {"FEC", "IDR", "corrupt", "Missing", "downgrade", "bang"};

// HITCH: a presented frame later than 1.55 target intervals; NET_GAP: a network delivery later
// than 1.75 intervals. Integer arithmetic, as the thresholds are documented.
constexpr int64_t kHitchPercent = 155;
// Percent of the target interval: at 60 fps that is 16666 us, so a gap is reported above 16666 *
// 175 / 100 = 29165 us.
constexpr int64_t kNetGapPercent = 175;

// The attribute lets the compiler check the arguments against the format string, as it does for
// printf.
std::string formatLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The first vsnprintf call only measures and uses up its argument list, so the second one needs
  // a copy of its own.
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (length > 0) {
    // One extra byte holds the terminator that vsnprintf writes; the later resize removes it from
    // the string. An empty or failed format leaves the text empty.
    text.resize(size_t(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(size_t(length));
  }
  va_end(again);
  return text;
}

double toMs(int64_t us) { return double(us) / 1000.0; }

void raise(int64_t& maximum, int64_t value) { maximum = std::max(maximum, value); }

// The match is a case-sensitive substring search, so "idr" in lower case does not count.
bool containsAny(const char* text) {
  return std::any_of(std::begin(kCoreKeywords), std::end(kCoreKeywords),
                     [&](const char* keyword) { return std::strstr(text, keyword) != nullptr; });
}

// Folders are made without looking at the results: existing ones are fine, and a failure shows
// as a file that cannot be opened. A Linux home has no Library folders; they are made private to
// the user, as a macOS home has them.
void makeLogFolders(const std::string& home) {
  const std::string library = home + "/Library";
  const std::string support = library + "/Application Support";
  const std::string product = support + "/Tessavane";
  ::mkdir(library.c_str(), 0700);
  ::mkdir(support.c_str(), 0700);
  ::mkdir(product.c_str(), 0755);
  ::mkdir((product + "/logs").c_str(), 0755);
}

}  // namespace

int64_t steadyClockMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

StreamDiagLog::StreamDiagLog(SteadyClock clock) : clock_(std::move(clock)) {}

StreamDiagLog::~StreamDiagLog() { close(); }

std::string StreamDiagLog::enabledPath(bool silent) {
  const char* diag = std::getenv("CORVEL_PS5_DIAG");
  if (!diag || diag[0] != '1' || silent) return {};
  const char* home = std::getenv("HOME");
  if (!home || home[0] == '\0') return {};
  return std::string(home) + "/Library/Application Support/Tessavane/logs/ps5_stream_diag.log";
}

void StreamDiagLog::open(const DiagSessionInfo& info) {
  // Must run before the lock below is taken, because close() locks the same mutex.
  close();
  const std::string path = enabledPath(info.silent);
  if (path.empty()) return;
  // HOME is known to be set here: enabledPath() returns an empty path without it.
  makeLogFolders(std::getenv("HOME"));
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return;

  std::lock_guard lock(mutex_);
  file_ = file;
  // The floor of 15 also keeps the division below away from zero: an fps of 0 gives an interval of
  // 66666 us.
  frameRate_ = std::max(info.fps, kMinFrameRate);
  targetIntervalUs_ = 1'000'000 / frameRate_;
  sessionStartUs_ = windowStartUs_ = clock_();
  // Zero means no earlier delivery, so the first frame of a session yields no gap.
  lastVideoCallbackUs_ = 0;
  totalPresented_ = 0;
  linesWritten_ = 0;
  window_ = Window{};
  gapSamples_.clear();
  pending_.clear();
  writeLineLocked(
      formatLine("[SESSION] console_link v2.8 (macOS) | %dx%d@%dfps | %d kbps | codec=%s | "
                 "auto_downgrade=%d | idr_on_fec=%d | pkt_loss_max=%.2f | decoder=%s",
                 info.width, info.height, frameRate_, info.bitrateKbps, info.codec,
                 info.autoDowngrade ? 1 : 0, info.idrOnFec ? 1 : 0, info.packetLossMax, "VideoToolbox"));
  std::fflush(file_);
  // Set last, so that a thread which sees the log as ready finds it fully reset.
  ready_.store(true, std::memory_order_release);
}

void StreamDiagLog::close() {
  // Cleared before the lock, so new callers turn away early. Those already past the check wait for
  // the mutex and then find no file.
  ready_.store(false, std::memory_order_release);
  std::lock_guard lock(mutex_);
  closeLocked();
  pending_.clear();
}

void StreamDiagLog::closeLocked() {
  // Makes a repeated close harmless, which open() and the destructor rely on.
  if (!file_) return;
  writePendingLocked();
  // No frame belongs to this final line, so its refresh rate is given as 0.
  if (window_.presented > 0 || window_.videoCallbacks > 0) writeStatLocked(clock_(), 0);
  writeLineLocked(formatLine("[END] total_presented=%llu", static_cast<unsigned long long>(totalPresented_)));
  std::fflush(file_);
  std::fclose(file_);
  file_ = nullptr;
}

// Counts one frame, then writes in order of time: queued lines, a HITCH line if the gap was late,
// and a STAT line if the window is over. At 60 fps a gap counts as late above 16666 * 155 / 100 =
// 25832 us.
void StreamDiagLog::recordPresented(const PresentTelemetrySample& sample) {
  std::lock_guard lock(mutex_);
  if (!file_) return;
  const int64_t now = clock_();
  ++window_.presented;
  if (sample.dropped == 1) ++window_.dropped;
  raise(window_.decodeMaxUs, sample.decodeUs);
  raise(window_.copyMaxUs, sample.copyUs);
  raise(window_.drawMaxUs, sample.drawUs);
  raise(window_.presentMaxUs, sample.presentUs);
  raise(window_.gapMaxUs, sample.gapUs);
  // Unknown gaps are left out of the percentile. Past 400 samples only the maximum still follows
  // new gaps.
  if (sample.gapUs > 0 && gapSamples_.size() < kMaxGapSamples) gapSamples_.push_back(sample.gapUs);

  bool wrote = writePendingLocked();
  // The first frames of a stream come as the decoder starts: their gaps say nothing.
  if (totalPresented_ >= 10 && sample.gapUs > targetIntervalUs_ * kHitchPercent / 100) {
    // An unknown arrival time, or one not before now, is shown as 0 instead of a meaningless
    // delay.
    const int64_t e2eUs = sample.arrivalUs > 0 && sample.arrivalUs < now ? now - sample.arrivalUs : 0;
    writeLineLocked(
        formatLine("[+%lldms HITCH] seq=%llu gap=%.1fms (target=%.1fms) | dec=%.2fms copy=%.2fms draw=%.2fms "
                   "pres=%.2fms e2e=%.1fms | q=%d hz=%d drop=%d",
                   stampMsLocked(now), static_cast<unsigned long long>(sample.sequence), toMs(sample.gapUs),
                   toMs(targetIntervalUs_), toMs(sample.decodeUs), toMs(sample.copyUs), toMs(sample.drawUs),
                   toMs(sample.presentUs), toMs(e2eUs), sample.queueDepth, sample.refreshHz, sample.dropped));
    wrote = true;
  }
  ++totalPresented_;
  // Checked only when a frame is presented, so a stalled stream stretches the window; the STAT
  // line therefore prints its real length.
  if (now - windowStartUs_ >= kStatWindowUs) {
    writeStatLocked(now, sample.refreshHz);
    wrote = true;
  }
  // One flush covers everything this frame caused, and frames that wrote nothing cost no file
  // output.
  if (wrote) std::fflush(file_);
}

void StreamDiagLog::noteVideoCallback(int64_t arrivalUs, int32_t framesLost, bool recovered,
                                      size_t queueLength) {
  std::lock_guard lock(mutex_);
  if (!file_) return;
  ++window_.videoCallbacks;
  // The lost counts come from the network: the sum stops at the counter's range.
  if (framesLost > 0)
    window_.lost = int32_t(std::min<int64_t>(int64_t(window_.lost) + framesLost, INT32_MAX));
  // Limited in size_t first, so the narrowing to int32_t cannot wrap.
  window_.queueMax = std::max(window_.queueMax, int32_t(std::min<size_t>(queueLength, INT32_MAX)));
  if (lastVideoCallbackUs_ > 0) {
    // An arrival time earlier than the previous one counts as no gap.
    const int64_t gap = std::max<int64_t>(arrivalUs - lastVideoCallbackUs_, 0);
    raise(window_.videoGapMaxUs, gap);
    if (gap > targetIntervalUs_ * kNetGapPercent / 100) {
      queueLocked(formatLine("[+%lldms NET_GAP] vcb_gap=%.1fms lost=%d rec=%d q=%zu", stampMsLocked(clock_()),
                             toMs(gap), framesLost, recovered ? 1 : 0, queueLength));
    }
  }
  lastVideoCallbackUs_ = arrivalUs;
}

void StreamDiagLog::noteDecodeError(int32_t consecutiveErrors, bool keyFrameRequested) {
  std::lock_guard lock(mutex_);
  if (!file_) return;
  ++window_.decodeErrors;
  if (keyFrameRequested) ++window_.keyFrameRequests;
  queueLocked(formatLine("[+%lldms DEC_ERR] consecutive=%d idr_sent=%d", stampMsLocked(clock_()),
                         consecutiveErrors, keyFrameRequested ? 1 : 0));
}

void StreamDiagLog::noteCoreLine(bool errorOrWarning, const char* text) {
  // Tested without the mutex, so that logging threads pay almost nothing while the log is off.
  if (!ready() || !text || text[0] == '\0') return;
  if (!errorOrWarning && !containsAny(text)) return;
  std::lock_guard lock(mutex_);
  if (!file_) return;
  // Successful corrections are only counted and appear as fec_ok in the STAT line; a line for each
  // would crowd out the rarer events.
  if (std::strstr(text, "FEC successful")) {
    ++window_.fecSuccesses;
    return;
  }
  // An attempt is followed up by its outcome, so the announcement itself is neither counted nor
  // queued.
  if (std::strstr(text, "attempting FEC")) return;
  if (std::strstr(text, "FEC failed")) ++window_.fecFailures;
  if (std::strstr(text, "requesting IDR") || std::strstr(text, "waiting for IDR")) ++window_.keyFrameRequests;
  // At most 240 bytes of the core's text are kept, which bounds the size of a queued line.
  queueLocked(formatLine("[+%lldms CORE] %.240s", stampMsLocked(clock_()), text));
}

long long StreamDiagLog::stampMsLocked(int64_t nowUs) const {
  return static_cast<long long>(std::max<int64_t>(nowUs - sessionStartUs_, 0) / 1000);
}

// When 12 lines are waiting, the new one is dropped and the older ones stay. The window counters
// were already raised, so the STAT line still includes the event.
void StreamDiagLog::queueLocked(std::string line) {
  if (pending_.size() < kMaxPendingLines) pending_.push_back(std::move(line));
}

void StreamDiagLog::writeLineLocked(const std::string& line) {
  if (!file_ || linesWritten_ >= kLineCap) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fputc('\n', file_);
  if (++linesWritten_ == kLineCap)
    std::fprintf(file_, "[LOG_CAP] Reached %d line cap for this session.\n", kLineCap);
}

// Tells the caller whether anything was waiting, so it knows if a flush is due.
bool StreamDiagLog::writePendingLocked() {
  const bool any = !pending_.empty();
  for (const std::string& line : pending_) writeLineLocked(line);
  pending_.clear();
  return any;
}

void StreamDiagLog::writeStatLocked(int64_t nowUs, int32_t refreshHz) {
  double gapP95Ms = 0;
  if (!gapSamples_.empty()) {
    std::sort(gapSamples_.begin(), gapSamples_.end());
    const size_t n = gapSamples_.size();
    // With 300 samples this picks index 285 of the sorted gaps; with a single sample it picks
    // index 0.
    gapP95Ms = toMs(gapSamples_[std::min(n * 95 / 100, n - 1)]);
  }
  // The lower bound of 0.1 s avoids a division by zero and absurd rates when the log closes just
  // after a window began.
  const double seconds = std::max(double(nowUs - windowStartUs_) / 1'000'000.0, 0.1);
  writeLineLocked(formatLine(
      "[+%lldms STAT %.1fs] vcb=%.1ffps pres=%.1ffps hz=%d | gap_p95=%.1fms gap_max=%.1fms vcb_max=%.1fms | "
      "dec_max=%.2fms copy_max=%.2fms draw_max=%.2fms pres_max=%.2fms | q_max=%d drop=%d lost=%d fec_ok=%d "
      "fec_fail=%d idr=%d dec_err=%d",
      stampMsLocked(nowUs), seconds, window_.videoCallbacks / seconds, window_.presented / seconds, refreshHz,
      gapP95Ms, toMs(window_.gapMaxUs), toMs(window_.videoGapMaxUs), toMs(window_.decodeMaxUs),
      toMs(window_.copyMaxUs), toMs(window_.drawMaxUs), toMs(window_.presentMaxUs), window_.queueMax,
      window_.dropped, window_.lost, window_.fecSuccesses, window_.fecFailures, window_.keyFrameRequests,
      window_.decodeErrors));
  // The next window starts now and not at a fixed multiple of five seconds, so rates always refer
  // to the time really covered.
  windowStartUs_ = nowUs;
  window_ = Window{};
  gapSamples_.clear();
}

}  // namespace bridge
