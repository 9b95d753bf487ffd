// The Takion connection against the console simulator's Takion peer on loopback: the handshake
// as the peer checks it, our sends as the peer decodes and verifies them, what the peer sends as
// we deliver it, and a soak under loss, reordering and duplicates.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "console_link/core/stream/feedback_state.h"
#include "console_link/core/takion/congestion_control.h"
#include "console_link/core/takion/takion.h"
#include "console_link/core/takion/takion_send.h"
#include "console_link/tests/takion_bare.h"
#include "testing/console_sim/key_stream.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/takion_peer.h"

namespace {

// The next send() on this descriptor fails with ENOBUFS: a send failure the test injects.
std::atomic<int> g_fail_next_send_on{-1};

}  // namespace

// Every send() of this program comes here first.
extern "C" ssize_t send(int fd, const void* buf, size_t n, int flags) {
  // Arming the descriptor makes exactly one send fail. compare_exchange swaps it back to -1, so of
  // two threads sending on the armed socket at once only one gets the error. The `armed >= 0` test
  // keeps a send on descriptor -1 from matching the disarmed state.
  int armed = g_fail_next_send_on.load();
  if (armed >= 0 && fd == armed && g_fail_next_send_on.compare_exchange_strong(armed, -1)) {
    errno = ENOBUFS;
    return -1;
  }
  // The raw system call is needed because calling send() here would come straight back to this
  // function. sendto with a null address and zero length sends to the connected peer, and
  // syscall() sets errno and returns -1 on failure just as send() does.
  return syscall(SYS_sendto, fd, buf, n, flags, nullptr, 0);
}

namespace core {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using test_support::RecordedEvent;

// Both ends derive their ciphers from this key and kSecret: the client in its constructor, the
// peer through setKeys. A mismatch would make every MAC check fail.
const sim::Block16 kHandshakeKey = {0x6b, 0x65, 0x79, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const std::array<uint8_t, 32> kSecret = {0x5e, 0xc2, 0xe7, 1,  2,  3,  4,  5,  6,  7,  8,
                                         9,    10,   11,   12, 13, 14, 15, 16, 17, 18, 19,
                                         20,   21,   22,   23, 24, 25, 26, 27, 28, 29};

// Makes a payload that differs by seed: it starts at seed * 31 and counts up, modulo 256. Seed 2
// gives 62, 63, 64 and so on, so swapped or wrongly joined payloads show up in a comparison. The
// size must be at least 1 where a caller writes to element 0.
Bytes bytes_of(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; i++) b[i] = static_cast<uint8_t>(seed * 31 + i);
  return b;
}

// All these packets claim to be units of frame 1 with 64 units, whatever their packet index, so
// tests can order them by packet index alone.
sim::takion::AvPacket video(uint16_t packet_index, uint16_t unit_index, Bytes payload = {1, 2, 3, 4}) {
  sim::takion::AvPacket p;
  p.packetIndex = packet_index;
  p.frameIndex = 1;
  p.unitIndex = unit_index;
  p.unitsTotal = 64;
  p.payload = std::move(payload);
  return p;
}

// The packet index doubles as the frame index, and its low byte opens the payload. Marker 2 turns
// the packet into haptics, which the client reports with is_haptics set.
sim::takion::AvPacket audio(uint16_t frame_index, bool haptics = false) {
  sim::takion::AvPacket p;
  p.video = false;
  p.packetIndex = frame_index;
  p.frameIndex = frame_index;
  p.marker = haptics ? 2 : 0;
  p.payload = {static_cast<uint8_t>(frame_index), 0xa0};
  return p;
}

// One client connection to the peer, opened as the stream connection opens it (crypt flag set,
// version of the console, close-socket flag set).
class Client {
 public:
  // Order matters here. The tweak runs after the defaults so that it can override them, and the
  // event hook is set before takion_connect because events may arrive from the connection's own
  // thread as soon as it starts. The ciphers are prepared but stay unattached until
  // install_keys(), so the handshake runs without them.
  Client(const sim::LoopbackAddress& address, const sim::TakionConsole& console, const Log* log,
         const std::function<void(TakionConnectInfo&)>& tweak = {},
         std::function<void(const TakionEvent&)> on_event = {}) {
    to_ = address.sockaddr(console.port);
    TakionConnectInfo info = test_support::crypt_connect_info(
        log, to_, test_support::TakionEventLog::callback, &events, console.version);
    info.ip_dontfrag = true;
    if (tweak) tweak(info);
    events.onEvent = std::move(on_event);
    result = takion_connect(&takion, &info, nullptr);
    // Index 2 is our sending side and index 3 the console's. A test that decrypts what the peer
    // sent must use 3 as well.
    EXPECT_EQ(gkcrypt_init(&local, nullptr, 0, 2, kHandshakeKey.data(), kSecret.data()), ErrorCode::Success);
    EXPECT_EQ(gkcrypt_init(&remote, nullptr, 0, 3, kHandshakeKey.data(), kSecret.data()), ErrorCode::Success);
  }
  // The connection holds raw pointers to both ciphers and to the event log, so it has to be closed
  // before the ciphers are torn down and before the members are destroyed.
  ~Client() {
    close();
    gkcrypt_fini(&remote);
    gkcrypt_fini(&local);
  }
  // Not copyable, because the connection keeps addresses of this object's own members: the event
  // log and, after install_keys(), the two ciphers.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes a connection that was opened successfully, and once only: `result` doubles as the open
  // flag. Resetting it lets a test close early to see the final events while the destructor calls
  // this again harmlessly.
  void close() {
    if (result == ErrorCode::Success) takion_close(&takion);
    result = ErrorCode::Unknown;
  }
  bool connected() { return events.waitForCount(TakionEventType::Connected, 1); }
  bool disconnected() { return events.waitForCount(TakionEventType::Disconnect, 1); }
  // As the stream connection does once its key exchange is done.
  void install_keys() {
    takion.gkcrypt_local = &local;
    takion.gkcrypt_remote = &remote;
  }
  size_t held() { return test_support::send_buffer_held(&takion); }
  // The fixed 1 marks the chunk as the end of its message, so each call here is a complete
  // message. Fragmented messages are sent with takion_send_data directly, passing 0 until the last
  // piece.
  ErrorCode send(const Bytes& payload, uint16_t channel = 1, uint32_t* tsn = nullptr) {
    return takion_send_data(&takion, 1, channel, payload.data(), payload.size(), tsn);
  }

