// Camera and audio-input listings, and the choice of a camera's format and frame rate over the
// scene's devices.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>

#include "CorvelMacNative/capture/capture_format.h"
#include "CorvelMacNative/capture/device_listing.h"
#include "CorvelMacNative/platform/standin/scene_capture_devices.h"
#include "stdout_capture.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"

namespace {

using platform::fourCharCode;

// Parses a scene and builds the device list the tests hand to SceneCaptureDevices. A scene that
// does not parse is reported as a test failure carrying the parser's own message, so a typing slip
// in the JSON below is easy to find.
std::vector<platform::SceneCaptureDevice> devicesOf(const std::string& sceneJson) {
  const platform::SceneResult parsed = platform::parseScene(sceneJson);
  EXPECT_TRUE(parsed.scene) << parsed.error;
  return platform::SceneCaptureDevice::fromScene(*parsed.scene);
}

// The two devices of type "other" must not show up in the listings. The default camera stands
// last, so a listing that moved the default to the front would be noticed, and the quotes, the
// backslash and the accented letters exercise JSON escaping.
constexpr const char* kListedScene = R"({
  "cameras": [
    {"id": "usb-1", "name": "Cam \"Link\" 4K", "type": "external"},
    {"id": "hidden", "name": "Desk View", "type": "other"},
    {"id": "builtin", "name": "Caméra FaceTime HD", "type": "builtInWideAngleCamera", "default": true}
  ],
  "audioInputs": [
    {"id": "mic-b", "name": "Micrô tích hợp", "type": "builtInMicrophone"},
    {"id": "mic-x", "name": "Loopback", "type": "other"},
    {"id": "mic-u", "name": "USB \\ Mic", "type": "external"}
  ]})";

// Runs one listing function over a scene and returns what it printed. The system version goes in
// twice, once for the devices, which use it to decide which device types exist, and once for the
// services the listing receives; the two must agree.
std::string listed(void (*list)(const capture::DeviceServices&), const std::string& scene,
                   platform::OsVersion os) {
  platform::SceneCaptureDevices devices(devicesOf(scene), os);
  const capture::DeviceServices services{devices, platform::realClock(), os};
  StdoutCapture out;
  list(services);
  return out.take();
}

TEST(DeviceListing, ListsSearchedDevicesInSceneOrderOnBothSystems) {
  // The keys come out in alphabetical order, quotes are escaped and accented letters stay as plain
  // UTF-8. The adjacent literals join into a single line that ends with one newline.
  const std::string cameras = R"([{"builtIn":false,"id":"usb-1","name":"Cam \"Link\" 4K"},)"
                              R"({"builtIn":true,"id":"builtin","name":"Caméra FaceTime HD"}])"
                              "\n";
  const std::string inputs = R"([{"id":"mic-b","name":"Micrô tích hợp"},{"id":"mic-u","name":"USB \\ Mic"}])"
                             "\n";
  // One version on each side of the change in external device types (see the next test); the
  // printed list must not differ between them.
  for (const platform::OsVersion os : {platform::OsVersion{13, 6, 0}, platform::OsVersion{14, 2, 0}}) {
    EXPECT_EQ(listed(capture::listCameras, kListedScene, os), cameras) << os.major;
    EXPECT_EQ(listed(capture::listAudioInputs, kListedScene, os), inputs) << os.major;
  }
  // An empty scene still prints a JSON array and a newline, so a reader of the output gets
  // something to parse.
  EXPECT_EQ(listed(capture::listCameras, "{}", {}), "[]\n");
  EXPECT_EQ(listed(capture::listAudioInputs, "{}", {}), "[]\n");
}

TEST(DeviceListing, SystemThirteenDoesNotKnowTheGenericExternalType) {
  platform::SceneCaptureDevices devices(devicesOf(kListedScene), {13, 0, 0});
  EXPECT_TRUE(devices.discover({platform::kDeviceTypeExternal}, platform::MediaType::video).empty());
  // The one match is "usb-1": under this system an external camera is found by the older type name
  // only.
  EXPECT_EQ(devices.discover({platform::kDeviceTypeExternalUnknown}, platform::MediaType::video).size(), 1u);
}

