// Raw-stream sessions as a host runs them: libconsole_link loaded with dlopen, only h22 to h25
// called, against one simulated console on loopback. The console records what the session asked
// for (its launch spec, its connect request with the decrypted device id); the host's callbacks
// record the encoded frames and events they get, and whether any runs after h25 returned.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "console_link/include/console_link.h"
#include "console_link/tests/eventually.h"
#include "console_link/tests/loaded_library.h"
#include "console_link/tests/rp_constants_fixture.h"
#include "console_link/tests/thread_names.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/console_sim/simulated_console.h"
#include "testing/console_sim/video_stream_cut.h"

namespace {

using test_support::eventually;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The exports this host calls.
struct Library : test_support::LoadedLibrary {
  // Each pointer takes its type from the header's declaration through decltype, which makes no
  // link-time reference to the function. The address itself comes from the loaded library by name.
  Library() {
    resolve(start, "h22");
    resolve(setPin, "h23");
    resolve(requestKeyFrame, "h24");
    resolve(stop, "h25");
  }
  decltype(&h22) start = nullptr;
  decltype(&h23) setPin = nullptr;
  decltype(&h24) requestKeyFrame = nullptr;
  decltype(&h25) stop = nullptr;
};

// One onEvent call as recorded. What value means depends on the code: a quit carries its reason
// number, an FEC failure the index of the broken frame.
struct Event {
  int32_t code = 0;
  int32_t value = 0;
  std::string text;
  bool operator==(const Event&) const = default;
};
// GoogleTest prints events through this operator when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << "{" << e.code << ", " << e.value << ", \"" << e.text << "\"}";
}

struct Frame {
  Bytes bytes;
  int32_t framesLost = 0;
  bool recovered = false;
};

// The host's side: what its callbacks got, and whether one ran after h25 returned.
struct Host {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> events;
  std::vector<Frame> frames;
  // Guarded by mutex like the two lists. When false, frames are still counted in frameCount but
  // their bytes are not stored, which keeps long live streams from piling up in memory.
  bool keepFrames = true;
  std::atomic<uint64_t> frameCount = 0;
  std::atomic<int> inCallback = 0;
  std::atomic<bool> destroyed = false;  // set once h25 has returned
  std::atomic<int> lateCallbacks = 0;

  // The order matters: the callback counts itself in before it reads destroyed, while stop() sets
  // destroyed before it reads inCallback. A callback in progress at that moment is therefore
  // noticed by at least one side. Swapping either pair would let one slip past both.
  void enter() {
    inCallback.fetch_add(1);
    if (destroyed.load()) lateCallbacks.fetch_add(1);
  }
  static bool onFrame(const uint8_t* bytes, size_t size, int32_t framesLost, bool recovered, void* user) {
    auto* host = static_cast<Host*>(user);
    host->enter();
    {
      std::lock_guard lock(host->mutex);
      if (host->keepFrames) host->frames.push_back({Bytes(bytes, bytes + size), framesLost, recovered});
    }
    // The count rises only after the frame is stored, so once waitFrames(n) succeeds, allFrames()
    // holds at least n frames as long as keepFrames stayed true.
    host->frameCount.fetch_add(1);
    host->changed.notify_all();
    // This comes last so that inCallback covers every use of the host's members, the notification
    // included.
    host->inCallback.fetch_sub(1);
    return true;
  }
  static void onEvent(int32_t code, int32_t value, const char* text, void* user) {
    auto* host = static_cast<Host*>(user);
    host->enter();
    {
      std::lock_guard lock(host->mutex);
      // Building a std::string from a null pointer is undefined, and the marker also keeps a null
      // text distinct from an empty one.
      host->events.push_back({code, value, text ? text : "(null)"});
    }
    host->changed.notify_all();
    host->inCallback.fetch_sub(1);
  }

  // Waits for the n-th event (from 1) and gives it; none after the limit.
  std::optional<Event> event(size_t n, std::chrono::milliseconds limit = 60s) {
    // Events are never removed, so the same n can be asked for again and n - 1 stays a valid
    // index. n must be at least 1. A limit of zero only looks at what is already recorded.
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, limit, [&] { return events.size() >= n; })) return std::nullopt;
    return events[n - 1];
  }
  bool waitFrames(size_t n, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return frameCount.load() >= n; });
  }
  std::vector<Event> allEvents() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<Frame> allFrames() {
    std::lock_guard lock(mutex);
    return frames;
  }
};

