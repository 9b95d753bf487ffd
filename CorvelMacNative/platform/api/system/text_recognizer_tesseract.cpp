/*
 * Runs tesseract on a 32-bit image and turns its result into lines of text with a box for each
 * word. A call maps the requested language codes to data names, loads or reuses an engine for
 * them, converts the pixels to grey, and then walks the result line by line and word by word. The
 * engine, its key and the grey buffer live in the object and are reused between calls, so one
 * recogniser handles one image at a time. Failures give nothing, whereas an image without text
 * gives an empty list.
 */
#include "CorvelMacNative/platform/api/system/text_recognizer_tesseract.h"

#include "CorvelMacNative/platform/api/text/utf16_text.h"

#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

namespace platform {
namespace {

// Primary language subtags and the tesseract data names they map to.
constexpr std::pair<const char*, const char*> kLanguageNames[] = {
    {"af", "afr"}, {"ar", "ara"}, {"bg", "bul"}, {"bn", "ben"}, {"ca", "cat"}, {"cs", "ces"}, {"da", "dan"},
    {"de", "deu"}, {"el", "ell"}, {"en", "eng"}, {"es", "spa"}, {"et", "est"}, {"fa", "fas"}, {"fi", "fin"},
    {"fr", "fra"}, {"he", "heb"}, {"hi", "hin"}, {"hr", "hrv"}, {"hu", "hun"}, {"id", "ind"}, {"it", "ita"},
    {"ja", "jpn"}, {"ko", "kor"}, {"lt", "lit"}, {"lv", "lav"}, {"ms", "msa"}, {"nb", "nor"}, {"nl", "nld"},
    {"no", "nor"}, {"pl", "pol"}, {"pt", "por"}, {"ro", "ron"}, {"ru", "rus"}, {"sk", "slk"}, {"sl", "slv"},
    {"sr", "srp"}, {"sv", "swe"}, {"ta", "tam"}, {"te", "tel"}, {"th", "tha"}, {"tl", "tgl"}, {"tr", "tur"},
    {"uk", "ukr"}, {"vi", "vie"},
};

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    // tolower is undefined for negative values, so bytes above 127 must pass through unsigned
    // char.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// Reduces a code to its primary subtag for the table lookup: "pt_BR" becomes "pt-br", then "pt",
// which gives "por". Chinese is handled apart because its data is split by script.
std::optional<std::string> tesseractLanguage(const std::string& code) {
  std::string lower = lowerAscii(code);
  std::replace(lower.begin(), lower.end(), '_', '-');
  const std::string primary = lower.substr(0, lower.find('-'));
  if (primary == "zh") {
    // Traditional script by script subtag or by the regions that write it.
    const std::string rest = lower.size() > 2 ? lower.substr(2) + "-" : "";
    // The hyphen appended to the rest lets a final subtag match as a whole: "zh-TW" leaves "-tw-",
    // and "zh-Hant-HK" leaves "-hant-hk-".
    for (const char* tag : {"-hant-", "-tw-", "-hk-", "-mo-"}) {
      if (rest.find(tag) != std::string::npos) {
        return "chi_tra";
      }
    }
    return "chi_sim";
  }
  for (const auto& [bcp47, name] : kLanguageNames) {
    if (primary == bcp47) {
      return name;
    }
  }
  return std::nullopt;
}

std::string trimAsciiSpace(const char* text) {
  std::string_view view(text);
  const std::size_t first = view.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  // A non-blank character exists here, so the second search cannot fail. For " ab\n" first is 1
  // and last is 2, giving length 2.
  return std::string(view.substr(first, view.find_last_not_of(" \t\r\n") - first + 1));
}

std::uint8_t luma(const std::uint8_t* bgra) {
  // The weights add up to 256, so the shift divides by their sum and white stays 255: 255 * 256 >>
  // 8. The bytes come in blue, green, red order.
  return static_cast<std::uint8_t>((29 * bgra[0] + 150 * bgra[1] + 77 * bgra[2]) >> 8);
}

// Flips pixel rows counted from the top into a y that grows upwards. In an image 200 high, top 30
// and bottom 50 give y = 1 - 50/200 = 0.75 and height 0.1.
NormalizedRect normalise(int left, int top, int right, int bottom, double width, double height) {
  return {left / width, 1.0 - bottom / height, (right - left) / width, (bottom - top) / height};
}

}  // namespace

std::optional<std::string> tesseractLanguages(const std::vector<std::string>& bcp47Codes) {
  std::vector<std::string> names;
  for (const std::string& code : bcp47Codes) {
    std::optional<std::string> name = tesseractLanguage(code);
    if (!name) {
      return std::nullopt;
    }
    // Duplicates are judged by the mapped name, so "nb" and "no" add "nor" once, as do two regions
    // of one language.
    if (std::find(names.begin(), names.end(), *name) == names.end()) {
      names.push_back(*name);
    }
  }
  if (names.empty()) {
    return "eng";
  }
  std::string joined = names.front();
  for (std::size_t i = 1; i < names.size(); ++i) {
    joined += "+" + names[i];
  }
  return joined;
}

// Constructor and destructor are defined here because the header only forward-declares
// TessBaseAPI, and unique_ptr needs the complete type to delete it.
TesseractTextRecognizer::TesseractTextRecognizer() = default;
TesseractTextRecognizer::~TesseractTextRecognizer() {
  if (api_) {
    api_->End();
  }
}

std::unique_ptr<TextRecognizer> makeTextRecognizer() { return std::make_unique<TesseractTextRecognizer>(); }

bool TesseractTextRecognizer::ensureEngine(const std::string& languages, bool correction) {
  // The key holds just what is fixed at load time. The recognition level is left out because
  // perform sets it on each call, so changing it needs no reload.
  const std::string key = languages + (correction ? "|dict" : "|nodict");
  if (api_ && key == engineKey_) {
    return true;
  }
  if (api_) {
    api_->End();
  }
  // The engine's OpenMP worker threads spin while they wait; next to a running game (or other
  // recognisers) that costs more than it gains, so every parallel region runs on this thread.
  omp_set_max_active_levels(0);
  api_ = std::make_unique<tesseract::TessBaseAPI>();
  // Cleared before Init, and the engine is reset on failure, so a failed load is never taken for a
  // usable engine and the next call tries again.
  engineKey_.clear();
  // Word lists are load-time settings; the engine's diagnostics go nowhere (the modes that use
  // it keep standard error silent).
  std::vector<std::string> names = {"load_system_dawg", "load_freq_dawg", "debug_file"};
  std::vector<std::string> values = {correction ? "1" : "0", correction ? "1" : "0", "/dev/null"};
  if (api_->Init(nullptr, languages.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) !=
      0) {
    api_.reset();
    return false;
  }
  api_->SetPageSegMode(tesseract::PSM_AUTO);
  engineKey_ = key;
  return true;
}

std::optional<std::vector<TextObservation>> TesseractTextRecognizer::perform(const BitmapView& image) {
  const std::optional<std::string> languages = tesseractLanguages(recognitionLanguages());
  // Each pixel is read as four bytes, so a row stride shorter than width * 4 would let the grey
  // conversion read past the row.
  if (!languages || image.pixels == nullptr || image.width < 1 || image.height < 1 ||
      image.bytesPerRow < static_cast<std::size_t>(image.width) * 4) {
    return std::nullopt;
  }
  if (!ensureEngine(*languages, usesLanguageCorrection())) {
    return std::nullopt;
  }
  std::vector<TextObservation> lines;
  // Too small to hold a glyph; the engine would only complain.
  if (image.width < 8 || image.height < 8) {
    // Comes after the engine check, so a language that cannot be loaded is still reported as a
    // failure for a tiny image.
    return lines;
  }
  api_->SetVariable("tessedit_do_invert", recognitionLevel() == RecognitionLevel::fast ? "0" : "1");

  // Grey scale of the premultiplied colours, i.e. the image over black.
  const auto w = static_cast<std::size_t>(image.width);
  grey_.resize(w * static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* in = image.row(y);
    std::uint8_t* out = grey_.data() + static_cast<std::size_t>(y) * w;
    for (std::size_t x = 0; x < w; ++x) {
      out[x] = luma(in + 4 * x);
    }
  }
  // The grey rows are packed without padding: one byte per pixel and a stride equal to the width.
  api_->SetImage(grey_.data(), image.width, image.height, 1, image.width);
  api_->SetSourceResolution(72);
  if (api_->Recognize(nullptr) != 0) {
    // Clear drops this image's results but keeps the language data loaded for the next call.
    api_->Clear();
    return std::nullopt;
  }

  const double width = image.width;
  const double height = image.height;
  std::unique_ptr<tesseract::ResultIterator> it(api_->GetIterator());
  if (it && !it->Empty(tesseract::RIL_TEXTLINE)) {
    do {
      RecognizedText candidate;
      // The engine reports percent, so 87 becomes 0.87.
      candidate.confidence = std::clamp(it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f, 0.0f, 1.0f);
      std::size_t utf16Offset = 0;
      int left = 0, top = 0, right = 0, bottom = 0;
      const bool lineBox = it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom);
      do {
        std::unique_ptr<char[]> wordText(it->GetUTF8Text(tesseract::RIL_WORD));
        const std::string word = wordText ? trimAsciiSpace(wordText.get()) : std::string();
        const std::optional<std::u16string> word16 = utf8ToUtf16(word);
        // In a do-while, continue jumps to the loop condition, so the iterator still moves on to
        // the next word.
        if (!word16 || word16->empty()) {
          continue;  // blank "words" are noise the engine sometimes reports
        }
        if (!candidate.text.empty()) {
          // The joining space takes one UTF-16 unit and belongs to no segment. For "Xin chào" the
          // segments are {0, 3} and {4, 4}, although "chào" is five bytes in UTF-8.
          candidate.text += ' ';
          ++utf16Offset;
        }
        candidate.text += word;
        int wl = 0, wt = 0, wr = 0, wb = 0;
        if (it->BoundingBox(tesseract::RIL_WORD, &wl, &wt, &wr, &wb)) {
          candidate.segments.push_back(
              {{utf16Offset, word16->size()}, rectangleFromRect(normalise(wl, wt, wr, wb, width, height))});
        }
        // Advances even when the word had no box, since its text was added and later offsets must
        // count it.
        utf16Offset += word16->size();
      } while (!it->IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD) &&
               it->Next(tesseract::RIL_WORD));
      if (candidate.text.empty() || !lineBox) {
        continue;
      }
      TextObservation line;
      line.box = rectangleFromRect(normalise(left, top, right, bottom, width, height));
      line.candidates.push_back(std::move(candidate));
      lines.push_back(std::move(line));
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  api_->Clear();
  return lines;
}

}  // namespace platform
