// demo_host: what libconsole_link can do today, driven the way the host process drives it. The
// library is loaded with dlopen and its exports resolved by name; the console it talks to is the
// console simulator, run in this process on a loopback address of its own (127.0.0.N).
//
// It then streams from a second simulated console, a whole one (session request, control
// channel, probe and stream): a fixture looped at 60 frames per second with its audio tone,
// through h06 into the video region, and reports frames, rates and latency. Meanwhile the daemon
// of CorvelMacNative runs as the host runs it, its console player open on that region and a
// subtitle card over the picture.
//
// usage: demo_host [OUTPUT_DIR]
// CORVEL_RP_CONSTANTS names the protocol constants file (scripts/make-rp-constants writes one);
// the library and the simulated console both read it. Written to OUTPUT_DIR (default: the current
// folder): the last decoded frame of each fixture as demo-h264.png and demo-hevc.png; the last
// streamed frame as the library reads it back (h13) as demo-stream.png, as CorvelMacNative's
// region reader finds it in the video region as demo-region.png, and the daemon's screen with the
// player and the subtitle as demo-stream-screen.png.
//
// Secrets (regist key, RP key, PIN, account id, wake credential) are never printed: only their
// lengths, or whether they are present.
#include <libyuv/convert_argb.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/video_region/names.h"
#include "common/video_region/region.h"
#include "testing/console_sim/discovery_responder.h"
#include "testing/console_sim/feedback_packets.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/regist_server.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/console_sim/simulated_console.h"
#include "testing/console_sim/stream_message.h"
#include "testing/console_sim/video_generator.h"
#include "testing/demo_host/console_link_library.h"
#include "testing/demo_host/png_file.h"
#include "testing/test_support/fixture_streams.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/video_shm_test_region.h"

namespace {

using Clock = std::chrono::steady_clock;

// The simulated user: a PSN account id and the wake-up credential (hexadecimal text), and the PIN
// the simulated console shows for pairing.
constexpr uint32_t kConsolePin = 40281735;
constexpr std::array<uint8_t, 8> kAccountId = {0x3a, 0x91, 0x5c, 0x07, 0xe2, 0x48, 0xbd, 0x16};
constexpr const char* kWakeCredential = "5e2f90c4a1d7386b";
constexpr int32_t kScanTimeoutMs = 500;

// A PS5 in standby that a wake-up turns ready, answering discovery and registration.
struct SimulatedConsole {
  SimulatedConsole(const sim::RpConstants& constants, const sim::RegistConsole& registration) {
    sim::DiscoveryConsole discovery;
    discovery.ready = false;
    discovery.ports = {sim::kDiscoveryPortPs5};  // 987 would need the privilege to bind it
    discoveryResponder = std::make_unique<sim::DiscoveryResponder>(loop, recorder, address.text(), discovery);
    registServer =
        std::make_unique<sim::RegistServer>(loop, recorder, address.text(), constants, registration);
  }