TEST(DeviceListing, NameThatCannotBeSerialisedGivesAnEmptyList) {
  const std::string scene = std::string(R"({"cameras": [{"id": "a", "name": "ok"}]})");
  std::vector<platform::SceneCaptureDevice> devices = devicesOf(scene);
  // The name is spoilt after parsing because the byte 0xff is never valid in UTF-8, so it could
  // not come in through the scene's JSON. The space after \xff matters too: without it the hex
  // escape would swallow the "b" that follows.
  devices.front().name = "bad \xff byte";
  platform::SceneCaptureDevices stand(std::move(devices), {});
  StdoutCapture out;
  capture::listCameras({stand, platform::realClock(), {}});
  EXPECT_EQ(out.take(), "[]\n");
}

TEST(DeviceListingProgram, PrintsTheScenesDevices) {
  test_support::TempFolder folder;
  const std::string scene = folder.file("scene.json");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the program below opens the file.
  std::ofstream(scene) << kListedScene;
  const std::string binary = CORVEL_BINARY_DIR "/CorvelMacNative/CorvelMacNative";
  const auto cameras =
      test_support::runSubprocess(binary, {"--list-cameras"}, {{"CORVEL_PLATFORM_SCENE", scene}});
  EXPECT_EQ(cameras.status, 0);
  EXPECT_EQ(cameras.out,
            "[{\"builtIn\":false,\"id\":\"usb-1\",\"name\":\"Cam \\\"Link\\\" 4K\"},"
            "{\"builtIn\":true,\"id\":\"builtin\",\"name\":\"Caméra FaceTime HD\"}]\n");
  EXPECT_EQ(cameras.err, "");
  // Run without the scene variable, the program has no devices to show, yet it still exits with 0
  // and prints the empty array.
  const auto none = test_support::runSubprocess(binary, {"--list-audio-inputs"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "[]\n");
  EXPECT_EQ(none.err, "");
}

// Builds a video format with a single range from 1 to maxFps. The array reference takes exactly
// four characters and the closing null, so a code of another length does not compile. The
// durations stay 1/60 and 1/1 whatever maxFps is.
platform::CaptureDeviceFormat format(const char (&code)[5], int width, int height, double maxFps) {
  return {platform::kFormatMediaTypeVideo, fourCharCode(code), width, height, {{1, maxFps, {1, 60}, {1, 1}}}};
}

TEST(CaptureFormatScore, KnownAnswers) {
  struct Case {
    const char* what;
    platform::CaptureDeviceFormat format;
    std::int64_t height, fps, choice;
    double score;
  };
  // With no height asked, the larger picture wins even when it misses the rate: at 60 frames a
  // second 1080p30 scores 2200 against 2100 for 720p60, and at 30 it is 2500 against 2000. Asking
  // for 720 turns this round, with 2080 for the 720 format and -100 for the 1080 one.
  const Case cases[] = {
      {"1080p30 420v, fps 60", format("420v", 1920, 1080, 30), 0, 60, 0, 2200},
      {"720p60 420v, fps 60", format("420v", 1280, 720, 60), 0, 60, 0, 2100},
      {"1080p30 420v, fps 30", format("420v", 1920, 1080, 30), 0, 30, 0, 2500},
      {"720p60 420v, fps 30", format("420v", 1280, 720, 60), 0, 30, 0, 2000},
      {"1080 asked 720", format("abcd", 1920, 1080, 25), 720, 30, 0, -180 + 80},
      {"720 asked 720", format("abcd", 1280, 720, 25), 720, 30, 0, 2000 + 80},
      {"JPEG, choice 2", format("jpeg", 1920, 1080, 30), 0, 30, 2, 1600 + 80 + 500 + 420},
      {"420v, choice 2", format("420f", 1920, 1080, 30), 0, 60, 2, 2200},
      {"JPEG, choice 1", format("dmb1", 1920, 1080, 30), 0, 60, 1, 1480},
      {"420v, choice 1", format("420v", 1920, 1080, 30), 0, 60, 1, 2400},
      {"packed, other choice", format("yuvs", 1920, 1080, 30), 0, 60, 7, 1600 + 80 + 200 + 280},
      {"640x480, slow", format("BGRA", 640, 480, 15), 0, 60, 1, -900 + 480},
      {"1440 line", format("2vuy", 2560, 1440, 60), 0, 60, 2, 1550 + 80 + 600},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(capture::captureFormatScore(c.format, c.height, c.fps, c.choice), c.score) << c.what;
  // JPEG preferred (choice 2) at 60 frames a second: 2300, against 2200 for the same size in 4:2:0.
  EXPECT_DOUBLE_EQ(capture::captureFormatScore(format("jpeg", 1920, 1080, 30), 0, 60, 2), 2300);
  platform::CaptureDeviceFormat noRanges = format("420v", 1920, 1080, 30);
  noRanges.videoSupportedFrameRateRanges.clear();
  // The first row of the table scores 2200 for the same format and request. Dropping the ranges
  // alone costs 1100, as the 200 earned by the frame rate becomes -900.
  EXPECT_DOUBLE_EQ(capture::captureFormatScore(noRanges, 0, 60, 0), 1600 + 80 - 900 + 320);
}

// One camera of the given formats on a scene, format choice run on it.
struct Chosen {
  capture::ChosenCaptureFormat format;
  // What the device recorded, in order, without the closing "stop" that choose() itself causes.
  std::vector<std::string> journal;
  platform::MediaTime minDuration, maxDuration;
};

// Makes the given camera the only one in the scene, so that it is the default device, attaches it
// to a session and runs the format choice. Results are read back through the device's id once the
// session has stopped.
Chosen choose(const std::string& cameraJson, std::int64_t height, std::int64_t fps, std::int64_t choice) {
  platform::SceneCaptureDevices devices(devicesOf(R"({"cameras": [)" + cameraJson + "]}"), {});
  auto device = devices.defaultDevice(platform::MediaType::video);
  auto session = devices.makeSession();
  EXPECT_TRUE(session->addDeviceInput(device));
  const capture::ChosenCaptureFormat chosen =
      capture::selectCaptureFormat(*session, *device, height, fps, choice);
  session->stopRunning();
  const std::string id = device->uniqueID();
  std::vector<std::string> journal = devices.journal(id);
  journal.pop_back();  // "stop"
  return {chosen, journal, devices.activeMinFrameDuration(id), devices.activeMaxFrameDuration(id)};
}

TEST(SelectCaptureFormat, ChoosesTheFirstBestFormatAndItsFrameDuration) {
  // The first two entries must be passed over, one for its media type and one for its zero width,
  // although both claim 1080 lines at 60 frames. Entries 3 and 4 differ only in their code and the
  // earlier is expected, so order settles a tie.
  const std::string formats = R"({"id": "c", "formats": [
      {"mediaType": "soun", "code": "420v", "width": 1920, "height": 1080, "ranges": [{"minFps": 1, "maxFps": 60}]},
      {"code": "420v", "width": 0, "height": 1080, "ranges": [{"minFps": 1, "maxFps": 60}]},
      {"code": "420v", "width": 1280, "height": 720, "ranges": [{"minFps": 1, "maxFps": 60}]},
      {"code": "420v", "width": 1920, "height": 1080, "ranges": [{"minFps": 5, "maxFps": 30}]},
      {"code": "420f", "width": 1920, "height": 1080, "ranges": [{"minFps": 5, "maxFps": 30}]},
      {"code": "jpeg", "width": 1920, "height": 1080, "ranges": [{"minFps": 5, "maxFps": 30}]}]})";
  struct Case {
    const char* what;
    std::int64_t height, fps, choice;
    // Position in the whole formats array, with the entries passed over still counted.
    std::size_t index;
    capture::ChosenCaptureFormat format;
    platform::MediaTime duration;
  };
  const std::uint32_t v = fourCharCode("420v");
  // The two extreme rates ask for the 720 format because its range of 1 to 60 covers both limits.
  // The clamp alone then decides the duration: 1/60 at the top and 1/15 at the bottom.
  const Case cases[] = {
      // A 5..30 range asked for 60 runs through the "below" rule at 30.
      {"1080 beats 720p60", 0, 60, 0, 3, {1920, 1080, v}, {1, 30}},
      // Asked for 10 (F = 15) the same range runs at 15.
      {"slow rate", 0, 10, 0, 3, {1920, 1080, v}, {1, 15}},
      {"720 asked", 720, 60, 0, 2, {1280, 720, v}, {1, 60}},
      {"JPEG preferred", 0, 60, 2, 5, {1920, 1080, fourCharCode("jpeg")}, {1, 30}},
      {"highest 64-bit rate clamps to 60",
       720,
       std::numeric_limits<std::int64_t>::max(),
       0,
       2,
       {1280, 720, v},
       {1, 60}},
      {"lowest 64-bit rate clamps to 15",
       720,
       std::numeric_limits<std::int64_t>::min(),
       0,
       2,
       {1280, 720, v},
       {1, 15}},
  };
  for (const Case& c : cases) {
    const Chosen chosen = choose(formats, c.height, c.fps, c.choice);
    EXPECT_EQ(chosen.format, c.format) << c.what;
    const std::string d = std::to_string(c.duration.value) + "/" + std::to_string(c.duration.timescale);
    // The order matters. Format and durations may be set only under the device lock, the durations
    // come after the format because setting a format resets them, and the session starts before
    // the unlock so that it keeps the chosen format.
    EXPECT_EQ(chosen.journal,
              (std::vector<std::string>{"lock", "format " + std::to_string(c.index), "minDuration " + d,
                                        "maxDuration " + d, "start locked", "unlock"}))
        << c.what;
  }
}

