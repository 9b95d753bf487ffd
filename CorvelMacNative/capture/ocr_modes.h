#pragma once
// The text-recognition modes of the command line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace capture {

// "--ocr": recognises the image file and prints one JSON result line. 1 when the file cannot be
// read as an image (the line is then "[]"), else 0.
int runOcrFile(const std::string& imgPath, const std::string& lang);

// "--warmup-ocr": runs the accurate, document and fast paths once on a small synthetic image, then
// prints "OK". 1 (and nothing printed) when the image cannot be made.
int runOcrWarmup();

// "--ocr-stream": answers image requests on standard input with JSON result lines until the input
// ends, a request header is malformed or a reply cannot be written.
void runOcrStream();

// The fixed 16-byte head of a stream request.
struct OcrStreamHeader {
  int width = 0;
  int height = 0;
  std::size_t bytesPerRow = 0;
  std::size_t langLen = 0;
};

inline constexpr std::size_t kOcrStreamHeaderSize = 16;
inline constexpr std::uint32_t kOcrStreamMaxLangLen = 64;

// Nothing when the header is malformed: a side below 1 or above 16384, a stride below 4 x width,
// pixels over 1 GiB, or a language longer than 64 bytes.
std::optional<OcrStreamHeader> parseOcrStreamHeader(const std::uint8_t* bytes);

}  // namespace capture
