/*
 * Turns a recorded Annex-B byte stream into one header and a list of frames. The loader takes the
 * picture size and codec from the fixture's name, reads the file and passes its bytes to the
 * cutter. The cutter walks the NAL units in stream order and copies each one it keeps behind a
 * fresh start code. The first slice closes the header, so the order of units decides what ends up
 * in it.
 */
#include "testing/console_sim/video_stream_cut.h"

#include <regex>

#include "testing/test_support/fixture_streams.h"

namespace sim {

namespace {

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

bool isParameterSet(unsigned type, bool hevc) {
  return hevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
}

// Slice NAL units: H.264 types 1 to 5, HEVC the VCL types 0 to 31.
bool isSlice(unsigned type, bool hevc) { return hevc ? type <= 31 : type >= 1 && type <= 5; }

// Whether a slice begins a new picture: the first bit after the NAL unit header is the H.264
// first_mb_in_slice ue(v) being 0, or the HEVC first_slice_segment_in_pic_flag.
bool startsPicture(const NalUnit& nal, bool hevc) {
  const size_t headerSize = hevc ? 2 : 1;
  // In ue(v) coding the value 0 is the single bit 1, so for both codecs a set top bit means a new
  // picture. A unit with nothing behind its header counts as no start.
  return nal.bytes.size() > headerSize && (nal.bytes[headerSize] & 0x80) != 0;
}

void appendNal(std::vector<uint8_t>& out, const NalUnit& nal) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), nal.bytes.begin(), nal.bytes.end());
}

}  // namespace

std::vector<uint8_t> VideoProfileStream::paddedHeader() const {
  std::vector<uint8_t> padded = header;
  padded.resize(header.size() + kVideoHeaderPadding, 0);
  return padded;
}

// The units are views into annexB, so its buffer must outlive them. Bytes before the first start
// code are ignored.
std::vector<NalUnit> splitNalUnits(std::span<const uint8_t> annexB, bool hevc) {
  // Positions just behind each 00 00 01.
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < annexB.size(); ++i) {
    if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 1) {
      starts.push_back(i + 3);
      // Together with the loop's ++i this resumes just behind the 01.
      i += 2;
    }
  }
  std::vector<NalUnit> units;
  for (size_t n = 0; n < starts.size(); ++n) {
    size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : annexB.size();
    // Zero bytes before the next 00 00 01 belong to it (a four-byte start code, trailing zeros).
    while (end > starts[n] && annexB[end - 1] == 0) --end;
    // Skipping empty units also keeps the read of bytes[0] below in range.
    if (end == starts[n]) continue;
    const std::span<const uint8_t> bytes = annexB.subspan(starts[n], end - starts[n]);
    // For example, H.264 0x67 & 0x1f gives 7, and HEVC 0x40 >> 1 gives 32, both parameter sets.
    const unsigned type = hevc ? (bytes[0] >> 1) & 0x3f : bytes[0] & 0x1f;
    units.push_back(NalUnit{type, bytes});
  }
  return units;
}

std::optional<VideoProfileStream> cutVideoStream(std::span<const uint8_t> annexB, bool hevc, uint32_t width,
                                                 uint32_t height, std::string* error) {
  VideoProfileStream stream;
  stream.width = width;
  stream.height = height;
  stream.hevc = hevc;
  bool headerDone = false;
  for (const NalUnit& nal : splitNalUnits(annexB, hevc)) {
    if (isParameterSet(nal.type, hevc)) {
      // The parameter sets before the first frame make the header; repeats later are dropped.
      if (!headerDone) appendNal(stream.header, nal);
    } else if (isSlice(nal.type, hevc)) {
      headerDone = true;
      // The first slice opens a frame even when it does not start a picture, so back() below has
      // an element.
      if (stream.frames.empty() || startsPicture(nal, hevc)) stream.frames.emplace_back();
      appendNal(stream.frames.back(), nal);
    }
  }
  const char* problem = stream.header.empty()   ? "no parameter set in the stream"
                        : stream.frames.empty() ? "no slice in the stream"
                                                : nullptr;
  if (problem) {
    if (error) *error = problem;
    return std::nullopt;
  }
  return stream;
}

std::optional<VideoProfileStream> loadVideoFixture(const std::string& sourceDir, const std::string& name,
                                                   std::string* error) {
  std::smatch size;
  static const std::regex kSize("_([0-9]+)x([0-9]+)");
  if (!std::regex_search(name, size, kSize)) {
    if (error) *error = "no _<width>x<height> in the fixture name " + name;
    return std::nullopt;
  }
  const std::string path = test_support::fixturePath(sourceDir, name);
  const std::vector<uint8_t> bytes = test_support::readFile(path);
  if (bytes.empty()) {
    if (error) *error = "cannot read " + path;
    return std::nullopt;
  }
  const bool hevc = name.ends_with(".h265");
  // The views into bytes end with this call, but the returned profile holds its own copies.
  return cutVideoStream(bytes, hevc, static_cast<uint32_t>(std::stoul(size[1])),
                        static_cast<uint32_t>(std::stoul(size[2])), error);
}

}  // namespace sim
