// Text-recognition stream requests: a run of requests framed as the stream reads them (16-byte
// head, language text, pixel rows). An accepted head must describe an image within the bitmap
// limits whose pixel size is computed without overflow; the language text is read as the stream
// reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "CorvelMacNative/capture/ocr_language.h"
#include "CorvelMacNative/capture/ocr_modes.h"
#include "CorvelMacNative/platform/api/drawing/bitmap.h"
#include "CorvelMacNative/platform/api/text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (size - at >= capture::kOcrStreamHeaderSize) {
    const auto header = capture::parseOcrStreamHeader(data + at);
    if (!header) return 0;
    at += capture::kOcrStreamHeaderSize;
    if (!platform::bitmapGeometryAllowed(header->width, header->height,
                                         static_cast<std::int64_t>(header->bytesPerRow)) ||
        header->langLen > capture::kOcrStreamMaxLangLen) {
      std::abort();
    }
    if (header->langLen > size - at) return 0;
    std::string spec = "en-US";
    const std::string text(reinterpret_cast<const char*>(data + at), header->langLen);
    at += header->langLen;
    if (!text.empty() && platform::isValidUtf8(text)) spec = text;
    const capture::OcrLanguageSpec parsed = capture::parseOcrLanguageSpec(spec);
    if (parsed.fast && parsed.highQuality) std::abort();
    (void)capture::isFastModeLanguage(parsed.language);

    // The pixels follow; the fuzzer input holds only as many as it holds.
    const size_t pixelBytes = header->bytesPerRow * static_cast<size_t>(header->height);
    if (pixelBytes > size - at) return 0;
    at += pixelBytes;
  }
  return 0;
}
