/*
 * Derives the colour flag bits of a decoded picture from its pixel format, matrix attachment and
 * height.
 */
#include "console_link/bridge/picture_color_flags.h"

#include "common/video_region/format.h"
#include "console_link/platform/nv12_to_bgra.h"

namespace bridge {

int32_t pictureColorFlags(const linkplatform::PixelBuffer& picture) {
  int32_t flags = 0;
  if (picture.pixelFormat() == linkplatform::kPixelFormat420f)
    flags |= int32_t(video_region::kColorFullRange);
  const std::optional<std::string>& matrix = picture.yCbCrMatrix();
  // A 1280x720 picture without an attachment is not below the limit, so its bit stays clear.
  const bool bt601 = matrix ? *matrix == linkplatform::kYCbCrMatrix_ITU_R_601_4 : picture.height() < 720;
  if (bt601) flags |= int32_t(video_region::kColorBt601);
  return flags;
}

}  // namespace bridge
