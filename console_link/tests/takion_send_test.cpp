// The send operations on a connected record: DATA chunks and fragments with their TSNs, key
// positions and MACs, congestion reports, encrypted feedback, and what happens to DATA that
// cannot be sent or is sent outside the connected state.
#include "console_link/core/takion/takion_send.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "console_link/core/stream/feedback_state.h"
#include "console_link/core/takion/takion_packet_mac.h"
#include "console_link/tests/takion_bare.h"
#include "testing/console_sim/log_capture.h"

namespace core {
namespace {

using Bytes = std::vector<uint8_t>;

// Each test that needs a cipher makes it from this key and secret with index 2. One instance is
// lent to the record for sending and a second recomputes MACs or decrypts, so what is checked does
// not depend on the state that sending has changed.
const uint8_t kHandshakeKey[16] = {0x5a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t kSecret[32] = {0xa5, 0x11, 0x22};

// Ties a GKCrypt to a scope. The record only borrows the address of gk.
class Cipher {
 public:
  explicit Cipher(uint8_t index) { gkcrypt_init(&gk, nullptr, 0, index, kHandshakeKey, kSecret); }
  ~Cipher() { gkcrypt_fini(&gk); }
  // The MAC a datagram should carry at key_pos.
  Bytes mac(Bytes datagram, uint64_t key_pos) {
    uint8_t computed[4];
    // Works on a copy, so the MAC received in the caller's datagram stays there for the
    // comparison.
    takion_compute_packet_mac(&gk, datagram.data(), datagram.size(), key_pos, computed, nullptr);
    return Bytes(computed, computed + 4);
  }
  GKCrypt gk{};
};

// The range must lie inside the datagram: there is no bounds check, and iterators past the end are
// undefined behaviour.
Bytes field(const Bytes& datagram, size_t offset, size_t length) {
  return Bytes(datagram.begin() + static_cast<long>(offset),
               datagram.begin() + static_cast<long>(offset + length));
}

// The bytes count up from seed and wrap at 256, so payloads with different seeds differ from the
// first byte.
Bytes payload_of(size_t size, uint8_t seed) {
  Bytes payload(size);
  for (size_t i = 0; i < size; i++) payload[i] = static_cast<uint8_t>(seed + i);
  return payload;
}

TEST(TakionSend, DataChunksTakeTsnsAndKeyPositionsAndCarryTheirMac) {
  test_support::BareTakion bare;
  Cipher local(2);
  Cipher check(2);
  bare.takion.gkcrypt_local = &local.gk;

  const Bytes whole = payload_of(15, 0x40);
  uint32_t tsn = 0;
  ASSERT_EQ(takion_send_data(&bare.takion, 1, 0x0102, whole.data(), whole.size(), &tsn), ErrorCode::Success);
  EXPECT_EQ(tsn, 0x11111111u);
  Bytes got = bare.receive();
  ASSERT_EQ(got.size(), 26u + 15);
  EXPECT_EQ(field(got, 0, 5), (Bytes{0, 0x22, 0x22, 0x22, 0x22}));
  EXPECT_EQ(field(got, 9, 4), (Bytes{0, 0, 0, 0}));  // key position 0
  // The length is 4 + 9 + 15 = 28. Then come the first TSN, channel 0x0102, two zero bytes and the
  // data type 0.
  EXPECT_EQ(field(got, 13, 13), (Bytes{0, 1, 0, 28, 0x11, 0x11, 0x11, 0x11, 1, 2, 0, 0, 0}));
  EXPECT_EQ(field(got, 26, 15), whole);
  EXPECT_EQ(field(got, 5, 4), check.mac(got, 0));

  // 15 bytes consumed 30 positions; a fragment has no data-type byte.
  const Bytes piece = payload_of(100, 0x80);
  ASSERT_EQ(takion_send_data_fragment(&bare.takion, 0, 7, piece.data(), piece.size(), &tsn),
            ErrorCode::Success);
  EXPECT_EQ(tsn, 0x11111112u);
  got = bare.receive();
  ASSERT_EQ(got.size(), 25u + 100);
  EXPECT_EQ(field(got, 9, 4), (Bytes{0, 0, 0, 30}));
  // One header byte fewer than above, so the length is 4 + 8 + 100 = 112. The flag byte is the 0
  // passed in.
  EXPECT_EQ(field(got, 13, 12), (Bytes{0, 0, 0, 112, 0x11, 0x11, 0x11, 0x12, 0, 7, 0, 0}));
  EXPECT_EQ(field(got, 25, 100), piece);
  EXPECT_EQ(field(got, 5, 4), check.mac(got, 30));

  // 100 bytes consumed 104.
  const TakionCongestionPacket report{0, 95, 5};
  ASSERT_EQ(takion_send_congestion(&bare.takion, &report), ErrorCode::Success);
  got = bare.receive();
  // Its position is 30 + 104 = 134, because 100 bytes take 100 + 100 % 16. The four MAC bytes are
  // copied from the datagram itself and checked on their own below.
  EXPECT_EQ(got, (Bytes{5, 0, 0, 0, 95, 0, 5, got[7], got[8], got[9], got[10], 0, 0, 0, 134}));
  EXPECT_EQ(field(got, 7, 4), check.mac(got, 134));
  // The report is 15 bytes long and takes 15 + 15 = 30 positions, like the first payload.
  EXPECT_EQ(bare.takion.key_pos_local, 134u + 30);
  EXPECT_EQ(bare.held(), 2u);  // the two DATA chunks, until acknowledged
}

TEST(TakionSend, WithoutALocalCipherPositionsAndMacsAreZeroAndFeedbackIsRefused) {
  test_support::BareTakion bare;
  const Bytes payload = payload_of(15, 1);
  ASSERT_EQ(takion_send_data(&bare.takion, 1, 0, payload.data(), payload.size(), nullptr),
            ErrorCode::Success);
  Bytes got = bare.receive();
  // MAC and key position together, bytes 5 to 12. In the congestion report below they are bytes 7
  // to 14.
  EXPECT_EQ(field(got, 5, 8), Bytes(8, 0));
  const TakionCongestionPacket report{0, 1, 2};
  ASSERT_EQ(takion_send_congestion(&bare.takion, &report), ErrorCode::Success);
  got = bare.receive();
  EXPECT_EQ(field(got, 7, 8), Bytes(8, 0));
  EXPECT_EQ(bare.takion.key_pos_local, 0u);

  const FeedbackState state{};
  // DATA and reports can go out without a cipher, but a feedback payload has to be encrypted. Both
  // calls fail and nothing reaches the socket.
  EXPECT_EQ(takion_send_feedback_state(&bare.takion, 1, &state), ErrorCode::Uninitialized);
  EXPECT_EQ(takion_send_feedback_history(&bare.takion, 1, 1, payload.data(), 5), ErrorCode::Uninitialized);
  EXPECT_TRUE(bare.receive(50).empty());
}

TEST(TakionSend, FeedbackPayloadIsEncryptedAtItsPositionPlus16) {
  FeedbackState state{};
  state.gyro_x = 0.5f;
  state.accel_y = 1.0f;
  state.orient_w = 1.0f;
  state.left_x = -300;
  state.right_y = 1234;
  for (uint8_t version : {9, 12}) {
    test_support::BareTakion bare({.version = version});
    Cipher local(2);
    Cipher check(2);
    bare.takion.gkcrypt_local = &local.gk;
    // A starting position other than 0 makes it visible in the header and keeps it apart from the
    // payload's offset of 16.
    bare.takion.key_pos_local = 16;

    ASSERT_EQ(takion_send_feedback_state(&bare.takion, 0xabcd, &state), ErrorCode::Success);
    Bytes got = bare.receive();
    const size_t payload_size = version == 9 ? kFeedbackStateV9Size : kFeedbackStateV12Size;
    ASSERT_EQ(got.size(), 12 + payload_size) << int(version);
    // Type 6, the sequence number, a zero byte, then the key position 16. The MAC follows at 8 and
    // the payload at 12.
    EXPECT_EQ(field(got, 0, 8), (Bytes{6, 0xab, 0xcd, 0, 0, 0, 0, 16})) << int(version);
    Bytes plain(payload_size);
    if (version == 9) {
      feedback_state_format_v9(plain.data(), &state);
    } else {
      feedback_state_format_v12(plain.data(), &state);
    }
    Bytes decrypted = field(got, 12, payload_size);
    // XOR with the same key stream undoes the encryption. The stream starts at 16 + 16 = 32, not
    // at the position in the header.
    gkcrypt_xor(&check.gk, 16 + 16, decrypted.data(), decrypted.size());
    EXPECT_EQ(decrypted, plain) << int(version);
    Bytes unsigned_datagram = got;
    // The MAC is made over the encrypted payload with its own field set to zero, so the field is
    // cleared before recomputing.
    memset(unsigned_datagram.data() + 8, 0, 4);
    uint8_t mac[4];
    gkcrypt_gmac(&check.gk, 16, unsigned_datagram.data(), unsigned_datagram.size(), mac);
    EXPECT_EQ(field(got, 8, 4), Bytes(mac, mac + 4)) << int(version);
    // N + 4 plus its remainder modulo 16.
    const uint64_t counted = got.size() + 4;
    EXPECT_EQ(bare.takion.key_pos_local, 16 + counted + counted % 16) << int(version);
  }
}

TEST(TakionSend, FeedbackHistoryCountByte) {
  test_support::BareTakion bare;
  Cipher local(2);
  Cipher check(2);
  bare.takion.gkcrypt_local = &local.gk;
  const Bytes events = {0x80, 0x01, 0xff, 0x82, 0x00};
  // The byte holds the count minus one, and a count of 0 stays 0 where a plain subtraction would
  // wrap to 255.
  for (auto [count, byte3] : std::vector<std::pair<uint8_t, uint8_t>>{{0, 0}, {1, 0}, {2, 1}, {255, 254}}) {
    // Read before the send, because sending moves the position on and decryption needs the old
    // one.
    const uint64_t key_pos = bare.takion.key_pos_local;
    ASSERT_EQ(takion_send_feedback_history(&bare.takion, 9, count, events.data(), events.size()),
              ErrorCode::Success);
    Bytes got = bare.receive();
    ASSERT_EQ(got.size(), 12 + events.size());
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[3], byte3) << int(count);
    Bytes decrypted = field(got, 12, events.size());
    gkcrypt_xor(&check.gk, key_pos + 16, decrypted.data(), decrypted.size());
    EXPECT_EQ(decrypted, events);
  }
}

TEST(TakionSend, DataOutsideTheConnectedStateGoesOutButIsNotKept) {
  test_support::BareTakion bare;
  // Stands for a record that is not connected: the datagram is still sent, but there is no buffer
  // to keep it for retransmission.
  bare.takion.send_buffer_enabled = false;
  const Bytes payload = payload_of(4, 9);
  // An arbitrary value that shows the output is left alone when the call returns Disconnected.
  uint32_t tsn = 77;
  EXPECT_EQ(takion_send_data(&bare.takion, 1, 0, payload.data(), payload.size(), &tsn),
            ErrorCode::Disconnected);
  EXPECT_EQ(tsn, 77u);
  EXPECT_EQ(bare.receive().size(), 26u + 4);
  EXPECT_EQ(bare.held(), 0u);
}

TEST(TakionSend, RefusedDataIsKeptAndArrivesByRetransmission) {
  sim::LogCapture logs;
  Log log{};
  log_init(&log, kLogAll, sim::LogCapture::callback, &logs);
  // No retransmission while the test points the socket elsewhere.
  test_support::BareTakion bare({.log = &log, .resend_ms = 60'000, .check_ms = 5});
  // Point the socket at a port where nothing listens: the first send goes out, the refusal comes
  // back and the second send fails with it.
  sockaddr_in nowhere{};
  socklen_t length = sizeof(nowhere);
  // Binding to port 0 lets the system choose a free port. Its number is read back, and closing the
  // socket leaves the port without a listener.
  const int closed = socket(AF_INET, SOCK_DGRAM, 0);
  nowhere.sin_family = AF_INET;
  nowhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&nowhere), sizeof(nowhere)), 0);
  ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr*>(&nowhere), &length), 0);
  close(closed);
  sockaddr_in console{};
  length = sizeof(console);
  // Remember the real peer before the socket is pointed away, so that it can be restored below.
  ASSERT_EQ(getpeername(bare.takion.sock, reinterpret_cast<sockaddr*>(&console), &length), 0);
  ASSERT_EQ(connect(bare.takion.sock, reinterpret_cast<sockaddr*>(&nowhere), sizeof(nowhere)), 0);

  const Bytes first = payload_of(3, 1);
  const Bytes second = payload_of(3, 2);
  EXPECT_EQ(takion_send_data(&bare.takion, 1, 0, first.data(), first.size(), nullptr), ErrorCode::Success);
  uint32_t tsn = 0;
  // The network error does not undo the chunk: its TSN is reported and it stays in the send buffer
  // beside the first one.
  EXPECT_EQ(takion_send_data(&bare.takion, 1, 0, second.data(), second.size(), &tsn), ErrorCode::Network);
  EXPECT_EQ(tsn, 0x11111112u);
  EXPECT_TRUE(logs.contains("Takion failed to send data packet: Network error"));
  EXPECT_EQ(bare.held(), 2u);

  ASSERT_EQ(connect(bare.takion.sock, reinterpret_cast<sockaddr*>(&console), sizeof(console)), 0);
  // The retransmission thread reads the interval too, so it changes under the mutex. The thread
  // looks every 5 ms and now finds both chunks overdue. The socket must have its old peer back by
  // then.
  mutex_lock(&bare.takion.send_buffer.mutex);
  bare.takion.send_buffer.resend_ms = 20;
  mutex_unlock(&bare.takion.send_buffer.mutex);
  // A set, because a chunk may be retransmitted more than once before the other is seen.
  std::set<Bytes> arrived;
  for (Bytes got = bare.receive(); !got.empty() && arrived.size() < 2; got = bare.receive()) {
    arrived.insert(field(got, 26, 3));
  }
  EXPECT_EQ(arrived, (std::set<Bytes>{first, second}));
}

