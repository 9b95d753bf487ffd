// The benchmarks' decoding reference: libavcodec on its own, as ffmpeg decodes. Annex-B packets
// go in as they are, pictures stay in libavcodec's own format (nothing converted or copied), with
// the settings of the library's decoder backend: slice threads, low delay, and the thread count
// the backend chooses for the stream (backendThreadCount) unless the caller gives another.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <cstdint>
#include <thread>
#include <vector>

#include "console_link/platform/avcodec_decoder_backend.h"

namespace bench {

class ReferenceDecoder {
 public:
  // The backend's slice-thread count for a stream of this codec and coded height.
  static int backendThreadCount(bool hevc, int32_t height) {
    return linkplatform::sliceThreadCount(
        hevc ? linkplatform::VideoCodec::Hevc : linkplatform::VideoCodec::H264, height,
        std::thread::hardware_concurrency());
  }

  ReferenceDecoder(bool hevc, int threadCount) {
    av_log_set_level(AV_LOG_QUIET);  // as the backend has it: no notes on packets without a picture
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context_->thread_type = FF_THREAD_SLICE;
    context_->thread_count = threadCount;
    avcodec_open2(context_, codec, nullptr);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~ReferenceDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  ReferenceDecoder(const ReferenceDecoder&) = delete;
  ReferenceDecoder& operator=(const ReferenceDecoder&) = delete;

  // The count libavcodec settled on when it opened (0 asks for one per core).
  int threadCount() const { return context_->thread_count; }

  // One packet; the pictures it yields. The buffer must hold AV_INPUT_BUFFER_PADDING_SIZE
  // readable bytes behind the packet (see padded).
  int decode(const std::vector<uint8_t>& packet) {
    packet_->data = const_cast<uint8_t*>(packet.data());
    packet_->size = int(packet.size());
    int frames = 0;
    if (avcodec_send_packet(context_, packet_) < 0) return 0;
    while (avcodec_receive_frame(context_, frame_) >= 0) {
      ++frames;
      av_frame_unref(frame_);
    }
    return frames;
  }

  // Copies of the packets with the zeroed tail libavcodec may read.
  static std::vector<std::vector<uint8_t>> padded(std::vector<std::vector<uint8_t>> packets) {
    for (std::vector<uint8_t>& packet : packets) {
      const size_t size = packet.size();
      packet.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      packet.resize(size);
    }
    return packets;
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

}  // namespace bench
