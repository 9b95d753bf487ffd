// "--ocr" and "--warmup-ocr": single recognitions that print one line.

#include "CorvelMacNative/capture/ocr_modes.h"

#include "CorvelMacNative/capture/ocr_recognition.h"
#include "CorvelMacNative/platform/api/drawing/image_file.h"
#include "CorvelMacNative/shared/standard_streams.h"

namespace capture {

int runOcrFile(const std::string& imgPath, const std::string& lang) {
  const std::optional<platform::Bitmap> image = platform::readImageFile(imgPath);
  if (!image) {
    shared::writeStdoutLine("[]");
    return 1;
  }
  shared::writeStdoutLine(recognizeText(image->view(), lang));
  return 0;
}

int runOcrWarmup() {
  // 128 x 32, opaque black, with a white bar where a line of text would sit.
  std::optional<platform::Bitmap> image = platform::makeBitmap(128, 32);
  if (!image) {
    return 1;
  }
  platform::fillRect(*image, 0, 0, 128, 32, 0, 0, 0, 255);
  platform::fillRect(*image, 16, 32 - 10 - 12, 96, 12, 255, 255, 255, 255);
  for (const char* spec : {"accurate:en-US", "rawdoc-hq:en-US", "fast:en-US"}) {
    recognizeText(image->view(), spec);
  }
  shared::writeStdoutLine("OK");
  return 0;
}

}  // namespace capture