  // Declared in this order so the roles go before the loop they run on.
  sim::LoopbackAddress address;
  sim::PollLoop loop;
  sim::Recorder recorder;
  std::unique_ptr<sim::DiscoveryResponder> discoveryResponder;
  std::unique_ptr<sim::RegistServer> registServer;
};

const char* stateText(int32_t state) {
  switch (state) {
    case 1:
      return "ready";
    case 2:
      return "standby";
    default:
      return "other";
  }
}

std::string base64(const uint8_t* bytes, size_t size) {
  std::string text(4 * ((size + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(size));
  text.resize(static_cast<size_t>(length));
  return text;
}

void printVersion(const ConsoleLinkLibrary& library) {
  char text[256] = {};
  const int32_t result = library.version(text, sizeof text);
  printf("h01 version (returned %d): %s\n", result, text);
}

bool scan(const ConsoleLinkLibrary& library, const std::string& address, const char* when) {
  DiscoveredHost hosts[4] = {};
  const int32_t found = library.scan(address.c_str(), kScanTimeoutMs, hosts, 4);
  printf("h03 scan of %s %s: %d console(s)\n", address.c_str(), when, found);
  for (int32_t i = 0; i < found; i++) {
    const DiscoveredHost& host = hosts[i];
    printf("  %s \"%s\" id %s at %s, %s, system %s, request port %u\n", host.isPs5 ? "PS5" : "PS4",
           host.hostName, host.hostId, host.hostAddress, stateText(host.state), host.systemVersion,
           host.hostRequestPort);
  }
  return found >= 1;
}

bool wake(const ConsoleLinkLibrary& library, SimulatedConsole& console) {
  const std::string& address = console.address.text();
  const int32_t result = library.wake(address.c_str(), kWakeCredential, 1);
  printf("h05 wake-up of %s (credential: %zu hex digits): returned %d\n", address.c_str(),
         strlen(kWakeCredential), result);
  if (result != 0) return false;
  // The console reads the datagram on its own thread.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (console.discoveryResponder->wakeups().empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto wakeups = console.discoveryResponder->wakeups();
  if (wakeups.empty()) {
    printf("  the console received no wake-up\n");
    return false;
  }
  const bool matches = wakeups[0].credential == strtoull(kWakeCredential, nullptr, 16);
  printf("  the console received WAKEUP on port %u; credential %s\n", wakeups[0].localPort,
         matches ? "matches the user's" : "differs from the user's");
  return matches;
}

bool pair(const ConsoleLinkLibrary& library, SimulatedConsole& console,
          const sim::RegistConsole& registration) {
  const std::string accountId = base64(kAccountId.data(), kAccountId.size());
  PairingResult result = {};
  const int32_t status = library.pair(console.address.text().c_str(), accountId.c_str(),
                                      static_cast<int32_t>(registration.pin), 1, &result);
  printf("h04 pairing with %s (PIN: %zu digits, account id: %zu Base64 characters): status %d%s\n",
         console.address.text().c_str(), std::to_string(registration.pin).size(), accountId.size(), status,
         status == PAIRING_STATUS_PAIRED ? " (paired)" : "");
  if (status != PAIRING_STATUS_PAIRED) {
    printf("  message: %s\n", result.message);
    return false;
  }
  const auto present = [](const uint8_t* key) {
    for (size_t i = 0; i < 16; i++) {
      if (key[i] != 0) return "present (16 bytes)";
    }
    return "missing";
  };
  printf("  nickname \"%s\", MAC %s, regist key %s, RP key %s\n", result.nickname, result.macText,
         present(result.registKey), present(result.rpKey));
  const auto attempts = console.registServer->attempts();
  const bool registered =
      !attempts.empty() && attempts.back().outcome == sim::RegistAttempt::Outcome::Registered;
  printf("  the console %s the client\n", registered ? "registered" : "did not register");
  return registered;
}

// Feeds a fixture to the standalone decoder one access unit at a time, times each call and writes
// the last picture as a PNG.
bool decode(const ConsoleLinkLibrary& library, uint32_t codec, const char* fixture,
            const std::string& pngPath) {
  const char* codecName = codec == 0 ? "H.264" : "HEVC";
  const auto stream = test_support::readFile(test_support::fixturePath(CORVEL_SOURCE_DIR, fixture));
  const auto accessUnits = test_support::splitAccessUnits(stream, codec == 1);
  StDecoder* decoder = library.decoderCreate(codec);
  if (!decoder || accessUnits.empty()) {
    printf("decode %s: %s\n", codecName,
           decoder ? "the fixture holds no access unit" : "h26 made no decoder");
    if (decoder) library.decoderDestroy(decoder);
    return false;
  }
  int64_t frames = 0;
  Clock::duration busy{};
  bool ok = true;
  for (const auto& unit : accessUnits) {
    const auto start = Clock::now();
    const int32_t result = library.decoderDecode(decoder, unit.data(), static_cast<int32_t>(unit.size()));
    busy += Clock::now() - start;
    if (result < 0) {
      printf("decode %s: h27 returned %d\n", codecName, result);
      ok = false;
      break;
    }
    frames += result;
  }
  int32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
  if (ok && library.decoderCopyPicture(decoder, nullptr, 0, &width, &height) == 1 && width > 0 &&
      height > 0) {
    pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    ok = library.decoderCopyPicture(decoder, pixels.data(), 4 * width, &width, &height) == 1;
  } else {
    ok = false;
  }
  library.decoderDestroy(decoder);
  if (!ok) {
    if (pixels.empty()) printf("decode %s: no picture to read back\n", codecName);
    return false;
  }

  const double seconds = std::chrono::duration<double>(busy).count();
  printf(
      "decode %s (h26..h29) of %s: %zu access units, %lld frames of %dx%d, %.0f frames per second, "
      "average decode latency %.2f ms\n",
      codecName, fixture, accessUnits.size(), static_cast<long long>(frames), width, height,
      seconds > 0 ? static_cast<double>(frames) / seconds : 0.0,
      1000.0 * seconds / double(accessUnits.size()));
  std::string error;
  if (!writeBgraPng(pngPath, pixels.data(), width, height, 4 * static_cast<size_t>(width), &error)) {
    printf("  the last frame could not be written: %s\n", error.c_str());
    return false;
  }
  printf("  last frame written to %s\n", pngPath.c_str());
  return true;
}

StreamSessionStatus sessionStatus(const ConsoleLinkLibrary& library, StreamSession* session) {
  StreamSessionStatus status = {};
  library.sessionStatus(session, &status);
  return status;
}

template <typename Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(fraction * double(values.size())))];
}