TEST(SelectCaptureFormat, RangeRules) {
  struct Case {
    const char* what;
    const char* ranges;
    std::int64_t fps;
    const char* min;
    const char* max;
  };
  // In the first row 25 lies in both ranges and the one reaching 50 is taken. In the second, 15 is
  // within half a frame of 15.5, but 1/15 s is longer than the range's limit of 2/31 s, so 2/31 is
  // used. In the third, 1/15 is cut to 1/50, the longest duration of the 50 to 60 range. In the
  // last, 1001/30000 must reach the device exactly and not as a rounded 1/30.
  const Case cases[] = {
      {"containing: highest maximum", R"([{"minFps": 1, "maxFps": 30}, {"minFps": 20, "maxFps": 50}])", 25,
       "minDuration 1/25", "maxDuration 1/25"},
      {"containing within half a frame, clamped to the longest duration",
       R"([{"minFps": 15.5, "maxFps": 24, "maxDuration": [2, 31]}])", 15, "minDuration 2/31",
       "maxDuration 2/31"},
      {"nothing contains or is below: the highest of all",
       R"([{"minFps": 30, "maxFps": 30}, {"minFps": 50, "maxFps": 60}])", 15, "minDuration 1/50",
       "maxDuration 1/50"},
      {"equal durations applied unchanged", R"([{"minFps": 29.97, "maxFps": 29.97,
          "minDuration": [1001, 30000], "maxDuration": [1001, 30000]}])",
       60, "minDuration 1001/30000", "maxDuration 1001/30000"},
  };
  for (const Case& c : cases) {
    // A single format leaves nothing to choose between, so the journal differs between rows only
    // in the durations.
    const Chosen chosen = choose(
        std::string(R"({"id": "c", "formats": [{"code": "420v", "width": 1280, "height": 720, "ranges": )") +
            c.ranges + "}]}",
        0, c.fps, 0);
    EXPECT_EQ(chosen.journal,
              (std::vector<std::string>{"lock", "format 0", c.min, c.max, "start locked", "unlock"}))
        << c.what;
  }
}

