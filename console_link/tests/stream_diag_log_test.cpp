// The stream diagnostics log: when it is written and where, every line as a reader of the file
// sees it, the thresholds of late frames and network gaps on a clock the test moves, the limits
// that bound the file and the memory, and the session's feeds (video callbacks, decode errors,
// decoded frames and the core's log lines).
#include "console_link/bridge/stream_diag_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console_link/bridge/stream_session.h"
#include "console_link/core/base/log.h"
#include "console_link/platform/pixel_buffer.h"
#include "console_link/platform/testing/fake_decoder_backend.h"
#include "testing/test_support/temp_folder.h"
#include "testing/test_support/video_shm_test_region.h"

namespace {

using bridge::DiagSessionInfo;
using bridge::PresentTelemetrySample;
using bridge::StreamDiagLog;
using bridge::StreamSession;
using video_region_test::ScopedEnv;
using video_region_test::ScopedRegionName;

// Starting far from zero leaves room for times before the open, and makes a raw clock value in the
// file easy to tell from the offsets the lines should carry, such as +41ms.
constexpr int64_t kStartUs = 1'000'000'000;

// A steady clock that moves only when the test moves it.
struct ManualClock {
  // Atomic, so that a thread reading the clock through the returned function does not race with
  // the test moving it.
  std::atomic<int64_t> now{kStartUs};
  bridge::SteadyClock function() {
    // The function holds a pointer to this clock, not a copy of the time. The clock must therefore
    // outlive the log or session it is given to, which is why the tests declare it first.
    return [this] { return now.load(); };
  }
  void advance(int64_t us) { now += us; }
};

// HOME in a fresh folder and the log asked for.
struct DiagHome {
  // Member order matters here: home is built from folder.path(), so the folder has to come before
  // it. Destruction runs the other way round, and the two environment guards end before the folder
  // does.
  test_support::TempFolder folder;
  ScopedEnv home{"HOME", folder.path()};
  ScopedEnv diag{"CORVEL_PS5_DIAG", "1"};

