/*
 * Copies each image and the current settings into a call record, then returns the prepared result.
 */
#include "CorvelMacNative/platform/standin/testing/text_recognizer_fake.h"

#include <algorithm>

namespace platform {

std::optional<std::vector<TextObservation>> FakeTextRecognizer::perform(const BitmapView& image) {
  Call call{recognitionLevel(), recognitionLanguages(), usesLanguageCorrection(), {}};
  call.image.width = image.width;
  call.image.height = image.height;
  call.image.pixels.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) *
                           4);
  // Copies row by row because the source's rows may be padded, while the copy is packed: 3 by 2
  // pixels take 24 bytes.
  for (int y = 0; y < image.height; ++y) {
    std::copy_n(image.row(y), call.image.bytesPerRow(), call.image.row(y));
  }
  calls_.push_back(std::move(call));
  return result_;
}

}  // namespace platform