constexpr const char* kHevc = "hevc_160x90_bt601.h265";
constexpr const char* kH264 = "h264_160x90_bt601.h264";

// The bytes every device id the core makes begins with; its last six are zero.
constexpr std::array<uint8_t, 10> kCoreDeviceIdPrefix = {0x00, 0x18, 0x00, 0x00, 0x00,
                                                         0x07, 0x00, 0x40, 0x00, 0x80};

// Runs one console and one session at a time. A test calls startConsole() first, because
// startSession() takes the keys from the stored config, then ends with stop() before it drops the
// console. Tests that loop over cases repeat this whole cycle in each round.
class RawStreamConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library.ok()) << dlerror();
    std::string error;
    // The simulated console gets its constants from the synthetic file that the fixture made.
    ASSERT_TRUE(sim::readRpConstantsFile(constants.path(), &consoleConstants, &error)) << error;
  }
  void TearDown() override {
    // Also runs when an ASSERT has left the test early. The session ends while its console still
    // exists; after a normal end both steps find nothing to do.
    stop();
    console.reset();
  }

  static sim::SimulatedConsoleConfig consoleConfig(bool ps5, const char* fixture) {
    sim::SimulatedConsoleConfig c;
    c.session.target = ps5 ? 1000100 : 1000;
    // This is the only profile, so the tests send its frames as profile 0.
    c.stream.profiles = {*sim::loadVideoFixture(CORVEL_SOURCE_DIR, fixture)};
    return c;
  }
  void startConsole(const sim::SimulatedConsoleConfig& c) {
    config = c;
    console = std::make_unique<sim::SimulatedConsole>(loop, recorder, address.text(), consoleConstants, c);
  }
  // h22 against the console, with the console's keys.
  void startSession(bool ps5, const uint8_t* deviceId = nullptr, int32_t width = 0, int32_t height = 0,
                    int32_t fps = 0, bool videoCallback = true) {
    // This destroys the previous host, whose address the previous session was given as its user
    // pointer. That session must have been stopped by then, or its callbacks would use freed
    // memory.
    host = std::make_unique<Host>();
    session = library.start(address.text().c_str(), ps5 ? 1 : 0, config.session.registKey.data(),
                            config.session.rpKey.data(), deviceId, width, height, fps,
                            videoCallback ? Host::onFrame : nullptr, Host::onEvent, host.get());
    ASSERT_NE(session, nullptr);
  }
  // h25, then checks that no callback runs after it returned.
  void stop() {
    if (!session) return;
    library.stop(session);
    // Clearing the handle makes a second call, such as the one from TearDown(), return at once and
    // not pass an ended session to h25.
    session = nullptr;
    host->destroyed.store(true);
    EXPECT_EQ(host->inCallback.load(), 0) << "a callback still runs after h25 returned";
  }
  // Tests that send frames by hand wait for this after the connected event, before their first
  // frame.
  bool waitStreamInfo() {
    return console->stream().waitFor([&] { return console->stream().streamInfosSent() == 1; }, 30s);
  }

  test_support::SyntheticRpConstants constants;
  sim::RpConstants consoleConstants;
  Library library;
  sim::LoopbackAddress address;
  sim::PollLoop loop;
  sim::Recorder recorder;
  sim::SimulatedConsoleConfig config;
  std::unique_ptr<sim::SimulatedConsole> console;
  std::unique_ptr<Host> host;
  ::RawStreamSession* session = nullptr;
};

