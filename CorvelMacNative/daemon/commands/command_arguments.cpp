/*
 * Converts JSON values to C++ types, giving nothing instead of an error when the kind or range
 * does not fit. CommandArguments looks a key up with member and passes the value to one of the
 * converters, so absent and unusable keys look alike to the caller. The strict converters take
 * only their own kind, while the numberAs family also accepts booleans and, for integer targets,
 * drops fractions. Range checks come before the casts, because converting an out-of-range double
 * to an integer is undefined.
 */
#include "CorvelMacNative/daemon/commands/command_arguments.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace commands {
namespace {

using json = nlohmann::json;

// 2^63 and 2^64 as doubles: bounds for truncated values (exact powers of two, so no rounding).
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

// A number as a signed value that fits int64 after dropping the fraction, or nothing.
std::optional<std::int64_t> truncatedInt64(const json& value) {
  switch (value.type()) {
    case json::value_t::number_integer:
      return value.get<std::int64_t>();
    case json::value_t::number_unsigned: {
      const auto unsignedValue = value.get<std::uint64_t>();
      if (unsignedValue > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return std::int64_t(unsignedValue);
    }
    case json::value_t::number_float: {
      const double truncated = std::trunc(value.get<double>());
      // The lower bound is inclusive and the upper exclusive, because -2^63 fits the type and 2^63
      // does not.
      if (!std::isfinite(truncated) || truncated < -kTwoPow63 || truncated >= kTwoPow63) return std::nullopt;
      return std::int64_t(truncated);
    }
    default:
      return std::nullopt;
  }
}

// A number as an unsigned 64-bit value after dropping the fraction; negative numbers give nothing.
std::optional<std::uint64_t> truncatedUint64(const json& value) {
  switch (value.type()) {
    case json::value_t::number_integer: {
      const auto signedValue = value.get<std::int64_t>();
      if (signedValue < 0) return std::nullopt;
      return std::uint64_t(signedValue);
    }
    case json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case json::value_t::number_float: {
      const double number = value.get<double>();
      // The sign is tested before truncation, so -0.5 gives nothing here, while truncatedInt64
      // turns it into 0.
      if (!std::isfinite(number) || number < 0) return std::nullopt;
      const double truncated = std::trunc(number);
      if (truncated >= kTwoPow64) return std::nullopt;
      return std::uint64_t(truncated);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> stringValue(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<bool> booleanValue(const json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

// A float must have no fraction: 3.0 reads as 3 and 3.5 as nothing, where numberAsInt64 would give
// 3 for both.
std::optional<std::int64_t> integerValue(const json& value) {
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
  }
  return value.is_number() ? truncatedInt64(value) : std::nullopt;
}

std::optional<double> realValue(const json& value) {
  if (!value.is_number()) return std::nullopt;
  // Integers beyond 2^53 may lose their low digits in this conversion.
  const double number = value.get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

std::optional<int> saturatedIntValue(const json& value) {
  const std::optional<double> number = realValue(value);
  if (!number) return std::nullopt;
  constexpr double kLowest = std::numeric_limits<int>::min(), kHighest = std::numeric_limits<int>::max();
  // Clamping comes before the cast to keep it in range: 1e12 gives the largest int, and -2.9 gives
  // -2.
  return static_cast<int>(std::clamp(std::trunc(*number), kLowest, kHighest));
}

// True gives 1 and 7.9 gives 7; a value that is neither boolean nor number falls through to
// nothing.
std::optional<std::int64_t> numberAsInt64(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return truncatedInt64(value);
}

std::optional<std::uint32_t> numberAsUint32(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1u : 0u;
  const auto wide = truncatedUint64(value);
  // The limit applies after the fraction is dropped, so 4294967295.5 still fits and 4294967296
  // does not.
  if (!wide || *wide > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return std::uint32_t(*wide);
}

std::optional<std::uint64_t> numberAsUint64(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1u : 0u;
  return truncatedUint64(value);
}

std::optional<double> numberAsDouble(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  return realValue(value);
}

// The pointer leads into the referenced JSON and is valid only as long as that value is unchanged.
// A key holding JSON null is found here and then turned down by the converter.
const json* CommandArguments::member(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  const auto found = object_.find(key);
  return found == object_.end() ? nullptr : &*found;
}

// The result refers to the nested object inside the same JSON, so it has the same lifetime limit
// as its parent.
std::optional<CommandArguments> CommandArguments::object(std::string_view key) const {
  const json* value = member(key);
  if (value == nullptr || !value->is_object()) return std::nullopt;
  return CommandArguments(*value);
}

// One element of another kind rejects the whole array. An empty array gives an empty vector, which
// callers can tell from a missing key. The elements are copies and do not depend on the command's
// lifetime.
std::optional<std::vector<json>> CommandArguments::objects(std::string_view key) const {
  const json* value = member(key);
  if (value == nullptr || !value->is_array()) return std::nullopt;
  for (const json& element : *value) {
    if (!element.is_object()) return std::nullopt;
  }
  return value->get<std::vector<json>>();
}

// All or nothing as well: [1, 2, "x"] reads as nothing rather than as two numbers, so positions in
// the result match those in the array.
std::optional<std::vector<double>> CommandArguments::reals(std::string_view key) const {
  const json* value = member(key);
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<double> numbers;
  numbers.reserve(value->size());
  for (const json& element : *value) {
    const std::optional<double> number = realValue(element);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  return numbers;
}

}  // namespace commands