  test_support::TakionEventLog events;
  Takion takion{};
  GKCrypt local{};
  GKCrypt remote{};
  ErrorCode result = ErrorCode::Unknown;

 private:
  sockaddr_in to_{};
};

// Keeps the order of delivery, which is what the ordering tests compare. Video, audio and haptics
// are all Av events, so their indices come out mixed when a test sends more than one kind.
std::vector<uint16_t> av_indices(const std::vector<RecordedEvent>& events) {
  std::vector<uint16_t> out;
  for (const RecordedEvent& e : events) {
    if (e.type == TakionEventType::Av) out.push_back(e.packet_index);
  }
  return out;
}

std::vector<RecordedEvent> of_type(const std::vector<RecordedEvent>& events, TakionEventType type) {
  std::vector<RecordedEvent> out;
  for (const RecordedEvent& e : events) {
    if (e.type == type) out.push_back(e);
  }
  return out;
}

class TakionLoopback : public ::testing::Test {
 protected:
  TakionLoopback() { log_init(&log, kLogAll, sim::LogCapture::callback, &logs); }

  // A test that starts several peers must reset the client and the old peer first: make_unique
  // builds the new peer on the same address before the assignment would destroy the old one.
  void start_peer(const sim::TakionConsole& console = {}) {
    peer = std::make_unique<sim::TakionPeer>(loop, recorder, address.text(), console);
  }
  // Peer and client, connected, with the stream's ciphers on both sides.
  void connect_with_keys(const sim::TakionConsole& console = {},
                         const std::function<void(TakionConnectInfo&)>& tweak = {}) {
    // Keys go in only once the handshake is over, the peer's before the client's, so that the peer
    // can already check the first packet the client encrypts. Key positions therefore count from 0
    // at the first packet after the handshake, and several tests rely on that.
    start_peer(console);
    client = std::make_unique<Client>(address, console, &log, tweak);
    ASSERT_EQ(client->result, ErrorCode::Success);
    ASSERT_TRUE(client->connected());
    peer->setKeys(kHandshakeKey, kSecret);
    client->install_keys();
  }
  // The peer's own sends, run on the simulator's loop thread: its sockets take sends from there.
  template <typename F>
  auto on_loop(F f) {
    // The lambda writes to a local by reference, so this depends on runSync returning only after
    // it has run. The result type must be default-constructible and assignable. Calling this from
    // the loop's own thread is not its purpose: it is for the test's thread.
    decltype(f()) result{};
    loop.runSync([&] { result = f(); });
    return result;
  }
  // Without a key position the peer picks the next one itself. A test passes one to place a packet
  // far ahead in the key stream.
  bool send_av(const sim::takion::AvPacket& packet, std::optional<uint64_t> key_pos = std::nullopt) {
    return on_loop([&] { return peer->sendAv(packet, key_pos); }).has_value();
  }
  bool send_data(uint8_t data_type, const Bytes& payload) {
    return on_loop([&] { return peer->sendData(1, data_type, payload); }).has_value();
  }

  bool peer_waits_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    return peer->waitFor(done, timeout);
  }
  // Polls the captured log every 2 ms, since the lines come from other threads. The check after
  // the loop counts a line that arrived during the last sleep, and makes a zero timeout still look
  // once.
  bool logged(const std::string& line, std::chrono::milliseconds timeout = 5s) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      if (logs.contains(line)) return true;
      std::this_thread::sleep_for(2ms);
    }
    return logs.contains(line);
  }

  // The peer is built on the address, the loop and the recorder, and the log writes to `logs`.
  // They are declared ahead of peer and client so that they are destroyed after them.
  sim::LoopbackAddress address;
  sim::PollLoop loop;
  sim::Recorder recorder;
  sim::LogCapture logs;
  Log log{};
  std::unique_ptr<sim::TakionPeer> peer;
  std::unique_ptr<Client> client;  // closed before the peer goes

  void TearDown() override {
    client.reset();
    peer.reset();
  }
};

// --- Handshake ---

TEST_F(TakionLoopback, HandshakeEndsInOneConnectedEvent) {
  start_peer();
  client = std::make_unique<Client>(address, sim::TakionConsole{}, &log);
  ASSERT_TRUE(client->connected());
  // Exactly one INIT and one COOKIE: on a loopback without faults nothing should have been resent.
  ASSERT_EQ(peer->inits().size(), 1u);
  EXPECT_EQ(peer->inits()[0].problem, "");
  ASSERT_EQ(peer->cookies().size(), 1u);
  EXPECT_EQ(peer->cookies()[0].problem, "");
  EXPECT_TRUE(peer->established());
  EXPECT_EQ(peer->clientTag(), client->takion.tag_local);
  EXPECT_EQ(client->takion.tag_remote.load(), sim::TakionConsole{}.tag);
  EXPECT_TRUE(logs.contains(
      "Takion received init ack with remote tag 0x1c2d3e4f, outbound streams: 0x64, inbound streams: 0x64"));
  EXPECT_TRUE(logs.contains("Takion connected"));
  // Closing first makes the event list final. The close itself adds the Disconnect, so a clean
  // connection yields exactly two events.
  client->close();
  const std::vector<RecordedEvent> events = client->events.all();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, TakionEventType::Connected);
  EXPECT_EQ(events[1].type, TakionEventType::Disconnect);
}