TEST(TakionSend, KeyPositionOverflowConsumesNoTsn) {
  test_support::BareTakion bare;
  Cipher local(2);
  bare.takion.gkcrypt_local = &local.gk;
  // 20 positions are left, but 15 bytes need 30. The send must fail before a TSN is taken, or the
  // console would wait for a chunk that never comes.
  bare.takion.key_pos_local = UINT64_MAX - 20;
  const Bytes payload = payload_of(15, 0);
  EXPECT_EQ(takion_send_data(&bare.takion, 1, 0, payload.data(), payload.size(), nullptr),
            ErrorCode::Overflow);
  EXPECT_EQ(bare.takion.key_pos_local, UINT64_MAX - 20);
  EXPECT_EQ(bare.takion.seq_num_local, 0x11111111u);
  EXPECT_TRUE(bare.receive(50).empty());
  // A payload too long for the 16-bit chunk length takes nothing either.
  Bytes huge(65535 - 12);
  // 4 + 9 + 65523 = 65536, one more than the length field can hold. The length is checked before
  // the key position, which would overflow here as well.
  EXPECT_EQ(takion_send_data(&bare.takion, 1, 0, huge.data(), huge.size(), nullptr), ErrorCode::InvalidData);
  EXPECT_EQ(bare.takion.seq_num_local, 0x11111111u);
}

