// "--ocr-stream": a loop of binary image requests on standard input, one JSON line answered for each.

#include "CorvelMacNative/capture/ocr_modes.h"

#include "CorvelMacNative/capture/ocr_language.h"
#include "CorvelMacNative/capture/ocr_recognition.h"
#include "CorvelMacNative/platform/api/drawing/bitmap.h"
#include "CorvelMacNative/platform/api/system/text_recognizer.h"
#include "CorvelMacNative/platform/api/text/utf8.h"
#include "CorvelMacNative/shared/standard_streams.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace capture {
namespace {

// Builds the value byte by byte, lowest first, whatever the machine's order: 00 05 00 00 gives
// 1280. The bytes are widened to unsigned first, so that shifting by 24 cannot overflow a signed
// int.
std::int32_t readInt32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                   std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
}

// Fills the whole block from standard input; false at end of input or on a read error.
bool readExactly(std::uint8_t* into, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    // A pipe may deliver fewer bytes than asked for, so reading goes on from where the last call
    // stopped. A call interrupted by a signal is repeated; a result of 0 means the input has
    // ended.
    const ssize_t n = ::read(STDIN_FILENO, into + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<OcrStreamHeader> parseOcrStreamHeader(const std::uint8_t* bytes) {
  const std::int64_t width = readInt32(bytes);
  const std::int64_t height = readInt32(bytes + 4);
  const std::int64_t bytesPerRow = readInt32(bytes + 8);
  // Going back to unsigned turns a negative length into a huge one, so FF FF FF FF fails the upper
  // limit without a test of its own.
  const std::uint32_t langLen = static_cast<std::uint32_t>(readInt32(bytes + 12));
  if (!platform::bitmapGeometryAllowed(width, height, bytesPerRow) || langLen > kOcrStreamMaxLangLen) {
    return std::nullopt;
  }
  return OcrStreamHeader{static_cast<int>(width), static_cast<int>(height),
                         static_cast<std::size_t>(bytesPerRow), langLen};
}

void runOcrStream() {
  // One recogniser per path is made up front and reused for every request.
  const std::unique_ptr<platform::TextRecognizer> accurate = platform::makeTextRecognizer();
  const std::unique_ptr<platform::TextRecognizer> highQuality = platform::makeTextRecognizer();
  const std::unique_ptr<platform::TextRecognizer> fast = platform::makeTextRecognizer();
  std::vector<std::uint8_t> pixels;
  for (;;) {
    std::uint8_t head[kOcrStreamHeaderSize];
    if (!readExactly(head, sizeof head)) {
      return;
    }
    const std::optional<OcrStreamHeader> header = parseOcrStreamHeader(head);
    if (!header) {
      return;
    }
    std::string spec = "en-US";
    if (header->langLen > 0) {
      std::string text(header->langLen, '\0');
      if (!readExactly(reinterpret_cast<std::uint8_t*>(text.data()), text.size())) {
        return;
      }
      // Text that is not UTF-8 leaves the default language in place. Its bytes have been read by
      // then, so the pixels that follow are still found at the right position.
      if (platform::isValidUtf8(text)) {
        spec = std::move(text);
      }
    }
    const std::size_t pixelBytes = header->bytesPerRow * static_cast<std::size_t>(header->height);
    // The buffer only grows. Bytes left from a larger image do no harm, because the view below is
    // bounded by this request's own height and stride.
    if (pixels.size() < pixelBytes) {
      try {
        pixels.resize(pixelBytes);
      } catch (const std::bad_alloc&) {
        return;  // a request this machine cannot hold ends the stream like a malformed one
      }
    }
    if (!readExactly(pixels.data(), pixelBytes)) {
      return;
    }
    // Parsed here just to choose the recogniser; recognizeText parses the same specification again
    // and configures the chosen one.
    const OcrLanguageSpec parsed = parseOcrLanguageSpec(spec);
    platform::TextRecognizer* request = parsed.highQuality ? highQuality.get()
                                        : parsed.fast      ? fast.get()
                                                           : accurate.get();
    const platform::BitmapView image{header->width, header->height, header->bytesPerRow, pixels.data()};
    // The newline joins the reply before writing, so line and terminator go out in one call. A
    // failed recognition still replies "[]", which keeps replies in step with requests.
    const std::string reply = recognizeText(image, spec, request) + "\n";
    if (!shared::writeAllToStdout(reply.data(), reply.size())) {
      return;
    }
  }
}

}  // namespace capture