TEST_F(RawStreamConsole, ProfileAndCodecEachConsoleIsAskedFor) {
  struct Case {
    const char* name;
    bool ps5;
    int32_t width, height, fps;
    uint64_t wantWidth, wantHeight, wantFps, wantKbps;
    std::optional<int32_t> wantCodec;  // RP-StreamingType (a PS5's only)
    std::optional<std::string> wantLaunchCodec;
  };
  // Sizes and rates of zero or below fall back to 1920x1080 at 30. The bitrate follows the console
  // and not the size: a PS5 asked for 1280x720 at 60 still gets 12000. For a PS4 neither the
  // launch spec nor the connect request names a codec.
  const Case cases[] = {
      {"PS5 defaults", true, 0, 0, 0, 1920, 1080, 30, 12000, 1, "hevc"},
      {"PS4 defaults", false, 0, 0, 0, 1920, 1080, 30, 10000, std::nullopt, std::nullopt},
      {"PS5 below 1", true, -1, -720, -60, 1920, 1080, 30, 12000, 1, "hevc"},
      {"PS5 as given", true, 1280, 720, 60, 1280, 720, 60, 12000, 1, "hevc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startConsole(consoleConfig(c.ps5, c.ps5 ? kHevc : kH264));
    startSession(c.ps5, nullptr, c.width, c.height, c.fps);
    // Both requests checked below precede the connected event, so no further wait is needed before
    // reading them.
    ASSERT_EQ(host->event(1), (Event{RAW_STREAM_EVENT_CONNECTED, 0, "Connected"}));
    ASSERT_FALSE(console->stream().bigs().empty());
    const sim::LaunchSpecValues values = console->stream().bigs()[0].values;
    EXPECT_EQ(values.width, c.wantWidth);
    EXPECT_EQ(values.height, c.wantHeight);
    EXPECT_EQ(values.maxFps, c.wantFps);
    EXPECT_EQ(values.bandwidthKbps, c.wantKbps);
    EXPECT_EQ(values.videoCodec, c.wantLaunchCodec);
    ASSERT_FALSE(console->control().connectRequests().empty());
    EXPECT_EQ(console->control().connectRequests()[0].codec, c.wantCodec);
    stop();
    // startConsole() builds the new console before its assignment would destroy the old one, and
    // both use the same address. The old one must therefore be gone before the next round.
    console.reset();
  }
}

TEST_F(RawStreamConsole, DeviceIdReplacesTheCoresOnlyWhenAByteIsSet) {
  struct Case {
    const char* name;
    bool given;
    std::optional<size_t> nonZeroByte;  // none: all zero
  };
  // An id of 32 zero bytes counts as none given. The first, middle and last positions show that
  // the whole array is searched, since looking at only a part of it would miss one of them.
  const Case cases[] = {
      {"none given", false, std::nullopt}, {"32 zero bytes", true, std::nullopt}, {"first byte set", true, 0},
      {"a middle byte set", true, 17},     {"last byte set", true, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 32> deviceId{};
    if (c.nonZeroByte) deviceId[*c.nonZeroByte] = 0xa5;
    startConsole(consoleConfig(true, kHevc));
    startSession(true, c.given ? deviceId.data() : nullptr);
    // The id travels in the connect request, so this case need not wait until the session is
    // connected.
    ASSERT_TRUE(
        console->control().waitFor([&] { return !console->control().connectRequests().empty(); }, 30s));
    const std::optional<std::array<uint8_t, 32>> presented = console->control().connectRequests()[0].deviceId;
    ASSERT_TRUE(presented.has_value()) << "RP-Did decrypts";
    if (c.nonZeroByte) {
      EXPECT_EQ(*presented, deviceId);
    } else {
      // The 32 bytes of a core-made id split into 10 fixed, 16 random and 6 zero. Random bytes
      // cannot be compared with a known value, so the test only requires that the sixteen are not
      // all zero.
      EXPECT_TRUE(std::equal(kCoreDeviceIdPrefix.begin(), kCoreDeviceIdPrefix.end(), presented->begin()));
      EXPECT_TRUE(std::all_of(presented->end() - 6, presented->end(), [](uint8_t b) { return b == 0; }));
      EXPECT_FALSE(std::all_of(presented->begin() + 10, presented->end() - 6, [](uint8_t b) {
        return b == 0;
      })) << "the core's random middle";
    }
    stop();
    console.reset();
  }
}

TEST_F(RawStreamConsole, LoginPinEventsThenTheConsolesQuitText) {
  sim::SimulatedConsoleConfig cfg = consoleConfig(true, kHevc);
  cfg.session.control.requestPin = true;
  cfg.session.control.pin = "1234";
  // The console refuses the first PIN even though it is the right one. The same "1234" can then be
  // sent twice to get first the incorrect event and then the connection, which makes two PINs
  // received.
  cfg.session.control.refusePins = 1;
  cfg.quit.reason = "Server shutting down";
  startConsole(cfg);
  startSession(true);
  EXPECT_EQ(host->event(1), (Event{RAW_STREAM_EVENT_LOGIN_PIN_REQUIRED, 0, "Login PIN required"}));
  library.setPin(session, "1234");
  EXPECT_EQ(host->event(2), (Event{RAW_STREAM_EVENT_LOGIN_PIN_INCORRECT, 1, "Login PIN incorrect"}));
  library.setPin(session, "1234");
  EXPECT_EQ(host->event(3), (Event{RAW_STREAM_EVENT_CONNECTED, 0, "Connected"}));
  EXPECT_EQ(console->control().pinsReceived(), 2u);

  console->quit();
  // The reason number goes with the console's text: "Server shutting down" gives 12, while the
  // other text used in QuitEvents gives 11.
  EXPECT_EQ(host->event(4), (Event{RAW_STREAM_EVENT_QUIT, 12, "Server shutting down"}));
  // The session has ended: h25 adds no event.
  stop();
  EXPECT_EQ(host->allEvents().size(), 4u);
}

TEST_F(RawStreamConsole, QuitEvents) {
  struct Case {
    const char* name;
    std::optional<std::string> consoleText;  // none: the host stops the session with h25
    Event want;
  };
  const Case cases[] = {
      {"the console's text", "Bye for now", {RAW_STREAM_EVENT_QUIT, 11, "Bye for now"}},
      {"stopped by the host, without text", std::nullopt, {RAW_STREAM_EVENT_QUIT, 1, "Stopped"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startConsole(consoleConfig(true, kHevc));
    startSession(true);
    ASSERT_EQ(host->event(1), (Event{RAW_STREAM_EVENT_CONNECTED, 0, "Connected"}));
    if (c.consoleText) {
      sim::QuitScript script;
      script.reason = *c.consoleText;
      script.order = sim::QuitScript::Order::DisconnectOnly;
      console->quit(script);
      EXPECT_EQ(host->event(2), c.want);
      stop();
    } else {
      // The session's last event reaches the host before h25 returns.
      stop();
      // With a zero limit nothing is waited for, so an event delivered after h25 returned would
      // show up here as none. The host outlives stop() and can still be read.
      EXPECT_EQ(host->event(2, 0ms), c.want);
    }
    EXPECT_EQ(host->allEvents().size(), 2u);
    console.reset();
  }
}

TEST_F(RawStreamConsole, FecFailureGivesItsFrameIndex) {
  sim::SimulatedConsoleConfig cfg = consoleConfig(true, kHevc);
  // Units of 64 bytes cut even a small key frame into several, and a single FEC unit can make up
  // for only one lost unit.
  cfg.stream.video = {.unitSize = 64, .fecUnits = 1};
  startConsole(cfg);
  startSession(true);
  ASSERT_EQ(host->event(1), (Event{RAW_STREAM_EVENT_CONNECTED, 0, "Connected"}));
  ASSERT_TRUE(waitStreamInfo());
  // These two intact frames and the codec header make the first three callbacks. The broken frame
  // gives none, so the key frame sent after it is the fourth, at index 3, and reports one frame
  // lost.
  ASSERT_TRUE(console->stream().sendVideoFrame(0, 0));
  ASSERT_TRUE(console->stream().sendVideoFrame(0, 1));
  // Two units of the key frame lost with one FEC unit: it cannot be repaired. The next frame
  // shows the loss.
  const std::optional<sim::VideoFrameSend> broken =
      console->stream().sendVideoFrame(0, 0, std::vector<uint16_t>{0, 1});
  ASSERT_TRUE(broken);
  // With two source units and one FEC unit, losing units 0 and 1 still lets one of the three
  // through. With a single source unit nothing of the frame would arrive.
  ASSERT_GE(broken->units.sourceUnits, 2u) << "some of the frame arrives";
  ASSERT_TRUE(console->stream().sendVideoFrame(0, 0));

  EXPECT_EQ(host->event(2), (Event{RAW_STREAM_EVENT_FEC_FAILURE, broken->frameIndex, "FEC failure"}));
  EXPECT_TRUE(console->stream().waitFor([&] { return !console->stream().idrRequests().empty(); }, 10s))
      << "the session asks for a key frame after an FEC failure";
  ASSERT_TRUE(host->waitFrames(4));
  const std::vector<Frame> frames = host->allFrames();
  const sim::VideoProfileStream& profile = cfg.stream.profiles[0];
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[3].bytes, profile.frames[0]);
  EXPECT_EQ(frames[3].framesLost, 1);
}

TEST_F(RawStreamConsole, EncodedFramesAreTheFixturesAccessUnits) {
  struct Case {
    const char* name;
    bool ps5;
    const char* fixture;
    bool videoCallback;
  };
  const Case cases[] = {
      {"PS5 HEVC", true, kHevc, true},
      {"PS4 H.264", false, kH264, true},
      {"no video callback", true, kHevc, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startConsole(consoleConfig(c.ps5, c.fixture));
    startSession(c.ps5, nullptr, 0, 0, 0, c.videoCallback);
    ASSERT_EQ(host->event(1), (Event{RAW_STREAM_EVENT_CONNECTED, 0, "Connected"}));
    ASSERT_TRUE(waitStreamInfo());
    const sim::VideoProfileStream& profile = config.stream.profiles[0];
    // Frames go out one by one in fixture order, so what the host receives can be compared index
    // by index.
    for (size_t i = 0; i < profile.frames.size(); ++i) ASSERT_TRUE(console->stream().sendVideoFrame(0, i));
    if (c.videoCallback) {
      // The profile's codec header first, then each access unit whole and in order.
      ASSERT_TRUE(host->waitFrames(profile.frames.size() + 1));
      const std::vector<Frame> frames = host->allFrames();
      ASSERT_EQ(frames.size(), profile.frames.size() + 1);
      EXPECT_EQ(frames[0].bytes, profile.header);
      for (size_t i = 0; i < profile.frames.size(); ++i) {
        EXPECT_EQ(frames[i + 1].bytes, profile.frames[i]) << "frame " << i;
        EXPECT_EQ(frames[i + 1].framesLost, 0);
        EXPECT_FALSE(frames[i + 1].recovered);
      }
    }
    // A key-frame request reaches the console.
    library.requestKeyFrame(session);
    EXPECT_TRUE(console->stream().waitFor([&] { return !console->stream().idrRequests().empty(); }, 10s));
    // Whatever the host takes, the stream goes on to the console's end.
    console->quit();
    // The quit being the second event also shows that the frames and the key-frame request raised
    // no event of their own.
    EXPECT_EQ(host->event(2), (Event{RAW_STREAM_EVENT_QUIT, 12, "Server shutting down"}));
    stop();
    console.reset();
  }
}

TEST_F(RawStreamConsole, StopWhileFramesFlow) {
  // The fixed seed gives the same sequence of waits in every run, while the rounds still stop the
  // session at different points of the stream.
  std::mt19937 random(20261218);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    sim::SimulatedConsoleConfig cfg = consoleConfig(true, kHevc);
    cfg.stream.live = sim::LiveStreamConfig{.fps = 120};
    startConsole(cfg);
    startSession(true);
    {
      // The session is already running and its callbacks read the flag under this mutex.
      std::lock_guard lock(host->mutex);
      host->keepFrames = false;
    }
    // Waits for 5 to 24 frames; the sleep further down adds 0 to 49 ms, so that h25 does not
    // always fall at the same point between frames.
    ASSERT_TRUE(host->waitFrames(5 + random() % 20));
    if (round == 0) {
      // No streaming session has run in this process: the core's threads keep their own names.
      const std::vector<std::string> names = test_support::threadNames();
      EXPECT_EQ(std::find(names.begin(), names.end(), "CorvelTakion"), names.end());
    }
    library.requestKeyFrame(session);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 50));
    stop();
    // Taken after h25 returned, so it must be final. At 120 frames a second, the 200 ms that
    // follow leave time for about 24 more, and the console is still there to send them.
    // lateCallbacks covers events as well as frames.
    const uint64_t framesAtStop = host->frameCount.load();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(host->lateCallbacks.load(), 0);
    EXPECT_EQ(host->frameCount.load(), framesAtStop);
    console.reset();
  }
}

}  // namespace
