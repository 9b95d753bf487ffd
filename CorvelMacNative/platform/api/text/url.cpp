/*
 * Splits a URL reference by peeling off its outer parts: fragment first, then query, scheme and
 * authority, with the remainder as the path. Each cut comes before the next search, so a ":" or
 * "/" inside a query is not mistaken for a delimiter. The helpers check each piece against its own
 * character set, and a failed check makes Url::parse return nothing. Percent escapes are checked
 * but stay encoded in the result.
 */
#include "CorvelMacNative/platform/api/text/url.h"

#include <arpa/inet.h>

#include <cctype>

namespace platform {

namespace {

// The cast is needed because isalnum is undefined for negative values, which non-ASCII bytes have
// where char is signed.
bool isUnreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Every character is unreserved, a sub-delimiter, one of `extra`, or a %-escape.
bool allowedText(std::string_view text, std::string_view extra) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both hex digits must lie inside the text: "%41" passes the bound at i = 0 since 2 < 3,
      // while "%4" fails since its size is 2.
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool validScheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool parseAuthority(std::string_view authority, Url& url) {
  // The last "@" separates the user info. An earlier one stays inside it and is rejected there, so
  // "a@b@c" fails.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    url.userInfo = std::string(authority.substr(0, at));
    if (!allowedText(url.userInfo, ":")) return false;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // inet_pton needs a terminated string, which a view does not promise, so the text between the
    // brackets is copied.
    const std::string literal(authority.substr(1, close - 1));
    in6_addr address{};
    if (inet_pton(AF_INET6, literal.c_str(), &address) != 1) return false;
    host = authority.substr(0, close + 1);
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':') return false;
  } else {
    // An unbracketed host ends at the first ":", so a bare "::1" gives an empty host and port
    // ":1", which fails the digit check.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    authority = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (!allowedText(host, "")) return false;
  }
  url.host = std::string(host);
  // "host:" yields a port that is present but empty, while "host" leaves it unset.
  if (!authority.empty()) {  // ":" and the port's digits
    const std::string_view port = authority.substr(1);
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    url.port = std::string(port);
  }
  return true;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Url url;
  url.text = std::string(text);
  std::string_view rest = text;

  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    if (!allowedText(*url.fragment, ":@/?")) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    if (!allowedText(*url.query, ":@/?")) return std::nullopt;
    rest = rest.substr(0, question);
  }
  // A scheme ends at the first ":" that comes before any "/".
  if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos && colon < rest.find('/')) {
    if (!validScheme(rest.substr(0, colon))) return std::nullopt;  // also: no ":" in a first relative segment
    url.scheme = std::string(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    url.authority = std::string(authority);
    if (!parseAuthority(authority, url)) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  url.path = std::string(rest);
  if (!allowedText(url.path, ":@/")) return std::nullopt;
  return url;
}

}  // namespace platform
