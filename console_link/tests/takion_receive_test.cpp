// The receive dispatch on a connected record: video reordering with the 8 ms gap time-out, DATA
// chunks in TSN order with their acknowledgements, the console's DATA_ACKs, MAC checks, packets
// held back until the remote cipher exists, stream flags and malformed datagrams.
#include "console_link/core/takion/takion_receive.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "console_link/core/base/monotonic_clock.h"
#include "console_link/core/takion/takion_packet_mac.h"
#include "console_link/core/takion/takion_send.h"
#include "console_link/tests/takion_bare.h"
#include "testing/console_sim/log_capture.h"

namespace core {
namespace {

using Bytes = std::vector<uint8_t>;
using test_support::RecordedEvent;

// The fixture's cipher and the receiver's own instance in the forged-datagram test are both made
// from this key, the secret below and index 3. Equal inputs give equal key streams, so what the
// console side signs, the record can check. Change one of the three for only one side and the
// valid packets of that test stop verifying.
const uint8_t kHandshakeKey[16] = {0x77, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t kSecret[32] = {0x33, 0x44};
// This is the tag that incoming messages must carry, and also the TSN of the first chunk the
// record sends. The DATA_ACK test therefore counts its held chunks from kTagLocal.
constexpr uint32_t kTagLocal = 0x11111111;
constexpr uint32_t kTsn = 0x22222222;  // the console's tag and first TSN

// Writes big-endian in place. The buffer must already reach at + 4, because nothing here grows it
// or checks the range.
void put32(Bytes& b, size_t at, uint32_t v) { write_be32(b.data() + at, v); }
void put16(Bytes& b, size_t at, uint16_t v) { write_be16(b.data() + at, v); }

// What the console sends, with its MAC when it has a cipher.
struct Console {
  // Borrowed from the fixture, which sets it in SetUp and finalizes the cipher in TearDown.
  GKCrypt* gk = nullptr;

  // Both output pointers are null because the MAC is wanted inside the datagram, which is the copy
  // returned here. Signing has to come last: a byte changed afterwards no longer matches the MAC,
  // and the tests use exactly that to forge packets.
  Bytes sign(Bytes datagram, uint64_t key_pos) {
    takion_compute_packet_mac(gk, datagram.data(), datagram.size(), key_pos, nullptr, nullptr);
    return datagram;
  }
  // Byte 0 stays 0, the type of a message packet. The tag follows at 1, the MAC at 5, the key
  // position at 9 and the chunk header at 13, so the body starts at 17.
  Bytes message(uint8_t chunk_type, uint8_t flags, const Bytes& body, uint64_t key_pos) {
    Bytes b(17);
    put32(b, 1, kTagLocal);
    // The field holds only the low 32 bits, while sign() gets the full 64-bit position. The
    // receiver has to work out the upper half from its own key state.
    put32(b, 9, static_cast<uint32_t>(key_pos));
    b[13] = chunk_type;
    b[14] = flags;
    // The length counts the 4-byte chunk header as well as the body. A DATA chunk with 1 payload
    // byte has a body of 9 + 1 = 10, so the field says 14.
    put16(b, 15, static_cast<uint16_t>(4 + body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return sign(b, key_pos);
  }
  // The DATA header is the first 9 bytes of the body: TSN at 0, channel at 4, two zero bytes, data
  // type at 8. In the whole datagram the TSN is at offset 17 and the payload at 26.
  Bytes data(uint32_t tsn, const Bytes& payload, uint8_t data_type = 0, uint64_t key_pos = 0) {
    Bytes body(9);
    put32(body, 0, tsn);
    put16(body, 4, 3);  // channel
    body[8] = data_type;
    body.insert(body.end(), payload.begin(), payload.end());
    // Chunk type 0 with flag byte 1 is what the receiver expects of DATA. With 0 there it takes
    // the chunk but logs a warning, as the last part of the malformed-datagram test shows.
    return message(0, 1, body, key_pos);
  }
  Bytes data_ack(uint32_t cumulative, uint16_t gaps = 0, uint16_t dups = 0) {
    Bytes body(12);
    put32(body, 0, cumulative);
    // The same value the record puts in its own acknowledgements, where it appears as the bytes 0,
    // 1, 0x90, 0.
    put32(body, 4, 102400);
    put16(body, 8, gaps);
    put16(body, 10, dups);
    return message(3, 0, body, 0);
  }
  // Version 12 video: 21-byte header.
  Bytes video(uint16_t packet_index, uint16_t unit_index, const Bytes& payload, uint64_t key_pos = 0) {
    Bytes b(21);
    b[0] = 2;
    put16(b, 1, packet_index);
    put16(b, 3, 1);
    // The unit index sits in the top 11 bits. Unit 2 gives 2 << 21 = 0x400000, and with 9 << 10 =
    // 0x2400 the word is 0x00402400.
    put32(b, 5, uint32_t{unit_index} << 21 | 9u << 10);
    put32(b, 14, static_cast<uint32_t>(key_pos));
    b.insert(b.end(), payload.begin(), payload.end());
    b.resize(std::max<size_t>(b.size(), 25));  // a video datagram holds at least 4 payload bytes
    // Padding comes before signing because the MAC covers it. It is also delivered as payload: {6}
    // arrives as 6, 0, 0, 0.
    return sign(b, key_pos);
  }
  // Version 12 audio or haptics: 19-byte header and the marker.
  Bytes audio(uint16_t frame_index, bool haptics, const Bytes& payload, uint64_t key_pos = 0) {
    Bytes b(20);
    b[0] = 3;
    // Packet index and frame index are the same here, so each audio packet stands for a frame of
    // its own.
    put16(b, 1, frame_index);
    put16(b, 3, frame_index);
    put32(b, 14, static_cast<uint32_t>(key_pos));
    // Byte 19 alone tells haptics from audio, as both have packet type 3. The record strips it:
    // the delivered bytes begin after the marker.
    b[19] = haptics ? 2 : 0;
    b.insert(b.end(), payload.begin(), payload.end());
    return sign(b, key_pos);
  }
};

// Each test builds its own BareTakion from options(), feeds it signed datagrams through handle(),
// then looks at the delivered events with take_events() and at what the record sent back with
// receive(). Only the console's cipher and the captured log live in the fixture.
class Receive : public ::testing::Test {
 protected:
  // The console signs with its cipher from the start; the record has it only where a test
  // installs it.
  void SetUp() override {
    // The callback is given a pointer to logs, and options() passes &log to the record. Both are
    // fixture members so that they outlive the record, which is local to the test body.
    log_init(&log, kLogAll, sim::LogCapture::callback, &logs);
    ASSERT_EQ(gkcrypt_init(&remote, nullptr, 0, 3, kHandshakeKey, kSecret), ErrorCode::Success);
    console.gk = &remote;
  }
  // Runs after the test body has ended, when the record that may have borrowed this cipher is
  // already gone.
  void TearDown() override { gkcrypt_fini(&remote); }
  // With enable_crypt set and no remote cipher, AV packets are held back; without it they are
  // delivered unchecked. The remote tag equals kTsn because the console's first TSN is its tag.
  test_support::BareTakionOptions options(bool enable_crypt = false) {
    test_support::BareTakionOptions o;
    o.enable_crypt = enable_crypt;
    o.tag_local = kTagLocal;
    o.tag_remote = kTsn;
    o.log = &log;
    return o;
  }
  // Also checks that each event is an AV event, so a stray DATA event fails the test and is not
  // just listed with a meaningless index.
  static std::vector<uint16_t> indices(const std::vector<RecordedEvent>& events) {
    std::vector<uint16_t> out;
    for (const RecordedEvent& e : events) {
      EXPECT_EQ(e.type, TakionEventType::Av);
      out.push_back(e.packet_index);
    }
    return out;
  }

  sim::LogCapture logs;
  Log log{};
  // Signs for the console and, where a test installs it in the record, verifies as well.
  GKCrypt remote{};
  Console console;
};

// Packet 12 has to wait for 11, and all three come out once 11 arrives. Then 14 never arrives: 13
// is delivered at once and 15 is held until its time has run out.
TEST_F(Receive, VideoInPacketIndexOrderAndAGapSkippedAfter8ms) {
  test_support::BareTakion bare(options());
  bare.handle(console.video(10, 0, {1}));
  bare.handle(console.video(12, 2, {3}));
  bare.handle(console.video(11, 1, {2}));
  EXPECT_EQ(indices(bare.take_events()), (std::vector<uint16_t>{10, 11, 12}));

  bare.handle(console.video(13, 3, {4}));
  bare.handle(console.video(15, 5, {6}));
  EXPECT_EQ(indices(bare.take_events()), (std::vector<uint16_t>{13}));
  // The time left before the gap may be skipped, rounded to whole milliseconds. It must not be 0
  // yet, as 0 means that a flush is due.
  const uint64_t wait_ms = takion_av_reorder_wait_ms(&bare.takion, time_now_monotonic_us());
  EXPECT_GT(wait_ms, 0u);
  EXPECT_LE(wait_ms, 8u);
  // A flush before the deadline must leave 15 where it is, otherwise a packet that is merely late
  // would be lost.
  takion_flush_av_queue(&bare.takion);
  EXPECT_TRUE(bare.take_events().empty()) << "skipped before its time";

  // 9 ms puts the clock past the 8 ms limit. The passing of time delivers nothing by itself; 15
  // comes out only through the flush below.
  usleep(9000);
  EXPECT_EQ(takion_av_reorder_wait_ms(&bare.takion, time_now_monotonic_us()), 0u);
  takion_flush_av_queue(&bare.takion);
  std::vector<RecordedEvent> events = bare.take_events();
  EXPECT_EQ(indices(events), (std::vector<uint16_t>{15}));
  EXPECT_EQ(events[0].bytes, (Bytes{6, 0, 0, 0}));
  EXPECT_TRUE(logs.contains("Takion AV reorder timeout: skipping 1 missing packet(s) before 0xf"));
  // With nothing left waiting there is no deadline, so a caller may sleep without a limit.
  EXPECT_EQ(takion_av_reorder_wait_ms(&bare.takion, time_now_monotonic_us()), kWaitForever);
}

// The queue begins at packet index minus unit index, here 102 - 2 = 100. Were it to begin at 102,
// the packets 100 and 101 would count as late and the frame would lose its start.
TEST_F(Receive, TheFirstVideoPacketStartsTheQueueAtItsFramesFirstPacket) {
  test_support::BareTakion bare(options());
  bare.handle(console.video(102, 2, {}));  // unit 2: the frame began at 100
  EXPECT_TRUE(bare.take_events().empty());
  bare.handle(console.video(100, 0, {}));
  bare.handle(console.video(101, 1, {}));
  EXPECT_EQ(indices(bare.take_events()), (std::vector<uint16_t>{100, 101, 102}));
}

TEST_F(Receive, VideoFarAheadDiscardsTheOldestPositions) {
  // Packet 12 waits behind the gap at 11 only for the 8 ms reorder wait; a run that a loaded
  // machine spread over more than that skips the gap instead, so it is made again.
  for (int attempt = 0; attempt < 20; attempt++) {
    // Lines from an abandoned attempt must not satisfy the log check of the next one.
    logs.clear();
    test_support::BareTakion bare(options());
    bare.handle(console.video(10, 0, {}));
    // Read before packet 12 is handed over, so the measured span covers the whole time 12 has been
    // waiting.
    const uint64_t began = time_now_monotonic_us();
    bare.handle(console.video(12, 2, {}));
    bare.handle(console.video(200, 0, {}));
    // The queue spans 256 positions. To take in 310 it must begin at 310 - 255 = 55, which pushes
    // out the waiting packet 12. Packet 200 still lies inside and waits behind the gap at 55, so
    // only 10 has been delivered.
    bare.handle(console.video(10 + 300, 0, {}));
    if (time_now_monotonic_us() - began >= kTakionAvReorderTimeoutUs) continue;
    EXPECT_EQ(indices(bare.take_events()), (std::vector<uint16_t>{10}));
    EXPECT_TRUE(logs.contains("Takion dropping AV packet with index 0xc"));
    EXPECT_EQ(bare.takion.av_queue.begin, 310u - 255);
    return;
  }
  FAIL() << "no run within the reorder wait";
}

TEST_F(Receive, DataInTsnOrderWithOneExactAcknowledgement) {
  test_support::BareTakion bare(options());
  // The second chunk comes first. It is kept, but neither delivered nor acknowledged, because a
  // cumulative acknowledgement would claim the missing kTsn too.
  bare.handle(console.data(kTsn + 1, {0xb1}));
  EXPECT_TRUE(bare.take_events().empty());
  EXPECT_TRUE(bare.receive(50).empty()) << "acknowledged behind a gap";

  // This fills the gap, so both chunks are delivered in TSN order by one call.
  bare.handle(console.data(kTsn, {0xa1, 0xa2}, 0));
  std::vector<RecordedEvent> events = bare.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, TakionEventType::Data);
  EXPECT_EQ(events[0].bytes, (Bytes{0xa1, 0xa2}));
  EXPECT_EQ(events[1].bytes, (Bytes{0xb1}));
  // One acknowledgement covers both chunks. It carries the console's tag, a zero MAC and key
  // position since there is no local cipher, chunk type 3, and length 16 = 4 + 12.
  EXPECT_EQ(bare.receive(),
            (Bytes{0, 0x22, 0x22, 0x22, 0x22, 0,  0,    0,    0,    0,    0,
                   0, 0,    3,    0,    0,    16, 0x22, 0x22, 0x22, 0x23,  // cumulative TSN: the later one
                   0, 1,    0x90, 0,    0,    0,  0,    0}));
  EXPECT_TRUE(bare.receive(50).empty());

  // Once acknowledged, a chunk that comes again lies before the queue: dropped, not acknowledged.
  bare.handle(console.data(kTsn, {0xa1, 0xa2}));
  EXPECT_TRUE(bare.take_events().empty());
  EXPECT_TRUE(logs.contains("Takion dropping data with seq num 0x22222222"));
  EXPECT_TRUE(bare.receive(50).empty());

  // 16 or more ahead does not fit the queue.
  logs.clear();
  // The queue now begins at kTsn + 2 = 0x22222224. An offset of 16 gives 0x22222234 and is
  // refused; an offset of 15 is the last position that fits.
  bare.handle(console.data(kTsn + 2 + 16, {1}));
  EXPECT_TRUE(logs.contains("Takion dropping data with seq num 0x22222234"));
  bare.handle(console.data(kTsn + 2 + 15, {1}));
  // The count stays at 1, so the chunk at offset 15 was queued. It waits behind a gap, hence no
  // acknowledgement below.
  EXPECT_EQ(logs.count("Takion dropping data"), 1u);
  EXPECT_TRUE(bare.receive(50).empty());
}

TEST_F(Receive, DataTypesThatAreDeliveredAndOthersThatOnlyPass) {
  test_support::BareTakion bare(options());
  uint32_t tsn = kTsn;
  // The TSNs run on without a gap, so each chunk completes at once. Type 3 is not delivered, yet
  // it uses its TSN and is acknowledged like the others.
  for (uint8_t type : {0, 7, 9, 11, 3}) {
    bare.handle(console.data(tsn, {type}, type));
    std::vector<RecordedEvent> events = bare.take_events();
    if (type == 3) {
      EXPECT_TRUE(events.empty());
      EXPECT_TRUE(logs.contains("Takion received data with unexpected data type 0x3"));
    } else {
      ASSERT_EQ(events.size(), 1u) << int(type);
      EXPECT_EQ(events[0].data_type, type);
    }
    // Every chunk that completes in order is acknowledged.
    Bytes ack = bare.receive();
    // 17 bytes up to the end of the chunk header plus the 12-byte acknowledgement body, which
    // starts with the cumulative TSN.
    ASSERT_EQ(ack.size(), 29u);
    EXPECT_EQ(read_be32(ack.data() + 17), tsn);
    tsn++;
  }
}

TEST_F(Receive, DataAckRemovesHeldChunksWithOneEventEach) {
  test_support::BareTakion bare(options());
  const Bytes payload = {1, 2, 3};
  // These take the TSNs kTagLocal to kTagLocal + 3 and stay in the send buffer until acknowledged.
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(takion_send_data(&bare.takion, 1, 0, payload.data(), payload.size(), nullptr),
              ErrorCode::Success);
  }
  // The acknowledgement is cumulative: naming the third TSN releases the first three, and each
  // gets its own event in TSN order.
  bare.handle(console.data_ack(kTagLocal + 2));
  std::vector<RecordedEvent> events = bare.take_events();
  ASSERT_EQ(events.size(), 3u);
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(events[i].type, TakionEventType::DataAck);
    EXPECT_EQ(events[i].seq_num, kTagLocal + i);
  }
  EXPECT_EQ(bare.held(), 1u);

  // The whole acknowledgement is ignored, its cumulative TSN included, so the fourth chunk stays
  // held.
  bare.handle(console.data_ack(kTagLocal + 3, 1));  // gap blocks are not understood
  EXPECT_TRUE(logs.contains("Takion received data ack with invalid gap_ack_blocks_count"));
  EXPECT_EQ(bare.held(), 1u);
  bare.handle(console.data_ack(kTagLocal + 3, 0, 2));  // duplicates are only noted
  EXPECT_TRUE(logs.contains("Takion received data ack with nonzero dup_tsns_count 0x2"));
  EXPECT_EQ(bare.take_events().size(), 1u);
  EXPECT_EQ(bare.held(), 0u);
}

TEST_F(Receive, BadMacsAreDroppedWithoutCommittingTheKeyPosition) {
  test_support::BareTakion bare(options());
  // Installing the cipher is enough to have MACs checked, even though this record was made without
  // enable_crypt.
  bare.takion.gkcrypt_remote = &remote;

  Bytes forged = console.audio(1, false, {9, 9}, 0x1000);
  // Changed after signing, so the MAC no longer fits. The key position at bytes 14 to 17 is
  // untouched and still reads 0x1000 in the log line.
  forged[12] ^= 1;
  bare.handle(forged);
  EXPECT_TRUE(bare.take_events().empty());
  EXPECT_TRUE(logs.contains("Takion packet MAC mismatch for packet type 0x3 with key_pos 0x1000"));
  // The position is committed only once the MAC has matched. Otherwise one forged packet could
  // shift the base from which later positions are worked out.
  EXPECT_EQ(bare.takion.key_state.prev, 0u);

  bare.handle(console.audio(1, false, {9, 9}, 0x1000));
  EXPECT_EQ(bare.take_events().size(), 1u);
  EXPECT_EQ(bare.takion.key_state.prev, 0x1000u);

  // Message packets: the key position field is not part of the MAC, the position it is made at is.
  Bytes moved = console.data(kTsn, {1}, 0, 0x2000);
  // Signed at 0x2000 but now claiming 0x2010: the receiver computes the MAC at 0x2010 and gets a
  // different one.
  put32(moved, 9, 0x2010);
  bare.handle(moved);
  EXPECT_TRUE(bare.take_events().empty());
  EXPECT_EQ(bare.takion.key_state.prev, 0x1000u);
  // The same TSN is accepted now, so the refused chunk did not take its place in the queue.
  bare.handle(console.data(kTsn, {1}, 0, 0x2000));
  EXPECT_EQ(bare.take_events().size(), 1u);
}

// Anyone who can send from the console's address may send datagrams with far key positions: before
// the remote cipher exists (wrong tag or size) and after (wrong MAC). None of them may move the
// key state or the GMAC key, or the console's own packets stop verifying.
TEST_F(Receive, ForgedDatagramsLeaveTheKeyStateAndTheGmacKeyAsTheyWere) {
  // The receiving side has an instance of its own, so the console's signing does not move it.
  GKCrypt receiver{};
  ASSERT_EQ(gkcrypt_init(&receiver, nullptr, 0, 3, kHandshakeKey, kSecret), ErrorCode::Success);
  test_support::BareTakion bare(options(true));
  // 16 positions into interval 7, so the next interval is near and the last loop of this test can
  // cross into it.
  constexpr uint64_t kStart = 7 * kGKCryptGmacKeyRefreshKeyPos + 16;  // refresh interval 7

  // With no cipher yet the MAC cannot be checked, but an accepted message still moves the key
  // state. This gives the baseline that the refused datagrams must leave alone.
  bare.handle(console.data(kTsn, {0}, 0, kStart));
  ASSERT_EQ(bare.take_events().size(), 1u);
  ASSERT_EQ(bare.takion.key_state.prev, kStart);

  auto wrong_tag = [&](uint64_t key_pos) {
    Bytes b = console.message(0, 1, {}, key_pos);  // 17 bytes
    // Replaced after signing. Without a cipher it is the tag check that must stop the datagram,
    // before its position is committed.
    put32(b, 1, kTagLocal ^ 1);
    return b;
  };
  auto wrong_size = [&](uint64_t key_pos) {
    Bytes b = console.data(kTsn + 1, {1}, 0, key_pos);
    // The chunk length field still describes the datagram without this byte, so the size check
    // refuses it.
    b.push_back(0);
    return b;
  };
  auto wrong_mac = [](Bytes b) {
    b[b.size() - 1] ^= 0x5a;  // payload byte: the MAC no longer matches
    return b;
  };
  struct Case {
    const char* what;
    bool with_cipher;
    Bytes datagram;
  };
  // All datagrams are built and signed here, before the loops run. The positions 0x10 lie below
  // the committed one, so they may be read as a step past 2^32. The video case needs the key of
  // interval 8 just to be checked, and that key must not remain as the current one.
  const Case cases[] = {
      {"wrong tag, far ahead", false, wrong_tag(0xfffffff0)},
      {"wrong tag, past a wrap", false, wrong_tag(0x10)},
      {"wrong size, far ahead", false, wrong_size(0x80000000)},
      {"message, wrong MAC, far ahead", true, wrong_mac(console.data(kTsn + 1, {1}, 0, 0xfffffff0))},
      {"message, wrong MAC, past a wrap", true, wrong_mac(console.data(kTsn + 1, {1}, 0, 0x10))},
      {"audio, wrong MAC, newer GMAC key", true, wrong_mac(console.audio(2, false, {2, 2}, 0x80000000))},
      {"video, wrong MAC, next GMAC key", true,
       wrong_mac(console.video(0, 0, {3, 3, 3, 3}, 8 * kGKCryptGmacKeyRefreshKeyPos + 32))},
  };
  // The pass without the cipher has to come first, because the second pass installs it for the
  // rest of the test.
  for (const bool with_cipher : {false, true}) {
    if (with_cipher) {
      bare.takion.gkcrypt_remote = &receiver;
      // A valid packet first brings the receiver's GMAC key to interval 7. Before it, the instance
      // is still at index 0, which is what the first pass expects.
      bare.handle(console.audio(1, false, {1}, kStart + 64));
      ASSERT_EQ(bare.take_events().size(), 1u);
      ASSERT_EQ(receiver.key_gmac_index_current, 7u);
    }
    // Read anew in each pass, since the valid packet above has moved it to kStart + 64.
    const uint64_t committed = bare.takion.key_state.prev;
    for (const Case& c : cases) {
      if (c.with_cipher != with_cipher) continue;
      logs.clear();
      bare.handle(c.datagram);
      EXPECT_TRUE(bare.take_events().empty()) << c.what;
      EXPECT_EQ(bare.takion.key_state.prev, committed) << c.what;
      EXPECT_EQ(receiver.key_gmac_index_current, with_cipher ? 7u : 0u) << c.what;
      if (with_cipher) {
        // One error line; the dumps are below what a streaming host logs.
        EXPECT_EQ(logs.count("Takion packet MAC mismatch"), 1u) << c.what;
        for (const sim::LogLine& line : logs.lines()) {
          EXPECT_TRUE(line.level != kLogError || line.text.find("Takion packet MAC mismatch") == 0)
              << c.what << ": " << line.text;
          EXPECT_NE(line.level, kLogWarning) << c.what << ": " << line.text;
        }
      }
    }
  }

  // The console's packets go on verifying, into the next refresh interval, which then becomes
  // current.
  size_t delivered = 0;
  // Steps of 900 take the positions from kStart + 128 to kStart + 89228, across the border to
  // interval 8. Had a forged packet shifted the key state or the key, some of these would fail
  // their MAC and the count would fall short of 100.
  for (uint64_t i = 0; i < 100; i++) {
    const uint64_t key_pos = kStart + 128 + i * 900;
    bare.handle(console.audio(static_cast<uint16_t>(3 + i), false, {static_cast<uint8_t>(i)}, key_pos));
    delivered += bare.take_events().size();
  }
  EXPECT_EQ(delivered, 100u);
  EXPECT_EQ(bare.takion.key_state.prev, kStart + 128 + 99 * 900);
  EXPECT_EQ(receiver.key_gmac_index_current, 8u);
  // The record is destroyed only at the end of the scope, after the cipher is finalized, so it
  // must not keep the pointer.
  bare.takion.gkcrypt_remote = nullptr;
  gkcrypt_fini(&receiver);
}

TEST_F(Receive, AvPacketsWaitForTheRemoteCipherThirtyTwoAtMost) {
  test_support::BareTakion bare(options(true));
  // 33 packets for 32 places. Each is 20 + 1 = 21 bytes, the 0x15 in the log line. The last one is
  // dropped and those already waiting are kept.
  for (uint16_t i = 0; i < 33; i++) bare.handle(console.audio(i, false, {static_cast<uint8_t>(i)}, 32u * i));
  EXPECT_TRUE(bare.take_events().empty());
  EXPECT_EQ(logs.count("Postpone packet of size 0x15"), 32u);
  EXPECT_EQ(logs.count("Should postpone a packet, but there is no space left"), 1u);

  bare.takion.gkcrypt_remote = &remote;
  // Setting the cipher pointer does not release the waiting packets; this call runs them through
  // the normal dispatch, in the order they came.
  takion_flush_postponed_packets(&bare.takion);
  EXPECT_TRUE(logs.contains("Takion flushing 32 postpone packet(s)"));
  std::vector<RecordedEvent> events = bare.take_events();
  ASSERT_EQ(events.size(), 32u);
  for (uint8_t i = 0; i < 32; i++) EXPECT_EQ(events[i].bytes, Bytes{i});
  EXPECT_EQ(bare.takion.postponed_packets_count, 0u);
}

TEST_F(Receive, WaitingDataIsCheckedOnceTheRemoteCipherArrives) {
  test_support::BareTakion bare(options(true));
  // kTsn is missing, so this chunk and the next stay in the queue, where their MACs can still be
  // checked later.
  bare.handle(console.data(kTsn + 1, {1}, 0, 100));
  Bytes forged = console.data(kTsn + 2, {2}, 0, 200);
  // Offset 17 + 9 = 26 is the first payload byte, which the MAC covers.
  forged[17 + 9] ^= 0xff;
  bare.handle(forged);

  bare.takion.gkcrypt_remote = &remote;
  takion_reverify_data_queue(&bare.takion);
  // The 3 counts queue positions from kTsn on, including the empty one at the gap; only two chunks
  // are really there.
  EXPECT_TRUE(logs.contains("Crypt has become available. Re-checking MACs of 3 packets"));
  EXPECT_EQ(logs.count("Found an invalid MAC"), 1u);
  // Fills the gap. kTsn and kTsn + 1 are delivered, while kTsn + 2 was removed by the re-check and
  // so does not follow.
  bare.handle(console.data(kTsn, {0}, 0, 0));
  std::vector<RecordedEvent> events = bare.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].bytes, Bytes{1});
}

