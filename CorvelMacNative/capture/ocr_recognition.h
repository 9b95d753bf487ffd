#pragma once
// The recognition core shared by the text-recognition modes: one image and a language
// specification in, the JSON result out.

#include "CorvelMacNative/platform/api/system/text_recognizer.h"

#include <string>
#include <string_view>

namespace capture {

// Level fast or accurate, language correction as given, and the languages: just "en-US" for
// "en-US" in any letter case, otherwise the language followed by "en-US".
void configureTextRequest(platform::TextRecognizer& request, const std::string& language, bool fast,
                          bool languageCorrection);

// Recognises the image with the request (a new one when none is given), after reducing a large
// image to 1280 pixels wide or, on the document path, enhancing a dark one. Boxes refer to the
// image as passed in. Never fails: any failure gives "[]".
std::string recognizeText(const platform::BitmapView& image, std::string_view spec,
                          platform::TextRecognizer* request = nullptr);

}  // namespace capture