// The daemon of CorvelMacNative as the host runs it: commands as JSON lines on its standard input,
// the video region and wake socket named by the environment this process set. Its console player
// opens on the region and a subtitle card is laid over the picture; when it quits it writes its
// screen to a PNG file (CORVEL_PLATFORM_SCREENSHOT).
class DaemonPlayer {
 public:
  explicit DaemonPlayer(const std::string& screenPath)
      : screenPath_(screenPath),
        daemon_(CORVEL_MAC_NATIVE, {"--daemon", "--studio-url", kStudioUrl}, options(screenPath)) {
    if (!daemon_.started()) return;
    // A Vietnamese line with its English original under it, both shown by the card.
    open_ = daemon_.send(
        R"({"cmd":"config_overlay","showEnglish":true,"fontSize":30})"
        "\n"
        R"({"cmd":"open_ps5_player"})"
        "\n"
        R"({"cmd":"show_subtitle","seq":1,"speaker":"Lan","vi":"Chúng ta phải rời khỏi đây trước khi trời tối.","en":"We have to leave before dark."})"
        "\n");
  }

  bool open() const { return open_; }

  // Quits the daemon and reports how it ended, the events it printed and its screen.
  bool quit() {
    daemon_.send(R"({"cmd":"quit"})"
                 "\n");
    const test_support::SubprocessResult result = daemon_.finish(std::chrono::seconds(60));
    const bool written = std::filesystem::exists(screenPath_);
    printf("CorvelMacNative --daemon quit: exit status %d%s; the player's screen %s %s\n", result.status,
           result.timedOut ? " (killed: it did not quit in time)" : "",
           written ? "written to" : "missing from", screenPath_.c_str());
    for (const std::string& text : {result.out, result.err}) {
      for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        printf("  daemon: %s\n", text.substr(at, end - at).c_str());
        at = end + 1;
      }
    }
    return result.status == 0 && written;
  }

 private:
  static constexpr const char* kStudioUrl = "http://127.0.0.1:9/";  // nothing answers there

  static test_support::SubprocessOptions options(const std::string& screenPath) {
    test_support::SubprocessOptions o;
    o.environment = {{"CORVEL_PLATFORM_SCREENSHOT", screenPath}};
    o.unset = {"CORVEL_PLATFORM_SCENE", "CORVEL_STUDIO_URL"};  // the default screen and this Studio address
    return o;
  }

  std::string screenPath_;
  test_support::ChildProcess daemon_;
  bool open_ = false;
};

const char* colourText(uint32_t colorFlags) {
  static const char* const kTexts[4] = {"BT.709 video range", "BT.709 full range", "BT.601 video range",
                                        "BT.601 full range"};
  return kTexts[colorFlags & 3];
}

// The newest frame of the video region as the player finds it, through CorvelMacNative's own
// region reader, converted to BGRA for its colour flags. Empty when the region holds no frame.
struct RegionPicture {
  video_region::AcquiredVideoFrame frame;
  std::vector<uint8_t> bgra;  // 4 x width bytes a row
};

