/*
 * Checks how program arguments and environment variables are turned into one mode. Each table row
 * goes through selectCommandLineMode, describe flattens the chosen variant into a line of text,
 * and expectChoices compares that line with the expected one, so a mode and its values are checked
 * together. Two further tests run the URL parser on valid and invalid text and read a variable
 * back through processEnvironment.
 */
#include "CorvelMacNative/mode_choice.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace std::string_literals;

namespace {

using namespace program;

// The chosen mode and its arguments as one comparable line.
std::string describe(const CommandLineMode& mode) {
  std::ostringstream out;
  // There is no catch-all handler, so a mode added to the variant does not compile here until it
  // gets its own line of text.
  std::visit(
      Overloaded{
          [&](const CheckPermissionsMode&) { out << "check-permissions"; },
          [&](const RequestScreenPermissionMode&) { out << "request-screen-permission"; },
          [&](const RequestAccessibilityPermissionMode&) { out << "request-ax-permission"; },
          [&](const ListWindowsMode&) { out << "list-windows"; },
          [&](const ListCamerasMode&) { out << "list-cameras"; },
          [&](const ListAudioInputsMode&) { out << "list-audio-inputs"; },
          [&](const CaptureAudioStreamMode& m) { out << "capture-audio-stream [" << m.deviceId << "]"; },
          [&](const CaptureStreamMode& m) { out << "capture-stream " << m.id; },
          [&](const CameraStreamMode& m) {
            // The brackets keep an empty device id visible, as in "camera-stream []". Height, fps
            // and format are printed even when no option set them, so rows without those options
            // pin the defaults.
            out << "camera-stream [" << m.deviceId << "] height=" << m.height << " fps=" << m.fps
                << " format=" << m.formatChoice << " shm=" << m.publishToRegion;
          },
          [&](const OcrStreamMode&) { out << "ocr-stream"; },
          [&](const WarmupOcrMode&) { out << "warmup-ocr"; },
          [&](const CaptureWindowMode& m) { out << "capture " << m.windowId << " [" << m.outPath << "]"; },
          [&](const CaptureCameraMode& m) {
            out << "capture-camera [" << m.deviceId << "] [" << m.outPath << "]";
          },
          [&](const OcrMode& m) { out << "ocr [" << m.imagePath << "] [" << m.lang << "]"; },
          [&](const AudioLoopbackMode&) { out << "audio-loopback"; },
          [&](const DaemonMode& m) { out << "daemon " << m.studioUrl.text; },
          [&](const UsageMode&) { out << "usage"; },
      },
      mode);
  return out.str();
}

struct Case {
  std::vector<std::string> arguments;  // after the program path
  Environment environment;
  std::string expected;
};

// Puts a program path in front of each row's arguments, because selectCommandLineMode expects the
// full argument list with the path first.
void expectChoices(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::vector<std::string> all{"/usr/local/bin/CorvelMacNative"};
    all.insert(all.end(), c.arguments.begin(), c.arguments.end());
    // Only used in the failure message. Each argument gets its own brackets, so an empty one or
    // one with a leading space can be told apart.
    std::string shown;
    for (const auto& argument : c.arguments) shown += "[" + argument + "] ";
    EXPECT_EQ(describe(selectCommandLineMode(all, c.environment)), c.expected) << shown;
  }
}

// Modes are tried in a fixed order, not in the order typed: "--check-permissions" and
// "--list-windows" give check-permissions either way round. Most rows pair an earlier mode with a
// later one typed first, so moving an entry in that order breaks a row.
TEST(CommandLineTest, TableOrderBeatsArgumentOrder) {
  expectChoices({
      {{}, {}, "usage"},
      {{"--check-permissions", "--list-windows"}, {}, "check-permissions"},
      {{"--list-windows", "--check-permissions"}, {}, "check-permissions"},
      {{"--request-ax-permission", "--request-screen-permission"}, {}, "request-screen-permission"},
      {{"--request-ax-permission"}, {}, "request-ax-permission"},
      {{"--audio-loopback", "--list-audio-inputs", "--list-cameras"}, {}, "list-cameras"},
      {{"--audio-loopback", "--list-audio-inputs"}, {}, "list-audio-inputs"},
      {{"--warmup-ocr", "--ocr-stream"}, {}, "ocr-stream"},
      {{"--audio-loopback", "--warmup-ocr"}, {}, "warmup-ocr"},
      {{"--daemon", "--studio-url", "http://127.0.0.1:3000", "--audio-loopback"}, {}, "audio-loopback"},
      // The screen stream's option is last, so the camera stream given before it wins.
      {{"--camera-stream", "cam-1", "--capture-stream"},
       {},
       "camera-stream [cam-1] height=0 fps=60 format=0 shm=1"},
      {{"--capture-stream", "3", "--camera-stream", "cam-1"}, {}, "capture-stream 3"},
      {{"--capture-audio-stream"}, {}, "usage"},
      {{"--capture-audio-stream", "BuiltInMicrophoneDevice"},
       {},
       "capture-audio-stream [BuiltInMicrophoneDevice]"},
  });
}

