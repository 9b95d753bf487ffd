// Reading the arguments of a host command by kind. Every key has a default: a key that is
// absent, JSON null, of another kind than the one read, or a number that does not fit the target
// type (negative for an unsigned type, out of range) reads as nothing, and the caller uses its
// default.
//
//   string   a JSON string
//   boolean  JSON true or false
//   integer  a JSON number with an integral value that fits a signed 64-bit integer
//   real     any JSON number, as a double
//   number   any JSON number, with true and false counting as 1 and 0, converted to the target
//            type (the fraction dropped for integer targets)
//   object   a JSON object
//   objects  a JSON array whose every element is an object
//   saturatedInt  any JSON number's integral part, as an int, saturated at the int range
//   reals    a JSON array whose every element is a number, each as a double
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace commands {

// Value-level conversions, for members of nested objects.
std::optional<std::string> stringValue(const nlohmann::json& value);
std::optional<bool> booleanValue(const nlohmann::json& value);
std::optional<std::int64_t> integerValue(const nlohmann::json& value);
std::optional<double> realValue(const nlohmann::json& value);
std::optional<int> saturatedIntValue(const nlohmann::json& value);
std::optional<std::int64_t> numberAsInt64(const nlohmann::json& value);
std::optional<std::uint32_t> numberAsUint32(const nlohmann::json& value);
std::optional<std::uint64_t> numberAsUint64(const nlohmann::json& value);
std::optional<double> numberAsDouble(const nlohmann::json& value);

// The members of one command (or of an object inside it). Holds a reference: the JSON value
// must outlive it.
class CommandArguments {
 public:
  explicit CommandArguments(const nlohmann::json& object) : object_(object) {}

  std::optional<std::string> string(std::string_view key) const { return read(key, stringValue); }
  std::optional<bool> boolean(std::string_view key) const { return read(key, booleanValue); }
  std::optional<std::int64_t> integer(std::string_view key) const { return read(key, integerValue); }
  std::optional<double> real(std::string_view key) const { return read(key, realValue); }
  std::optional<int> saturatedInt(std::string_view key) const { return read(key, saturatedIntValue); }
  std::optional<std::int64_t> int64Number(std::string_view key) const { return read(key, numberAsInt64); }
  std::optional<std::uint32_t> uint32Number(std::string_view key) const { return read(key, numberAsUint32); }
  std::optional<std::uint64_t> uint64Number(std::string_view key) const { return read(key, numberAsUint64); }
  std::optional<double> doubleNumber(std::string_view key) const { return read(key, numberAsDouble); }
  std::optional<CommandArguments> object(std::string_view key) const;
  std::optional<std::vector<nlohmann::json>> objects(std::string_view key) const;
  std::optional<std::vector<double>> reals(std::string_view key) const;

 private:
  // The member, or nullptr when absent or when this is not an object.
  const nlohmann::json* member(std::string_view key) const;

  template <typename Convert>
  auto read(std::string_view key, Convert convert) const
      -> decltype(convert(std::declval<const nlohmann::json&>())) {
    const nlohmann::json* value = member(key);
    if (value == nullptr) return std::nullopt;
    return convert(*value);
  }

  const nlohmann::json& object_;
};

}  // namespace commands
