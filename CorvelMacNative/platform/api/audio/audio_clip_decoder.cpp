/*
 * Decodes an audio clip held in memory to interleaved stereo float samples at one fixed rate,
 * using FFmpeg. Opening sets up a chain of memory reader, demuxer, decoder and resampler, and
 * already decodes the first stretch as proof that the clip plays. Each later request pulls from
 * the far end of the chain: the decoder is asked for a frame first and gets a packet only when it
 * wants one. The converted samples share a single buffer that the next decoding step overwrites,
 * so a caller has to use a stretch before asking for another.
 */
#include "CorvelMacNative/platform/api/audio/audio_clip_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

// Demuxers of plain audio files; the MP4 demuxer is listed by its first name.
constexpr char kAllowedFormats[] = "wav,aiff,mp3,aac,mov,flac,caf";
constexpr int kIoBufferSize = 64 * 1024;

std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Reads and seeks within the clip's bytes.
struct MemorySource {
  std::vector<std::uint8_t> bytes;
  std::size_t position = 0;

  static int read(void* opaque, std::uint8_t* buffer, int size) {
    auto* source = static_cast<MemorySource*>(opaque);
    const std::size_t left = source->bytes.size() - source->position;
    // The end has to be reported as AVERROR_EOF; a count of 0 is not an end marker for this
    // callback.
    if (left == 0) return AVERROR_EOF;
    const std::size_t count = std::min(left, static_cast<std::size_t>(std::max(size, 0)));
    std::memcpy(buffer, source->bytes.data() + source->position, count);
    source->position += count;
    return static_cast<int>(count);
  }

  // Returns the new position, or the total size for AVSEEK_SIZE, which leaves the position alone.
  // AVSEEK_FORCE is only a hint added to the mode and is masked off first.
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* source = static_cast<MemorySource*>(opaque);
    const auto size = static_cast<std::int64_t>(source->bytes.size());
    std::int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE:
        return size;
      case SEEK_SET:
        break;
      case SEEK_CUR:
        base = static_cast<std::int64_t>(source->position);
        break;
      case SEEK_END:
        base = size;
        break;
      default:
        return AVERROR(EINVAL);
    }
    // Compares before adding, so a huge offset cannot overflow. With 100 bytes and position 40,
    // SEEK_CUR accepts -40 to 60; landing on 100 is allowed, and the next read then reports the
    // end.
    if (offset < -base || offset > size - base) return AVERROR(EINVAL);
    source->position = static_cast<std::size_t>(base + offset);
    return base + offset;
  }
};

// Nested opens (playlists, references to other files) are never allowed: the clip is all there is.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

void quietLibraryLogs() {
  // The log level belongs to the whole process, so it is set a single time even if several threads
  // open clips together.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace

// Owns everything the decoder needs. The I/O context keeps a raw pointer to source, so a State
// must stay at one address; it is held by unique_ptr and handed on without being moved itself.
struct AudioClipDecoder::State {
  MemorySource source;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* resampler = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  std::vector<std::uint8_t> output;  // the last stretch's converted samples
  int stream = -1;
  bool inputDone = false;    // the demuxer has no more packets and the decoder was told
  bool decoderDone = false;  // the decoder has given its last frame
  bool ended = false;
  std::int64_t firstStretch = -1;  // decoded by open(), handed out by the first next()

  // Runs for half-opened clips too, as these calls accept null. The format goes before the I/O
  // context it reads through. The buffer is freed through io because the library may have replaced
  // the one open() allocated.
  ~State() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&resampler);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }

  // Converts `input` (null flushes the resampler) and returns the frames produced, or a negative
  // error.
  std::int64_t convert(const AVFrame* input) {
    const int inCount = input ? input->nb_samples : 0;
    // An upper limit that counts samples still waiting in the resampler, so the buffer is large
    // enough: 1024 frames need 1024 * 2 * 4 = 8192 bytes. The frames really written can be fewer,
    // so the buffer's size does not tell how many are valid.
    const int capacity = swr_get_out_samples(resampler, inCount);
    if (capacity < 0) return capacity;
    if (capacity == 0) return 0;
    output.resize(static_cast<std::size_t>(capacity) * 2 * sizeof(float));
    std::uint8_t* planes[1] = {output.data()};
    return swr_convert(resampler, planes, capacity,
                       input ? const_cast<const std::uint8_t**>(input->extended_data) : nullptr, inCount);
  }

  // Loops until it has samples, an error or the end. Once the decoder is finished, the resampler's
  // remainder goes out as ordinary audio, and the end is reported when a flush yields nothing.
  Stretch decode() {
    for (;;) {
      if (decoderDone) {
        const std::int64_t tail = convert(nullptr);
        if (tail < 0) return {Stretch::Kind::error, 0, errorText(static_cast<int>(tail))};
        if (tail > 0) return {Stretch::Kind::audio, tail, {}};
        return {Stretch::Kind::end, 0, {}};
      }
      const int received = avcodec_receive_frame(codec, frame);
      if (received == 0) {
        const std::int64_t frames = convert(frame);
        av_frame_unref(frame);
        if (frames < 0) return {Stretch::Kind::error, 0, errorText(static_cast<int>(frames))};
        if (frames > 0) return {Stretch::Kind::audio, frames, {}};
        // The resampler may keep a short frame's samples for itself; an empty stretch is not
        // handed out, the next frame is tried instead.
        continue;
      }
      if (received == AVERROR_EOF) {
        decoderDone = true;
        continue;
      }
      if (received != AVERROR(EAGAIN)) return {Stretch::Kind::error, 0, errorText(received)};
      // Reached only on EAGAIN, when the decoder has no frame ready and therefore accepts a
      // packet.
      if (const std::string error = feed(); !error.empty()) return {Stretch::Kind::error, 0, error};
    }
  }

  // Hands the decoder the stream's next packet, or the end of input; an error's text on failure.
  std::string feed() {
    // Stops with an error where the loop in decode() would otherwise ask for input without end.
    if (inputDone) return "the decoder wants input after its end";
    for (;;) {
      const int read = av_read_frame(format, packet);
      if (read < 0) {
        // A stream cut short ends where the bytes end, as a player of a truncated file would.
        inputDone = true;
        // A null packet tells the decoder to give up the frames it still holds; decode() collects
        // them until AVERROR_EOF.
        const int sent = avcodec_send_packet(codec, nullptr);
        return sent < 0 && sent != AVERROR_EOF ? errorText(sent) : std::string();
      }
      if (packet->stream_index != stream) {
        // Packets of other streams can still turn up although those streams are marked as
        // discarded, and each has to be released before the next read.
        av_packet_unref(packet);
        continue;
      }
      const int sent = avcodec_send_packet(codec, packet);
      // The decoder keeps its own reference to what it needs, so ours is released whether or not
      // sending worked.
      av_packet_unref(packet);
      return sent < 0 ? errorText(sent) : std::string();
    }
  }
};

