// Replaces a file in one step: the bytes go to a temporary file in the same folder, which is
// flushed to disk and renamed over the target, so the target is either the old file or the whole
// new one. A failed write leaves no temporary file behind.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

bool writeFileAtomically(const std::string& path, const void* data, std::size_t size);

}  // namespace platform
