// The demo program as scripts/demo runs it: it exits 0, says what each step did, never prints a
// secret, and writes the last decoded frames and the daemon's screen as PNG files.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <regex>
#include <string>

#include "console_link/tests/rp_constants_fixture.h"
#include "testing/test_support/subprocess.h"
#include "testing/test_support/temp_folder.h"

namespace {

// Runs the built demo program as a child process and judges it from outside, by exit status,
// printed text and the files it leaves. The full run gets a generated constants file through the
// environment and a temporary folder for its pictures; the second run has that variable removed
// and must stop with its own exit status. Both go through one helper that joins the two output
// streams, so a check does not depend on which stream carried a line.
const std::string kDemoHost = CORVEL_BINARY_DIR "/testing/demo_host/demo_host";

// What the demo host printed on standard output and standard error, and its exit status.
struct DemoRun {
  // -1 is neither of the statuses the tests expect, 0 and 2, so a result that was never filled in
  // cannot pass.
  int status = -1;
  std::string output;
};

DemoRun runDemoHost(const test_support::SubprocessOptions& options, const std::string& outputDir) {
  const test_support::SubprocessResult result = test_support::runSubprocess(kDemoHost, {outputDir}, options);
  // Standard error is appended after all of standard output, so the position of a line in the
  // joined text says nothing about when it was printed.
  return {result.status, result.out + result.err};
}

// Checks only the eight signature bytes, not that the image decodes. A file that is absent or
// shorter than eight bytes counts as no PNG.
bool isPng(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return false;
  // Zeroed so that a short read leaves no indeterminate bytes; the comparison is also skipped
  // unless all eight arrived.
  unsigned char signature[8] = {};
  const bool complete = fread(signature, 1, 8, file) == 8;
  fclose(file);
  return complete && memcmp(signature, "\x89PNG\r\n\x1a\n", 8) == 0;
}

TEST(DemoHost, RunsEveryStepAgainstTheSimulatedConsole) {
  test_support::TempFolder dir;
  const std::string constants = dir.file("rp-constants.json");
  // Fatal, since without the constants file the demo could not get past its start and each later
  // check would fail for the same reason.
  ASSERT_TRUE(test_support::makeRpConstants("demo-host-test", constants));
  test_support::SubprocessOptions options;
  // Only the path travels in the environment; the demo opens the file itself. It lies in the same
  // folder that receives the pictures.
  options.environment = {{"CORVEL_RP_CONSTANTS", constants}};
  const DemoRun run = runDemoHost(options, dir.path());
  EXPECT_EQ(run.status, 0) << run.output;

  // Each entry is a regular expression for one full line of output. Ports, frame counts of the
  // fixtures and button masks are literal, while timings, rates and the last part of the loopback
  // address are left open because they vary between runs. The button line fixes a translation as
  // well: 0x4400 goes in and the console sees 0x1400.
  const char* expected[] = {
      R"(h01 version \(returned 3\): console_link v2\.8 .*)",
      R"(h03 scan of 127\.0\.0\.\d+ before the wake-up: 1 console\(s\))",
      R"(  PS5 "PS5-SIM" id 0123456789AB at 127\.0\.0\.\d+, standby, system 09400003, request port 997)",
      R"(h05 wake-up of 127\.0\.0\.\d+ \(credential: 16 hex digits\): returned 0)",
      R"(  the console received WAKEUP on port 9302; credential matches the user's)",
      R"(h03 scan of 127\.0\.0\.\d+ after the wake-up: 1 console\(s\))",
      R"(  PS5 "PS5-SIM" id 0123456789AB at 127\.0\.0\.\d+, ready, .*)",
      R"(h04 pairing with 127\.0\.0\.\d+ \(PIN: 8 digits, account id: 12 Base64 characters\): status 0 \(paired\))",
      R"(  nickname "PS5-SIM", MAC 0a:1b:2c:3d:4e:5f, regist key present \(16 bytes\), RP key present \(16 bytes\))",
      R"(  the console registered the client)",
      R"(decode H\.264 \(h26\.\.h29\) of h264_1280x720\.h264: 10 access units, 10 frames of 1280x720, \d+ frames per second, average decode latency [0-9.]+ ms)",
      R"(decode HEVC \(h26\.\.h29\) of hevc_1280x720\.h265: 10 access units, 10 frames of 1280x720, \d+ frames per second, average decode latency [0-9.]+ ms)",
      R"(CorvelMacNative --daemon: the console player opened on the video region /tv_demo_\d+, a subtitle card over the picture)",
      R"(h06 streaming session with the PS5 at 127\.0\.0\.\d+ \(HEVC, keys: 16 bytes each\): started)",
      R"(h09 state 1: Da ket noi PS5 Remote Play \(1080p60 Video \+ Audio\)\.)",
      R"(streamed [0-9.]+ s of hevc_1280x720\.h265 looped at 60 frames per second: \d+ frames sent, \d+ received, \d+ decoded and published \([0-9.]+ per second\), \d+ lost, last 1280x720)",
      R"(  latency from the console's send to the frame in the video region: median [0-9.]+ ms, p99 [0-9.]+ ms)",
      R"(h14 audio: \d+ stereo frames pulled \(\d+ per second\))",
      R"(h13 frame \d+ \(1280x720\) written to .*demo-stream\.png)",
      R"(video region frame \d+ read with CorvelMacNative's region reader: 1280x720 NV12, BT\.\d+ (video|full) range, source mode 3; the same picture as h13's)",
      R"(  written to .*demo-region\.png)",
      R"(CorvelMacNative --daemon quit: exit status 0; the player's screen written to .*demo-stream-screen\.png)",
      R"(h15 pad buttons 0x4400: returned 0; the console saw buttons 0x1400)",
      R"(h08 key-frame request: returned 0; the console received 1)",
      R"(h16 standby: returned 0; the console received 1 standby request\(s\); state 4: .*\(Server shutting down\).*)",
      R"(h17 stopped; the video region's source mode is 0)",
  };
  // Wrapping the pattern in a line start and a newline forces a match of the whole line. Every
  // pattern is searched from the beginning of the output, so a missing line is reported by itself,
  // but the order of the lines is not checked.
  for (const char* line : expected) {
    EXPECT_TRUE(std::regex_search(run.output, std::regex("(^|\n)" + std::string(line) + "\n")))
        << line << "\n"
        << run.output;
  }
  // The keys the console returned, its PIN, the account id and the wake credential never appear.
  for (const char* secret : {"7f17b33bd4f8d1f5", "7F1E2D3C", "00112233445566778899", "40281735",
                             "5e2f90c4a1d7386b", "OpFcB+JIvRY="}) {
    // A plain, case-sensitive search over both streams, so a key printed in capitals is found only
    // if that spelling is listed too.
    EXPECT_EQ(run.output.find(secret), std::string::npos) << secret;
  }
  // These checks are not fatal, so one run reports every picture that is absent or malformed.
  EXPECT_TRUE(isPng(dir.file("demo-h264.png")));
  EXPECT_TRUE(isPng(dir.file("demo-hevc.png")));
  EXPECT_TRUE(isPng(dir.file("demo-stream.png")));
  EXPECT_TRUE(isPng(dir.file("demo-region.png")));
  EXPECT_TRUE(isPng(dir.file("demo-stream-screen.png")));
}

TEST(DemoHost, WithoutConstantsItSaysWhatIsMissing) {
  test_support::TempFolder dir;
  test_support::SubprocessOptions options;
  // Removes the variable from the child's environment, so a value set in the shell that runs the
  // tests cannot turn this into a full run.
  options.unset = {"CORVEL_RP_CONSTANTS"};
  const DemoRun run = runDemoHost(options, dir.path());
  // Status 2 alone would not tell which precondition failed; the message check below ties it to
  // this variable.
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.output.find("CORVEL_RP_CONSTANTS must name the protocol constants file"), std::string::npos)
      << run.output;
}

}  // namespace