AudioClipDecoder::AudioClipDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioClipDecoder::~AudioClipDecoder() = default;

// Returns null for an empty clip and for failure at any step; what was built by then is released
// with State.
std::unique_ptr<AudioClipDecoder> AudioClipDecoder::open(std::vector<std::uint8_t> bytes) {
  quietLibraryLogs();
  if (bytes.empty()) return nullptr;
  auto state = std::make_unique<State>();
  state->source.bytes = std::move(bytes);

  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
  if (!buffer) return nullptr;
  state->io = avio_alloc_context(buffer, kIoBufferSize, 0, &state->source, &MemorySource::read, nullptr,
                                 &MemorySource::seek);
  // Until the I/O context exists nobody else owns the buffer, so it is freed by hand here;
  // afterwards State's destructor does it.
  if (!state->io) {
    av_free(buffer);
    return nullptr;
  }
  AVFormatContext* format = avformat_alloc_context();
  if (!format) return nullptr;
  format->pb = state->io;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->io_open = &refuseNestedOpen;
  format->format_whitelist = av_strdup(kAllowedFormats);
  format->protocol_whitelist = av_strdup("none");
  // On failure avformat_open_input frees the context (not the custom I/O, which State owns).
  if (avformat_open_input(&format, nullptr, nullptr, nullptr) < 0) return nullptr;
  // Stored only after a successful open, because a failed one has already freed the context and
  // State would free it again.
  state->format = format;
  if (av_match_list(format->iformat->name, kAllowedFormats, ',') <= 0) return nullptr;
  if (avformat_find_stream_info(format, nullptr) < 0) return nullptr;

  const AVCodec* codec = nullptr;
  state->stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (state->stream < 0 || !codec) return nullptr;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != state->stream) format->streams[i]->discard = AVDISCARD_ALL;
  }
  state->codec = avcodec_alloc_context3(codec);
  if (!state->codec ||
      avcodec_parameters_to_context(state->codec, format->streams[state->stream]->codecpar) < 0 ||
      avcodec_open2(state->codec, codec, nullptr) < 0) {
    return nullptr;
  }
  // The resampler needs a real layout and rate on its input side, so a stream that names neither
  // is turned away first.
  if (state->codec->ch_layout.nb_channels <= 0 || state->codec->sample_rate <= 0) return nullptr;

  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  // Packed float, so left and right alternate in a single plane; convert() relies on that when it
  // passes one plane pointer.
  if (swr_alloc_set_opts2(&state->resampler, &stereo, AV_SAMPLE_FMT_FLT, kOutputRate,
                          &state->codec->ch_layout, state->codec->sample_fmt, state->codec->sample_rate, 0,
                          nullptr) < 0 ||
      swr_init(state->resampler) < 0) {
    return nullptr;
  }
  state->packet = av_packet_alloc();
  state->frame = av_frame_alloc();
  if (!state->packet || !state->frame) return nullptr;

  // The file counts as playable once its first stretch decodes.
  const Stretch first = state->decode();
  // A clip that ends without a single sample is refused just like one that fails to decode.
  if (first.kind != Stretch::Kind::audio) return nullptr;
  state->firstStretch = first.frames;
  return std::unique_ptr<AudioClipDecoder>(new AudioClipDecoder(std::move(state)));
}

// Hands out the stretch open() decoded, whose samples are still in the buffer, before decoding
// more. An error is reported once; after it, as after the end, further calls return end.
AudioClipDecoder::Stretch AudioClipDecoder::next() {
  if (state_->firstStretch >= 0) {
    const std::int64_t frames = state_->firstStretch;
    state_->firstStretch = -1;
    return {Stretch::Kind::audio, frames, {}};
  }
  if (state_->ended) return {Stretch::Kind::end, 0, {}};
  Stretch stretch = state_->decode();
  if (stretch.kind != Stretch::Kind::audio) state_->ended = true;
  return stretch;
}

// The pointer holds for the stretch last returned: the next decoding step may resize the buffer
// and move it. The number of valid frames comes from that stretch, with two floats to a frame.
const float* AudioClipDecoder::samples() const {
  return reinterpret_cast<const float*>(state_->output.data());
}

std::string AudioClipDecoder::formatName() const { return state_->format->iformat->name; }

}  // namespace platform
