// Per-packet authentication of a received AV packet: copy it out of the receive pool, widen the
// 32-bit key position, verify the GMAC of the whole datagram and decrypt its 1,400-byte payload
// with the key stream. Measured in packets per second on one core, against OpenSSL's raw
// AES-128-GCM (encrypt and tag) over the same packets, copied out of the same pool, in the same
// loop. The ring variant serves the key stream from the ring that its own thread fills on
// another core.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "console_link/core/takion/gkcrypt.h"
#include "console_link/core/takion/key_state.h"
#include "console_link/core/takion/takion_packet.h"
#include "console_link/core/takion/takion_packet_mac.h"

namespace {

using namespace core;

constexpr size_t kHeaderSize = 21;
constexpr size_t kPayloadSize = 1400;
constexpr size_t kDatagramSize = kHeaderSize + kPayloadSize;

const uint8_t kHandshakeKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kSecret[32] = {42};

std::vector<uint8_t> video_datagram() {
  std::vector<uint8_t> buf(kDatagramSize);
  for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(i * 31);
  buf[0] = static_cast<uint8_t>(TakionPacketType::Video);
  return buf;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// OpenSSL's raw AES-128-GCM: the header as additional data, the payload encrypted, a 4-byte tag.
class OpenSslGcm {
 public:
  OpenSslGcm() : context_(EVP_CIPHER_CTX_new()) {
    EVP_EncryptInit_ex(context_, EVP_aes_128_gcm(), nullptr, kHandshakeKey, iv_);
  }
  ~OpenSslGcm() { EVP_CIPHER_CTX_free(context_); }
  OpenSslGcm(const OpenSslGcm&) = delete;
  OpenSslGcm& operator=(const OpenSslGcm&) = delete;

  void seal(uint8_t* datagram) {
    memcpy(iv_, &++counter_, sizeof(counter_));
    int len = 0;
    EVP_EncryptInit_ex(context_, nullptr, nullptr, nullptr, iv_);
    EVP_EncryptUpdate(context_, nullptr, &len, datagram, kHeaderSize);
    EVP_EncryptUpdate(context_, out_, &len, datagram + kHeaderSize, kPayloadSize);
    EVP_EncryptFinal_ex(context_, out_, &len);
    EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_GET_TAG, 4, tag_);
    benchmark::DoNotOptimize(tag_);
  }

 private:
  EVP_CIPHER_CTX* context_;
  uint8_t iv_[12] = {};
  uint8_t out_[kPayloadSize];
  uint8_t tag_[16];
  uint32_t counter_ = 0;
};

// Each iteration takes the next batch of the console's packets from the pool and hands it first
// to our authentication, then to the reference, each packet copied out of the pool on both
// sides; the two are timed apart by the wall clock, so load from elsewhere on the machine weighs
// on both alike. chunks: 0 for direct key-stream generation, else the ring size in 4096-byte
// chunks.
void BM_TakionAuthenticateVersusOpenSsl(benchmark::State& state) {
  Log quiet;
  log_init(&quiet, kLogError, nullptr, nullptr);
  GKCrypt sender{};
  GKCrypt receiver{};
  gkcrypt_init(&sender, &quiet, 0, 3, kHandshakeKey, kSecret);
  gkcrypt_init(&receiver, &quiet, static_cast<size_t>(state.range(0)), 3, kHandshakeKey, kSecret);
  KeyState key_state;
  key_state_init(&key_state);
  OpenSslGcm reference;

  // The console's packets: consecutive key positions, each with its MAC filled in; made in
  // batches outside the timing. The pool is larger than the caches, as a burst of packets is.
  constexpr size_t kPackets = 4096;
  constexpr size_t kBatch = 64;
  static_assert(kPackets % kBatch == 0);
  std::vector<std::vector<uint8_t>> packets(kPackets, video_datagram());
  uint64_t send_pos = 0;
  auto make_pool = [&] {
    for (auto& packet : packets) {
      takion_write32(packet.data() + kTakionAvKeyPosOffset, static_cast<uint32_t>(send_pos));
      takion_compute_packet_mac(&sender, packet.data(), packet.size(), send_pos, nullptr, nullptr);
      send_pos += takion_key_pos_consumed(kPayloadSize);
    }
  };
  make_pool();
  std::vector<uint8_t> buf(kDatagramSize);
  size_t next = 0;
  uint64_t failures = 0;
  double ours_seconds = 0;
  double reference_seconds = 0;
  for (auto _ : state) {
    if (next == kPackets) {
      make_pool();
      next = 0;
    }
    auto start = std::chrono::steady_clock::now();
    for (size_t i = next; i < next + kBatch; i++) {
      memcpy(buf.data(), packets[i].data(), kDatagramSize);
      const uint64_t pos =
          key_state_request_pos(&key_state, takion_read32(buf.data() + kTakionAvKeyPosOffset), true);
      uint8_t computed[4];
      uint8_t received[4];
      takion_compute_packet_mac(&receiver, buf.data(), buf.size(), pos, computed, received);
      if (memcmp(computed, received, 4) != 0) failures++;
      gkcrypt_xor(&receiver, pos + 16, buf.data() + kHeaderSize, kPayloadSize);
      benchmark::DoNotOptimize(buf.data());
    }
    const double ours = secondsSince(start);
    ours_seconds += ours;
    state.SetIterationTime(ours);

    start = std::chrono::steady_clock::now();
    for (size_t i = next; i < next + kBatch; i++) {
      memcpy(buf.data(), packets[i].data(), kDatagramSize);
      reference.seal(buf.data());
    }
    reference_seconds += secondsSince(start);
    next += kBatch;
  }
  const double packets_done = static_cast<double>(state.iterations() * kBatch);
  state.counters["mac_failures"] = static_cast<double>(failures);
  state.counters["openssl_packets_per_second"] = reference_seconds > 0 ? packets_done / reference_seconds : 0;
  state.counters["ours_over_openssl"] = ours_seconds > 0 ? reference_seconds / ours_seconds : 0;
  state.SetItemsProcessed(static_cast<int64_t>(packets_done));
  state.SetBytesProcessed(static_cast<int64_t>(packets_done) * static_cast<int64_t>(kDatagramSize));
  gkcrypt_fini(&receiver);
  gkcrypt_fini(&sender);
}

BENCHMARK(BM_TakionAuthenticateVersusOpenSsl)->Arg(0)->ArgName("ring_chunks")->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_TakionAuthenticateVersusOpenSsl)
    ->Arg(512)
    ->ArgName("ring_chunks")
    ->UseManualTime()
    ->MinTime(2.0);

// Keeps every run's rates for the summary.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  struct Rates {
    double ours = 0;
    double openssl = 0;
    double ratio = 0;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto counter = [&run](const char* name) {
        auto it = run.counters.find(name);
        return it == run.counters.end() ? 0.0 : it->second.value;
      };
      rates[run.run_name.function_name + "/" + run.run_name.args] = {
          counter("items_per_second"), counter("openssl_packets_per_second"), counter("ours_over_openssl")};
    }
  }
  std::map<std::string, Rates> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [name, rates] : reporter.rates) {
    printf(
        "%s: %.0f packets/s, %.2f of OpenSSL AES-128-GCM (%.0f packets/s); goals: 0.5 and 100000 packets/s\n",
        name.c_str(), rates.ours, rates.ratio, rates.openssl);
  }
  benchmark::Shutdown();
  return 0;
}
