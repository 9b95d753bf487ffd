// Streaming sessions as a host runs them: libconsole_link loaded with dlopen, only its exports
// called, against one simulated console on loopback. The video region is read as the player
// reads it (byte by byte, and with the player's own reader) and compared with ffmpeg's NV12
// decode of the same access units; the audio is pulled and its tones measured; the console
// records the PIN, key-frame requests and standby; the diagnostics log is read back as a user
// would read it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/video_region/region.h"
#include "console_link/core/base/log.h"
#include "console_link/core/base/quit_reason.h"
#include "console_link/include/console_link.h"
#include "console_link/tests/eventually.h"
#include "console_link/tests/loaded_library.h"
#include "console_link/tests/rp_constants_fixture.h"
#include "console_link/tests/thread_names.h"
#include "testing/console_sim/feedback_packets.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/console_sim/simulated_console.h"
#include "testing/console_sim/stream_message.h"
#include "testing/console_sim/video_generator.h"
#include "testing/test_support/fixture_streams.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"
#include "testing/test_support/video_shm_test_region.h"

namespace {

using test_support::eventually;
using namespace std::chrono_literals;
using namespace video_region_test;
using Bytes = std::vector<uint8_t>;

// The exports this host calls.
struct Library : test_support::LoadedLibrary {
  // The exports have opaque names, so this list is where they gain a meaning. Nothing compares the
  // string with the member's type: an entry moved to another name must be changed both here and in
  // the declaration below. SetUp checks the overall result through ok().
  Library() {
    resolve(start, "h06");
    resolve(setPin, "h07");
    resolve(requestKeyFrame, "h08");
    resolve(status, "h09");
    resolve(copyFrame, "h13");
    resolve(pullAudio, "h14");
    resolve(setPad, "h15");
    resolve(standby, "h16");
    resolve(stop, "h17");
    resolve(copyRect, "h32");
  }
  // decltype takes the signature from the public header without evaluating the function, so the
  // test needs no link-time reference to the library, and a changed signature breaks the calls at
  // compile time.
  decltype(&h06) start = nullptr;
  decltype(&h07) setPin = nullptr;
  decltype(&h08) requestKeyFrame = nullptr;
  decltype(&h09) status = nullptr;
  decltype(&h13) copyFrame = nullptr;
  decltype(&h14) pullAudio = nullptr;
  decltype(&h15) setPad = nullptr;
  decltype(&h16) standby = nullptr;
  decltype(&h17) stop = nullptr;
  decltype(&h32) copyRect = nullptr;
};

struct Fixture {
  const char* file;
  bool hevc;
};
constexpr Fixture kHevc = {"hevc_160x90_bt601.h265", true};
constexpr Fixture kH264 = {"h264_160x90_bt601.h264", false};

// ffmpeg's NV12 pictures of a fixture, one per access unit.
std::vector<Bytes> ffmpegNv12(const Fixture& fixture, size_t width, size_t height) {
  const test_support::SubprocessResult ffmpeg = test_support::runSubprocess(
      "ffmpeg", {"-v", "error", "-nostdin", "-i", test_support::fixturePath(CORVEL_SOURCE_DIR, fixture.file),
                 "-f", "rawvideo", "-pix_fmt", "nv12", "-"});
  EXPECT_EQ(ffmpeg.status, 0) << ffmpeg.err;
  // NV12 has one full-size luma plane and a half-height plane of interleaved chroma, rounded up
  // for odd heights. At 160x90 that is 14400 + 160 * 45 = 21600 bytes.
  const size_t frameBytes = width * height + width * ((height + 1) / 2);
  std::vector<Bytes> frames;
  // An incomplete picture at the end is dropped, not padded. Callers compare the number of
  // pictures with the number of access units, which reveals a shortfall.
  for (size_t at = 0; at + frameBytes <= ffmpeg.out.size(); at += frameBytes) {
    frames.emplace_back(ffmpeg.out.begin() + ptrdiff_t(at), ffmpeg.out.begin() + ptrdiff_t(at + frameBytes));
  }
  return frames;
}

// The latest frame of the region as tight NV12, with its sequence; none while the writer moves
// on during the copy.
struct RegionFrame {
  uint64_t sequence = 0;
  uint32_t sourceMode = 0, pixelFormat = 0, colorFlags = 0;
  Bytes nv12;
};
std::optional<RegionFrame> latestFrame(const RawRegion& raw) {
  RegionFrame frame;
  // The sequence is read before anything else and checked again after the copy. If it was 3 at the
  // start and the writer publishes 4 meanwhile, the final check fails and the caller has to try
  // again.
  frame.sequence = raw.u64(offset::publishSeq);
  const int slot = int(raw.u32(offset::latestSlot));
  // Width, height and stride lie four bytes apart in the slot's geometry; the pixel format, colour
  // flags and chroma offset are laid out the same way below.
  const uint32_t width = raw.u32(offset::slotGeometry(slot));
  const uint32_t height = raw.u32(offset::slotGeometry(slot) + 4);
  const uint32_t stride = raw.u32(offset::slotGeometry(slot) + 8);
  frame.sourceMode = raw.u32(offset::sourceMode);
  frame.pixelFormat = raw.u32(offset::slotFormat(slot));
  frame.colorFlags = raw.u32(offset::slotFormat(slot) + 4);
  const uint32_t uvOffset = raw.u32(offset::slotFormat(slot) + 8);
  // Rows start stride bytes apart but only width bytes of each are kept. ffmpeg's raw output has
  // no row padding, so the copy must have none either to be comparable.
  for (uint32_t y = 0; y < height; ++y)
    frame.nv12.insert(frame.nv12.end(), raw.slot(slot) + y * stride, raw.slot(slot) + y * stride + width);
  // Chroma has half the rows but the same row width in bytes, because each pair of pixels shares
  // one U and one V byte.
  for (uint32_t y = 0; y < (height + 1) / 2; ++y) {
    const uint8_t* row = raw.slot(slot) + uvOffset + y * stride;
    frame.nv12.insert(frame.nv12.end(), row, row + width);
  }
  // The slot's own sequence is compared as well as the published one: a slot being refilled may
  // differ while the published number still looks current.
  if (raw.u64(offset::slotSeq(slot)) != frame.sequence || raw.u64(offset::publishSeq) != frame.sequence)
    return std::nullopt;
  return frame;
}

// Power of one frequency in a signal sampled at 48 kHz.
double goertzel(const std::vector<double>& samples, double frequency) {
  // The frequency enters only through this coefficient, about 1.9967 for 440 Hz at 48 kHz. The
  // loop keeps just the last two states, so one pass over the samples is enough.
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / 48000.0);
  double s1 = 0, s2 = 0;
  for (double x : samples) {
    const double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // This is the squared magnitude, without phase. It grows with the number of samples, so results
  // are comparable only between signals of equal length, as with the two channels below.
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// The file is read whole at each call, so a caller that polls sees what has been written since. A
// last line without a newline is returned too, and may be half written.
std::vector<std::string> fileLines(const std::string& path) {
  const std::vector<uint8_t> bytes = test_support::readFile(path);
  std::stringstream in(std::string(bytes.begin(), bytes.end()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The numbers of a STAT line: window length, video callbacks and presented frames per second,
// refresh rate.
struct StatLine {
  double seconds = 0, vcb = 0, pres = 0;
  int hz = -1;
};
std::optional<StatLine> statLine(const std::string& line) {
  StatLine stat;
  long long stamp = 0;
  // All five conversions must succeed, so other kinds of line and one cut off before hz give
  // nothing. A line such as "[+5012ms STAT 5.0s] vcb=30.0fps pres=29.8fps hz=30" gives 5.0, 30.0,
  // 29.8 and 30; the time stamp is read just to get past it.
  if (std::sscanf(line.c_str(), "[+%lldms STAT %lfs] vcb=%lffps pres=%lffps hz=%d", &stamp, &stat.seconds,
                  &stat.vcb, &stat.pres, &stat.hz) != 5) {
    return std::nullopt;
  }
  return stat;
}

class StreamSessionConsole : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, though TearDown still runs. The
  // console's constants are read from the fixture's own file, so the simulated console works with
  // the same values.
  void SetUp() override {
    ASSERT_TRUE(library.handle()) << dlerror();
    ASSERT_TRUE(library.ok());
    std::string error;
    ASSERT_TRUE(sim::readRpConstantsFile(constants.path(), &consoleConstants, &error)) << error;
    ASSERT_TRUE(wakes.ok());
  }
  // Reached after a failed assertion in mid-test too, so the session may still be running. It is
  // stopped while its console exists. Tests that stop it themselves must set the pointer to null,
  // or it would be stopped twice.
  void TearDown() override {
    if (session) library.stop(session);
    console.reset();
  }

  sim::SimulatedConsoleConfig consoleConfig(bool ps5, const Fixture& fixture) {
    sim::SimulatedConsoleConfig c;
    c.session.target = ps5 ? 1000100 : 1000;
    // The fixture becomes the console's single video profile, which is why the tests send frames
    // with profile index 0.
    c.stream.profiles = {*sim::loadVideoFixture(CORVEL_SOURCE_DIR, fixture.file)};
    // Makes the console end the session when it is told to sleep; the streaming test waits for
    // that end.
    c.quit.onStandby = true;
    return c;
  }

  StreamSessionConfig sessionConfig(const sim::SimulatedConsoleConfig& c, int32_t codec, int32_t isPs5) {
    // Zeroed first: fields a test leaves alone ask for the library's defaults, which the settings
    // test shows to be 60 frames a second and 20000 kbps.
    StreamSessionConfig s{};
    s.host = address.text().c_str();
    // Both keys are taken from the console's configuration, so the two sides agree. A session must
    // therefore be configured from the settings its console was started with, or from equal ones.
    std::memcpy(s.registKey, c.session.registKey.data(), 16);
    std::memcpy(s.rpKey, c.session.rpKey.data(), 16);
    s.codec = codec;
    s.isPs5 = isPs5;
    return s;
  }

  void startConsole(const sim::SimulatedConsoleConfig& c) {
    // The new console is built before the assignment destroys an old one, and both would use the
    // same address. The tests reset the pointer at the end of each round for that reason.
    console = std::make_unique<sim::SimulatedConsole>(loop, recorder, address.text(), consoleConstants, c);
  }

  StreamSessionStatus status() {
    StreamSessionStatus s{};
    EXPECT_EQ(library.status(session, &s), 0);
    return s;
  }
  bool waitState(int32_t state, std::chrono::milliseconds limit = 60s) {
    // The state must equal the wanted one at the moment of a poll, so this suits states that last.
    // One that passes quickly can be missed, and the wait then runs to its limit.
    return eventually([&] { return status().state == state; }, limit);
  }

  test_support::SyntheticRpConstants constants;
  sim::RpConstants consoleConstants;
  Library library;
  ScopedRegionName region;
  WakeReceiver wakes;
  sim::LoopbackAddress address;
  // The console keeps working with the loop, the recorder and the address, so it is declared after
  // them and is destroyed first.
  sim::PollLoop loop;
  sim::Recorder recorder;
  std::unique_ptr<sim::SimulatedConsole> console;
  ::StreamSession* session = nullptr;
};

TEST_F(StreamSessionConsole, StreamsFromConnectToTheConsolesEnd) {
  struct Case {
    const char* name;
    bool ps5;
    Fixture fixture;
    int32_t codec;
  };
  for (const Case& c : {Case{"PS5 HEVC", true, kHevc, 1}, Case{"PS4 H.264", false, kH264, 0}}) {
    SCOPED_TRACE(c.name);
    // Hides the fixture's member of the same name for this round and is renewed for each case, so
    // the second console's frames do not continue the first one's numbering.
    ScopedRegionName region;  // publish sequences from 1
    const sim::SimulatedConsoleConfig cfg = consoleConfig(c.ps5, c.fixture);
    startConsole(cfg);
    const StreamSessionConfig config = sessionConfig(cfg, c.codec, c.ps5 ? 1 : 0);
    session = library.start(&config);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(waitState(STREAM_SESSION_CONNECTED)) << status().statusText;
    // The same text is expected in both cases: it names the PS5 and 1080p60 even when the
    // simulated console is a PS4.
    EXPECT_STREQ(status().statusText, "Da ket noi PS5 Remote Play (1080p60 Video + Audio).");
    // Being connected and having been sent the stream info are separate events. The frames below
    // belong to the profile announced there, so the test waits for it.
    ASSERT_TRUE(console->stream().waitFor([&] { return console->stream().streamInfosSent() == 1; }, 10s));
    const std::vector<sim::BigRecord> bigs = console->stream().bigs();
    ASSERT_FALSE(bigs.empty());
    EXPECT_EQ(bigs[0].values.width, 1920u);
    EXPECT_EQ(bigs[0].values.height, 1080u);
    EXPECT_EQ(bigs[0].values.maxFps, 60u);

    // The core's stream threads carry the names the library gives them. A thread names itself
    // when it first runs, which on a loaded machine can come after the stream is connected: wait
    // for both names, then say which one is missing.
    std::vector<std::string> names;
    // Captures the list by reference, so it looks at the names fetched by the latest poll and,
    // after the wait, at the last set fetched.
    const auto named = [&](const char* name) {
      return std::find(names.begin(), names.end(), name) != names.end();
    };
    eventually(
        [&] {
          names = test_support::threadNames();
          return named("CorvelTakion") && named("CorvelGKCrypt");
        },
        10s);
    EXPECT_TRUE(named("CorvelTakion"));
    EXPECT_TRUE(named("CorvelGKCrypt"));

    // Video: each frame in the region as ffmpeg decodes it, matched by its publish sequence.
    const sim::VideoProfileStream& profile = cfg.stream.profiles[0];
    const std::vector<Bytes> reference = ffmpegNv12(c.fixture, profile.width, profile.height);
    // The loop below indexes the reference pictures by frame number, so the two counts have to
    // match before it starts.
    ASSERT_EQ(reference.size(), profile.frames.size());
    // Stays valid beyond the loop: the same mapping is read once more after the session has been
    // stopped, to see how the library left the region.
    RawRegion* raw = nullptr;
    std::unique_ptr<RawRegion> mapped;
    for (size_t i = 0; i < profile.frames.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "frame " << i);
      // Frames go out one by one, and the next waits until this one is published. Sent together, a
      // later frame could replace an earlier one before it was compared.
      ASSERT_TRUE(console->stream().sendVideoFrame(0, i));
      ASSERT_TRUE(eventually([&] {
        // The region may not exist yet when the first frame is on its way. A mapping that failed
        // is dropped so that the next poll tries again; one that worked is kept for the remaining
        // frames.
        if (!mapped) mapped = std::make_unique<RawRegion>(region.name());
        if (!mapped->ok()) mapped.reset();
        return mapped && mapped->u64(offset::publishSeq) == i + 1;
      }));
      raw = mapped.get();
      std::optional<RegionFrame> frame;
      // A copy disturbed by the writer comes back empty, so it is retried until one passes the
      // sequence check.
      ASSERT_TRUE(eventually([&] { return (frame = latestFrame(*raw)).has_value(); }));
      EXPECT_EQ(frame->sequence, i + 1);
      EXPECT_EQ(frame->sourceMode, 3u);
      EXPECT_EQ(frame->pixelFormat, 1u) << "NV12";
      EXPECT_EQ(frame->colorFlags, 2u) << "BT.601, video range";
      // Compared with == inside EXPECT_TRUE, so a mismatch prints the short message and not two
      // whole pictures.
      EXPECT_TRUE(frame->nv12 == reference[i]) << "the region differs from ffmpeg's decode";
    }
    // The player's own reader takes the last frame as the library published it.
    {
      video_region::CorvelVideoShmRegion player;
      const std::optional<video_region::PinnedVideoFrame> pinned = player.pinLatestFrame(0, false, false);
      ASSERT_TRUE(pinned.has_value()) << "the player's reader refuses the library's frame";
      // The first star opens the optional and the second reaches the frame inside the pin. The
      // pointer is good only while the pin lives, and the enclosing block ends both together.
      const video_region::AcquiredVideoFrame* const shown = &**pinned;
      EXPECT_EQ(shown->seq, profile.frames.size());
      EXPECT_EQ(shown->sourceMode, 3u);
      EXPECT_EQ(shown->pixelFormat, 1u);
      EXPECT_EQ(shown->colorFlags, 2u);
      ASSERT_EQ(shown->width, int64_t(profile.width));
      ASSERT_EQ(shown->height, int64_t(profile.height));
      Bytes nv12;
      const auto rows = [&](int64_t offset, int64_t stride, int64_t count) {
        for (int64_t y = 0; y < count; ++y) {
          const uint8_t* row = shown->slotAddress + offset + y * stride;
          nv12.insert(nv12.end(), row, row + shown->width);
        }
      };
      rows(0, shown->bytesPerRow, shown->height);
      // Chroma is read with its own offset and stride as the player reports them, so the check
      // does not assume that they match the luma plane's.
      rows(shown->uvOffset, shown->uvStride, (shown->height + 1) / 2);
      EXPECT_TRUE(nv12 == reference.back()) << "the player reads another picture than ffmpeg's decode";
    }

    StreamSessionStatus s = status();
    EXPECT_EQ(s.framesDecoded, profile.frames.size());
    EXPECT_EQ(s.framesReceived, profile.frames.size() + 1) << "the frames and the codec header";
    EXPECT_EQ(s.lastWidth, int32_t(profile.width));
    EXPECT_GE(s.msSinceLastFrame, 0);

    // The same picture as BGRA, whole and cropped.
    int32_t width = 0, height = 0, rowBytes = 0;
    uint64_t sequence = 0;
    Bytes bgra(size_t(4 * profile.width * profile.height));
    EXPECT_EQ(library.copyFrame(session, 0, bgra.data(), bgra.size(), &width, &height, &rowBytes, &sequence),
              1);
    EXPECT_EQ(sequence, profile.frames.size());
    EXPECT_EQ(width, int32_t(profile.width));
    // Eight by four pixels at four bytes each: 128 bytes, or 32 to a row.
    Bytes crop(4 * 8 * 4);
    int32_t frameWidth = 0, frameHeight = 0;
    EXPECT_EQ(library.copyRect(session, 0, 16, 10, 8, 4, crop.data(), crop.size(), &frameWidth, &frameHeight,
                               &rowBytes, &sequence),
              1);
    // Crop row y must equal the full picture's row 10 + y from column 16. With a width of 160 the
    // first comparison starts at byte 10 * 640 + 64 = 6464, counting rows without padding.
    for (size_t y = 0; y < 4; ++y) {
      EXPECT_EQ(0,
                std::memcmp(crop.data() + y * 32, bgra.data() + (10 + y) * size_t(width) * 4 + 16 * 4, 32));
    }

    // Audio: the tone through the ring, its 440 Hz on the left only.
    // 600 ms of tone sent at once: the ring keeps the newest 400 ms.
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(console->stream().sendAudio());
    // Room for one second of stereo, two samples to a frame, which is more than the ring keeps.
    // The call below therefore has space left on each poll.
    std::vector<int16_t> pcm(2 * 48000);
    size_t pulled = 0;
    ASSERT_TRUE(eventually([&] {
      // Each pull appends behind what has arrived, and a negative result counts as nothing. The
      // target of 19200 frames is 400 ms at 48 kHz, the most the ring holds of the 600 ms sent.
      const int32_t n = library.pullAudio(session, pcm.data() + 2 * pulled, int32_t(48000 - pulled));
      pulled += size_t(std::max(n, 0));
      return pulled >= 19'200;
    })) << pulled
        << " frames pulled";
    std::vector<double> left, right;
    for (size_t i = 0; i < pulled; ++i) {
      left.push_back(pcm[2 * i]);
      right.push_back(pcm[2 * i + 1]);
    }
    double rightEnergy = 0;
    for (double x : right) rightEnergy += x * x;
    // A factor of 100 in power is a factor of 10 in amplitude, or 20 dB. Comparing within the same
    // number of samples makes the test independent of how many were pulled.
    EXPECT_GT(goertzel(left, 440), 100 * goertzel(left, 1000));
    EXPECT_GT(goertzel(left, 440), 100 * goertzel(right, 440)) << "440 Hz is on the left only";
    // The sum of squares divided by the count must exceed 1000, an effective level of about 32 in
    // 16-bit units, so silence or faint noise on the right does not pass.
    EXPECT_GT(rightEnergy, 1e3 * double(right.size())) << "the right channel carries its own tone";

    // The pad: host bits 10 and 14 arrive as the console's 12 and 10, bit 20 is dropped.
    PadInput pad{};
    // 0x4400 is bits 10 and 14. They must come out as 0x1000 and 0x0400, which together make the
    // 0x1400 awaited below; anything left of bit 20 would spoil the exact match.
    pad.buttons = 0x4400 | (1u << 20);
    pad.leftX = 1234;
    pad.rightY = -4321;
    EXPECT_EQ(library.setPad(session, &pad), 0);
    const sim::TakionPeer& peer = console->stream().peer();
    uint32_t pressed = 0;
    EXPECT_TRUE(eventually(
        [&] {
          // Rebuilt from the complete record at each poll, since the two presses may arrive in
          // different packets. Releases are ignored, so the mask collects what was ever pressed.
          pressed = 0;
          for (const sim::feedback::Packet& packet : sim::feedback::histories(peer)) {
            for (const sim::feedback::HistoryEvent& event :
                 packet.history.value_or(std::vector<sim::feedback::HistoryEvent>{})) {
              if (event.kind == sim::feedback::HistoryEvent::Kind::Button && event.pressed)
                pressed |= event.buttonMask;
            }
          }
          return pressed == 0x1400;
        },
        10s))
        << std::hex << pressed;
    EXPECT_TRUE(eventually(
        [&] {
          for (const sim::feedback::Packet& packet : sim::feedback::states(peer)) {
            // Both sticks must be right in one packet. Values spread over two packets would not
            // show that the pad state travels as a whole.
            if (packet.state && packet.state->leftX == 1234 && packet.state->rightY == -4321) return true;
          }
          return false;
        },
        10s));

    // A key-frame request reaches the console.
    EXPECT_EQ(library.requestKeyFrame(session), 0);
    EXPECT_TRUE(console->stream().waitFor(
        [&] { return !console->stream().clientMessages(sim::stream::kIdrRequest).empty(); }, 10s));

    // Standby: the console goes to sleep and ends the session.
    EXPECT_EQ(library.standby(session), 0);
    ASSERT_TRUE(waitState(STREAM_SESSION_ENDED)) << status().statusText;
    EXPECT_EQ(console->standbyReceived(), 1u);
    s = status();
    const std::string text = s.statusText;
    // rfind with position 0 can match only at the start, so this is a prefix test: the text begins
    // with the wording of the quit reason and then adds the console's own reason in brackets.
    EXPECT_EQ(text.rfind(core::quit_reason_string(core::QuitReason(s.quitReason)), 0), 0u) << text;
    EXPECT_NE(text.find(" (Server shutting down)"), std::string::npos) << text;

    // Wakes from the streaming phase are cleared first, so the single one counted afterwards
    // belongs to the stop.
    wakes.drain();
    library.stop(session);
    session = nullptr;
    // The old mapping is still readable after the stop and must show source mode 0, which is how a
    // reader learns that the stream is gone. It is released only after this check.
    EXPECT_EQ(raw->u32(offset::sourceMode), 0u);
    EXPECT_EQ(wakes.drain().size(), 1u);
    mapped.reset();
    console.reset();
  }
}

// The bridge's own key-frame request: six pictures in a row that the decoder cannot decode make
// one IDR_REQUEST at the console; with key-frame requests turned off, none.
TEST_F(StreamSessionConsole, RepeatedDecodeFailuresAskTheConsoleForOneKeyFrame) {
  for (const uint32_t flags : {0u, uint32_t{STREAM_SESSION_FLAG_NO_IDR_REQUESTS}}) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    sim::SimulatedConsoleConfig cfg = consoleConfig(false, kH264);
    // An IDR slice whose header breaks off after its first field: no decoder makes a picture of it.
    const size_t broken = cfg.stream.profiles[0].frames.size();
    // Appended after the list's size was taken, so that size is now the index of this picture and
    // the fixture's own frames keep theirs.
    cfg.stream.profiles[0].frames.push_back({0, 0, 0, 1, 0x65, 0x80});
    startConsole(cfg);
    StreamSessionConfig config = sessionConfig(cfg, 0, 0);
    config.flags = flags;
    session = library.start(&config);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(waitState(STREAM_SESSION_CONNECTED)) << status().statusText;
    ASSERT_TRUE(console->stream().waitFor([&] { return console->stream().streamInfosSent() == 1; }, 10s));

    for (int i = 0; i < 6; ++i) ASSERT_TRUE(console->stream().sendVideoFrame(0, broken));
    // The fixture's IDR picture decodes once every failure before it has been reported.
    ASSERT_TRUE(console->stream().sendVideoFrame(0, 0));
    // Exactly one decoded picture: the six broken ones must not count, and the good one at the end
    // shows that the decoder carries on after them.
    ASSERT_TRUE(eventually([&] { return status().framesDecoded == 1; })) << status().framesReceived;
    // The request can be waited for only when one is due. With requests turned off there is no
    // event to wait on, so the pause below is what gives an unwanted one time to show up.
    if (flags == 0) {
      EXPECT_TRUE(console->stream().waitFor([&] { return !console->stream().idrRequests().empty(); }, 10s));
    }
    std::this_thread::sleep_for(300ms);  // room for a second request to arrive
    EXPECT_EQ(console->stream().idrRequests().size(), flags == 0 ? 1u : 0u);

    library.stop(session);
    session = nullptr;
    console.reset();
  }
}

TEST_F(StreamSessionConsole, SettingsAsTheConsoleReceivesThem) {
  struct Case {
    const char* name;
    // Zero or a negative number asks for a default, and each setting is resolved alone: in the
    // third row a rate of -1 becomes 60 while the 15000 kbps are kept. Silent changes the defaults
    // to 30 and 12000.
    int32_t fps, bitrate, silent, codec, isPs5;
    uint64_t wantFps, wantBitrate;
    int32_t wantCodec;
  };
  const Case cases[] = {
      {"defaults", 0, 0, 0, 1, 1, 60, 20000, 1},
      {"silent defaults", 0, 0, 1, 1, 1, 30, 12000, 1},
      {"a negative rate alone", -1, 15000, 0, 1, 1, 60, 15000, 1},
      {"HDR without the PS5 flag", 0, 0, 0, 2, 0, 60, 20000, 2},
      {"H.264 on a PS5", 0, 0, 0, 0, 1, 60, 20000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startConsole(consoleConfig(true, kHevc));
    // Built by a second call with the same arguments, so it relies on consoleConfig giving equal
    // keys each time.
    StreamSessionConfig config = sessionConfig(consoleConfig(true, kHevc), c.codec, c.isPs5);
    config.fps = c.fps;
    config.bitrateKbps = c.bitrate;
    config.silent = c.silent;
    session = library.start(&config);
    ASSERT_NE(session, nullptr);
    // The settings travel in the client's first big message, so the test looks there and does not
    // wait for the session to be connected.
    ASSERT_TRUE(console->stream().waitFor([&] { return !console->stream().bigs().empty(); }, 30s));
    const sim::LaunchSpecValues values = console->stream().bigs()[0].values;
    EXPECT_EQ(values.width, 1920u);
    EXPECT_EQ(values.height, 1080u);
    EXPECT_EQ(values.maxFps, c.wantFps);
    EXPECT_EQ(values.bandwidthKbps, c.wantBitrate);
    ASSERT_FALSE(console->control().connectRequests().empty());
    // The codec is checked where the client names it, in the connect request on the control
    // connection; it must arrive as configured even when the PS5 flag is off.
    EXPECT_EQ(console->control().connectRequests()[0].codec, c.wantCodec);
    library.stop(session);
    session = nullptr;
    console.reset();
  }
}

TEST_F(StreamSessionConsole, LoginPin) {
  struct Case {
    const char* name;
    const char* loginPin;
    // How many PINs the console refuses before accepting one; with 1, even the right PIN is turned
    // down the first time.
    unsigned refusals;
    int32_t state;
    const char* text;
  };
  const Case cases[] = {
      {"configured and accepted", "1234", 0, STREAM_SESSION_CONNECTED,
       "Da ket noi PS5 Remote Play (1080p60 Video + Audio)."},
      {"configured and refused", "1234", 1, STREAM_SESSION_LOGIN_PIN_INCORRECT,
       "Ma PIN dang nhap tai khoan PS5 bi sai."},
      {"none configured", nullptr, 0, STREAM_SESSION_LOGIN_PIN_REQUIRED,
       "PS5 yeu cau nhap ma PIN dang nhap tai khoan."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimulatedConsoleConfig cfg = consoleConfig(true, kHevc);
    cfg.session.control.requestPin = true;
    cfg.session.control.pin = "1234";
    cfg.session.control.refusePins = c.refusals;
    startConsole(cfg);
    StreamSessionConfig config = sessionConfig(cfg, 1, 1);
    config.loginPin = c.loginPin;
    session = library.start(&config);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(waitState(c.state)) << status().statusText;
    EXPECT_STREQ(status().statusText, c.text);
    if (c.loginPin) {
      std::this_thread::sleep_for(300ms);
      // The pause leaves time for a second attempt to arrive. The count must be one for the
      // accepted PIN and for the refused one alike.
      EXPECT_EQ(console->control().pinsReceived(), 1u) << "sent once, and not again after a refusal";
    } else {
      // A session that waits for a PIN is not over: the PIN given now lets the same session go on
      // to connect.
      EXPECT_EQ(library.setPin(session, "1234"), 0);
      ASSERT_TRUE(waitState(STREAM_SESSION_CONNECTED)) << status().statusText;
    }
    library.stop(session);
    session = nullptr;
    console.reset();
  }
}

TEST_F(StreamSessionConsole, StopAtAnyMoment) {
  // The fixed seed gives the same delays in each run, so a failing round can be repeated with the
  // same pauses, although thread timing still varies.
  std::mt19937 random(20261217);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    sim::SimulatedConsoleConfig cfg = consoleConfig(true, kHevc);
    // Twenty rounds give five to each moment: rounds 0, 4, 8, 12 and 16 stop while connecting,
    // rounds 1, 5, 9, 13 and 17 while waiting for the PIN, and so on.
    const int moment = round % 4;  // connecting, PIN wait, streaming, ended
    cfg.session.control.requestPin = moment == 1;
    cfg.session.control.pin = "1234";
    startConsole(cfg);
    const StreamSessionConfig config = sessionConfig(cfg, 1, 1);
    session = library.start(&config);
    ASSERT_NE(session, nullptr);
    // Stays false for the two moments before streaming, and selects which state of the region is
    // expected after the stop.
    bool published = false;
    switch (moment) {
      case 0:
        // Between 0 and 199 ms, so the stop meets different steps of the connection from one round
        // to the next.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
        break;
      case 1:
        ASSERT_TRUE(waitState(STREAM_SESSION_LOGIN_PIN_REQUIRED));
        break;
      case 2:
      case 3:
        ASSERT_TRUE(waitState(STREAM_SESSION_CONNECTED));
        ASSERT_TRUE(console->stream().waitFor([&] { return console->stream().streamInfosSent() == 1; }, 10s));
        for (size_t i = 0; i < 3; ++i) console->stream().sendVideoFrame(0, i);
        // Stored and not asserted: if the frames do not all decode in time, the round still tests
        // the stop, with the weaker expectation below.
        published = eventually([&] { return status().framesDecoded == 3; });
        if (moment == 3) {
          // The session has ended by itself here, yet it must still be stopped. The region is
          // expected to be closed, with its single wake, in that stop.
          console->quit();
          ASSERT_TRUE(waitState(STREAM_SESSION_ENDED));
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(random() % 100));
        }
        break;
    }
    wakes.drain();
    const auto before = std::chrono::steady_clock::now();
    library.stop(session);
    session = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s) << "h17 returns promptly";
    // Opened after the stop, by name. When no frame was published the region may not exist at all,
    // which the second branch accepts.
    RawRegion raw(region.name());
    if (published) {
      ASSERT_TRUE(raw.ok());
      EXPECT_EQ(raw.u32(offset::sourceMode), 0u);
      EXPECT_EQ(wakes.drain().size(), 1u);
    } else {
      EXPECT_TRUE(!raw.ok() || raw.u32(offset::sourceMode) == 0u);
    }
    console.reset();
  }
}

TEST_F(StreamSessionConsole, DiagnosticsLogOfAStream) {
  // The log's path is derived from HOME, so both variables must be set before the session starts.
  // The folder is declared first and is therefore removed after the variables have been restored.
  test_support::TempFolder home;
  ScopedEnv homeEnv("HOME", home.path());
  ScopedEnv diagEnv("CORVEL_PS5_DIAG", "1");
  const std::string logPath = home.path() + "/Library/Application Support/Tessavane/logs/ps5_stream_diag.log";
  const char* kPin = "2468";

  // A stream at 30 frames a second from a console that asks for the login PIN, until a 5-second
  // window has been logged.
  sim::SimulatedConsoleConfig cfg = consoleConfig(true, kHevc);
  cfg.session.control.requestPin = true;
  cfg.session.control.pin = kPin;
  cfg.stream.live = sim::LiveStreamConfig{};
  startConsole(cfg);
  StreamSessionConfig config = sessionConfig(cfg, 1, 1);
  config.fps = 30;
  config.loginPin = kPin;
  session = library.start(&config);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(waitState(STREAM_SESSION_CONNECTED)) << status().statusText;
  // Polled while the library is still writing. A line caught half written does not parse and is
  // simply found at a later poll.
  auto windowLogged = [&] {
    for (const std::string& line : fileLines(logPath))
      if (statLine(line)) return true;
    return false;
  };
  ASSERT_TRUE(eventually(windowLogged, 60s));
  const uint64_t decodedAtWindow = status().framesDecoded;
  // Five more decoded frames fall after the logged window, so the window written at the close has
  // something to report.
  ASSERT_TRUE(eventually([&] { return status().framesDecoded >= decodedAtWindow + 5; }));  // a second window
  // The console must stop first: only then is the list of sent frames final and fit to compare
  // with the client's counters.
  console->stream().stopLiveStream();
  const std::vector<sim::LiveFrame> sent = console->stream().liveFrames();
  ASSERT_GE(sent.size(), 2u);
  // The client may still be decoding, so it gets time to catch up. It must count one more received
  // than sent, the codec header, and as many decoded as sent.
  ASSERT_TRUE(eventually([&] {
    const StreamSessionStatus s = status();
    return s.framesReceived == sent.size() + 1 && s.framesDecoded == sent.size();
  })) << status().framesReceived
      << " of " << sent.size() + 1 << " frames, the codec header included";
  library.stop(session);
  session = nullptr;

  // Read after the stop, because the last window and the END line are part of the close.
  const std::vector<std::string> lines = fileLines(logPath);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(
      lines.front(),
      "[SESSION] console_link v2.8 (macOS) | 1920x1080@30fps | 20000 kbps | codec=HEVC | auto_downgrade=1 | "
      "idr_on_fec=1 | pkt_loss_max=0.05 | decoder=VideoToolbox");
  EXPECT_EQ(lines.back(), "[END] total_presented=" + std::to_string(sent.size()));

  // The windows' rates add up to every frame of the stream: each rate times its window's length
  // is a count, within what the printed tenths can hide.
  double callbacks = 0, presented = 0, slack = 0;
  std::vector<StatLine> windows;
  for (const std::string& line : lines) {
    if (const std::optional<StatLine> stat = statLine(line)) {
      windows.push_back(*stat);
      callbacks += stat->vcb * stat->seconds;
      presented += stat->pres * stat->seconds;
      // A value printed to a tenth may be off by 0.05, so a product may be off by 0.05 times the
      // sum of its factors, plus a little. For 5.0 s at 30.0 that allows 0.05 * 35 + 0.01 = 1.76
      // frames. Taking the larger rate lets one slack serve both sums.
      slack += 0.05 * (stat->seconds + std::max(stat->vcb, stat->pres)) + 0.01;
    }
  }
  ASSERT_FALSE(windows.empty());
  EXPECT_NEAR(callbacks, double(sent.size() + 1), slack);
  EXPECT_NEAR(presented, double(sent.size()), slack);
  // The full window ran at the console's rate.
  const StatLine& full = windows.front();
  EXPECT_GE(full.seconds, 5.0);
  EXPECT_EQ(full.hz, 30);
  // The first and last of n frames are n - 1 intervals apart, hence the subtraction; the check for
  // at least two frames above keeps the time span from being empty. The limits of half and one and
  // a half times leave room for a loaded machine.
  const double consoleRate =
      double(sent.size() - 1) / std::chrono::duration<double>(sent.back().at - sent.front().at).count();
  EXPECT_GT(full.vcb, consoleRate / 2) << consoleRate;
  EXPECT_LT(full.vcb, consoleRate * 1.5) << consoleRate;
  EXPECT_GT(full.pres, consoleRate / 2) << consoleRate;
  EXPECT_EQ(windows.back().hz, 0) << "the close's window has no refresh rate";

  // No secret in the file: neither key nor the session id in any form, nor the PIN in the core's
  // lines (the only free text).
  sim::LogCapture file, coreTexts;
  for (const std::string& line : lines) {
    file.add(core::kLogInfo, line);
    // The marker is seven characters long with its spaces, so the core's own text starts at core +
    // 7. The PIN is sought only there, because digits such as 2468 can turn up by chance in a time
    // stamp or a counter.
    const size_t core = line.find(" CORE] ");
    if (core != std::string::npos) coreTexts.add(core::kLogInfo, line.substr(core + 7));
  }
  EXPECT_EQ(file.lineWithSecret(cfg.session.registKey), "");
  EXPECT_EQ(file.lineWithSecret(cfg.session.rpKey), "");
  EXPECT_EQ(file.lineWithText(sim::kDefaultSessionId), "");
  EXPECT_EQ(coreTexts.lineWithText(kPin), "");
  console.reset();

  // A silent session leaves the file alone; the next normal session starts it again.
  struct Next {
    int32_t silent;
    const char* firstLine;
  };
  // The order matters: the silent session must find the finished log and leave it as it was, and
  // the normal one then replaces it. The first-line pointer leads into lines, which must stay
  // unchanged while the loop runs.
  for (const Next& next :
       {Next{1, lines.front().c_str()},
        Next{0,
             "[SESSION] console_link v2.8 (macOS) | 1920x1080@60fps | 20000 kbps | codec=HEVC "
             "| auto_downgrade=1 | idr_on_fec=1 | pkt_loss_max=0.05 | decoder=VideoToolbox"}}) {
    SCOPED_TRACE(testing::Message() << "silent " << next.silent);
    // No PIN and no live stream this time, so these sessions connect and close without a frame,
    // and the last total is 0.
    const sim::SimulatedConsoleConfig plain = consoleConfig(true, kHevc);
    startConsole(plain);
    StreamSessionConfig nextConfig = sessionConfig(plain, 1, 1);
    nextConfig.silent = next.silent;
    session = library.start(&nextConfig);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(waitState(STREAM_SESSION_CONNECTED)) << status().statusText;
    library.stop(session);
    session = nullptr;
    console.reset();
    const std::vector<std::string> now = fileLines(logPath);
    ASSERT_FALSE(now.empty());
    EXPECT_EQ(now.front(), next.firstLine);
    if (next.silent) {
      EXPECT_EQ(now, lines);
    } else {
      // Fewer lines than before shows that the file was started afresh; appended text would have
      // made it longer and left the old first line in place.
      EXPECT_LT(now.size(), lines.size());
      EXPECT_EQ(now.back(), "[END] total_presented=0");
    }
  }
}

}  // namespace