// The socket is of the console address's family.
TEST(TakionLoopbackIpv6, HandshakeOverIpv6) {
  sim::LoopbackAddress address(AF_INET6);
  sim::PollLoop loop;
  sim::Recorder recorder;
  sim::TakionPeer peer(loop, recorder, address.text());
  // Client stores an IPv4 address, so this test fills in the connect info by hand. No encryption
  // is asked for, as the test goes no further than the handshake.
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(sim::kTakionStreamPort);
  to.sin6_addr = in6addr_loopback;
  test_support::TakionEventLog events;
  Log quiet{};
  log_init(&quiet, kLogError, nullptr, nullptr);
  TakionConnectInfo info{};
  info.log = &quiet;
  info.sa = reinterpret_cast<const sockaddr*>(&to);
  info.sa_len = sizeof(to);
  info.ip_dontfrag = true;
  info.cb = test_support::TakionEventLog::callback;
  info.cb_user = &events;
  info.protocol_version = 12;
  info.close_socket = true;
  Takion takion{};
  ASSERT_EQ(takion_connect(&takion, &info, nullptr), ErrorCode::Success);
  EXPECT_TRUE(events.waitForCount(TakionEventType::Connected, 1));
  EXPECT_TRUE(peer.established());
  takion_close(&takion);
}

TEST_F(TakionLoopback, ASilentConsoleGetsThreeIdenticalInitsThenOneDisconnect) {
  sim::TakionConsole console;
  console.answerInit = false;
  start_peer(console);
  client = std::make_unique<Client>(address, console, &log,
                                    [](TakionConnectInfo& info) { info.handshake_timeout_ms = 50; });
  ASSERT_TRUE(client->disconnected());
  const std::vector<sim::TakionHandshakeRecord> inits = peer->inits();
  ASSERT_EQ(inits.size(), 3u);
  for (const auto& init : inits) {
    EXPECT_EQ(init.problem, "");
    // A resent INIT must repeat the first byte for byte, the client's tag included. A new tag for
    // each attempt would leave the two ends disagreeing once a late answer came in.
    EXPECT_EQ(init.bytes, inits[0].bytes);
  }
  EXPECT_TRUE(logs.contains("Takion failed to receive init ack"));
  // Leaves time for a wrong second event. The one event allowed is the Disconnect already seen.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(client->events.all().size(), 1u);
}

TEST_F(TakionLoopback, StreamCountsOfTheInitAckAreChecked) {
  struct Case {
    uint16_t outbound, inbound;
    bool accepted;
  };
  // The cases sit on both sides of each limit: outbound is accepted from 1 to 100 and inbound from
  // 100 up. So 0/100, 101/100 and 100/99 fail, while 1/100, 100/100 and 50/65535 pass.
  for (const Case& c : {Case{0, 100, false}, Case{101, 100, false}, Case{100, 99, false}, Case{1, 100, true},
                        Case{100, 100, true}, Case{50, 0xffff, true}}) {
    sim::TakionConsole console;
    console.outboundStreams = c.outbound;
    console.inboundStreams = c.inbound;
    start_peer(console);
    // The log outlives each case, so a line from a rejected case would otherwise be found again in
    // an accepted one.
    logs.clear();
    client = std::make_unique<Client>(address, console, &log);
    // Waits for any event rather than a given type, because the first event is itself what tells
    // acceptance from rejection.
    ASSERT_TRUE(client->events.waitFor([](const auto& events) { return !events.empty(); }));
    EXPECT_EQ(client->events.all()[0].type,
              c.accepted ? TakionEventType::Connected : TakionEventType::Disconnect)
        << c.outbound << "/" << c.inbound;
    EXPECT_EQ(logs.contains("Takion min/max check failed"), !c.accepted) << c.outbound << "/" << c.inbound;
    // A rejected INIT_ACK ends the attempt before a COOKIE is sent, so the peer must have seen
    // none.
    EXPECT_EQ(peer->cookies().size(), c.accepted ? 1u : 0u);
    client.reset();
    peer.reset();
  }
}

TEST_F(TakionLoopback, OneRepeatedInitAckIsSkippedTwoFailTheAttempt) {
  // With 1 the client steps over the repeat, finds the COOKIE_ACK and has sent one COOKIE. With 2
  // it sends a second COOKIE, so the number of COOKIEs equals the number of repeats. The 2 s
  // timeout below keeps a slow run from causing a resend of its own.
  for (unsigned repeats : {1u, 2u}) {
    sim::TakionConsole console;
    console.initAckRepeats = {repeats};  // before the COOKIE_ACK of the first COOKIE
    start_peer(console);
    logs.clear();
    client = std::make_unique<Client>(address, console, &log,
                                      [](TakionConnectInfo& info) { info.handshake_timeout_ms = 2000; });
    ASSERT_TRUE(client->connected()) << repeats;
    EXPECT_TRUE(logs.contains("Received second init ack, looking for cookie ack in next message"));
    // Two: the second INIT_ACK fails the attempt; the COOKIE_ACK behind it answers the next one.
    EXPECT_EQ(logs.contains("Takion hasn't received cookie ack yet, resending cookie [attempt 2] ..."),
              repeats == 2);
    // The second COOKIE may reach the peer after we took the COOKIE_ACK of the first.
    EXPECT_TRUE(peer_waits_for([&] { return peer->cookies().size() == repeats; }));
    client.reset();
    peer.reset();
  }
}

TEST_F(TakionLoopback, AnEmptyDatagramEndsTheConnection) {
  connect_with_keys();
  // A UDP socket can receive a datagram of zero bytes, and recv then returns 0. The client takes
  // that as the end of the connection.
  ASSERT_TRUE(on_loop([&] { return peer->sendRaw({}); }));
  ASSERT_TRUE(client->disconnected());
  EXPECT_TRUE(logs.contains("Takion recv returned 0"));
  // After the end sends report the end and keep nothing.
  EXPECT_EQ(client->send({1, 2}), ErrorCode::Disconnected);
  EXPECT_EQ(client->held(), 0u);
  // The two kinds of send report the end differently: DATA gives Disconnected, a congestion report
  // gives Network. Callers cannot test for one code in both places.
  const TakionCongestionPacket report{0, 1, 0};
  EXPECT_EQ(takion_send_congestion(&client->takion, &report), ErrorCode::Network);
}

