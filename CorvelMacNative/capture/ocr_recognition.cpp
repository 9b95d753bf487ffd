/*
 * Runs one recognition from image and specification to JSON text. The specification is parsed
 * first, the request is configured from it, the image is reduced or enhanced if needed, and the
 * observations are converted to JSON. Standard exceptions on the way end in "[]", so callers
 * always have a line to print.
 */
#include "CorvelMacNative/capture/ocr_recognition.h"

#include "CorvelMacNative/capture/ocr_dark_image.h"
#include "CorvelMacNative/capture/ocr_language.h"
#include "CorvelMacNative/capture/ocr_result_json.h"
#include "CorvelMacNative/platform/api/drawing/bitmap_scale.h"

#include <cctype>
#include <exception>
#include <memory>
#include <optional>

namespace capture {
namespace {

constexpr int kReducedWidth = 1280;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

void configureTextRequest(platform::TextRecognizer& request, const std::string& language, bool fast,
                          bool languageCorrection) {
  // Level, correction and languages are set on every call, so a reused request keeps none of these
  // from the image before.
  request.setRecognitionLevel(fast ? platform::RecognitionLevel::fast : platform::RecognitionLevel::accurate);
  request.setUsesLanguageCorrection(languageCorrection);
  if (equalsIgnoringCase(language, "en-US")) {
    request.setRecognitionLanguages({"en-US"});
  } else {
    request.setRecognitionLanguages({language, "en-US"});
  }
}

std::string recognizeText(const platform::BitmapView& image, std::string_view spec,
                          platform::TextRecognizer* request) {
  try {
    const OcrLanguageSpec parsed = parseOcrLanguageSpec(spec);
    // Declared outside the branch so that a request made here lives until its results are
    // converted.
    std::unique_ptr<platform::TextRecognizer> ownRequest;
    if (request == nullptr) {
      ownRequest = platform::makeTextRecognizer();
      request = ownRequest.get();
    }
    configureTextRequest(*request, parsed.language, parsed.fast, parsed.highQuality);

    // The prepared image: a reduced copy, an enhanced copy, or the input itself.
    std::optional<platform::Bitmap> prepared;
    if (!parsed.highQuality) {
      // Both sides must exceed their limit: 2560 x 1600 becomes 1280 x 800, while 3840 x 700 stays
      // as it is.
      if (image.width > kReducedWidth && image.height > 720) {
        const std::int64_t height =
            std::max<std::int64_t>(1, std::int64_t{image.height} * kReducedWidth / image.width);
        prepared = platform::scaleBitmap(image, kReducedWidth, static_cast<int>(height));
      }
    } else if (isDarkImage(image)) {
      prepared = enhanceDarkImage(image);
    }
    // When scaling or enhancing gives nothing, prepared stays empty and the original image is
    // recognised.
    const std::optional<std::vector<platform::TextObservation>> results =
        request->perform(prepared ? prepared->view() : image);
    if (!results || results->empty()) {
      return "[]";
    }
    // Takes the original size, not the prepared one: the boxes are fractions, so they scale
    // straight to the caller's pixels.
    return textObservationsJson(*results, image.width, image.height);
  } catch (const std::exception&) {
    return "[]";  // no memory for the prepared image or inside the recogniser
  }
}

}  // namespace capture
