// Received AV packets of 1,400-byte payloads, measured in packets per second on one core against
// OpenSSL's raw AES-128-GCM (encrypt and tag) over the same packets, copied out of the same pool,
// in the same loop:
// - authentication alone: copy the packet out of the receive pool, widen the 32-bit key
//   position, verify the GMAC of the whole datagram and decrypt the payload with the key stream;
// - the whole receive dispatch: takion_handle_packet on a connected record (MAC check, header
//   parse, the video reorder queue, the event), whose event decrypts the payload as the stream
//   connection does.
// The ring variants serve the key stream from the ring that its own thread fills on another core.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "console_link/core/takion/gkcrypt.h"
#include "console_link/core/takion/key_state.h"
#include "console_link/core/takion/takion.h"
#include "console_link/core/takion/takion_packet.h"
#include "console_link/core/takion/takion_packet_mac.h"
#include "console_link/core/takion/takion_receive.h"

namespace {

using namespace core;

constexpr size_t kHeaderSize = 21;
constexpr size_t kPayloadSize = 1400;
constexpr size_t kDatagramSize = kHeaderSize + kPayloadSize;

const uint8_t kHandshakeKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kSecret[32] = {42};

// The console's video packets (version 12): consecutive packet indices and key positions, each
// with its MAC filled in; made a pool at a time outside the timing. The pool is larger than the
// caches, as a burst of packets is.
class ConsolePool {
 public:
  static constexpr size_t kPackets = 4096;

  explicit ConsolePool(GKCrypt* sender)
      : sender_(sender), packets_(kPackets, std::vector<uint8_t>(kDatagramSize)) {
    refill();
  }
  void refill() {
    for (auto& packet : packets_) {
      for (size_t i = 0; i < packet.size(); i++) packet[i] = static_cast<uint8_t>(i * 31);
      packet[0] = static_cast<uint8_t>(TakionPacketType::Video);
      write_be16(packet.data() + 1, packet_index_);
      write_be32(packet.data() + 5, uint32_t{packet_index_ % 64u} << 21 | 63u << 10);  // unit of 64
      write_be32(packet.data() + kTakionAvKeyPosOffset, static_cast<uint32_t>(key_pos_));
      takion_compute_packet_mac(sender_, packet.data(), packet.size(), key_pos_, nullptr, nullptr);
      key_pos_ += takion_key_pos_consumed(kPayloadSize);
      packet_index_++;
    }
  }
  const uint8_t* operator[](size_t i) const { return packets_[i].data(); }