std::optional<RegionPicture> readRegionPicture(video_region::CorvelVideoShmRegion& region) {
  const std::optional<video_region::PinnedVideoFrame> pinned = region.pinLatestFrame(0, true, false);
  if (!pinned) return std::nullopt;
  const video_region::AcquiredVideoFrame* const frame = &**pinned;
  RegionPicture picture{*frame, std::vector<uint8_t>(size_t(frame->width) * size_t(frame->height) * 4)};
  // libyuv's "ARGB" is blue, green, red, alpha in memory.
  static const libyuv::YuvConstants* const kMatrices[4] = {
      &libyuv::kYuvH709Constants, &libyuv::kYuvF709Constants, &libyuv::kYuvI601Constants,
      &libyuv::kYuvJPEGConstants};
  const int width = int(frame->width), height = int(frame->height);
  int converted = -1;
  if (frame->pixelFormat == video_region::kPixelFormatNv12) {
    converted = libyuv::NV12ToARGBMatrix(frame->slotAddress, int(frame->bytesPerRow),
                                         frame->slotAddress + frame->uvOffset, int(frame->uvStride),
                                         picture.bgra.data(), 4 * width, kMatrices[frame->colorFlags & 3],
                                         width, height);
  } else {
    converted = libyuv::ARGBCopy(frame->slotAddress, int(frame->bytesPerRow), picture.bgra.data(), 4 * width,
                                 width, height);
  }
  if (converted != 0) return std::nullopt;
  return picture;
}

// Streams kStreamSeconds of a looped 1280x720 HEVC fixture and its audio tone from a whole
// simulated PS5 through h06, into a video region of the demo's own that the daemon's player shows,
// then reads the last frame back twice (h13, and the region as the player finds it), asks for a
// key frame, sends a pad state, puts the console to standby and stops.
constexpr double kStreamSeconds = 2.0;