// --- Our sends, as the peer decodes them ---

TEST_F(TakionLoopback, DataAndFragmentsArriveWithTheirKeyPositionsAndMacs) {
  connect_with_keys();
  const Bytes whole = bytes_of(15, 1);
  const Bytes first = bytes_of(100, 2), middle = bytes_of(33, 3), last = bytes_of(16, 4);
  uint32_t tsn = 0;
  ASSERT_EQ(client->send(whole, 1, &tsn), ErrorCode::Success);
  // The first DATA chunk takes the local tag as its TSN, and later chunks count up from there.
  // Other tests use this to name a chunk before it is sent.
  EXPECT_EQ(tsn, client->takion.tag_local);
  // One message in three pieces: takion_send_data opens it with flag 0, the fragment calls
  // continue it, and flag 1 on the last one ends it. The peer should therefore see two messages
  // but four chunks.
  ASSERT_EQ(takion_send_data(&client->takion, 0, 2, first.data(), first.size(), nullptr), ErrorCode::Success);
  ASSERT_EQ(takion_send_data_fragment(&client->takion, 0, 2, middle.data(), middle.size(), nullptr),
            ErrorCode::Success);
  ASSERT_EQ(takion_send_data_fragment(&client->takion, 1, 2, last.data(), last.size(), nullptr),
            ErrorCode::Success);
  ASSERT_TRUE(peer_waits_for([&] { return peer->messages().size() == 2; }));

  const std::vector<sim::TakionDataMessage> messages = peer->messages();
  EXPECT_EQ(messages[0].channel, 1);
  EXPECT_EQ(messages[0].payload, whole);
  Bytes joined = first;
  joined.insert(joined.end(), middle.begin(), middle.end());
  joined.insert(joined.end(), last.begin(), last.end());
  EXPECT_EQ(messages[1].channel, 2);
  EXPECT_EQ(messages[1].payload, joined);
  // Each fragment takes a TSN of its own, so the joined message spans three, right after the whole
  // message's one.
  EXPECT_EQ(messages[1].firstTsn, tsn + 1);
  EXPECT_EQ(messages[1].lastTsn, tsn + 3);

  const std::vector<sim::TakionDataChunk> chunks = peer->chunks();
  ASSERT_EQ(chunks.size(), 4u);
  // A chunk uses up its length plus length % 16 key positions, which is not rounding up to a
  // block. 15 gives 15 + 15 = 30, 100 gives 100 + 4 = 104 and 33 gives 33 + 1 = 34, so the four
  // chunks start at 0, 30, 134 and 168.
  const uint64_t want[] = {0, 30, 30 + 104, 30 + 104 + 34};  // 15 -> 30, 100 -> 104, 33 -> 34
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(chunks[i].keyPos, want[i]) << i;
  // Only the chunk that opens a message carries a data type; this one is the middle fragment.
  EXPECT_FALSE(chunks[2].dataType.has_value());
  EXPECT_EQ(peer->badMacs(), 0u);

  // The peer acknowledges; each held chunk is reported once as it leaves the send buffer.
  ASSERT_TRUE(client->events.waitForCount(TakionEventType::DataAck, 4));
  const auto acks = of_type(client->events.all(), TakionEventType::DataAck);
  for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(acks[i].seq_num, tsn + i);
  EXPECT_EQ(client->held(), 0u);
}

TEST_F(TakionLoopback, FeedbackIsEncryptedForTheConnectionsVersion) {
  FeedbackState state{};
  state.gyro_y = -0.25f;
  state.accel_y = 1.0f;
  state.orient_w = 1.0f;
  state.left_x = 1000;
  state.right_y = -2000;
  for (uint8_t version : {9, 12}) {
    sim::TakionConsole console;
    console.version = version;
    connect_with_keys(console);
    ASSERT_EQ(takion_send_feedback_state(&client->takion, 0x0102, &state), ErrorCode::Success);
    const Bytes events = {0x80, 0x00, 0xff, 0xd0, 0x01, 0x02, 0x03, 0x04};
    ASSERT_EQ(takion_send_feedback_history(&client->takion, 0x0203, 2, events.data(), events.size()),
              ErrorCode::Success);
    ASSERT_TRUE(peer_waits_for([&] { return peer->feedback().size() == 2; }));

    const std::vector<sim::TakionFeedbackRecord> feedback = peer->feedback();
    // The expected payload comes from the client's own formatter. The test therefore checks the
    // choice of format for the version, the framing and the encryption, not the field layout
    // itself.
    Bytes formatted(version == 9 ? kFeedbackStateV9Size : kFeedbackStateV12Size);
    if (version == 9) {
      feedback_state_format_v9(formatted.data(), &state);
    } else {
      feedback_state_format_v12(formatted.data(), &state);
    }
    EXPECT_EQ(feedback[0].type, 6);
    EXPECT_EQ(feedback[0].sequence, 0x0102);
    EXPECT_EQ(feedback[0].keyPos, 0u);
    EXPECT_EQ(feedback[0].payload, formatted) << int(version);
    // Feedback counts the whole packet, 12 bytes before the payload and 4 after it, where DATA
    // counts the payload alone. If the state took 25 bytes, counted would be 41 and the history
    // packet would start at 41 + 41 % 16 = 50.
    const uint64_t counted = 12 + formatted.size() + 4;
    EXPECT_EQ(feedback[1].type, 1);
    // The call above passed 2, and the peer is expected to read 1 in the count byte.
    EXPECT_EQ(feedback[1].countByte, 1);
    EXPECT_EQ(feedback[1].keyPos, counted + counted % 16);
    EXPECT_EQ(feedback[1].payload, events);
    EXPECT_EQ(peer->badMacs(), 0u);
    client.reset();
    peer.reset();
  }
}

