#include "testing/console_sim/log_capture.h"

#include <algorithm>
#include <cctype>

#include "testing/console_sim/text_codec.h"

namespace sim {
namespace {

// Lowercase, with the separators hex dumps put between bytes removed.
std::string squeezeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-' || c == '|') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool showsSecret(std::string_view line, std::span<const uint8_t> secret) {
  if (secret.empty()) return false;
  // A hex dump may split the secret over two lines of 16 bytes; one of them then holds at
  // least 8 of its bytes in a row, so every window of 8 is looked for.
  const size_t window = std::min<size_t>(secret.size(), 8);
  const std::string squeezed = squeezeHex(line);
  for (size_t start = 0; start + window <= secret.size(); ++start) {
    if (squeezed.find(hexText(secret.subspan(start, window))) != std::string::npos) return true;
  }
  std::string base64 = base64Text(secret);
  base64.erase(std::find(base64.begin(), base64.end(), '='), base64.end());
  if (line.find(base64) != std::string_view::npos) return true;
  const bool printable =
      std::all_of(secret.begin(), secret.end(), [](uint8_t b) { return b >= 0x20 && b < 0x7f; });
  return printable && line.find(std::string_view(reinterpret_cast<const char*>(secret.data()),
                                                 secret.size())) != std::string_view::npos;
}

}  // namespace

void LogCapture::callback(uint32_t level, const char* text, void* user) {
  if (user && text) static_cast<LogCapture*>(user)->add(level, text);
}

void LogCapture::add(uint32_t level, std::string_view text) {
  std::lock_guard lock(mutex_);
  lines_.push_back(LogLine{level, std::string(text)});
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string LogCapture::dump() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const LogLine& line : lines_) {
    out += line.text;
    out += '\n';
  }
  return out;
}

bool LogCapture::contains(std::string_view fragment) const { return count(fragment) > 0; }

size_t LogCapture::count(std::string_view fragment) const {
  std::lock_guard lock(mutex_);
  return std::count_if(lines_.begin(), lines_.end(),
                       [&](const LogLine& line) { return line.text.find(fragment) != std::string::npos; });
}

std::string LogCapture::lineWithSecret(std::span<const uint8_t> secret) const {
  std::lock_guard lock(mutex_);
  for (const LogLine& line : lines_) {
    if (showsSecret(line.text, secret)) return line.text;
  }
  return {};
}

std::string LogCapture::lineWithText(std::string_view secretText) const {
  std::lock_guard lock(mutex_);
  if (secretText.empty()) return {};
  for (const LogLine& line : lines_) {
    if (line.text.find(secretText) != std::string::npos) return line.text;
  }
  return {};
}

}  // namespace sim