 private:
  GKCrypt* sender_;
  std::vector<std::vector<uint8_t>> packets_;
  uint64_t key_pos_ = 0;
  uint16_t packet_index_ = 0;
};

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

// The common loop: each iteration takes the next batch of the pool and hands each packet first
// to ours(packet), then copies it out and seals it with the reference; the two are timed apart by
// the wall clock, so load from elsewhere on the machine weighs on both alike.
template <typename Ours>
void take_turns(benchmark::State& state, ConsolePool& pool, Ours ours) {
  constexpr size_t kBatch = 64;
  static_assert(ConsolePool::kPackets % kBatch == 0);
  OpenSslGcm reference;
  std::vector<uint8_t> buf(kDatagramSize);
  size_t next = 0;
  double ours_seconds = 0;
  double reference_seconds = 0;
  for (auto _ : state) {
    if (next == ConsolePool::kPackets) {
      pool.refill();
      next = 0;
    }
    auto start = std::chrono::steady_clock::now();
    for (size_t i = next; i < next + kBatch; i++) ours(pool[i]);
    const double ours_time = secondsSince(start);
    ours_seconds += ours_time;
    state.SetIterationTime(ours_time);

    start = std::chrono::steady_clock::now();
    for (size_t i = next; i < next + kBatch; i++) {
      memcpy(buf.data(), pool[i], kDatagramSize);
      reference.seal(buf.data());
    }
    reference_seconds += secondsSince(start);
    next += kBatch;
  }
  const double packets_done = static_cast<double>(state.iterations() * kBatch);
  state.counters["openssl_packets_per_second"] = reference_seconds > 0 ? packets_done / reference_seconds : 0;
  state.counters["ours_over_openssl"] = ours_seconds > 0 ? reference_seconds / ours_seconds : 0;
  state.SetItemsProcessed(static_cast<int64_t>(packets_done));
  state.SetBytesProcessed(static_cast<int64_t>(packets_done) * static_cast<int64_t>(kDatagramSize));
}

// Authentication alone on a copy of each packet. The argument: 0 for direct key-stream
// generation, else the ring size in 4096-byte chunks (as for the next one).
void BM_TakionAuthenticateVersusOpenSsl(benchmark::State& state) {
  Log quiet;
  log_init(&quiet, kLogError, nullptr, nullptr);
  GKCrypt sender{};
  GKCrypt receiver{};
  gkcrypt_init(&sender, &quiet, 0, 3, kHandshakeKey, kSecret);
  gkcrypt_init(&receiver, &quiet, static_cast<size_t>(state.range(0)), 3, kHandshakeKey, kSecret);
  KeyState key_state;
  key_state_init(&key_state);
  ConsolePool pool(&sender);
  std::vector<uint8_t> buf(kDatagramSize);
  uint64_t failures = 0;
  take_turns(state, pool, [&](const uint8_t* packet) {
    memcpy(buf.data(), packet, kDatagramSize);
    const uint64_t pos =
        key_state_request_pos(&key_state, read_be32(buf.data() + kTakionAvKeyPosOffset), true);
    uint8_t computed[4];
    uint8_t received[4];
    takion_compute_packet_mac(&receiver, buf.data(), buf.size(), pos, computed, received);
    if (memcmp(computed, received, 4) != 0) failures++;
    gkcrypt_xor(&receiver, pos + 16, buf.data() + kHeaderSize, kPayloadSize);
    benchmark::DoNotOptimize(buf.data());
  });
  state.counters["mac_failures"] = static_cast<double>(failures);
  gkcrypt_fini(&receiver);
  gkcrypt_fini(&sender);
}

BENCHMARK(BM_TakionAuthenticateVersusOpenSsl)->Arg(0)->ArgName("ring_chunks")->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_TakionAuthenticateVersusOpenSsl)
    ->Arg(512)
    ->ArgName("ring_chunks")
    ->UseManualTime()
    ->MinTime(2.0);

// The receive side of a connected record as the takion thread drives it, with the event handler
// of the stream connection: it decrypts each AV payload in place.
struct Receiver {
  explicit Receiver(size_t ring_chunks) {
    log_init(&quiet, kLogError, nullptr, nullptr);
    gkcrypt_init(&remote, &quiet, ring_chunks, 3, kHandshakeKey, kSecret);
    takion.log = &quiet;
    takion.version = 12;
    takion.av_parser = takion_av_parser(12);
    takion.enable_crypt = true;
    takion.gkcrypt_remote = &remote;
    takion.remote_crypt_seen = true;
    key_state_init(&takion.key_state);
    takion.cb = on_event;
    takion.cb_user = this;
    takion_receive_init(&takion);
  }
  ~Receiver() {
    takion_receive_fini(&takion);
    gkcrypt_fini(&remote);
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  static void on_event(TakionEvent* event, void* user) {
    if (event->type != TakionEventType::Av) return;
    auto* self = static_cast<Receiver*>(user);
    TakionAvPacket* packet = event->av;
    gkcrypt_xor(&self->remote, packet->key_pos + 16, const_cast<uint8_t*>(packet->data), packet->data_size);
    self->delivered++;
  }

  Log quiet{};
  GKCrypt remote{};
  Takion takion{};
  uint64_t delivered = 0;
};

// Each packet goes to takion_handle_packet in a buffer of its own, as the thread receives it.
void BM_TakionHandlePacketVersusOpenSsl(benchmark::State& state) {
  Log quiet;
  log_init(&quiet, kLogError, nullptr, nullptr);
  GKCrypt sender{};
  gkcrypt_init(&sender, &quiet, 0, 3, kHandshakeKey, kSecret);
  Receiver receiver(static_cast<size_t>(state.range(0)));
  ConsolePool pool(&sender);
  uint64_t handed = 0;
  take_turns(state, pool, [&](const uint8_t* packet) {
    handed++;
    auto* datagram = static_cast<uint8_t*>(malloc(kDatagramSize));
    memcpy(datagram, packet, kDatagramSize);
    takion_handle_packet(&receiver.takion, datagram, kDatagramSize);
  });
  state.counters["not_delivered"] = static_cast<double>(handed - receiver.delivered);
  gkcrypt_fini(&sender);
}

BENCHMARK(BM_TakionHandlePacketVersusOpenSsl)->Arg(0)->ArgName("ring_chunks")->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_TakionHandlePacketVersusOpenSsl)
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
