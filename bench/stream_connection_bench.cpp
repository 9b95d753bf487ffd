// One second of a 1080p60 stream at 20 Mbit/s fed in-process from datagram to callbacks: about
// 2,000 video datagrams (60 access units of 41,666 bytes in 1,300-byte units, four FEC units a
// frame) and 100 Opus audio datagrams, each MAC'd and encrypted as the console sends them, go
// through takion_handle_packet into the stream connection's Takion callback, which decrypts
// them for the video receiver (frames to the VideoSampleCallback) and the audio receiver (Opus
// decoded to PCM). Measured as process CPU time per stream second (the key-stream thread's
// included), against OpenSSL's raw AES-128-GCM sealing the same datagrams in the same run.
// Goals: under 2% of one core, at most 5 times the GCM time.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "console_link/core/session/lib_init.h"
#include "console_link/core/session/session.h"
#include "console_link/core/stream/audio_decoder.h"
#include "console_link/core/stream/audio_header.h"
#include "console_link/core/stream/stream_connection.h"
#include "console_link/core/takion/takion_packet.h"
#include "console_link/core/takion/takion_packet_mac.h"
#include "console_link/core/takion/takion_receive.h"
#include "testing/console_sim/audio_packets.h"
#include "testing/console_sim/takion_wire.h"
#include "testing/console_sim/video_generator.h"