// An option counts only when enough arguments follow it; otherwise the search goes on to the next
// mode. In the first row "--capture 7" has no output path, so capture-camera is chosen, although
// capture wins when both are complete. Values are taken purely by position: "--ocr a.png --ocr
// b.png" makes the second "--ocr" the language.
TEST(CommandLineTest, ModesWithTooFewValuesAreSkipped) {
  expectChoices({
      {{"--capture-camera", "cam-2", "out.raw", "--capture", "7"}, {}, "capture-camera [cam-2] [out.raw]"},
      {{"--capture", "7", "out.raw"}, {}, "capture 7 [out.raw]"},
      {{"--capture", "7", "out.raw", "--capture-camera", "cam-2", "cam.raw"}, {}, "capture 7 [out.raw]"},
      // The first occurrence decides.
      {{"--ocr", "a.png", "eng", "--ocr", "b.png", "jpn"}, {}, "ocr [a.png] [eng]"},
      {{"--ocr", "a.png", "--ocr", "b.png"}, {}, "ocr [a.png] [--ocr]"},
      {{"--ocr", "scene.png"}, {}, "usage"},
      {{"--ocr", "scene.png", "vi-VN,en-US"}, {}, "ocr [scene.png] [vi-VN,en-US]"},
      {{"--capture-camera", "cam-2"}, {}, "usage"},
  });
}

// An argument must equal the option exactly, case included. Abbreviations, an "=value" suffix and
// longer names all end in usage.
TEST(CommandLineTest, OnlyWholeOptionsMatch) {
  expectChoices({
      {{"-c"}, {}, "usage"},
      {{"--CHECK-PERMISSIONS"}, {}, "usage"},
      {{"--check-permissions=1"}, {}, "usage"},
      {{"check-permissions"}, {}, "usage"},
      {{"--capture-streams", "1"}, {}, "usage"},
  });
}

// A number must be an optional single sign followed by digits and nothing else. Text that fails,
// or a value out of range, gives the default and is not clamped: the stream id 4294967295 is kept,
// while 4294967296 becomes 0. Camera numbers are signed 64-bit, so a height of -720 passes
// through, and 9223372036854775808 as fps falls back to 60. Camera options are found before or
// after "--camera-stream", and a trailing "--height" without a value leaves 0.
TEST(CommandLineTest, NumbersAndCameraOptions) {
  expectChoices({
      {{"--capture-stream", "+12"}, {}, "capture-stream 12"},
      {{"--capture-stream", "4294967295"}, {}, "capture-stream 4294967295"},
      {{"--capture-stream", "4294967296"}, {}, "capture-stream 0"},
      {{"--capture-stream", "-1"}, {}, "capture-stream 0"},
      {{"--capture-stream", "abc"}, {}, "capture-stream 0"},
      {{"--capture-stream", ""}, {}, "capture-stream 0"},
      {{"--capture-stream", " 5"}, {}, "capture-stream 0"},
      {{"--capture-stream", "++5"}, {}, "capture-stream 0"},
      {{"--capture-stream", "0x10"}, {}, "capture-stream 0"},
      {{"--capture", "12abc", "o"}, {}, "capture 0 [o]"},
      {{"--camera-stream", "", "--fps", "abc", "--height"},
       {},
       "camera-stream [] height=0 fps=60 format=0 shm=1"},
      {{"--no-shm", "--format", "2", "--camera-stream", "usb-1", "--height", "-720", "--fps", "+30"},
       {},
       "camera-stream [usb-1] height=-720 fps=30 format=2 shm=0"},
      {{"--camera-stream", "c", "--fps", "9223372036854775807", "--height", "-9223372036854775808"},
       {},
       "camera-stream [c] height=-9223372036854775808 fps=9223372036854775807 format=0 shm=1"},
      {{"--camera-stream", "c", "--fps", "9223372036854775808", "--height", "-9223372036854775809"},
       {},
       "camera-stream [c] height=0 fps=60 format=0 shm=1"},
      {{"--camera-stream", "c", "--fps", "-", "--format", "+-1", "--height", "12.5"},
       {},
       "camera-stream [c] height=0 fps=60 format=0 shm=1"},
  });
}

