// File URLs for file-system paths, as file panels hand chosen files back and the workspace
// opens them.
#pragma once

#include <optional>
#include <string>

#include "CorvelMacNative/platform/api/text/url.h"

namespace platform {

// "file://" and the path with every byte outside the path syntax %-escaped; nothing for a
// relative or empty path.
std::optional<Url> fileUrlForPath(const std::string& path);

// The path of a file URL with its %-escapes decoded; nothing for another scheme or a host other
// than none or "localhost".
std::optional<std::string> filePathOfUrl(const Url& url);

}  // namespace platform
