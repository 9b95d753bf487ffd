#pragma once
// The recognition result as the host reads it: a compact JSON array of lines, each with its text,
// pixel box (origin top left), confidence, corner quad (fractions, origin top left) and words.

#include "CorvelMacNative/platform/api/system/text_recognizer.h"

#include <string>
#include <vector>

namespace capture {

// width and height are the caller's image size in pixels; boxes are reported in that size.
// "[]" when the result cannot be written as UTF-8 JSON.
std::string textObservationsJson(const std::vector<platform::TextObservation>& observations, double width,
                                 double height);

}  // namespace capture
