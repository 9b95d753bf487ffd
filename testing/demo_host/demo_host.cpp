// demo_host: what libconsole_link can do today, driven the way the host process drives it. The
// library is loaded with dlopen and its exports resolved by name; the console it talks to is the
// console simulator, run in this process on a loopback address of its own (127.0.0.N).
//
// It then streams from a second simulated console, a whole one (session request, control
// channel, probe and stream): a fixture looped at 60 frames per second with its audio tone,
// through h06 into the video region, and reports frames, rates and latency.
//
// usage: demo_host [OUTPUT_DIR]
// CORVEL_RP_CONSTANTS names the protocol constants file (scripts/make-rp-constants writes one);
// the library and the simulated console both read it. The last decoded frame of each fixture is
// written to OUTPUT_DIR (default: the current folder) as demo-h264.png and demo-hevc.png, the
// last streamed frame as demo-stream.png.
//
// Secrets (regist key, RP key, PIN, account id, wake credential) are never printed: only their
// lengths, or whether they are present.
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// Streams kStreamSeconds of a looped 1280x720 HEVC fixture and its audio tone from a whole
// simulated PS5 through h06, into a video region of the demo's own, then asks for a key frame,
// sends a pad state, puts the console to standby and stops.
constexpr double kStreamSeconds = 2.0;

bool stream(const ConsoleLinkLibrary& library, const sim::RpConstants& constants,
            const std::string& pngPath) {
  sim::LoopbackAddress address;
  sim::PollLoop loop;
  sim::Recorder recorder;
  sim::SimulatedConsoleConfig config;  // a PS5 with the keys its registration hands out
  config.stream.profiles = {*sim::loadVideoFixture(CORVEL_SOURCE_DIR, "hevc_1280x720.h265")};
  config.quit.onStandby = true;
  auto console = std::make_unique<sim::SimulatedConsole>(loop, recorder, address.text(), constants, config);
  const sim::VideoProfileStream& profile = config.stream.profiles[0];

  const std::string regionName = "/tv_demo_" + std::to_string(getpid());
  video_region_test::ScopedEnv regionEnv("CORVEL_VIDEO_SHM_PATH", regionName);
  shm_unlink(regionName.c_str());

  StreamSessionConfig sessionConfig = {};
  sessionConfig.host = address.text().c_str();
  memcpy(sessionConfig.registKey, config.session.registKey.data(), 16);
  memcpy(sessionConfig.rpKey, config.session.rpKey.data(), 16);
  sessionConfig.codec = 1;
  sessionConfig.isPs5 = 1;
  StreamSession* session = library.sessionStart(&sessionConfig);
  printf("h06 streaming session with the PS5 at %s (HEVC, keys: 16 bytes each): %s\n", address.text().c_str(),
         session ? "started" : "failed");
  if (!session) return false;
  bool ok = waitUntil([&] { return sessionStatus(library, session).state == STREAM_SESSION_CONNECTED; },
                      std::chrono::seconds(20)) &&
            console->stream().waitFor([&] { return console->stream().streamInfosSent() == 1; },
                                      std::chrono::seconds(5));
  StreamSessionStatus status = sessionStatus(library, session);
  printf("h09 state %d: %s\n", status.state, status.statusText);

  // The console's side, paced at 60 frames per second with 10 ms audio packets; after each frame
  // the region is watched until that frame is published.
  std::vector<double> latencyMs;
  size_t framesSent = 0;
  size_t audioSent = 0;
  size_t audioPulled = 0;
  std::vector<int16_t> pcm(2 * 4800);
  std::unique_ptr<video_region_test::RawRegion> region;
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
    if (waitUntil(
            [&] {
              if (!region) region = std::make_unique<video_region_test::RawRegion>(regionName);
              if (!region->ok()) region.reset();
              return region && region->u64(video_region_test::offset::publishSeq) >= framesSent;
            },
            std::chrono::milliseconds(100))) {
      latencyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    for (int32_t n; (n = library.sessionPullAudio(session, pcm.data(), 4800)) > 0;) audioPulled += size_t(n);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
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

  int32_t width = 0, height = 0, rowBytes = 0;
  uint64_t sequence = 0;
  std::vector<uint8_t> pixels(size_t(profile.width) * profile.height * 4);
  const bool copied = library.sessionCopyFrame(session, 0, pixels.data(), pixels.size(), &width, &height,
                                               &rowBytes, &sequence) == 1;
  std::string error;
  if (copied && writeBgraPng(pngPath, pixels.data(), width, height, size_t(rowBytes), &error)) {
    printf("h13 frame %llu (%dx%d) written to %s\n", (unsigned long long)sequence, width, height,
           pngPath.c_str());
  } else {
    printf("h13: no frame written %s\n", error.c_str());
    ok = false;
  }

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
  const uint32_t mode = region ? region->u32(video_region_test::offset::sourceMode) : 0;
  printf("h17 stopped; the video region's source mode is %u\n", mode);
  region.reset();
  console.reset();
  shm_unlink(regionName.c_str());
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
  ok = stream(library, constants, outputDir + "/demo-stream.png") && ok;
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