bool stream(const ConsoleLinkLibrary& library, const sim::RpConstants& constants,
            const std::string& outputDir) {
  sim::LoopbackAddress address;
  sim::PollLoop loop;
  sim::Recorder recorder;
  sim::SimulatedConsoleConfig config;  // a PS5 with the keys its registration hands out
  config.stream.profiles = {*sim::loadVideoFixture(CORVEL_SOURCE_DIR, "hevc_1280x720.h265")};
  config.quit.onStandby = true;
  auto console = std::make_unique<sim::SimulatedConsole>(loop, recorder, address.text(), constants, config);
  const sim::VideoProfileStream& profile = config.stream.profiles[0];

  // The region and wake socket the library writes and the daemon reads, named for both through
  // the environment as the host names them.
  const std::string regionName = "/tv_demo_" + std::to_string(getpid());
  const std::string wakePath = "/tmp/tv_demo_" + std::to_string(getpid()) + ".sock";
  video_region_test::ScopedEnv regionEnv(video_region::kRegionNameVariable, regionName);
  video_region_test::ScopedEnv wakeEnv(video_region::kWakePathVariable, wakePath);
  shm_unlink(regionName.c_str());

  const std::string screenPath = outputDir + "/demo-stream-screen.png";
  std::filesystem::remove(screenPath);
  DaemonPlayer player(screenPath);
  printf("CorvelMacNative --daemon: %s on the video region %s, a subtitle card over the picture\n",
         player.open() ? "the console player opened" : "could not be started", regionName.c_str());

  StreamSessionConfig sessionConfig = {};
  sessionConfig.host = address.text().c_str();
  memcpy(sessionConfig.registKey, config.session.registKey.data(), 16);
  memcpy(sessionConfig.rpKey, config.session.rpKey.data(), 16);
  sessionConfig.codec = 1;
  sessionConfig.isPs5 = 1;
  StreamSession* session = library.sessionStart(&sessionConfig);
  printf("h06 streaming session with the PS5 at %s (HEVC, keys: 16 bytes each): %s\n", address.text().c_str(),
         session ? "started" : "failed");
  if (!session) {
    player.quit();
    return false;
  }
  bool ok = waitUntil([&] { return sessionStatus(library, session).state == STREAM_SESSION_CONNECTED; },
                      std::chrono::seconds(20)) &&
            console->stream().waitFor([&] { return console->stream().streamInfosSent() == 1; },
                                      std::chrono::seconds(5));
  StreamSessionStatus status = sessionStatus(library, session);
  printf("h09 state %d: %s\n", status.state, status.statusText);

  // The console's side, paced at 60 frames per second with 10 ms audio packets; after each frame
  // the region's header is watched until that frame is published.
  video_region::CorvelVideoShmRegion region;
  std::vector<double> latencyMs;
  size_t framesSent = 0;
  size_t audioSent = 0;
  size_t audioPulled = 0;
  std::vector<int16_t> pcm(2 * 4800);
  const auto start = Clock::now();
  while (ok && Clock::now() - start < std::chrono::duration<double>(kStreamSeconds)) {
    const auto due = start + std::chrono::microseconds(int64_t(framesSent * 1e6 / 60));
    std::this_thread::sleep_until(due);
    const auto sent = Clock::now();
    console->stream().sendVideoFrame(0, framesSent % profile.frames.size());
    ++framesSent;
    for (; audioSent < size_t((Clock::now() - start) / std::chrono::milliseconds(10)); ++audioSent) {
      console->stream().sendAudio();
    }
    if (waitUntil([&] { return region.readStatus().publishSeq >= framesSent; },
                  std::chrono::milliseconds(100))) {
      latencyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    for (int32_t n; (n = library.sessionPullAudio(session, pcm.data(), 4800)) > 0;) audioPulled += size_t(n);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Frames still on their way are published before the pictures are read back: the reads wait
  // until no frame has come for 200 ms.
  for (uint64_t seen = region.readStatus().publishSeq;
       waitUntil([&] { return region.readStatus().publishSeq != seen; }, std::chrono::milliseconds(200));
       seen = region.readStatus().publishSeq) {
  }
  status = sessionStatus(library, session);
  printf(
      "streamed %.1f s of %s looped at 60 frames per second: %zu frames sent, %llu received, %llu decoded "
      "and "
      "published (%.1f per second), %llu lost, last %dx%d\n",
      seconds, "hevc_1280x720.h265", framesSent, (unsigned long long)status.framesReceived,
      (unsigned long long)status.framesDecoded, double(status.framesDecoded) / seconds,
      (unsigned long long)status.framesLost, status.lastWidth, status.lastHeight);
  printf("  latency from the console's send to the frame in the video region: median %.2f ms, p99 %.2f ms\n",
         percentile(latencyMs, 0.5), percentile(latencyMs, 0.99));
  printf("h14 audio: %zu stereo frames pulled (%.0f per second)\n", audioPulled,
         double(audioPulled) / seconds);
  ok = ok && status.framesDecoded > 0 && audioPulled > 0;

  // The last frame as the library reads it back.
  int32_t width = 0, height = 0, rowBytes = 0;
  uint64_t sequence = 0;
  std::vector<uint8_t> pixels(size_t(profile.width) * profile.height * 4);
  const bool copied = library.sessionCopyFrame(session, 0, pixels.data(), pixels.size(), &width, &height,
                                               &rowBytes, &sequence) == 1;
  const std::string streamPng = outputDir + "/demo-stream.png";
  std::string error;
  if (copied && writeBgraPng(streamPng, pixels.data(), width, height, size_t(rowBytes), &error)) {
    printf("h13 frame %llu (%dx%d) written to %s\n", (unsigned long long)sequence, width, height,
           streamPng.c_str());
  } else {
    printf("h13: no frame written %s\n", error.c_str());
    ok = false;
  }

  // The same frame as the daemon's player finds it in the video region.
  const std::string regionPng = outputDir + "/demo-region.png";
  const std::optional<RegionPicture> fromRegion = readRegionPicture(region);
  if (fromRegion) {
    const video_region::AcquiredVideoFrame& f = fromRegion->frame;
    const bool same = copied && f.width == width && f.height == height &&
                      size_t(rowBytes) == 4 * size_t(width) && fromRegion->bgra == pixels;
    printf(
        "video region frame %llu read with CorvelMacNative's region reader: %lldx%lld %s, %s, source mode "
        "%u; %s\n",
        (unsigned long long)f.seq, (long long)f.width, (long long)f.height,
        f.pixelFormat == video_region::kPixelFormatNv12 ? "NV12" : "BGRA", colourText(f.colorFlags),
        f.sourceMode, same ? "the same picture as h13's" : "differs from h13's picture");
    ok = ok && same;
    if (writeBgraPng(regionPng, fromRegion->bgra.data(), int32_t(f.width), int32_t(f.height),
                     4 * size_t(f.width), &error)) {
      printf("  written to %s\n", regionPng.c_str());
    } else {
      printf("  not written: %s\n", error.c_str());
      ok = false;
    }
  } else {
    printf("video region: CorvelMacNative's region reader found no frame\n");
    ok = false;
  }
  ok = player.quit() && ok;

  PadInput pad = {};
  pad.buttons = 0x4400;  // the host's bits 10 and 14
  pad.leftX = 12000;
  const int32_t padResult = library.sessionSetPad(session, &pad);
  uint32_t buttons = 0;
  waitUntil(
      [&] {
        buttons = 0;
        for (const auto& packet : sim::feedback::histories(console->stream().peer())) {
          for (const auto& event : packet.history.value_or(std::vector<sim::feedback::HistoryEvent>{})) {
            if (event.kind == sim::feedback::HistoryEvent::Kind::Button && event.pressed)
              buttons |= event.buttonMask;
          }
        }
        return buttons == 0x1400;
      },
      std::chrono::seconds(2));
  printf("h15 pad buttons 0x4400: returned %d; the console saw buttons 0x%04x\n", padResult, buttons);
  const int32_t keyFrame = library.sessionRequestKeyFrame(session);
  console->stream().waitFor(
      [&] { return !console->stream().clientMessages(sim::stream::kIdrRequest).empty(); },
      std::chrono::seconds(2));
  printf("h08 key-frame request: returned %d; the console received %zu\n", keyFrame,
         console->stream().clientMessages(sim::stream::kIdrRequest).size());

  const int32_t standby = library.sessionStandby(session);
  waitUntil([&] { return sessionStatus(library, session).state == STREAM_SESSION_ENDED; },
            std::chrono::seconds(10));
  status = sessionStatus(library, session);
  printf("h16 standby: returned %d; the console received %zu standby request(s); state %d: %s\n", standby,
         console->standbyReceived(), status.state, status.statusText);
  ok = ok && status.state == STREAM_SESSION_ENDED;
  library.sessionStop(session);
  printf("h17 stopped; the video region's source mode is %u\n", region.readStatus().sourceMode);
  console.reset();
  shm_unlink(regionName.c_str());
  unlink(wakePath.c_str());
  return ok;
}

int run(const std::string& outputDir) {
  const char* constantsPath = getenv("CORVEL_RP_CONSTANTS");
  if (!constantsPath || !*constantsPath) {
    fprintf(stderr,
            "demo_host: CORVEL_RP_CONSTANTS must name the protocol constants file "
            "(scripts/make-rp-constants SEED FILE writes one)\n");
    return 2;
  }
  sim::RpConstants constants;
  std::string error;
  if (!sim::readRpConstantsFile(constantsPath, &constants, &error)) {
    fprintf(stderr, "demo_host: %s\n", error.c_str());
    return 2;
  }
  ConsoleLinkLibrary library;
  if (!library.open(CONSOLE_LINK_LIBRARY, &error)) {
    fprintf(stderr, "demo_host: %s\n", error.c_str());
    return 2;
  }

  sim::RegistConsole registration;
  registration.accountId = kAccountId;
  registration.pin = kConsolePin;
  SimulatedConsole console(constants, registration);
  printf("console simulator: a PS5 \"%s\" in standby on %s (discovery UDP %u, registration %u)\n",
         console.discoveryResponder->console().hostName.c_str(), console.address.text().c_str(),
         sim::kDiscoveryPortPs5, sim::kRegistPort);

  bool ok = true;
  printVersion(library);
  ok = scan(library, console.address.text(), "before the wake-up") && ok;
  ok = wake(library, console) && ok;
  ok = scan(library, console.address.text(), "after the wake-up") && ok;
  ok = pair(library, console, registration) && ok;
  ok = decode(library, 0, "h264_1280x720.h264", outputDir + "/demo-h264.png") && ok;
  ok = decode(library, 1, "hevc_1280x720.h265", outputDir + "/demo-hevc.png") && ok;
  ok = stream(library, constants, outputDir) && ok;
  fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    fprintf(stderr, "usage: demo_host [OUTPUT_DIR]\n");
    return 1;
  }
  try {
    return run(argc == 2 ? argv[1] : ".");
  } catch (const std::exception& e) {
    fprintf(stderr, "demo_host: %s\n", e.what());
    return 1;
  }
}