// Daemon mode needs both "--daemon" and an address that parses; without either the result is
// usage. A usable address in the environment beats the argument, which then may even be malformed.
TEST(CommandLineTest, DaemonAddressFromEnvironmentOrArguments) {
  const Environment unset;
  // A variable that is set but empty counts as unset, so the argument's address is used.
  const Environment empty{{"CORVEL_STUDIO_URL", ""}};
  const Environment set{{"CORVEL_STUDIO_URL", "http://127.0.0.2:5173/studio"}};
  expectChoices({
      {{"--daemon"}, unset, "usage"},
      {{"--daemon", "--studio-url"}, unset, "usage"},
      {{"--studio-url", "http://127.0.0.1:3000"}, unset, "usage"},
      {{"--studio-url", "http://127.0.0.1:3000"}, set, "usage"},
      {{"--daemon", "--studio-url", "http://127.0.0.1:3000"}, unset, "daemon http://127.0.0.1:3000"},
      {{"--daemon", "--studio-url", "http://127.0.0.1:3000"}, empty, "daemon http://127.0.0.1:3000"},
      {{"--daemon", "--studio-url", "http://127.0.0.1:3000"}, set, "daemon http://127.0.0.2:5173/studio"},
      {{"--daemon", "--studio-url", "not a url"}, set, "daemon http://127.0.0.2:5173/studio"},
      {{"--daemon"}, set, "daemon http://127.0.0.2:5173/studio"},
      {{"--daemon", "--studio-url", "not a url"}, unset, "usage"},
      {{"--daemon", "--studio-url", ""}, unset, "usage"},
      {{"--daemon"}, Environment{{"CORVEL_STUDIO_URL", "http://[::1"}}, "usage"},
      {{"--studio-url", "http://127.0.0.1:3000", "--daemon"}, unset, "daemon http://127.0.0.1:3000"},
  });
}

// The parser judges syntax only, so relative paths and "about:blank" pass. Raw spaces, bytes
// outside ASCII, incomplete percent escapes, unclosed brackets and a second "#" are refused.
TEST(UrlTest, AcceptsReferencesOfTheGenericSyntaxOnly) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"http://127.0.0.1:3000/studio?tab=ps5#player", true},
      {"https://user:pw@studio.example:8443/a/b%20c", true},
      {"http://[::1]:3000/", true},
      {"file:///tmp/studio.html", true},
      {"localhost:3000", true},  // scheme "localhost", path "3000"
      {"/relative/path", true},
      {"about:blank", true},
      {"", false},
      {"not a url", false},
      {"http://exa mple.com", false},
      {"http://host/%zz", false},
      {"http://host/%4", false},
      {"http://[::1/", false},
      {"http://[not-ipv6]/", false},
      {"http://host:80a/", false},
      {"1http://host", false},
      {"http://host/<script>", false},
      {"http://host/caf\xC3\xA9", false},
      {"http://host/a#b#c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::Url::parse(c.text).has_value(), c.valid) << c.text;

  // Every part is filled in here. The delimiters ":", "@", "?" and "#" belong to no part, but the
  // host keeps its square brackets, and the port stays text.
  const auto url = *platform::Url::parse("http://u@[::1]:3000/p/q?x=1#f");
  EXPECT_EQ(url.scheme, "http");
  EXPECT_EQ(url.userInfo, "u");
  EXPECT_EQ(url.host, "[::1]");
  EXPECT_EQ(url.port, "3000");
  EXPECT_EQ(url.path, "/p/q");
  EXPECT_EQ(url.query, "x=1");
  EXPECT_EQ(url.fragment, "f");
}

// The value contains "=" itself, so an entry must be split at its first "=":
// "CORVEL_TEST_VALUE=a=b" has the value "a=b". A split at the last one would leave "b" under a
// wrong name.
TEST(CommandLineTest, EnvironmentComesFromTheProcess) {
  ::setenv("CORVEL_TEST_VALUE", "a=b", 1);
  EXPECT_EQ(processEnvironment()["CORVEL_TEST_VALUE"], "a=b");
  ::unsetenv("CORVEL_TEST_VALUE");
}

}  // namespace
