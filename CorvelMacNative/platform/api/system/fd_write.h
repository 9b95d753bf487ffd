// Writing a whole block to a file descriptor.
#pragma once

#include <cstddef>

namespace platform {

// Writes every byte, retrying after EINTR; false as soon as a write fails or writes nothing.
bool writeAllToFd(int fd, const void* bytes, std::size_t length);

}  // namespace platform
