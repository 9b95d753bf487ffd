// Per-packet authentication of a received AV packet: widen the 32-bit key position, verify the
// GMAC of the whole datagram and decrypt its 1,400-byte payload with the key stream. Measured in
// packets per second on one core, against OpenSSL's raw AES-128-GCM (encrypt and tag) over the
// same bytes in the same run. The ring variant serves the key stream from the ring that its own
// thread fills on another core.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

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

void BM_OpenSslAes128Gcm(benchmark::State& state) {
  std::vector<uint8_t> buf = video_datagram();
  std::vector<uint8_t> out(kPayloadSize);
  uint8_t iv[12] = {};
  uint8_t tag[16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kHandshakeKey, iv);
  uint32_t counter = 0;
  for (auto _ : state) {
    memcpy(iv, &++counter, sizeof(counter));
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, nullptr, &len, buf.data(), kHeaderSize);
    EVP_EncryptUpdate(ctx, out.data(), &len, buf.data() + kHeaderSize, kPayloadSize);
    EVP_EncryptFinal_ex(ctx, out.data(), &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 4, tag);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDatagramSize));
}

// chunks: 0 for direct generation, else the ring size in 4096-byte chunks.
void BM_TakionAuthenticate(benchmark::State& state) {
  Log quiet;
  log_init(&quiet, kLogError, nullptr, nullptr);
  GKCrypt sender{};
  GKCrypt receiver{};
  gkcrypt_init(&sender, &quiet, 0, 3, kHandshakeKey, kSecret);
  gkcrypt_init(&receiver, &quiet, static_cast<size_t>(state.range(0)), 3, kHandshakeKey, kSecret);
  KeyState key_state;
  key_state_init(&key_state);

  // The console's packets: consecutive key positions, each with its MAC filled in; made in
  // batches outside the timing.
  constexpr size_t kPackets = 4096;
  std::vector<std::vector<uint8_t>> packets(kPackets, video_datagram());
  uint64_t send_pos = 0;
  auto make_batch = [&] {
    for (auto& packet : packets) {
      takion_write32(packet.data() + kTakionAvKeyPosOffset, static_cast<uint32_t>(send_pos));
      takion_compute_packet_mac(&sender, packet.data(), packet.size(), send_pos, nullptr, nullptr);
      send_pos += takion_key_pos_consumed(kPayloadSize);
    }
  };
  make_batch();
  std::vector<uint8_t> buf(kDatagramSize);
  size_t next = 0;
  uint64_t failures = 0;
  for (auto _ : state) {
    if (next == kPackets) {
      state.PauseTiming();
      make_batch();
      next = 0;
      state.ResumeTiming();
    }
    memcpy(buf.data(), packets[next++].data(), kDatagramSize);
    const uint64_t pos =
        key_state_request_pos(&key_state, takion_read32(buf.data() + kTakionAvKeyPosOffset), true);
    uint8_t computed[4];
    uint8_t received[4];
    takion_compute_packet_mac(&receiver, buf.data(), buf.size(), pos, computed, received);
    if (memcmp(computed, received, 4) != 0) failures++;
    gkcrypt_xor(&receiver, pos + 16, buf.data() + kHeaderSize, kPayloadSize);
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["mac_failures"] = static_cast<double>(failures);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDatagramSize));
  gkcrypt_fini(&receiver);
  gkcrypt_fini(&sender);
}

BENCHMARK(BM_OpenSslAes128Gcm);
BENCHMARK(BM_TakionAuthenticate)->Arg(0)->ArgName("ring_chunks");
BENCHMARK(BM_TakionAuthenticate)->Arg(512)->ArgName("ring_chunks");

// Keeps every run's packet rate for the summary.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double reference = reporter.rates["BM_OpenSslAes128Gcm"];
  for (const auto& [name, rate] : reporter.rates) {
    if (name == "BM_OpenSslAes128Gcm" || reference <= 0) continue;
    printf(
        "%s: %.0f packets/s, %.2f of OpenSSL AES-128-GCM (%.0f packets/s); goals: 0.5 and 100000 packets/s\n",
        name.c_str(), rate, rate / reference, reference);
  }
  benchmark::Shutdown();
  return 0;
}