// Eight threads sending at once: every DATA chunk gets its own TSN, and the key positions tile the
// stream without overlap, each chunk consuming L + L % 16 from where it starts.
TEST(TakionSend, ConcurrentSendersGetUniqueTsnsAndKeyPositions) {
  // Intervals of a minute keep retransmitted copies out of the count of received datagrams.
  test_support::BareTakion bare({.resend_ms = 60'000, .check_ms = 60'000});
  Cipher local(2);
  Cipher check(2);
  bare.takion.gkcrypt_local = &local.gk;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  std::vector<Bytes> received;
  // Reads while the senders run, so that 800 datagrams need not fit in the socket's buffer. Only
  // this thread touches received until it is joined.
  std::thread reader([&] {
    while (received.size() < kThreads * kPerThread) {
      Bytes got = bare.receive(5000);
      if (got.empty()) break;
      received.push_back(std::move(got));
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; t++) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        // Lengths from 1 to 200 in mixed order, so that the share added by L % 16 varies too.
        const Bytes payload =
            payload_of(static_cast<size_t>(1 + (t * 37 + i * 11) % 200), static_cast<uint8_t>(t));
        EXPECT_EQ(takion_send_data(&bare.takion, 1, static_cast<uint16_t>(t), payload.data(), payload.size(),
                                   nullptr),
                  ErrorCode::Success);
      }
    });
  }
  for (auto& sender : senders) sender.join();
  reader.join();
  ASSERT_EQ(received.size(), size_t{kThreads * kPerThread});

  std::set<uint32_t> tsns;
  std::map<uint64_t, uint64_t> spans;  // key position -> positions consumed
  for (const Bytes& got : received) {
    tsns.insert(read_be32(got.data() + 17));
    const uint64_t key_pos = read_be32(got.data() + 9);
    const uint64_t length = got.size() - 26;
    // emplace reports false when the position is already there, which would mean that two chunks
    // used the same stretch of key stream.
    EXPECT_TRUE(spans.emplace(key_pos, length + length % 16).second) << key_pos;
    EXPECT_EQ(field(got, 5, 4), check.mac(got, key_pos));
  }
  // As many different TSNs as chunks, with the lowest and highest exactly 799 apart, leaves no
  // room for a gap.
  EXPECT_EQ(tsns.size(), received.size());
  EXPECT_EQ(*tsns.begin(), 0x11111111u);
  EXPECT_EQ(*tsns.rbegin(), 0x11111111u + kThreads * kPerThread - 1);
  uint64_t next = 0;
  // The map yields the positions in ascending order whatever the order of arrival. Each span must
  // start where the one before ended, so both a gap and an overlap would show.
  for (auto [key_pos, consumed] : spans) {
    EXPECT_EQ(key_pos, next);
    next = key_pos + consumed;
  }
  EXPECT_EQ(next, bare.takion.key_pos_local);
  // Nothing was acknowledged, so all 800 chunks are still held.
  EXPECT_EQ(bare.held(), received.size());
}

}  // namespace
}  // namespace core