TEST_F(TakionLoopback, EightConcurrentSendersGetUniqueTsnsAndKeyPositions) {
  connect_with_keys();
  constexpr int kThreads = 8, kPerThread = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; t++) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        // Lengths vary from 1 to 300 so that the senders consume unequal spans of key positions.
        // Thread 1 at i = 2 sends 1 + (13 + 14) % 300 = 28 bytes. The thread number serves as the
        // channel, which lets the peer's chunks be counted by sender.
        EXPECT_EQ(
            client->send(bytes_of(static_cast<size_t>(1 + (t * 13 + i * 7) % 300), static_cast<uint8_t>(t)),
                         static_cast<uint16_t>(t)),
            ErrorCode::Success);
      }
    });
  }
  for (auto& sender : senders) sender.join();
  ASSERT_TRUE(peer_waits_for([&] { return peer->chunks().size() == kThreads * kPerThread; }, 10s));

  std::set<uint32_t> tsns;
  std::map<uint64_t, uint64_t> spans;  // key position -> positions consumed
  std::map<uint16_t, int> per_channel;
  for (const sim::TakionDataChunk& chunk : peer->chunks()) {
    tsns.insert(chunk.tsn);
    const uint64_t length = chunk.payload.size();
    // emplace reports false when the key position is already there, so two chunks encrypted at the
    // same place fail here.
    EXPECT_TRUE(spans.emplace(chunk.keyPos, length + length % 16).second) << chunk.keyPos;
    per_channel[chunk.channel]++;
  }
  EXPECT_EQ(tsns.size(), size_t{kThreads * kPerThread});
  // The map is sorted by key position, so this walk proves the spans join end to end from 0: each
  // starts exactly where the one before it stopped, with no overlap and no gap, whichever thread
  // sent it.
  uint64_t next = 0;
  for (auto [key_pos, consumed] : spans) {
    EXPECT_EQ(key_pos, next);
    next = key_pos + consumed;
  }
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(per_channel[static_cast<uint16_t>(t)], kPerThread);
  EXPECT_EQ(peer->badMacs(), 0u);
}

TEST_F(TakionLoopback, AnUnacknowledgedChunkIsSentTwentySixTimesThenGivenUp) {
  connect_with_keys({}, [](TakionConnectInfo& info) {
    // With a 5 ms resend interval the 25 retries take at least about 125 ms, well within the wait
    // for the log line.
    info.send_buffer_resend_ms = 5;
    info.send_buffer_check_ms = 2;
  });
  peer->setDefaultAckPolicy(sim::AckPolicy::Withhold);
  uint32_t tsn = 0;
  ASSERT_EQ(client->send({7, 7, 7}, 1, &tsn), ErrorCode::Success);
  char line[96];
  snprintf(line, sizeof(line), "Hit max retries of 25 tries... giving up on packet with seqnum %#x", tsn);
  ASSERT_TRUE(logged(line));
  // The first send plus 25 retries makes 26 arrivals. The log line can appear before the peer has
  // read the last datagram, hence the separate wait.
  ASSERT_TRUE(peer_waits_for([&] { return !peer->chunks().empty() && peer->chunks()[0].arrivals == 26; }));
  // Leaves room for a 27th arrival, which must not come. The chunk also has to leave the send
  // buffer when it is given up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peer->chunks()[0].arrivals, 26u);
  EXPECT_EQ(client->held(), 0u);
}

TEST_F(TakionLoopback, ACumulativeAcknowledgementReportsEveryChunkItCovers) {
  connect_with_keys();
  const uint32_t first = client->takion.tag_local;
  // Neither of the first two chunks gets an acknowledgement through to the client, so both stay
  // held. The third is acknowledged normally, and that acknowledgement covers everything up to its
  // TSN.
  peer->setAckPolicy(first, sim::AckPolicy::Lose);
  peer->setAckPolicy(first + 1, sim::AckPolicy::Withhold);
  for (uint8_t i = 0; i < 2; i++) ASSERT_EQ(client->send({i}), ErrorCode::Success);
  ASSERT_TRUE(peer_waits_for([&] { return peer->chunks().size() == 2; }));
  EXPECT_EQ(client->held(), 2u);
  ASSERT_EQ(client->send({2}), ErrorCode::Success);
  ASSERT_TRUE(client->events.waitForCount(TakionEventType::DataAck, 3));
  const auto acks = of_type(client->events.all(), TakionEventType::DataAck);
  ASSERT_EQ(acks.size(), 3u);
  // One acknowledgement produces three events, oldest TSN first.
  for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(acks[i].seq_num, first + i);
  EXPECT_EQ(client->held(), 0u);
}

