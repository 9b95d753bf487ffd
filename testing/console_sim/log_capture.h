// Captures the library's log lines for a test. `LogCapture::callback` has the library's log
// callback signature (level bits, text, user), so a test passes it with the capture as user:
//
//   sim::LogCapture logs;
//   core::log_init(&log, core::kLogAll, sim::LogCapture::callback, &logs);
//   …
//   EXPECT_TRUE(logs.contains("Regist received HTTP code 403"));
//   EXPECT_EQ(logs.lineWithSecret(registKey), "");  // no form of the key in any line
//
// Safe to feed from several threads at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct LogLine {
  uint32_t level;  // the library's level bit (1 error, 2 warning, 4 info, 8 verbose, 16 debug)
  std::string text;
};

class LogCapture {
 public:
  static void callback(uint32_t level, const char* text, void* user);

  void add(uint32_t level, std::string_view text);
  void clear();
  std::vector<LogLine> lines() const;
  // All lines joined by "\n" (for failure messages).
  std::string dump() const;

  bool contains(std::string_view fragment) const;
  // Lines that contain fragment.
  size_t count(std::string_view fragment) const;

  // The first line that shows the secret in a form a log might use: its bytes as hexadecimal
  // (either case, optionally separated by blanks or colons, the way hex dumps write them), as
  // Base64, or the raw bytes themselves when they are printable. A secret split across the rows
  // of a hex dump is found in the rows joined; both lines are then returned, joined by a line
  // feed. Empty when there is none.
  std::string lineWithSecret(std::span<const uint8_t> secret) const;
  // The first line that contains the text (a PIN or an account id as text). Empty when none.
  std::string lineWithText(std::string_view secretText) const;

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

}  // namespace sim
