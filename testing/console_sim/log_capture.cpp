#include "testing/console_sim/log_capture.h"

#include <algorithm>
#include <cctype>
#include <optional>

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

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

uint8_t hexValue(char c) {
  return static_cast<uint8_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                          : std::tolower(c) - 'a' + 10);
}

// One line of a hex dump: a hexadecimal offset, blanks, then up to 16 bytes written as two digits
// and a blank each (a character column may follow). None for any other line.
struct DumpRow {
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
};

std::optional<DumpRow> parseDumpRow(std::string_view line) {
  size_t at = line.find_first_not_of(' ');
  if (at == std::string_view::npos) return std::nullopt;
  DumpRow row;
  size_t digits = 0;
  for (; at < line.size() && isHexDigit(line[at]); ++at, ++digits)
    row.offset = row.offset * 16 + hexValue(line[at]);
  if (digits == 0 || digits > 16 || at >= line.size() || line[at] != ' ') return std::nullopt;
  at = line.find_first_not_of(' ', at);
  while (row.bytes.size() < 16 && at != std::string_view::npos && at + 2 <= line.size() &&
         isHexDigit(line[at]) && isHexDigit(line[at + 1]) && (at + 2 == line.size() || line[at + 2] == ' ')) {
    row.bytes.push_back(static_cast<uint8_t>(hexValue(line[at]) << 4 | hexValue(line[at + 1])));
    at += 3;
  }
  if (row.bytes.empty()) return std::nullopt;
  return row;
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
  // The bytes of consecutive full rows of a hex dump, joined, with the line each byte came from;
  // lines of other threads may stand between the rows.
  std::vector<uint8_t> run;
  std::vector<size_t> runLines;
  std::optional<uint64_t> nextOffset;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const std::string& text = lines_[i].text;
    if (showsSecret(text, secret)) return text;
    const std::optional<DumpRow> row = secret.empty() ? std::nullopt : parseDumpRow(text);
    if (!row) continue;
    if (row->offset != nextOffset) {
      run.clear();
      runLines.clear();
    }
    run.insert(run.end(), row->bytes.begin(), row->bytes.end());
    runLines.insert(runLines.end(), row->bytes.size(), i);
    nextOffset = row->bytes.size() == 16 ? std::optional<uint64_t>(row->offset + 16) : std::nullopt;
    const auto found = std::search(run.begin(), run.end(), secret.begin(), secret.end());
    if (found != run.end()) {
      const size_t first = runLines[static_cast<size_t>(found - run.begin())];
      return first == i ? text : lines_[first].text + "\n" + text;
    }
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