TEST_F(Receive, StreamFlagsDropAudioOrVideoButHapticsPass) {
  struct Case {
    uint32_t flags;
    std::vector<bool> delivered;  // video, audio, haptics
  };
  // Bit 0 of the flags drops audio and bit 1 drops video. Haptics share the audio packet type but
  // pass even with both bits set.
  for (const Case& c : {Case{0, {true, true, true}}, Case{1, {true, false, true}},
                        Case{2, {false, true, true}}, Case{3, {false, false, true}}}) {
    test_support::BareTakionOptions o = options();
    o.stream_flags = c.flags;
    // A new record for each case, so the indices can start at 0 again and no queue state is
    // carried over.
    test_support::BareTakion bare(o);
    bare.handle(console.video(0, 0, {}));
    EXPECT_EQ(bare.take_events().size(), c.delivered[0] ? 1u : 0u) << c.flags;
    bare.handle(console.audio(0, false, {7}));
    EXPECT_EQ(bare.take_events().size(), c.delivered[1] ? 1u : 0u) << c.flags;
    bare.handle(console.audio(1, true, {7}));
    std::vector<RecordedEvent> haptics = bare.take_events();
    ASSERT_EQ(haptics.size(), 1u) << c.flags;
    EXPECT_TRUE(haptics[0].is_haptics);
  }
}

