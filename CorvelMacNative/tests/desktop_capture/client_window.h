// Test support for the desktop capture tests: a test client's window (testing/desktop/clients),
// what its pixels show, the root's pixels, and the little-endian words of frame records.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/desktop/x_pixels.h"
#include "testing/desktop/x_server.h"
#include "testing/test_support/subprocess.h"

namespace desktop_test {

inline const std::string kClient = CORVEL_BINARY_DIR "/testing/desktop/clients/desktop_test_window";

// A test client's window; ends the client when it goes.
class TestWindow {
 public:
  // `program` is the client itself or a link to it under another name.
  TestWindow(const XServer& server, std::vector<std::string> arguments,
             const std::string& program = kClient) {
    test_support::SubprocessOptions options;
    options.environment["DISPLAY"] = server.name();
    child_ = std::make_unique<test_support::ChildProcess>(program, arguments, options);
    const std::string line = readLine();
    if (line.rfind("ready ", 0) == 0) id_ = static_cast<Window>(std::stoul(line.substr(6)));
  }
  ~TestWindow() { child_->finish(std::chrono::seconds(5)); }

  Window id() const { return id_; }
  std::int32_t pid() const { return child_->pid(); }
  // Runs one command and waits for the client's "ok".
  bool command(const std::string& line) { return child_->send(line + "\n") && readLine() == "ok"; }
  void quit() {
    child_->send("quit\n");
    child_->finish(std::chrono::seconds(5));
  }

 private:
  std::string readLine() {
    std::string line;
    for (std::string c; (c = child_->read(1, std::chrono::seconds(10))).size() == 1 && c != "\n";) line += c;
    return line;
  }

  std::unique_ptr<test_support::ChildProcess> child_;
  Window id_ = 0;
};

inline std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// Whether BGRA rows show the client's frame n: blue n, green x, red y (mod 256), opaque.
inline bool showsFrame(const std::uint8_t* pixels, int width, int height, std::size_t bytesPerRow,
                       unsigned frame) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* at = pixels + y * bytesPerRow + 4 * static_cast<std::size_t>(x);
      if (at[0] != (frame & 0xff) || at[1] != (x & 0xff) || at[2] != (y & 0xff) || at[3] != 0xff)
        return false;
    }
  }
  return true;
}

// The root's pixels as the server has them, as BGRA bytes.
inline std::string rootPixels(Display* display) {
  const ScreenImage image = grabRoot(display);
  std::string bytes;
  for (const std::uint32_t rgb : image.rgb) {
    bytes += static_cast<char>(rgb & 0xff);
    bytes += static_cast<char>((rgb >> 8) & 0xff);
    bytes += static_cast<char>((rgb >> 16) & 0xff);
    bytes += static_cast<char>(0xff);
  }
  return bytes;
}

}  // namespace desktop_test