TEST_F(TakionLoopback, TheThousandAndTwentyFifthUnacknowledgedChunkOverflows) {
  // A resend interval of a minute keeps retries from running out during the test. Chunks that were
  // given up would leave the buffer, and it would never fill.
  connect_with_keys({}, [](TakionConnectInfo& info) { info.send_buffer_resend_ms = 60'000; });
  peer->setDefaultAckPolicy(sim::AckPolicy::Withhold);
  for (int i = 0; i < 1024; i++) ASSERT_EQ(client->send({1}), ErrorCode::Success);
  EXPECT_EQ(client->held(), 1024u);
  EXPECT_FALSE(logs.contains("Takion Send Buffer overflow"));
  EXPECT_EQ(client->send({1}), ErrorCode::Success);  // went out; the refusal is only logged
  EXPECT_TRUE(logs.contains("Takion Send Buffer overflow"));
  // The chunk that overflowed is not held. It was sent once, and the buffer has no copy of it to
  // resend.
  EXPECT_EQ(client->held(), 1024u);
}

TEST_F(TakionLoopback, CongestionControlSendsReportsThePeerVerifies) {
  connect_with_keys();
  PacketStats stats{};
  ASSERT_EQ(packet_stats_init(&stats), ErrorCode::Success);
  packet_stats_push_generation(&stats, 90, 10);
  CongestionControl control{};
  ASSERT_EQ(
      congestion_control_start(&control, &client->takion, takion_send_congestion, &stats, 1.0, &log, 20),
      ErrorCode::Success);
  // The outcome is kept and asserted only after the stop and the cleanup. An ASSERT here would
  // return from the test while the control still used the stats and the connection.
  const bool three = peer_waits_for([&] { return peer->congestion().size() >= 3; });
  congestion_control_stop(&control);
  packet_stats_fini(&stats);
  ASSERT_TRUE(three);
  const std::vector<sim::TakionCongestionRecord> reports = peer->congestion();
  // The first report carries the 90 received and 10 lost pushed above. The second shows 0
  // received, so taking a report also clears the counts.
  EXPECT_EQ(reports[0].received, 90);
  EXPECT_EQ(reports[0].lost, 10);
  EXPECT_EQ(reports[1].received, 0);
  // Each report uses 30 key positions, the same as a 15-byte DATA payload: 0, 30, 60 and so on.
  for (size_t i = 0; i < reports.size(); i++) EXPECT_EQ(reports[i].keyPos, 30 * i);
  EXPECT_EQ(peer->badMacs(), 0u);
}

TEST_F(TakionLoopback, AChunkWhoseSendFailedArrivesByRetransmission) {
  connect_with_keys({}, [](TakionConnectInfo& info) { info.send_buffer_resend_ms = 20; });
  // Armed after the handshake, so that the failure hits the chunk below and not a handshake
  // packet.
  g_fail_next_send_on = client->takion.sock;
  uint32_t tsn = 0;
  // The caller gets an error, yet the chunk has its TSN and stays in the send buffer, from where a
  // retry delivers it. A caller that sent the payload again after this error would deliver it
  // twice.
  EXPECT_EQ(client->send({0x5e, 0x4d}, 3, &tsn), ErrorCode::Network);
  EXPECT_TRUE(logs.contains("Takion failed to send data packet: Network error"));
  ASSERT_TRUE(peer_waits_for([&] { return peer->messages().size() == 1; }));
  EXPECT_EQ(peer->messages()[0].payload, (Bytes{0x5e, 0x4d}));
  EXPECT_EQ(peer->chunks()[0].tsn, tsn);
  ASSERT_TRUE(client->events.waitForCount(TakionEventType::DataAck, 1));
  EXPECT_EQ(client->held(), 0u);
}

// --- What the peer sends, as we deliver it ---

TEST_F(TakionLoopback, VideoIsReorderedAndAMissingPacketSkippedAfter8ms) {
  connect_with_keys();
  // Packet 10 comes first and sets the starting point. 12 then has to wait until 11 fills the gap.
  for (uint16_t index : {10, 12, 11}) ASSERT_TRUE(send_av(video(index, static_cast<uint16_t>(index - 10))));
  ASSERT_TRUE(client->events.waitForCount(TakionEventType::Av, 3));
  EXPECT_EQ(av_indices(client->events.take()), (std::vector<uint16_t>{10, 11, 12}));

  ASSERT_TRUE(send_av(video(13, 3)));
  // Taken before packet 15 is sent, so the measured time can only be longer than the real wait.
  // The check below allows 7 ms for the 8 ms timeout to leave some slack.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(send_av(video(15, 5, {9, 8, 7, 6})));  // 14 never comes
  // The count carries on across take(): three packets from before plus 13 and 15 make five, while
  // the list taken next holds only the last two.
  ASSERT_TRUE(client->events.waitForCount(TakionEventType::Av, 5));
  const std::vector<RecordedEvent> events = client->events.take();
  EXPECT_EQ(av_indices(events), (std::vector<uint16_t>{13, 15}));
  EXPECT_GE(events[1].at - sent, 7ms) << "skipped before the gap was waited for";
  EXPECT_TRUE(logs.contains("Takion AV reorder timeout: skipping 1 missing packet(s) before 0xf"));
  // The payload is the peer's, encrypted at the packet's key position + 16.
  Bytes payload = events[1].bytes;
  // The client delivers video payloads still encrypted. XOR with the same key stream restores
  // them, with index 3 for the console's direction.
  sim::KeyStream(3, kHandshakeKey, kSecret).applyXor(events[1].key_pos + 16, payload);
  EXPECT_EQ(payload, (Bytes{9, 8, 7, 6}));
}

TEST_F(TakionLoopback, DataIsDeliveredInOrderAndAcknowledgedOnce) {
  connect_with_keys();
  // The peer numbers its DATA from its own tag, as the client does from its tag.
  const uint32_t first = sim::TakionConsole{}.tag;
  // The fault applies to the next send only, so the first message is overtaken by the second. The
  // client has to hold the second back and deliver both in order.
  peer->faults().next({sim::FaultKind::Reorder});
  ASSERT_TRUE(send_data(0, Bytes{0xa1}));
  ASSERT_TRUE(send_data(9, Bytes{0xb1, 0xb2}));
  ASSERT_TRUE(client->events.waitForCount(TakionEventType::Data, 2));
  const auto data = of_type(client->events.all(), TakionEventType::Data);
  EXPECT_EQ(data[0].bytes, Bytes{0xa1});
  EXPECT_EQ(data[1].bytes, (Bytes{0xb1, 0xb2}));
  EXPECT_EQ(data[1].data_type, 9u);
  ASSERT_TRUE(peer_waits_for([&] { return peer->unacknowledged() == 0; }));
  // One acknowledgement covers both messages, naming the second one's TSN.
  ASSERT_EQ(peer->dataAcks().size(), 1u);
  EXPECT_EQ(peer->dataAcks()[0].cumulativeTsn, first + 1);

  // Our DATA_ACK byte for byte, MAC aside (the peer checked it).
  std::vector<Bytes> acks;
  // The predicate may run several times while waiting, so it starts from an empty list on each
  // call. It picks out the 29-byte packets to the stream port whose chunk type, byte 13, is 3.
  const auto find_acks = [&](const std::vector<sim::Received>& received) {
    acks.clear();
    for (const sim::Received& r : received) {
      if (r.localPort == sim::kTakionStreamPort && r.bytes.size() == 29 && r.bytes[13] == 3)
        acks.push_back(r.bytes);
    }
    return !acks.empty();
  };
  ASSERT_TRUE(recorder.waitFor(find_acks, 2s));  // recorded once the peer has handled it
  ASSERT_EQ(acks.size(), 1u);
  Bytes ack = acks[0];
  // Bytes 5 to 8 hold the MAC and are blanked for the comparison. Of the rest, bytes 1 to 4 are
  // the peer's tag, the 16 is the chunk's length from byte 13 to the end (29 - 13), and 0x1c2d3e50
  // is the cumulative TSN, one past the tag.
  std::fill(ack.begin() + 5, ack.begin() + 9, 0);
  EXPECT_EQ(ack, (Bytes{0, 0x1c, 0x2d, 0x3e, 0x4f, 0,    0, 0, 0,    0, 0, 0, 0, 3, 0,
                        0, 16,   0x1c, 0x2d, 0x3e, 0x50, 0, 1, 0x90, 0, 0, 0, 0, 0}));
  EXPECT_EQ(peer->badMacs(), 0u);

  // A chunk that arrives again after its acknowledgement is dropped and not acknowledged again.
  peer->faults().next({sim::FaultKind::Duplicate});
  ASSERT_TRUE(send_data(0, Bytes{0xc1}));
  char line[64];
  snprintf(line, sizeof(line), "Takion dropping data with seq num %#x", first + 2);
  ASSERT_TRUE(logged(line));
  // Gives a second acknowledgement or a second delivery time to show up. Three messages delivered
  // and two acknowledgements sent are the totals for the whole test.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(client->events.count(TakionEventType::Data), 3u);
  EXPECT_EQ(peer->dataAcks().size(), 2u);
}

TEST_F(TakionLoopback, ABadMacIsDroppedWithoutCommittingItsKeyPosition) {
  connect_with_keys();
  peer->faults().next({sim::FaultKind::BadMac});
  // Far ahead: had it been committed, the next packet's position would widen into the next 2^32.
  ASSERT_TRUE(send_av(audio(1), 0x90000000));
  ASSERT_TRUE(logged("Takion packet MAC mismatch for packet type 0x3 with key_pos 0x90000000"));
  // This packet goes back to the peer's own low position. Had 0x90000000, which is beyond 2^31,
  // been taken as the latest position, a small one would look like a wrap and the MAC check would
  // use the wrong key stream. The single mismatch counted below shows that this did not happen.
  ASSERT_TRUE(send_av(audio(2)));
  ASSERT_TRUE(client->events.waitForCount(TakionEventType::Av, 1));
  EXPECT_EQ(av_indices(client->events.all()), std::vector<uint16_t>{2});
  EXPECT_EQ(logs.count("Takion packet MAC mismatch"), 1u);
}

TEST_F(TakionLoopback, AvPacketsWaitForTheRemoteCipherThirtyTwoAtMost) {
  start_peer();
  // The callback runs on the takion thread. It reads `owner` only once `install` is true, and the
  // test sets `install` after `owner`, so the callback never sees the null pointer.
  std::atomic<bool> install{false};
  Client* owner = nullptr;
  // The owner installs its ciphers on the takion thread, as the stream connection does when the
  // console's answer to its key exchange arrives.
  client =
      std::make_unique<Client>(address, sim::TakionConsole{}, &log, nullptr, [&](const TakionEvent& event) {
        if (event.type == TakionEventType::Data && install) owner->install_keys();
      });
  owner = client.get();
  ASSERT_TRUE(client->connected());
  peer->setKeys(kHandshakeKey, kSecret);
  // One packet more than the client will hold: 0 to 31 are kept and 32 is dropped, which is why
  // the wanted list stops at 31.
  for (uint16_t i = 0; i < 33; i++) ASSERT_TRUE(send_av(audio(i)));
  ASSERT_TRUE(logged("Should postpone a packet, but there is no space left"));
  EXPECT_EQ(logs.count("Postpone packet of size"), 32u);
  EXPECT_EQ(client->events.count(TakionEventType::Av), 0u);

  install = true;
  ASSERT_TRUE(send_data(0, Bytes{0x42}));
  ASSERT_TRUE(client->events.waitForCount(TakionEventType::Av, 32));
  const std::vector<RecordedEvent> events = client->events.all();
  // Event 0 is Connected. The DATA message comes next and its callback installs the ciphers; only
  // then are the held packets delivered, in the order they came.
  EXPECT_EQ(events[1].type, TakionEventType::Data);
  std::vector<uint16_t> want(32);
  for (uint16_t i = 0; i < 32; i++) want[i] = i;
  EXPECT_EQ(av_indices(events), want);
  EXPECT_TRUE(logs.contains("Takion flushing 32 postpone packet(s)"));
}

TEST_F(TakionLoopback, WithoutAudioHapticsStillPass) {
  connect_with_keys({}, [](TakionConnectInfo& info) { info.stream_flags = kTakionStreamFlagNoAudio; });
  ASSERT_TRUE(send_av(audio(1)));
  ASSERT_TRUE(send_av(audio(2, true)));
  ASSERT_TRUE(send_av(video(0, 0)));
  ASSERT_TRUE(client->events.waitForCount(TakionEventType::Av, 2));
  // Gives the plain audio packet, which was sent first, time to show up wrongly as a third event.
  std::this_thread::sleep_for(20ms);
  const auto av = of_type(client->events.all(), TakionEventType::Av);
  ASSERT_EQ(av.size(), 2u);
  EXPECT_TRUE(av[0].is_haptics);
  EXPECT_EQ(av[0].packet_index, 2);
  EXPECT_TRUE(av[1].is_video);
}

// --- Soak ---

// Ten seconds of about 5,000 datagrams a second from the console (video, audio, DATA) and DATA
// from us, with 5 % loss, reordering and duplicates both ways: every DATA message arrives once
// and in order on each side, and nothing is left in our send buffer at the end.
TEST_F(TakionLoopback, SoakUnderLossReorderingAndDuplicates) {
  connect_with_keys();
  // The hooks copy a policy before each call, so the dice live outside it; both the test's
  // thread and the simulator's loop roll them.
  struct Dice {
    // The lock guards the generator, which is called from two threads. The seed is fixed, but
    // which packet meets which roll still depends on how the threads interleave.
    std::mutex mutex;
    std::mt19937 random{20261217};
    sim::Fault roll() {
      std::lock_guard<std::mutex> lock(mutex);
      // Rolls 0 to 4 drop the packet, 5 to 7 reorder it and 8 and 9 duplicate it: 5, 3 and 2
      // percent. The other 90 percent pass untouched.
      const unsigned roll = random() % 100;
      if (roll < 5) return sim::Fault{sim::FaultKind::Drop};
      if (roll < 8) return sim::Fault{sim::FaultKind::Reorder, 5ms};
      if (roll < 10) return sim::Fault{sim::FaultKind::Duplicate};
      return sim::Fault{};
    }
  };
  auto dice = std::make_shared<Dice>();
  peer->faults().setPolicy([dice](const sim::Outgoing&) { return dice->roll(); });
  peer->faults().setReceivePolicy([dice](const sim::Incoming&) { return dice->roll(); });

  std::atomic<bool> running{true};
  // Written by the sender thread alone and read by the test only after the join, so it needs no
  // lock.
  std::vector<Bytes> ours;
  std::thread sender([&] {
    for (uint32_t i = 0; running; i++) {
      Bytes message = bytes_of(1 + i % 200, static_cast<uint8_t>(i));
      // The first byte is the low byte of the message's number, so a failed comparison shows which
      // message went astray. Message 250 has 1 + 250 % 200 = 51 bytes and starts with 250.
      message[0] = static_cast<uint8_t>(i);
      ASSERT_EQ(client->send(message), ErrorCode::Success);
      ours.push_back(std::move(message));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<Bytes> theirs;
  const auto end = std::chrono::steady_clock::now() + 10s;
  // Each tick sleeps at least 1 ms and sends five video packets, so ten seconds give at most about
  // 50,000. The index stays below 65,536 and can serve as the number sent at the end.
  uint16_t packet_index = 0;
  for (uint32_t tick = 0; std::chrono::steady_clock::now() < end; tick++) {
    // One millisecond's worth: five video packets and an audio packet, now and then a message.
    for (int i = 0; i < 5; i++, packet_index++) {
      send_av(video(packet_index, static_cast<uint16_t>(packet_index % 64), bytes_of(1000, 1)));
    }
    send_av(audio(static_cast<uint16_t>(tick)));
    // Every tenth tick adds a message, with lengths running 1, 11, 21 up to 91 and then starting
    // over.
    if (tick % 10 == 0) {
      Bytes message = bytes_of(1 + tick % 100, static_cast<uint8_t>(tick));
      send_data(0, message);
      theirs.push_back(std::move(message));
    }
    std::this_thread::sleep_for(1ms);
  }
  // The sender has to be joined before `ours` is read. The faults are lifted next, so the
  // remaining retries and acknowledgements get through undisturbed.
  running = false;
  sender.join();
  peer->faults().setPolicy({});
  peer->faults().setReceivePolicy({});

  // Once the last retransmissions are through, everything has arrived.
  ASSERT_TRUE(peer_waits_for([&] { return peer->messages().size() == ours.size(); }, 10s));
  std::vector<Bytes> arrived;
  for (const sim::TakionDataMessage& m : peer->messages()) arrived.push_back(m.payload);
  // Comparing the whole lists checks content, order and the absence of duplicates and losses at
  // once.
  EXPECT_EQ(arrived, ours);
  ASSERT_TRUE(client->events.waitForCount(TakionEventType::Data, theirs.size(), 10s));
  std::vector<Bytes> delivered;
  for (const RecordedEvent& e : of_type(client->events.all(), TakionEventType::Data))
    delivered.push_back(e.bytes);
  EXPECT_EQ(delivered, theirs);
  // Waits up to 5 s, since the last acknowledgements can reach us after the peer has already
  // handed over the messages.
  for (int i = 0; i < 500 && client->held() > 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client->held(), 0u);
  EXPECT_EQ(peer->badMacs(), 0u);
  EXPECT_EQ(logs.count("Takion packet MAC mismatch"), 0u);
  // Video came through in order (gaps skipped), and most of it.
  const std::vector<uint16_t> indices = [&] {
    std::vector<uint16_t> v;
    for (const RecordedEvent& e : of_type(client->events.all(), TakionEventType::Av)) {
      // Audio arrives as the same event type with an index sequence of its own, which would break
      // the order check.
      if (e.is_video) v.push_back(e.packet_index);
    }
    return v;
  }();
  for (size_t i = 1; i < indices.size(); i++) {
    // The next index must be strictly later, so a duplicate that got through fails as surely as a
    // step back. Gaps are allowed.
    ASSERT_TRUE(seq_num_16_after(indices[i], indices[i - 1])) << indices[i - 1] << " then " << indices[i];
  }
  // About 95 percent should survive the 5 percent drop rate; the limit of 80 leaves room for late
  // packets that were skipped. With 40,000 sent, more than 32,000 must arrive.
  EXPECT_GT(indices.size(), static_cast<size_t>(packet_index) * 8 / 10);
  RecordProperty("video_sent", packet_index);
  RecordProperty("video_delivered", static_cast<int>(indices.size()));
}

}  // namespace
}  // namespace core