namespace {

using namespace core;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kVersion = 12;
constexpr size_t kFramesPerSecond = 60;
constexpr size_t kFrameBytes = 20'000'000 / 8 / kFramesPerSecond;  // 41,666
constexpr size_t kUnitSize = 1300;
constexpr uint16_t kFecUnits = 4;
constexpr size_t kAudioPacketsPerSecond = 100;  // 480 samples at 48 kHz
const uint8_t kHandshakeKey[16] = {0x62, 0x65, 0x6e, 0x63, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kSecret[32] = {0x73, 0x74, 0x72, 0x65, 0x61, 0x6d};

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The fixture's 1080p access units, each padded with trailing zero bytes (allowed after the last
// NAL unit of an Annex-B access unit) to the stream's frame size.
sim::VideoProfileStream paddedProfile() {
  std::string error;
  auto profile = sim::loadVideoFixture(CORVEL_SOURCE_DIR, "h264_1920x1080.h264", &error);
  if (!profile) throw std::runtime_error("fixture: " + error);
  for (Bytes& frame : profile->frames) {
    if (frame.size() < kFrameBytes) frame.resize(kFrameBytes, 0);
  }
  return *profile;
}

// The console's side: one stream second of datagrams at a time, with running frame, packet and
// audio indices and key positions, MAC'd and encrypted with the index-3 key stream.
class ConsoleSecond {
 public:
  ConsoleSecond()
      : video_({paddedProfile()}, {.unitSize = kUnitSize, .fecUnits = kFecUnits}), audio_({}, 1, 1) {
    log_init(&quiet_, kLogError, nullptr, nullptr);
    gkcrypt_init(&sender_, &quiet_, 0, 3, kHandshakeKey, kSecret);
  }
  ~ConsoleSecond() { gkcrypt_fini(&sender_); }
  ConsoleSecond(const ConsoleSecond&) = delete;
  ConsoleSecond& operator=(const ConsoleSecond&) = delete;

  const sim::VideoProfileStream& profile() const { return video_.profiles()[0]; }
  sim::audio::AudioHeader audioHeader() const { return audio_.header(); }

  // The next second: each frame's datagrams, then the audio datagrams due by its end.
  void make(std::vector<Bytes>& datagrams) {
    datagrams.clear();
    size_t audioSent = 0;
    for (size_t f = 0; f < kFramesPerSecond; f++) {
      const sim::VideoFrameSend frame = video_.make(0, frame_++ % profile().frames.size());
      for (const auto& packet : frame.packets) datagrams.push_back(seal(packet));
      for (; audioSent < (f + 1) * kAudioPacketsPerSecond / kFramesPerSecond; audioSent++)
        datagrams.push_back(seal(audio_.next()));
    }
  }

 private:
  Bytes seal(const sim::takion::AvPacket& packet) {
    Bytes datagram = sim::takion::avDatagram(kVersion, packet, static_cast<uint32_t>(keyPos_));
    const size_t header = sim::takion::avHeaderSize(kVersion, packet);
    gkcrypt_xor(&sender_, keyPos_ + 16, datagram.data() + header, datagram.size() - header);
    takion_compute_packet_mac(&sender_, datagram.data(), datagram.size(), keyPos_, nullptr, nullptr);
    keyPos_ += sim::takion::keyPosAdvance(datagram.size() + 4);
    return datagram;
  }

  Log quiet_{};
  GKCrypt sender_{};
  sim::VideoGenerator video_;
  sim::audio::AudioPacketStream audio_;
  size_t frame_ = 0;
  uint64_t keyPos_ = 0;
};

// A session's stream connection as it stands once the stream runs: the receivers with the
// stream info, the remote key stream (its 512-chunk ring), and a Takion record whose events go to
// the connection's callback. Nothing is sent.
class Client {
 public:
  explicit Client(const ConsoleSecond& console) {
    if (lib_init() != ErrorCode::Success) throw std::runtime_error("lib_init");
    log_init(&quiet_, kLogError, nullptr, nullptr);
    SessionConnectInfo info{};
    info.ps5 = true;
    info.host = "127.0.0.1";
    info.video_profile = {1920, 1080, 60, 20000, Codec::H264};
    if (session_init(&session_, &info, &quiet_) != ErrorCode::Success) throw std::runtime_error("session");
    session_.target = 1000100;
    session_.video_sink.sample_cb = [](const uint8_t*, size_t size, int32_t, bool, void* user) {
      auto* self = static_cast<Client*>(user);
      self->frames++;
      self->frameBytes += size;
      return true;
    };
    session_.video_sink.user = this;
    audio_decoder_init(&decoder_, &quiet_);
    decoder_.frame_cb = [](int16_t*, size_t samples, void* user) {
      static_cast<Client*>(user)->samples += samples;
    };
    decoder_.cb_user = this;
    audio_decoder_get_sink(&decoder_, &session_.audio_sink);

    StreamConnection* c = &session_.stream_connection;
    c->audio_receiver = static_cast<AudioReceiver*>(calloc(1, sizeof(AudioReceiver)));
    c->haptics_receiver = static_cast<AudioReceiver*>(calloc(1, sizeof(AudioReceiver)));
    c->video_receiver = static_cast<VideoReceiver*>(calloc(1, sizeof(VideoReceiver)));
    audio_receiver_init(c->audio_receiver, session_stream_view(&session_), &c->packet_stats);
    audio_receiver_init(c->haptics_receiver, session_stream_view(&session_), nullptr);
    video_receiver_init(c->video_receiver, session_stream_view(&session_), &session_.stream_connection,
                        &c->packet_stats);

    const Bytes audioHeaderBytes = sim::audio::headerBytes(console.audioHeader());
    AudioHeader header;
    audio_header_load(&header, audioHeaderBytes.data());
    audio_receiver_stream_info(c->audio_receiver, &header);
    const Bytes padded = console.profile().paddedHeader();
    VideoProfile profile{console.profile().width, console.profile().height, console.profile().header.size(),
                         static_cast<uint8_t*>(malloc(padded.size()))};
    memcpy(profile.header, padded.data(), padded.size());
    video_receiver_stream_info(c->video_receiver, &profile, 1);

    c->gkcrypt_remote = static_cast<GKCrypt*>(calloc(1, sizeof(GKCrypt)));
    gkcrypt_init(c->gkcrypt_remote, &quiet_, kStreamConnectionGKCryptChunks, 3, kHandshakeKey, kSecret);
    Takion& takion = c->takion;
    takion.log = &quiet_;
    takion.version = kVersion;
    takion.av_parser = takion_av_parser(kVersion);
    takion.enable_crypt = true;
    takion.gkcrypt_remote = c->gkcrypt_remote;
    takion.remote_crypt_seen = true;
    key_state_init(&takion.key_state);
    takion.cb = stream_connection_takion_cb;
    takion.cb_user = c;
    takion_receive_init(&takion);
  }
  ~Client() {
    StreamConnection* c = &session_.stream_connection;
    takion_receive_fini(&c->takion);
    video_receiver_fini(c->video_receiver);
    audio_receiver_fini(c->haptics_receiver);
    audio_receiver_fini(c->audio_receiver);
    free(c->video_receiver);
    free(c->haptics_receiver);
    free(c->audio_receiver);
    c->video_receiver = nullptr;
    c->haptics_receiver = nullptr;
    c->audio_receiver = nullptr;
    session_fini(&session_);  // the key stream with it
    audio_decoder_fini(&decoder_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Each datagram in a buffer of its own, as the takion thread receives it.
  void receive(const Bytes& datagram) {
    auto* buf = static_cast<uint8_t*>(malloc(datagram.size()));
    memcpy(buf, datagram.data(), datagram.size());
    takion_handle_packet(&session_.stream_connection.takion, buf, datagram.size());
  }

  uint64_t frames = 0;
  uint64_t frameBytes = 0;
  uint64_t samples = 0;

 private:
  Log quiet_{};
  Session session_{};
  CoreOpusDecoder decoder_{};
};

// OpenSSL's raw AES-128-GCM sealing each datagram whole (16-byte IV, 4-byte tag).
double gcmCpuSeconds(const std::vector<Bytes>& datagrams) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  uint8_t iv[16] = {};
  EVP_EncryptInit_ex(context, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, sizeof(iv), nullptr);
  Bytes out(2048);
  uint8_t tag[16];
  const double start = processCpuSeconds();
  uint32_t counter = 0;
  for (const Bytes& datagram : datagrams) {
    memcpy(iv, &++counter, sizeof(counter));
    int len = 0;
    EVP_EncryptInit_ex(context, nullptr, nullptr, kHandshakeKey, iv);
    EVP_EncryptUpdate(context, out.data(), &len, datagram.data(), static_cast<int>(datagram.size()));
    EVP_EncryptFinal_ex(context, out.data(), &len);
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, 4, tag);
    benchmark::DoNotOptimize(tag);
  }
  const double seconds = processCpuSeconds() - start;
  EVP_CIPHER_CTX_free(context);
  return seconds;
}

double oursShare = 0;
double gcmRatio = 0;

void BM_StreamSecondVersusOpenSslGcm(benchmark::State& state) {
  ConsoleSecond console;
  Client client(console);
  std::vector<Bytes> datagrams;
  double oursSeconds = 0;
  double gcmSeconds = 0;
  size_t datagramCount = 0;
  for (auto _ : state) {
    state.PauseTiming();
    console.make(datagrams);
    state.ResumeTiming();
    const double start = processCpuSeconds();
    for (const Bytes& datagram : datagrams) client.receive(datagram);
    const double ours = processCpuSeconds() - start;
    oursSeconds += ours;
    state.SetIterationTime(ours);
    gcmSeconds += gcmCpuSeconds(datagrams);
    datagramCount += datagrams.size();
  }
  const double seconds = static_cast<double>(state.iterations());
  oursShare = oursSeconds / seconds;
  gcmRatio = gcmSeconds > 0 ? oursSeconds / gcmSeconds : 0;
  state.counters["datagrams_per_stream_second"] = static_cast<double>(datagramCount) / seconds;
  state.counters["cpu_ms_per_stream_second"] = 1000 * oursShare;
  state.counters["gcm_cpu_ms_per_stream_second"] = 1000 * gcmSeconds / seconds;
  state.counters["ours_over_gcm"] = gcmRatio;
  state.counters["frames_per_stream_second"] = static_cast<double>(client.frames) / seconds;
  state.counters["pcm_samples_per_stream_second"] = static_cast<double>(client.samples) / seconds;
}

BENCHMARK(BM_StreamSecondVersusOpenSslGcm)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  printf(
      "stream second: %.2f%% of one core, %.2f times OpenSSL AES-128-GCM over the same datagrams; goals: "
      "under 2%% and at most 5\n",
      100 * oursShare, gcmRatio);
  benchmark::Shutdown();
  return 0;
}
