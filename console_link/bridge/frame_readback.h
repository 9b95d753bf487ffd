#pragma once
// Copies decoded pictures into the host's memory as 8-bit BGRA: NV12 pictures ('420v', '420f')
// are converted with the table for their colour flags, BGRA pictures are copied.
//
// Results shared by the read-back operations:
//   1  copied (or, with a null destination, only the size was asked for and reported)
//   0  nothing to copy, or the picture could not be read (lock failure, unusable planes)
//  -1  a missing handle
//  -2  the destination is too small (the needed size has been reported)
//  -4  the conversion failed

#include <cstddef>
#include <cstdint>
#include <vector>

#include "console_link/platform/pixel_buffer.h"

namespace bridge {

inline constexpr int32_t kReadbackCopied = 1;
inline constexpr int32_t kReadbackNothing = 0;
inline constexpr int32_t kReadbackNullHandle = -1;
inline constexpr int32_t kReadbackTooSmall = -2;
inline constexpr int32_t kReadbackConversionFailed = -4;

// The whole picture into `destination` with rows `rowBytes` apart (at least 4 x width). Writes
// the picture's width and height (when the pointers are given) before anything else; a null
// destination only asks for them.
int32_t copyPixelBufferToBgra(const linkplatform::PixelBuffer* picture, uint8_t* destination,
                              int32_t rowBytes, int32_t* width, int32_t* height);

// A rectangle lying inside the picture; `destination` receives its rows 4 x width bytes apart.
// Odd NV12 crops are converted through `scratch` (which only grows). Results 1, 0 or -4.
struct PictureRect {
  size_t x = 0;
  size_t y = 0;
  size_t width = 0;
  size_t height = 0;
};
int32_t copyPixelBufferRectToBgra(const linkplatform::PixelBuffer& picture, const PictureRect& rect,
                                  uint8_t* destination, std::vector<uint8_t>& scratch);

}  // namespace bridge