TEST(SelectCaptureFormat, DevicesThatKeepTheirFormat) {
  // Without ranges the frame duration is left alone.
  Chosen chosen =
      choose(R"({"id": "c", "formats": [{"code": "420v", "width": 640, "height": 480}]})", 0, 60, 0);
  EXPECT_EQ(chosen.journal, (std::vector<std::string>{"lock", "format 0", "start locked", "unlock"}));
  EXPECT_EQ(chosen.format, (capture::ChosenCaptureFormat{640, 480, fourCharCode("420v")}));

  // A lock that fails keeps the active format and still starts the session.
  chosen = choose(R"({"id": "c", "lockFails": true, "activeFormat": 1, "formats": [
      {"code": "420v", "width": 1920, "height": 1080, "ranges": [{"minFps": 1, "maxFps": 60}]},
      {"code": "jpeg", "width": 640, "height": 480, "ranges": [{"minFps": 1, "maxFps": 30}]}]})",
                  0, 60, 0);
  // A plain "start" and no "unlock": a lock that was never obtained must not be given back.
  EXPECT_EQ(chosen.journal, (std::vector<std::string>{"lockFailed", "start"}));
  // The result describes the active format, number 1, and not the 1080 format that would have
  // scored higher.
  EXPECT_EQ(chosen.format, (capture::ChosenCaptureFormat{640, 480, fourCharCode("jpeg")}));

  // No video formats: the device's own stays.
  chosen =
      choose(R"({"id": "c", "formats": [{"mediaType": "soun", "code": "lpcm", "width": 0, "height": 0}]})", 0,
             60, 0);
  // The lock is still taken and returned around the start, but no format or duration is written.
  EXPECT_EQ(chosen.journal, (std::vector<std::string>{"lock", "start locked", "unlock"}));
}

}  // namespace