TEST_F(Receive, MalformedDatagramsAreDroppedWithTheirLine) {
  test_support::BareTakion bare(options());
  Bytes wrong_tag = console.data(kTsn, {1});
  put32(wrong_tag, 1, 0x12345678);
  Bytes long_one = console.data(kTsn, {1});
  long_one.push_back(0);
  // A body of 8 bytes is one short of the DATA header.
  Bytes empty_data = console.message(0, 1, Bytes(8), 0);
  struct Case {
    Bytes datagram;
    std::string line;
  };
  // Several cases miss a limit by one: 16 bytes against the 17 of a message header, 11 against the
  // 12 of an acknowledgement body, and 24 against the smallest video datagram of 25.
  const Case cases[] = {
      {Bytes(16), "Takion message received that is too short"},
      {wrong_tag, "Takion received message tag mismatch"},
      {long_one, "Takion received message payload size mismatch"},
      {empty_data, "Takion received data with a size less than the header size"},
      {console.message(3, 0, Bytes(11), 0), "Takion received data ack with size b != 0xc"},
      {console.message(5, 0, Bytes(4), 0), "Takion received message with unknown chunk type = 0x5"},
      {Bytes{4, 1, 2}, "Takion packet with unknown type 0x4 received"},
      {Bytes(24, 0x02), "Takion received AV packet that was too small"},
  };
  for (const Case& c : cases) {
    logs.clear();
    bare.handle(c.datagram);
    EXPECT_TRUE(logs.contains(c.line)) << c.line << "\n" << logs.dump();
    EXPECT_TRUE(bare.take_events().empty()) << c.line;
  }
  EXPECT_TRUE(bare.receive(50).empty());
  // A DATA chunk with type_b 0 is still taken, with a warning.
  Bytes fragment = console.data(kTsn, {5});
  // Changed after signing, which does not matter here because the record has no cipher. The TSN is
  // still free, although refused datagrams above carried it too.
  fragment[14] = 0;
  bare.handle(fragment);
  EXPECT_TRUE(logs.contains("Takion received data with type_b = 0 (was expecting 0x1)"));
  EXPECT_EQ(bare.take_events().size(), 1u);
}

}  // namespace
}  // namespace core
