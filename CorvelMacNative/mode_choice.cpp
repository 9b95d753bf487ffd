/*
 * Turns the argument list and the environment into exactly one CommandLineMode value. Selection
 * tests options in a fixed order and takes the first that is present with enough values; an option
 * short of values is passed over and testing goes on. Numbers go through strict decimal parsing,
 * with a fallback in place of an error. The daemon is tried last because it alone consults the
 * environment, and usage is what remains.
 */
#include "CorvelMacNative/mode_choice.h"

#include <charconv>
#include <cstdint>
#include <optional>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace program {

namespace {

// The largest size_t, which no index into the arguments can reach.
constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

// Keeps a reference to the caller's vector, which must outlive this object.
class Arguments {
 public:
  explicit Arguments(const std::vector<std::string>& all) : all_(all) {}

  // Matches whole arguments only, so --capture does not match --capture-stream. The first
  // occurrence wins, and another option's value counts as a match if its text is the same.
  std::size_t find(std::string_view option) const {
    for (std::size_t i = 0; i < all_.size(); ++i) {
      if (all_[i] == option) return i;
    }
    return kAbsent;
  }

  bool has(std::string_view option) const { return find(option) != kAbsent; }

  // The `count` arguments after the first `option`, when there are that many.
  std::optional<std::vector<std::string>> valuesAfter(std::string_view option, std::size_t count) const {
    const std::size_t at = find(option);
    // find returned a valid index, so the subtraction cannot wrap. With 4 arguments and the option
    // at 2, one value is left, and a count of 2 fails. Values are not inspected: in
    // "--capture-stream --fps" the value is "--fps".
    if (at == kAbsent || all_.size() - at - 1 < count) return std::nullopt;
    return std::vector<std::string>(all_.begin() + static_cast<std::ptrdiff_t>(at + 1),
                                    all_.begin() + static_cast<std::ptrdiff_t>(at + 1 + count));
  }

  std::optional<std::string> valueAfter(std::string_view option) const {
    auto values = valuesAfter(option, 1);
    if (!values) return std::nullopt;
    return std::move(values->front());
  }

  // An absent option, a missing value and an unreadable or overflowing number all give the
  // fallback.
  std::int64_t signedOption(std::string_view option, std::int64_t fallback) const {
    const auto value = valueAfter(option);
    if (!value) return fallback;
    return parseSignedNumber(*value).value_or(fallback);
  }

 private:
  const std::vector<std::string>& all_;
};

template <typename Number>
std::optional<Number> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "12x" fails, as does a number too large for the type.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<DaemonMode> selectDaemon(const Arguments& arguments, const Environment& environment) {
  if (!arguments.has("--daemon")) return std::nullopt;
  std::optional<std::string> address;
  // A non-empty variable wins over --studio-url. If it then fails to parse as a URL, the option is
  // not tried and no daemon is selected.
  if (auto variable = environment.find("CORVEL_STUDIO_URL");
      variable != environment.end() && !variable->second.empty()) {
    address = variable->second;
  } else {
    address = arguments.valueAfter("--studio-url");
  }
  if (!address) return std::nullopt;
  std::optional<platform::Url> url = platform::Url::parse(*address);
  if (!url) return std::nullopt;
  return DaemonMode{std::move(*url)};
}

}  // namespace

// One leading plus is allowed: "+7" gives 7. Signs beyond that, stray characters and overflow such
// as "4294967296" give 0, which callers cannot tell from a typed 0.
std::uint32_t parseDeviceNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return 0;
  return parseDecimal<std::uint32_t>(text).value_or(0);
}

std::optional<std::int64_t> parseSignedNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Refuses a second sign, as in "+-5", and a sign with no digits.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  // Read the magnitude unsigned so that the most negative value is accepted as well.
  const std::optional<std::uint64_t> magnitude = parseDecimal<std::uint64_t>(text);
  if (!magnitude) return std::nullopt;
  constexpr std::uint64_t maxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (!negative) {
    if (*magnitude > maxPositive) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > maxPositive + 1) return std::nullopt;
  // The magnitude 9223372036854775808 does not fit in int64_t, so it cannot be cast and negated;
  // INT64_MIN is returned directly.
  return *magnitude == maxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(*magnitude);
}

// The order of the tests is the precedence: "--ocr-stream --list-windows" lists windows.
CommandLineMode selectCommandLineMode(const std::vector<std::string>& all, const Environment& environment) {
  const Arguments arguments(all);
  if (arguments.has("--check-permissions")) return CheckPermissionsMode{};
  if (arguments.has("--request-screen-permission")) return RequestScreenPermissionMode{};
  if (arguments.has("--request-ax-permission")) return RequestAccessibilityPermissionMode{};
  if (arguments.has("--list-windows")) return ListWindowsMode{};
  if (arguments.has("--list-cameras")) return ListCamerasMode{};
  if (arguments.has("--list-audio-inputs")) return ListAudioInputsMode{};
  if (auto id = arguments.valueAfter("--capture-audio-stream")) return CaptureAudioStreamMode{std::move(*id)};
  if (auto id = arguments.valueAfter("--capture-stream")) return CaptureStreamMode{parseDeviceNumber(*id)};
  if (auto id = arguments.valueAfter("--camera-stream")) {
    return CameraStreamMode{std::move(*id), arguments.signedOption("--height", 0),
                            arguments.signedOption("--fps", 60), arguments.signedOption("--format", 0),
                            !arguments.has("--no-shm")};
  }
  if (arguments.has("--ocr-stream")) return OcrStreamMode{};
  if (arguments.has("--warmup-ocr")) return WarmupOcrMode{};
  if (auto values = arguments.valuesAfter("--capture", 2)) {
    return CaptureWindowMode{parseDeviceNumber((*values)[0]), std::move((*values)[1])};
  }
  if (auto values = arguments.valuesAfter("--capture-camera", 2)) {
    return CaptureCameraMode{std::move((*values)[0]), std::move((*values)[1])};
  }
  if (auto values = arguments.valuesAfter("--ocr", 2))
    return OcrMode{std::move((*values)[0]), std::move((*values)[1])};
  if (arguments.has("--audio-loopback")) return AudioLoopbackMode{};
  if (auto daemon = selectDaemon(arguments, environment)) return std::move(*daemon);
  return UsageMode{};
}

Environment processEnvironment() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    // An entry without an equals sign has no value to store.
    if (equals == std::string_view::npos) continue;
    // Splits at the first equals sign, so "A=b=c" maps A to "b=c". "CORVEL_STUDIO_URL=" is stored
    // with an empty value, which selectDaemon treats as unset.
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

}  // namespace program
