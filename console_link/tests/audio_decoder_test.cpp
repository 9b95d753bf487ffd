// The Opus audio sink against libopus itself: the PCM it hands on is what a libopus decoder makes
// of the same frames, lost frames included; frames before a usable header are dropped; the PCM
// buffer never grows past Opus's longest frame.
#include "console_link/core/stream/audio_decoder.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <vector>

#include "testing/console_sim/log_capture.h"

namespace core {
namespace {

using Bytes = std::vector<uint8_t>;

// Frames of a two-tone signal encoded at a constant bit rate.
std::vector<Bytes> encode_tone(int channels, int rate, int frame_size, int frames) {
  int err = 0;
  OpusEncoder* encoder = opus_encoder_create(rate, channels, OPUS_APPLICATION_AUDIO, &err);
  EXPECT_EQ(err, OPUS_OK);
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(64000));
  // With variable rate off, frames of equal duration have equal size: 10 ms at 64,000 bit/s is 80
  // bytes.
  opus_encoder_ctl(encoder, OPUS_SET_VBR(0));
  std::vector<Bytes> out;
  std::vector<int16_t> pcm(static_cast<size_t>(frame_size * channels));
  for (int f = 0; f < frames; f++) {
    for (int i = 0; i < frame_size; i++) {
      // Time runs on across frames, so the tones have no jump at frame borders. Channel 0 carries
      // 440 Hz and channel 1 660 Hz, which makes swapped channels show up. The peak of 8000 + 3000
      // stays well inside 16 bits.
      const double t = static_cast<double>(f * frame_size + i) / rate;
      for (int c = 0; c < channels; c++)
        pcm[static_cast<size_t>(i * channels + c)] = static_cast<int16_t>(
            8000 * std::sin(2 * M_PI * (440 + 220 * c) * t) + 3000 * std::sin(2 * M_PI * 3100 * t));
    }
    uint8_t packet[1500];
    const int size = opus_encode(encoder, pcm.data(), frame_size, packet, sizeof(packet));
    EXPECT_GT(size, 0);
    out.emplace_back(packet, packet + size);
  }
  opus_encoder_destroy(encoder);
  return out;
}

// Connects a decoder to its sink and records what comes out. Tests drive it only through the sink
// callbacks, by way of header and frame.
class AudioDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_init(&log_, kLogAll, sim::LogCapture::callback, &logs_);
    audio_decoder_init(&decoder_, &log_);
    // The callbacks capture nothing and reach the fixture through the user pointer, which is set
    // to this below.
    decoder_.settings_cb = [](uint32_t channels, uint32_t rate, void* user) {
      static_cast<AudioDecoderTest*>(user)->settings_.push_back({channels, rate});
    };
    decoder_.frame_cb = [](int16_t* buf, size_t samples, void* user) {
      auto* self = static_cast<AudioDecoderTest*>(user);
      // The sample count is per channel, so a stereo frame of 480 samples holds 960 values. They
      // are copied so that earlier frames can still be compared after later ones are decoded.
      const size_t channels = self->decoder_.audio_header.channels;
      self->pcm_.emplace_back(buf, buf + samples * channels);
    };
    decoder_.cb_user = this;
    audio_decoder_get_sink(&decoder_, &sink_);
    ASSERT_EQ(sink_.user, &decoder_);
  }
  void TearDown() override { audio_decoder_fini(&decoder_); }

  void header(uint8_t channels, uint32_t rate, uint32_t frame_size) {
    AudioHeader h;
    audio_header_set(&h, channels, 16, rate, frame_size);
    sink_.header_cb(&h, sink_.user);
  }
  // An empty frame goes in as a null pointer with size 0, which stands for a lost frame.
  void frame(const Bytes& bytes) {
    sink_.frame_cb(bytes.empty() ? nullptr : bytes.data(), bytes.size(), sink_.user);
  }

  sim::LogCapture logs_;
  Log log_{};
  CoreOpusDecoder decoder_{};
  AudioSink sink_{};
  std::vector<std::pair<uint32_t, uint32_t>> settings_;
  std::vector<std::vector<int16_t>> pcm_;
};

