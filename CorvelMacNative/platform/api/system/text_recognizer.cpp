/*
 * Maps a range of recognised text back to the part of the image it came from. boundingBox scans
 * the segments and merges the boxes of those the range touches; rectangleFromRect gives the merged
 * rectangle its corners.
 */
#include "CorvelMacNative/platform/api/system/text_recognizer.h"

#include <algorithm>

namespace platform {

RectangleObservation rectangleFromRect(const NormalizedRect& rect) {
  const double left = rect.x;
  const double right = rect.x + rect.width;
  const double bottom = rect.y;
  const double top = rect.y + rect.height;
  return {rect, {left, top}, {right, top}, {right, bottom}, {left, bottom}};
}

std::optional<RectangleObservation> RecognizedText::boundingBox(TextRange range) const {
  // Capping the length keeps the sum from wrapping, so a huge length means "to the end of the
  // text".
  const std::size_t end = range.location + std::min(range.length, SIZE_MAX - range.location);
  const TextSegment* only = nullptr;
  int overlapping = 0;
  bool found = false;
  double left = 0, right = 0, bottom = 0, top = 0;
  for (const TextSegment& segment : segments) {
    const std::size_t segmentEnd = segment.range.location + segment.range.length;
    // Both ranges are half-open. With words at 0..5 and 6..11, range {4, 3} ends at 7 and takes
    // both whole boxes, while {5, 1} covers just the space and takes neither.
    if (segment.range.length == 0 || segmentEnd <= range.location || segment.range.location >= end) {
      continue;
    }
    only = &segment;
    ++overlapping;
    const NormalizedRect& r = segment.box.boundingBox;
    if (!found) {
      left = r.x, right = r.x + r.width, bottom = r.y, top = r.y + r.height;
      found = true;
    } else {
      left = std::min(left, r.x), right = std::max(right, r.x + r.width);
      bottom = std::min(bottom, r.y), top = std::max(top, r.y + r.height);
    }
  }
  if (!found) {
    return std::nullopt;
  }
  if (overlapping == 1) {
    return only->box;  // keeps the corners of a rotated box
  }
  return rectangleFromRect({left, bottom, right - left, top - bottom});
}

std::vector<RecognizedText> TextObservation::topCandidates(std::size_t count) const {
  return {candidates.begin(),
          candidates.begin() + static_cast<std::ptrdiff_t>(std::min(count, candidates.size()))};
}

}  // namespace platform
