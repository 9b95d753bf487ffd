/*
 * Copies root window pixels into a plain 0xRRGGBB array and builds the waiting functions on top of
 * that. waitForPixel calls pollRoot on a one-pixel rectangle, pollRoot calls grabRoot from within
 * pollUntil, and colourNear judges the result. A failed grab yields an empty image, which counts
 * as "not yet" while polling and makes writePng return false.
 */
#include "testing/desktop/x_pixels.h"

#include <X11/Xutil.h>
#include <cairo.h>

#include <cstdlib>
#include <thread>

namespace desktop_test {

namespace {

// Where the bits of a mask begin, and how many there are.
void maskShift(unsigned long mask, int& shift, int& bits) {
  shift = 0;
  bits = 0;
  if (mask == 0) return;
  // Skips the zeros below the mask, then counts its ones: 0xFF00 gives shift 8 and bits 8. The
  // zero check above keeps this loop from running forever.
  while ((mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  while ((mask & 1) != 0) {
    mask >>= 1;
    ++bits;
  }
}

std::uint32_t channel(unsigned long pixel, unsigned long mask) {
  int shift = 0, bits = 0;
  maskShift(mask, shift, bits);
  if (bits == 0) return 0;
  const unsigned long value = (pixel & mask) >> shift;
  const unsigned long max = (1ul << bits) - 1;
  // Scales to 0..255 with rounding, since half of max is added first. In a 5-bit channel, 16
  // becomes (4080 + 15) / 31 = 132 and 31 becomes 255.
  return static_cast<std::uint32_t>((value * 255 + max / 2) / max);
}

// X errors from a grab (a rectangle outside the screen) make the grab fail, not the test.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

ScreenImage grabRoot(Display* display, int x, int y, int width, int height) {
  ScreenImage result;
  const int screen = DefaultScreen(display);
  // One size of zero or less is enough to select the whole screen, and the given origin is then
  // dropped too.
  if (width <= 0 || height <= 0) {
    x = 0;
    y = 0;
    width = DisplayWidth(display, screen);
    height = DisplayHeight(display, screen);
  }
  // Completes earlier requests first, so their errors go to the caller's handler and not to the
  // one that ignores them.
  XSync(display, False);
  const auto previous = XSetErrorHandler(ignoreErrors);
  XImage* image = XGetImage(display, RootWindow(display, screen), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  XSync(display, False);
  XSetErrorHandler(previous);
  // The result still has no pixels here, which is how callers learn of the failure through
  // empty().
  if (image == nullptr) return result;
  result.x = x;
  result.y = y;
  result.width = width;
  result.height = height;
  result.rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  // This layout already matches 0xRRGGBB, so whole words can be read. Other layouts go through
  // XGetPixel and are scaled channel by channel.
  const bool fast = image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 &&
                    image->green_mask == 0xFF00 && image->blue_mask == 0xFF && image->byte_order == LSBFirst;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      std::uint32_t value;
      if (fast) {
        const auto* line = reinterpret_cast<const std::uint32_t*>(image->data + row * image->bytes_per_line);
        // The top byte carries no colour and is cleared so that values compare equal.
        value = line[column] & 0xFFFFFF;
      } else {
        const unsigned long pixel = XGetPixel(image, column, row);
        value = (channel(pixel, image->red_mask) << 16) | (channel(pixel, image->green_mask) << 8) |
                channel(pixel, image->blue_mask);
      }
      result.rgb[static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                 static_cast<std::size_t>(column)] = value;
    }
  }
  XDestroyImage(image);
  return result;
}

bool ScreenImage::writePng(const std::string& path) const {
  if (empty()) return false;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int row = 0; row < height; ++row) {
    // An RGB24 pixel is a 32-bit word with red in bits 16 to 23, just like rgb, so values are
    // copied unchanged. Rows start at cairo's stride, which may be wider than the pixels.
    auto* line = reinterpret_cast<std::uint32_t*>(data + row * stride);
    for (int column = 0; column < width; ++column) {
      line[column] = rgb[static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                         static_cast<std::size_t>(column)];
    }
  }
  cairo_surface_mark_dirty(surface);
  const bool written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written;
}

bool colourNear(std::uint32_t a, std::uint32_t b, int tolerance) {
  for (int shift = 0; shift <= 16; shift += 8) {
    // Signed values let the difference go below zero: 0x10 against 0x12 gives -2, which a
    // tolerance of 2 accepts.
    const int difference = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    if (std::abs(difference) > tolerance) return false;
  }
  return true;
}

bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last look catches a change during the final sleep, and gives a limit of zero one check.
  return condition();
}

PolledImage pollRoot(Display* display, int x, int y, int width, int height,
                     const std::function<bool(const ScreenImage&)>& condition,
                     std::chrono::milliseconds limit) {
  PolledImage result;
  result.satisfied = pollUntil(
      [&] {
        // Each grab replaces the one before, so after a timeout the image is the latest attempt,
        // possibly empty. The test for empty comes first because conditions may call at(), which
        // needs pixels.
        result.image = grabRoot(display, x, y, width, height);
        return !result.image.empty() && condition(result.image);
      },
      limit);
  return result;
}

bool waitForPixel(Display* display, int x, int y, std::uint32_t rgb, int tolerance,
                  std::chrono::milliseconds limit, std::uint32_t* last) {
  const PolledImage polled = pollRoot(
      display, x, y, 1, 1,
      [&](const ScreenImage& image) { return colourNear(image.at(x, y), rgb, tolerance); }, limit);
  // When the final grab failed, the caller's value stays as it was.
  if (last != nullptr && !polled.image.empty()) *last = polled.image.at(x, y);
  return polled.satisfied;
}

}  // namespace desktop_test