// One decoder goes through all three formats in turn, so this also covers a new header replacing a
// running decoder.
TEST_F(AudioDecoderTest, PcmIsWhatLibopusMakesOfTheSameFramesLostOnesIncluded) {
  for (const auto& [channels, rate, frame_size] :
       {std::tuple{2, 48000, 480}, std::tuple{1, 48000, 960}, std::tuple{2, 24000, 240}}) {
    SCOPED_TRACE(testing::Message() << channels << " ch, " << rate << " Hz, " << frame_size);
    pcm_.clear();
    settings_.clear();
    const std::vector<Bytes> frames = encode_tone(channels, rate, frame_size, 30);
    header(static_cast<uint8_t>(channels), static_cast<uint32_t>(rate), static_cast<uint32_t>(frame_size));
    ASSERT_EQ(settings_.size(), 1u);
    EXPECT_EQ(settings_[0], (std::pair<uint32_t, uint32_t>(channels, rate)));
    // Two bytes per value: 480 samples in stereo and 960 in mono both need 1,920 bytes, and 240 in
    // stereo need 960.
    EXPECT_EQ(decoder_.pcm_buf_size, static_cast<size_t>(frame_size * channels * 2));

    int err = 0;
    OpusDecoder* reference = opus_decoder_create(rate, channels, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<int16_t> want(static_cast<size_t>(frame_size * channels));
    // Two losses in a row and a single one. Opus conceals a loss from its decoder state, so the
    // reference must miss the same frames in the same order for the PCM to match.
    const std::vector<size_t> lost = {5, 6, 17};
    for (size_t i = 0; i < frames.size(); i++) {
      const bool is_lost = std::find(lost.begin(), lost.end(), i) != lost.end();
      frame(is_lost ? Bytes{} : frames[i]);
      // Null data with length 0 makes libopus conceal a lost frame, for which frame_size sets how
      // many samples it produces.
      const int n =
          opus_decode(reference, is_lost ? nullptr : frames[i].data(),
                      is_lost ? 0 : static_cast<opus_int32>(frames[i].size()), want.data(), frame_size, 0);
      ASSERT_EQ(n, frame_size);
      // Each input frame gives exactly one PCM frame, lost ones included.
      ASSERT_EQ(pcm_.size(), i + 1);
      EXPECT_EQ(pcm_[i], want) << "frame " << i;
    }
    opus_decoder_destroy(reference);
  }
  EXPECT_EQ(logs_.count("CoreOpusDecoder initialized"), 3u);
}

TEST_F(AudioDecoderTest, FramesWithoutAUsableHeaderAreDropped) {
  const std::vector<Bytes> frames = encode_tone(2, 48000, 480, 3);
  frame(frames[0]);
  EXPECT_EQ(logs_.count("Received audio frame, but opus decoder is not initialized"), 1u);

  // libopus takes one or two channels and a few fixed rates. The last rate has 48000 in its low
  // bits but turns negative as a signed 32-bit value, so it must not pass for 48000.
  struct Refused {
    uint8_t channels;
    uint32_t rate;
  } refused[] = {{3, 48000}, {2, 1234}, {0, 48000}, {2, 0x80000000u + 48000}};
  for (const Refused& r : refused) {
    logs_.clear();
    header(r.channels, r.rate, 480);
    EXPECT_EQ(logs_.count("CoreOpusDecoder failed to initialize opus decoder: invalid argument"), 1u)
        << logs_.dump();
    frame(frames[1]);
    frame({});
    // Both the real frame and the lost one are dropped with a message; the log was cleared at the
    // start of this case.
    EXPECT_EQ(logs_.count("Received audio frame, but opus decoder is not initialized"), 2u);
  }
  EXPECT_TRUE(settings_.empty());
  EXPECT_TRUE(pcm_.empty());

  // A usable header brings decoding back.
  header(2, 48000, 480);
  frame(frames[2]);
  ASSERT_EQ(pcm_.size(), 1u);
  // Only the length is checked: 480 samples times 2 channels.
  EXPECT_EQ(pcm_[0].size(), 960u);
}

TEST_F(AudioDecoderTest, HugeFrameSizeAllocatesOnlyOpussLongestFrame) {
  header(2, 48000, 1000000000);
  // Sized from the header alone, the buffer would take 1,000,000,000 * 2 * 2 bytes, about 4 GB.
  EXPECT_EQ(decoder_.pcm_buf_size, size_t{kOpusMaxFrameSize} * 2 * 2);
  const std::vector<Bytes> frames = encode_tone(2, 48000, 480, 2);
  frame(frames[0]);
  frame({});
  ASSERT_EQ(pcm_.size(), 2u);
  // The packet, not the announced frame size, sets the length of the PCM: 480 samples in stereo.
  EXPECT_EQ(pcm_[0].size(), 960u);

  // A frame longer than the header announces cannot be decoded into its buffer.
  header(2, 48000, 240);
  EXPECT_EQ(decoder_.pcm_buf_size, 960u);
  // The packet holds 480 samples per channel, but the buffer now has room for 240, so libopus
  // refuses it.
  frame(frames[1]);
  EXPECT_EQ(logs_.count("Decoding audio frame with opus failed: buffer too small"), 1u) << logs_.dump();
  // Still the two frames from before: a failed decode hands on no PCM.
  EXPECT_EQ(pcm_.size(), 2u);
}

}  // namespace
}  // namespace core
