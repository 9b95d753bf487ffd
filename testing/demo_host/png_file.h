// Writes a BGRA picture (as the library's read-back gives it) to a PNG file with libpng.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// False with a message when the file cannot be written.
bool writeBgraPng(const std::string& path, const uint8_t* pixels, int32_t width, int32_t height,
                  size_t rowBytes, std::string* error);