  std::string logPath() const {
    return folder.path() + "/Library/Application Support/Tessavane/logs/ps5_stream_diag.log";
  }
  bool exists() const { return ::access(logPath().c_str(), F_OK) == 0; }
  std::string text() const {
    // The file is opened afresh on each call, so a test sees just what has been flushed by then.
    // The checks made while a log is still open depend on this.
    std::ifstream in(logPath(), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // The lines without their line feeds; the file must end with one.
  std::vector<std::string> lines() const {
    const std::string all = text();
    // An expectation and not an assertion, since a function that returns a value cannot use
    // ASSERT. A cut-off last line is reported and the lines are still returned for the later
    // checks.
    EXPECT_TRUE(all.empty() || all.back() == '\n') << "the last line is unfinished";
    std::vector<std::string> result;
    std::stringstream in(all);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
};

// Counts matching lines, not matches, so a line that holds the text twice counts once. Callers
// pass the tag with its leading blank or its bracket to keep message text from matching.
size_t countWith(const std::vector<std::string>& lines, const std::string& kind) {
  return size_t(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& line) { return line.find(kind) != std::string::npos; }));
}

// The value of "name=" in a line, up to the next blank or unit.
std::string field(const std::string& line, const std::string& name) {
  // The blank in front and the equals sign behind make the name match whole: "idr" finds " idr=1"
  // but not "idr_sent=1" or "idr_on_fec=1".
  const size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return "";
  // The 2 skips the blank and the equals sign around the name.
  const size_t begin = at + name.size() + 2;
  // "gap_p95=16.7ms" gives "16.7", as the value ends at the m. For the last field of a line
  // nothing is found, and npos minus begin is a length so large that substr takes the rest, as
  // with "dec_err=20".
  return line.substr(begin, line.find_first_of(" m", begin) - begin);
}

std::string lineWith(const std::vector<std::string>& lines, const std::string& kind) {
  for (const std::string& line : lines)
    if (line.find(kind) != std::string::npos) return line;
  // An empty result also makes field() return an empty string, so a missing line shows up as a
  // failed comparison and not as a crash.
  return "";
}

DiagSessionInfo info(int32_t fps = 60) {
  DiagSessionInfo i;
  i.width = 1920;
  i.height = 1080;
  i.fps = fps;
  i.bitrateKbps = 20000;
  i.codec = "HEVC";
  return i;
}

// Width, height and bitrate stay 0 here, and the session line then shows 1920x1080 and 20000 kbps;
// fps 0 shows as 60. In flags, 2 turns auto_downgrade off and 4 turns idr_on_fec off, as the cases
// of TheSessionLine show.
StreamSessionConfig config(int32_t fps = 0, int32_t codec = 1, int32_t isPs5 = 1, uint32_t flags = 0) {
  StreamSessionConfig c{};
  c.host = "127.0.0.1";
  c.fps = fps;
  c.codec = codec;
  c.isPs5 = isPs5;
  c.flags = flags;
  return c;
}

// The session keeps using the clock it is given, so the caller's clock must live longer than the
// returned pointer. Resetting that pointer is how the tests close the log.
std::unique_ptr<StreamSession> session(ManualClock& clock, const StreamSessionConfig& c = config()) {
  return std::make_unique<StreamSession>(c, std::make_shared<linkplatform::FakeDecoderBackend>(),
                                         clock.function());
}

linkplatform::PixelBufferRef picture() {
  linkplatform::PixelBufferRef p = linkplatform::PixelBuffer::create(16, 16, linkplatform::kPixelFormat420v);
  // The fill goes by bytes per row and not by the width of 16, because rows of a pixel buffer may
  // be padded.
  std::memset(p->baseAddressOfPlane(0), 100, p->bytesPerRowOfPlane(0) * 16);
  // 128 is the neutral chroma value, which makes the picture a plain grey. The chroma plane of a
  // 4:2:0 picture has half the rows, hence the height is asked for.
  std::memset(p->baseAddressOfPlane(1), 128, p->bytesPerRowOfPlane(1) * p->heightOfPlane(1));
  return p;
}

// Hands the session a frame the way a decoder would, through the static callback with the session
// as its user pointer. The time of presentation is not passed in; it comes from the session's
// clock, so advance that first.
void decoded(StreamSession& s, int64_t arrivalUs = 0, int64_t decodeUs = 0) {
  StreamSession::onDecodedFrame(picture(), 16, 16, 0, false, arrivalUs, decodeUs, &s);
}

const std::vector<uint8_t> kUnit = {0, 0, 0, 1, 0x26, 0x01, 0xAF, 0x10};

bool videoSample(StreamSession& s, int32_t lost = 0, bool recovered = false) {
  return StreamSession::onVideoSample(kUnit.data(), kUnit.size(), lost, recovered, &s);
}

mode_t withUmask(mode_t mode) {
  // The mask can be read only by setting it, so it is set to 0 and put back at once. It belongs to
  // the whole process: no other thread should create files meanwhile. With a mask of 077, a mode
  // of 0755 comes out as 0700.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~mask;
}

TEST(StreamDiagLogOpen, TheEnvironmentAndTheSessionDecide) {
  struct Case {
    const char* name;
    const char* diag;  // null: unset
    const char* home;  // null: unset; "temp": a fresh folder
    bool silent;
    bool written;
  };
  const Case cases[] = {
      {"1", "1", "temp", false, true},
      {"1x begins with 1", "1x", "temp", false, true},
      {"10 begins with 1", "10", "temp", false, true},
      {"0", "0", "temp", false, false},
      {"empty", "", "temp", false, false},
      {"true is not 1", "true", "temp", false, false},
      {"unset", nullptr, "temp", false, false},
      {"a silent session", "1", "temp", true, false},
      {"HOME empty", "1", "", false, false},
      {"HOME unset", "1", nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagHome where;
    // DiagHome has already set both variables; these inner guards override them for the case.
    // Where a variable must be unset, the guard is made first and unsetenv follows, as a guard
    // made afterwards would set it again.
    ScopedEnv diag("CORVEL_PS5_DIAG", c.diag ? c.diag : "");
    if (!c.diag) ::unsetenv("CORVEL_PS5_DIAG");
    ScopedEnv home("HOME", c.home && std::string(c.home) == "temp" ? where.folder.path() : "");
    if (!c.home) ::unsetenv("HOME");
    ManualClock clock;
    StreamSessionConfig cfg = config();
    cfg.silent = c.silent ? 1 : 0;
    auto s = session(clock, cfg);
    s->openDiagLog();
    // Checked before the session ends, because the file has to exist from the open on and not just
    // once a frame or the close writes to it.
    EXPECT_EQ(where.exists(), c.written);
    s.reset();
    if (c.written) {
      const std::vector<std::string> lines = where.lines();
      // With no frame in between, a session that opens and closes leaves the [SESSION] line and
      // the [END] line.
      ASSERT_EQ(lines.size(), 2u);
      // rfind with position 0 can match only at the very start, so this is a prefix test.
      EXPECT_EQ(lines[0].rfind("[SESSION] ", 0), 0u);
    }
  }
}

// The line has to show the values the session runs with, not those asked for. So the cases ask for
// a rate that is too low, a negative bitrate, an unknown codec number and HDR without the PS5
// flag.
TEST(StreamDiagLogOpen, TheSessionLine) {
  struct Case {
    const char* name;
    StreamSessionConfig config;
    const char* line;
  };
  StreamSessionConfig small = config(10);
  small.width = 1280;
  small.height = 720;
  small.bitrateKbps = 5000;
  // Codec 2 with isPs5 at 0 must still come out as HEVC-HDR, and the bitrate of -3 set below must
  // fall back to 20000.
  StreamSessionConfig hdrOff = config(0, 2, 0, 2);
  hdrOff.bitrateKbps = -3;
  const Case cases[] = {
      {"fps 10 is logged as 15", small,
       "[SESSION] console_link v2.8 (macOS) | 1280x720@15fps | 5000 kbps | codec=HEVC | auto_downgrade=1 | "
       "idr_on_fec=1 | pkt_loss_max=0.05 | decoder=VideoToolbox"},
      {"a PS4 asks for H.264", config(0, 0, 0),
       "[SESSION] console_link v2.8 (macOS) | 1920x1080@60fps | 20000 kbps | codec=H264 | auto_downgrade=1 | "
       "idr_on_fec=1 | pkt_loss_max=0.05 | decoder=VideoToolbox"},
      {"HDR makes a PS5; no downgrade", hdrOff,
       "[SESSION] console_link v2.8 (macOS) | 1920x1080@60fps | 20000 kbps | codec=HEVC-HDR | "
       "auto_downgrade=0 | idr_on_fec=1 | pkt_loss_max=0.05 | decoder=VideoToolbox"},
      {"H.264 on a PS5; no key-frame requests", config(30, 0, 1, 4),
       "[SESSION] console_link v2.8 (macOS) | 1920x1080@30fps | 20000 kbps | codec=H264 | auto_downgrade=1 | "
       "idr_on_fec=0 | pkt_loss_max=0.05 | decoder=VideoToolbox"},
      {"another codec is HEVC", config(0, 7, 1, 7),
       "[SESSION] console_link v2.8 (macOS) | 1920x1080@60fps | 20000 kbps | codec=HEVC | auto_downgrade=0 | "
       "idr_on_fec=0 | pkt_loss_max=0.05 | decoder=VideoToolbox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagHome home;
    ManualClock clock;
    auto s = session(clock, c.config);
    s->openDiagLog();
    s.reset();
    const std::vector<std::string> lines = home.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.line);
    EXPECT_EQ(lines[1], "[END] total_presented=0") << "a close right after the open";
  }
}

TEST(StreamDiagLogOpen, FoldersAndTheFile) {
  {
    SCOPED_TRACE("a home without Library folders");
    DiagHome home;
    StreamDiagLog log;
    log.open(info());
    EXPECT_TRUE(log.ready());
    struct Folder {
      const char* path;
      mode_t mode;
    };
    // The two Library folders are expected to be private to the user and the two below them
    // readable by others. Both modes are what mkdir is asked for, so the process's umask still has
    // to be taken off.
    for (const Folder& f : {Folder{"/Library", 0700}, Folder{"/Library/Application Support", 0700},
                            Folder{"/Library/Application Support/Tessavane", 0755},
                            Folder{"/Library/Application Support/Tessavane/logs", 0755}}) {
      struct stat st {};
      ASSERT_EQ(::stat((home.folder.path() + f.path).c_str(), &st), 0) << f.path;
      // st_mode also holds the file type; 0777 keeps the permission bits alone.
      EXPECT_EQ(st.st_mode & 0777, withUmask(f.mode)) << f.path;
    }
  }
  {
    SCOPED_TRACE("existing folders are left as they are; the file is truncated");
    DiagHome home;
    const std::string library = home.folder.path() + "/Library";
    ASSERT_EQ(::mkdir(library.c_str(), 0750), 0);
    // mkdir's mode is cut by the umask, chmod's is not. 0750 differs from the 0700 used for a new
    // folder, so a log that reset the mode would be noticed below.
    ASSERT_EQ(::chmod(library.c_str(), 0750), 0);
    StreamDiagLog first;
    first.open(info());
    first.close();
    // The long tail would still be there after the second, much shorter log if the open did not
    // truncate. The unnamed stream is closed at the end of this statement, so the bytes are in the
    // file before the next open.
    std::ofstream(home.logPath(), std::ios::app) << std::string(5000, 'x') << "\n";
    StreamDiagLog second;
    second.open(info(30));
    second.close();
    const std::vector<std::string> lines = home.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("@30fps"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(library.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
  }
  {
    SCOPED_TRACE("a file that cannot be opened leaves the log off");
    DiagHome home;
    const std::string product = home.folder.path() + "/Library/Application Support/Tessavane";
    ASSERT_EQ(::mkdir((home.folder.path() + "/Library").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home.folder.path() + "/Library/Application Support").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(product.c_str(), 0755), 0);
    // A plain file stands where the folder should be, so no path below it can be opened.
    std::ofstream(product + "/logs") << "not a folder";
    StreamDiagLog log;
    log.open(info());
    EXPECT_FALSE(log.ready());
    // Feeds keep calling after a failed open. These calls must return without a file to write to,
    // and so must the close.
    log.recordPresented(PresentTelemetrySample{});
    log.noteCoreLine(true, "Ctrl: failed");
    log.close();
  }
}

// Every line a session's feeds make, on the session's clock.
TEST(StreamDiagLogLines, TheSessionsFeeds) {
  DiagHome home;
  ScopedRegionName region;
  ManualClock clock;
  auto s = session(clock);
  s->openDiagLog();
  clock.advance(1000);
  // The first callback has nothing before it to measure a gap from, so it adds its 2 lost frames
  // to the count and makes no line.
  ASSERT_TRUE(videoSample(*s, 2));
  clock.advance(40'000);
  // This callback comes 40,000 us after the first, above the 60 fps limit of 29,166, so it makes
  // the NET_GAP line. Two samples are in by now and no decoded frame is back: q=2.
  ASSERT_TRUE(videoSample(*s, 3, true));
  StreamSession::onDecodeError(7, s.get());
  StreamSession::onCoreLog(core::kLogInfo, "Takion: FEC successful for frame 12", s.get());
  StreamSession::onCoreLog(core::kLogError, "VideoReceiver: FEC failed for frame 13, requesting IDR",
                           s.get());
  EXPECT_EQ(home.lines().size(), 1u) << "other threads' lines wait for a presented frame";
  // The frame is presented at +50 ms, yet the waiting lines keep +41ms: a line is stamped when the
  // event is noted, not when it is written.
  clock.advance(9'000);
  decoded(*s, kStartUs + 1000, 2500);
  // The [SESSION] line plus NET_GAP, DEC_ERR and CORE. The FEC success is counted and makes no
  // line.
  EXPECT_EQ(home.lines().size(), 4u) << "written and flushed by the presenting thread";
  clock.advance(16'666);
  decoded(*s, kStartUs + 41'000, 1000);
  // Brings the clock to exactly +200,000 us (1,000 + 40,000 + 9,000 + 16,666 + 133,334). Two
  // callbacks and two frames in 0.2 s give the 10.0fps of the STAT line, and 2 + 3 lost frames
  // give lost=5.
  clock.advance(133'334);
  StreamSession::onCoreLog(core::kLogWarning, "Ctrl: heartbeat late", s.get());
  s.reset();
  const std::vector<std::string> expected = {
      "[SESSION] console_link v2.8 (macOS) | 1920x1080@60fps | 20000 kbps | codec=HEVC | auto_downgrade=1 | "
      "idr_on_fec=1 | pkt_loss_max=0.05 | decoder=VideoToolbox",
      "[+41ms NET_GAP] vcb_gap=40.0ms lost=3 rec=1 q=2",
      "[+41ms DEC_ERR] consecutive=7 idr_sent=0",
      "[+41ms CORE] VideoReceiver: FEC failed for frame 13, requesting IDR",
      "[+200ms CORE] Ctrl: heartbeat late",
      "[+200ms STAT 0.2s] vcb=10.0fps pres=10.0fps hz=0 | gap_p95=16.7ms gap_max=16.7ms vcb_max=40.0ms | "
      "dec_max=2.50ms copy_max=0.00ms draw_max=0.00ms pres_max=0.00ms | q_max=2 drop=0 lost=5 fec_ok=1 "
      "fec_fail=1 idr=1 dec_err=1",
      "[END] total_presented=2",
  };
  EXPECT_EQ(home.lines(), expected);
}

TEST(StreamDiagLogLines, HitchesAndWindowsOnTheLogsClock) {
  DiagHome home;
  ManualClock clock;
  StreamDiagLog log(clock.function());
  log.open(info(30));
  // Ten frames come first because the first ten are exempt from the hitch check; the late one has
  // to be the eleventh.
  for (uint64_t i = 1; i <= 10; ++i) {
    clock.advance(33'333);
    log.recordPresented(PresentTelemetrySample{.sequence = i, .gapUs = 33'333, .refreshHz = 120});
  }
  clock.now = kStartUs + 400'000;
  // The line prints the sample's own gap: the clock moved 66,670 us since the last frame, but
  // gapUs says 60,000 and the line says 60.0ms. The e2e value is the clock minus arrivalUs, 12,345
  // us, shown as 12.3ms.
  log.recordPresented(PresentTelemetrySample{.sequence = 11,
                                             .arrivalUs = kStartUs + 400'000 - 12'345,
                                             .decodeUs = 3210,
                                             .copyUs = 450,
                                             .drawUs = 120,
                                             .presentUs = 80,
                                             .gapUs = 60'000,
                                             .queueDepth = 3,
                                             .refreshHz = 120,
                                             .dropped = 1});
  // Noted after the frame at +400 ms, so it waits for the next one at +5000 ms, where it is
  // written ahead of the STAT line and still stamped +400ms.
  log.noteDecodeError(8, true);
  // Exactly five seconds after the open, which is enough to end the window. The frame that ends it
  // is counted in it: 12 frames in 5 s are 2.4fps.
  clock.now = kStartUs + 5'000'000;
  log.recordPresented(PresentTelemetrySample{.sequence = 12, .gapUs = 33'333, .refreshHz = 120});
  const std::vector<std::string> expected = {
      "[SESSION] console_link v2.8 (macOS) | 1920x1080@30fps | 20000 kbps | codec=HEVC | auto_downgrade=1 | "
      "idr_on_fec=1 | pkt_loss_max=0.05 | decoder=VideoToolbox",
      "[+400ms HITCH] seq=11 gap=60.0ms (target=33.3ms) | dec=3.21ms copy=0.45ms draw=0.12ms pres=0.08ms "
      "e2e=12.3ms | q=3 hz=120 drop=1",
      "[+400ms DEC_ERR] consecutive=8 idr_sent=1",
      "[+5000ms STAT 5.0s] vcb=0.0fps pres=2.4fps hz=120 | gap_p95=60.0ms gap_max=60.0ms vcb_max=0.0ms | "
      "dec_max=3.21ms copy_max=0.45ms draw_max=0.12ms pres_max=0.08ms | q_max=0 drop=1 lost=0 fec_ok=0 "
      "fec_fail=0 idr=1 dec_err=1",
  };
  EXPECT_EQ(home.lines(), expected) << "the window's STAT line is flushed at once";
  log.close();
  std::vector<std::string> closed = home.lines();
  ASSERT_EQ(closed.size(), 5u);
  EXPECT_EQ(closed.back(), "[END] total_presented=12") << "an empty window has no STAT line at the close";
}

// Pairs of values one microsecond apart pin each limit. They fit 1.55 times the whole-microsecond
// frame time for hitches (16,666 gives 25,832.3) and 1.75 times for network gaps (29,165.5), so a
// change in rounding shows up here.
TEST(StreamDiagLogLines, Thresholds) {
  struct Case {
    const char* name;
    int32_t fps;
    std::vector<int64_t> presentGaps;   // between decoded frames
    std::vector<int64_t> callbackGaps;  // between video callbacks
    size_t hitches;
    size_t netGaps;
  };
  // Ten frames at the rate, then the eleventh after `gap`.
  auto then = [](int64_t gap) {
    // Nine gaps and the frame before them make ten frames; the gap added last belongs to the
    // eleventh. The 10 fps cases use the same short gaps, which cannot matter within the first ten
    // frames.
    std::vector<int64_t> gaps(9, 16'666);
    gaps.push_back(gap);
    return gaps;
  };
  const Case cases[] = {
      {"the first ten frames never hitch", 60, std::vector<int64_t>(9, 400'000), {}, 0, 0},
      {"the eleventh does", 60, std::vector<int64_t>(10, 400'000), {}, 1, 0},
      {"60 fps: 25,833 is a hitch", 60, then(25'833), {}, 1, 0},
      {"60 fps: 25,832 is not", 60, then(25'832), {}, 0, 0},
      {"10 fps runs at 15: 103,333 is a hitch", 10, then(103'333), {}, 1, 0},
      {"10 fps runs at 15: 103,332 is not", 10, then(103'332), {}, 0, 0},
      {"60 fps: a callback gap of 29,166 is a network gap", 60, {}, {29'166}, 0, 1},
      {"60 fps: 29,165 is not", 60, {}, {29'165}, 0, 0},
      {"10 fps runs at 15: 116,666 is a network gap", 10, {}, {116'666, 116'665}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagHome home;
    ScopedRegionName region;
    ManualClock clock;
    auto s = session(clock, config(c.fps));
    s->openDiagLog();
    ASSERT_TRUE(videoSample(*s));
    for (int64_t gap : c.callbackGaps) {
      clock.advance(gap);
      ASSERT_TRUE(videoSample(*s));
    }
    // The first frame has no gap, so n entries in presentGaps mean n + 1 frames.
    decoded(*s);
    for (int64_t gap : c.presentGaps) {
      clock.advance(gap);
      decoded(*s);
    }
    s.reset();
    const std::vector<std::string> lines = home.lines();
    EXPECT_EQ(countWith(lines, " HITCH]"), c.hitches);
    EXPECT_EQ(countWith(lines, " NET_GAP]"), c.netGaps);
  }
}

TEST(StreamDiagLogLines, TheLineCap) {
  DiagHome home;
  ManualClock clock;
  StreamDiagLog log(clock.function());
  log.open(info());
  // At 100 ms a frame, frames from the eleventh on are hitches, and a STAT line joins them every
  // 50 frames. The 600 lines are used up at about frame 598, so 720 frames go well past the cap.
  for (uint64_t i = 1; i <= 720; ++i) {
    clock.advance(100'000);
    log.recordPresented(PresentTelemetrySample{.sequence = i, .gapUs = i > 1 ? 100'000 : 0, .refreshHz = 60});
  }
  log.close();
  const std::vector<std::string> lines = home.lines();
  // The notice itself comes on top of the cap: 600 lines, then [LOG_CAP] at index 600.
  ASSERT_EQ(lines.size(), 601u);
  EXPECT_EQ(lines[600], "[LOG_CAP] Reached 600 line cap for this session.");
  EXPECT_EQ(countWith(lines, "[END]"), 0u) << "the end line is past the cap";
  EXPECT_EQ(countWith(lines, "[LOG_CAP]"), 1u);
  EXPECT_GT(countWith(lines, " STAT "), 5u) << "STAT lines count towards the cap";
}

TEST(StreamDiagLogLines, GapPercentileAndTheMemoryLimits) {
  struct Case {
    const char* name;
    std::vector<int64_t> gaps;
    const char* p95;
    const char* max;
  };
  std::vector<int64_t> known;
  for (int64_t k = 1; k <= 40; ++k) known.push_back(k * 1000);
  // The fixed seed keeps a run repeatable. The gaps must arrive out of order, or a log that forgot
  // to sort them would still pass.
  std::shuffle(known.begin(), known.end(), std::mt19937(7));
  // With the first 400 kept, index 380 holds 1 ms. Were all 500 kept, index 475 would hold 40 ms.
  // The maximum is tracked apart from the kept gaps and still reaches 40.0. Together the gaps last
  // 4.4 s, so they stay within one five-second window.
  std::vector<int64_t> limited(400, 1000);
  limited.insert(limited.end(), 100, 40'000);
  const Case cases[] = {
      {"no gaps", {}, "0.0", "0.0"},
      {"one to forty ms, shuffled: the one at index 38", known, "39.0", "40.0"},
      {"only the first 400 gaps are kept", limited, "1.0", "40.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagHome home;
    ManualClock clock;
    StreamDiagLog log(clock.function());
    // The low rate keeps the gaps of up to 40 ms below the hitch limit, so the files hold no HITCH
    // lines.
    log.open(info(10));
    // This frame has a gap of 0, which is not collected: as a 41st value in the shuffled case it
    // would put 38.0 at index 38 instead of 39.0.
    log.recordPresented(PresentTelemetrySample{.sequence = 1});
    uint64_t sequence = 1;
    for (int64_t gap : c.gaps) {
      clock.advance(gap);
      log.recordPresented(PresentTelemetrySample{.sequence = ++sequence, .gapUs = gap});
    }
    // The window is still open, and the close writes its STAT line because it has seen frames.
    log.close();
    const std::string stat = lineWith(home.lines(), " STAT ");
    EXPECT_EQ(field(stat, "gap_p95"), c.p95) << stat;
    EXPECT_EQ(field(stat, "gap_max"), c.max) << stat;
  }

  SCOPED_TRACE("at most 12 lines wait for a presented frame; the counts go on");
  DiagHome home;
  ManualClock clock;
  StreamDiagLog log(clock.function());
  log.open(info());
  for (int i = 1; i <= 20; ++i) log.noteDecodeError(i, false);
  // The queue is already full with twelve decode errors, so this line is dropped. That is why a
  // single CORE line is expected at the end, the one noted after the frame has emptied the queue.
  log.noteCoreLine(true, "Ctrl: failed");
  log.recordPresented(PresentTelemetrySample{.sequence = 1});
  log.noteCoreLine(true, "Ctrl: failed again");
  log.close();
  const std::vector<std::string> lines = home.lines();
  EXPECT_EQ(countWith(lines, " DEC_ERR]"), 12u);
  EXPECT_EQ(lineWith(lines, " DEC_ERR]"), "[+0ms DEC_ERR] consecutive=1 idr_sent=0") << "the first are kept";
  EXPECT_EQ(countWith(lines, " CORE]"), 1u) << "the line queued after the frame is written at the close";
  EXPECT_EQ(field(lineWith(lines, " STAT "), "dec_err"), "20");
}

TEST(StreamDiagLogCoreLines, WhatTheCoresLinesBecome) {
  struct Case {
    const char* name;
    uint32_t level;
    std::string text;
    std::string core;  // the CORE line's text; empty: none
    const char* fecOk;
    const char* fecFail;
    const char* idr;
  };
  // 308 bytes in all, so the cut at 240 falls inside the run of w.
  const std::string longText = "Takion: " + std::string(300, 'w');
  const Case cases[] = {
      {"FEC successful is counted only", core::kLogInfo, "VideoReceiver: FEC successful for frame 3", "", "1",
       "0", "0"},
      {"attempting FEC is passed over", core::kLogInfo, "VideoReceiver: attempting FEC for frame 3", "", "0",
       "0", "0"},
      {"information without a keyword", core::kLogInfo, "Session: stream running", "", "0", "0", "0"},
      {"a warning without a keyword", core::kLogWarning, "Ctrl: heartbeat late", "Ctrl: heartbeat late", "0",
       "0", "0"},
      {"FEC failed", core::kLogError, "VideoReceiver: FEC failed for frame 9",
       "VideoReceiver: FEC failed for frame 9", "0", "1", "0"},
      {"requesting IDR", core::kLogInfo, "VideoReceiver: requesting IDR", "VideoReceiver: requesting IDR",
       "0", "0", "1"},
      {"waiting for IDR", core::kLogInfo, "VideoReceiver: waiting for IDR frame",
       "VideoReceiver: waiting for IDR frame", "0", "0", "1"},
      {"corrupt", core::kLogInfo, "VideoReceiver: corrupt frame 5", "VideoReceiver: corrupt frame 5", "0",
       "0", "0"},
      {"Missing", core::kLogInfo, "FrameProcessor: Missing unit 2", "FrameProcessor: Missing unit 2", "0",
       "0", "0"},
      {"downgrade", core::kLogInfo, "Session: resolution downgrade", "Session: resolution downgrade", "0",
       "0", "0"},
      {"bang", core::kLogInfo, "StreamConnection: got bang", "StreamConnection: got bang", "0", "0", "0"},
      {"cut to 240 bytes", core::kLogWarning, longText, longText.substr(0, 240), "0", "0", "0"},
      {"an empty error", core::kLogError, "", "", "0", "0", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagHome home;
    ManualClock clock;
    auto s = session(clock);
    s->openDiagLog();
    ASSERT_TRUE(videoSample(*s));  // the window has seen a frame: the close writes its STAT line
    StreamSession::onCoreLog(c.level, c.text.c_str(), s.get());
    // A null message must be passed over without a line even at error level. It is sent in each
    // case, and the expected count of CORE lines leaves no room for one from it.
    StreamSession::onCoreLog(core::kLogError, nullptr, s.get());
    s.reset();
    const std::vector<std::string> lines = home.lines();
    const std::string coreLine = lineWith(lines, " CORE] ");
    EXPECT_EQ(coreLine, c.core.empty() ? "" : "[+0ms CORE] " + c.core);
    EXPECT_EQ(countWith(lines, " CORE] "), c.core.empty() ? 0u : 1u);
    const std::string stat = lineWith(lines, " STAT ");
    EXPECT_EQ(field(stat, "fec_ok"), c.fecOk) << stat;
    EXPECT_EQ(field(stat, "fec_fail"), c.fecFail) << stat;
    EXPECT_EQ(field(stat, "idr"), c.idr) << stat;
  }
}

// Every kind of writer at once while the host opens and closes: nothing is lost in the file's
// shape, and ThreadSanitizer sees every access under the log's lock.
TEST(StreamDiagLogThreads, WritersRaceTheHost) {
  DiagHome home;
  StreamDiagLog log;
  // No manual clock here: the writers pass made-up times and gaps, and the log runs on its default
  // clock.
  log.open(info());
  std::atomic<bool> stop = false;
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    // A gap of 40 ms is a hitch at 60 fps, so this thread writes a line for nearly every frame and
    // pushes the file towards its cap.
    for (uint64_t i = 1; !stop; ++i)
      log.recordPresented(PresentTelemetrySample{.sequence = i, .gapUs = 40'000});
  });
  writers.emplace_back([&] {
    // Steps of 50 ms lie above the 29,166 us limit, so after the first callback each one is a
    // network gap that wants a place in the queue.
    for (int64_t t = 1; !stop; t += 50'000) log.noteVideoCallback(t, 1, false, 2);
  });
  writers.emplace_back([&] {
    for (int i = 1; !stop; ++i) log.noteDecodeError(i, i % 2 == 0);
  });
  writers.emplace_back([&] {
    while (!stop) log.noteCoreLine(false, "VideoReceiver: FEC failed, requesting IDR");
  });
  // The writers are not paused, so their calls also fall on a closed log and in the middle of an
  // open or close.
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    log.close();
    log.open(info());
  }
  stop = true;
  // The join must come before the last close; a writer still running could otherwise act on the
  // log after it.
  for (std::thread& t : writers) t.join();
  log.close();
  const std::vector<std::string> lines = home.lines();
  ASSERT_GE(lines.size(), 2u);
  // 600 lines and the cap notice are the most one opening can write.
  EXPECT_LE(lines.size(), 601u);
  EXPECT_EQ(lines[0].rfind("[SESSION] ", 0), 0u);
  // Each open truncates, so of the 21 openings only the last may have left its [SESSION] line.
  EXPECT_EQ(countWith(lines, "[SESSION]"), 1u);
  // Which of the two ends the file depends on whether the writers reached the cap after the last
  // open, since a capped log gets no [END] line.
  EXPECT_TRUE(lines.back().rfind("[END] ", 0) == 0 || lines.back().rfind("[LOG_CAP] ", 0) == 0)
      << lines.back();
}

}  // namespace
