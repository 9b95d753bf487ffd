// URL references as the generic URI syntax defines them: "scheme:", "//authority", path, "?query"
// and "#fragment". Parsing checks every character; anything outside the syntax (spaces, raw
// non-ASCII text, a bad %-escape, a malformed host or port) makes the text no URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct Url {
  std::string text;  // the whole reference as given
  std::optional<std::string> scheme;
  std::optional<std::string> authority;  // present when the reference has "//"
  std::string userInfo;
  std::string host;  // an IPv6 literal keeps its brackets
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  static std::optional<Url> parse(std::string_view text);
};

}  // namespace platform
