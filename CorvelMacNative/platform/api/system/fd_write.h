// Writing a whole block to a file descriptor.
#pragma once

#include <cstddef>

namespace platform {

// Writes every byte, retrying after EINTR; false as soon as a write fails or writes nothing.
bool writeAllToFd(int fd, const void* bytes, std::size_t length);
// The same for a block in two parts (a header and what follows it), written as one without first
// joining them.
bool writeAllToFd(int fd, const void* head, std::size_t headLength, const void* body, std::size_t bodyLength);

}  // namespace platform
