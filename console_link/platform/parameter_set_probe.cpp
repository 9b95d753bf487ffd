#include "console_link/platform/parameter_set_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <memory>

#include "console_link/platform/decoder_config_record.h"

namespace linkplatform {

namespace {

// Reads the unsigned Exp-Golomb value at the start of a NAL unit's payload (behind its header
// bytes), undoing emulation prevention. -1 when the bytes end first or the value is too large.
int64_t leadingExpGolomb(const std::vector<uint8_t>& nal, size_t headerBytes) {
  std::vector<uint8_t> rbsp;
  for (size_t i = headerBytes, zeros = 0; i < nal.size() && rbsp.size() < 16; ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    rbsp.push_back(nal[i]);
  }
  const size_t bits = rbsp.size() * 8;
  auto bit = [&](size_t at) { return (rbsp[at / 8] >> (7 - at % 8)) & 1; };
  size_t at = 0;
  int leadingZeros = 0;
  while (at < bits && bit(at) == 0) {
    ++leadingZeros;
    ++at;
  }
  if (at >= bits || leadingZeros > 30 || at + 1 + size_t(leadingZeros) > bits) return -1;
  ++at;  // the marker bit
  int64_t value = 1;
  for (int i = 0; i < leadingZeros; ++i) value = (value << 1) | bit(at++);
  return value - 1;
}

// Appends bits most significant first.
class BitWriter {
 public:
  void bits(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1);
  }
  void expGolomb(uint32_t value) {
    const uint32_t coded = value + 1;
    int length = 0;
    while ((coded >> length) > 1) ++length;
    bits(0, length);
    bits(coded, length + 1);
  }
  // Ends with all-one bytes: they hold no start-code pattern and read as small values.
  std::vector<uint8_t> finish() {
    while (used_ != 0) bit(1);
    bytes_.insert(bytes_.end(), 8, 0xFF);
    return bytes_;
  }

 private:
  void bit(uint32_t b) {
    if (used_ == 0) bytes_.push_back(0);
    bytes_.back() |= uint8_t(b << (7 - used_));
    used_ = (used_ + 1) % 8;
  }
  std::vector<uint8_t> bytes_;
  int used_ = 0;
};

// The start of a key-frame slice that refers to PPS `ppsId`: enough for the parser to look up
// the PPS and its SPS.
std::vector<uint8_t> keyFrameSliceHeader(VideoCodec codec, uint32_t ppsId) {
  BitWriter writer;
  if (codec == VideoCodec::H264) {
    writer.bits(0x65, 8);  // IDR slice
    writer.expGolomb(0);   // first_mb_in_slice
    writer.expGolomb(7);   // slice_type: I, all slices
    writer.expGolomb(ppsId);
  } else {
    writer.bits(0x2601, 16);  // IDR_W_RADL, layer 0, temporal id 1
    writer.bits(1, 1);        // first_slice_segment_in_pic_flag
    writer.bits(0, 1);        // no_output_of_prior_pics_flag
    writer.expGolomb(ppsId);
  }
  return writer.finish();
}

struct ParserDeleter {
  void operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }
};
struct ContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};

}  // namespace

PictureSize probeParameterSets(VideoCodec codec, const std::vector<std::vector<uint8_t>>& parameterSets) {
  const bool h264 = codec == VideoCodec::H264;
  if (parameterSets.size() != (h264 ? 2u : 3u)) return {};
  for (const auto& set : parameterSets) {
    // A set the decoder configuration record cannot carry would never make a session.
    if (set.size() < (h264 ? 2u : 3u) || set.size() > kMaxParameterSetSize) return {};
  }
  const int64_t ppsId = leadingExpGolomb(parameterSets.back(), h264 ? 1 : 2);
  if (ppsId < 0 || ppsId > 255) return {};

  std::vector<uint8_t> stream;
  auto appendNal = [&stream](const std::vector<uint8_t>& nal) {
    stream.insert(stream.end(), {0, 0, 0, 1});
    stream.insert(stream.end(), nal.begin(), nal.end());
  };
  for (const auto& set : parameterSets) appendNal(set);
  appendNal(keyFrameSliceHeader(codec, uint32_t(ppsId)));
  stream.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);

  const AVCodecID id = h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
  std::unique_ptr<AVCodecParserContext, ParserDeleter> parser(av_parser_init(id));
  std::unique_ptr<AVCodecContext, ContextDeleter> context(avcodec_alloc_context3(avcodec_find_decoder(id)));
  if (!parser || !context) return {};
  parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  uint8_t* out = nullptr;
  int outSize = 0;
  av_parser_parse2(parser.get(), context.get(), &out, &outSize, stream.data(),
                   int(stream.size() - AV_INPUT_BUFFER_PADDING_SIZE), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  if (parser->width < 1 || parser->height < 1) return {};
  return {parser->width, parser->height};
}

}  // namespace linkplatform
