// The reliable-UDP transport against a peer played by the test over a datagram socket pair: the
// datagrams every send operation builds, the counter, failures of the socket, the request/reply
// primitive and the HTTP exchange on top of it. Replies are queued before the call that reads
// them, so each case runs without a peer thread.
#include "console_link/core/internet/rudp.h"
#include "console_link/tests/rudp_bytes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "console_link/core/base/thread_start_hook.h"
#include "console_link/core/internet/http_recv.h"
#include "testing/console_sim/log_capture.h"

namespace core {
namespace {

using namespace rudp_bytes;

// A message header as we send it: the size word with the flags 0xC, 24 4F 24 4F, the type.
Bytes ours(size_t length, uint16_t type) {
  // The length includes the 8 header bytes and has to stay below 0x1000, or it would run into the
  // flags. A length of 22 gives the bytes C0 16.
  return be16(static_cast<uint16_t>(0xC000 | length)) + Bytes{0x24, 0x4F, 0x24, 0x4F} + be16(type);
}

// A message of the console's, data after its header.
Bytes theirs(uint16_t type, const Bytes& data) {
  // Here the length is worked out from the data: 6 bytes of data give 0xC00E. Several results
  // joined with + form one datagram with a chain of messages.
  return be16(static_cast<uint16_t>(0xC000 | (8 + data.size()))) + Bytes{0, 0, 0, 0} + be16(type) + data;
}

// Gives each test a transport from rudp_init on one end of a socket pair and keeps the other end
// as the console's. The pair preserves datagram boundaries, so one read returns exactly one send.
// The transport's resend thread is running too, which is why the shared state is read under its
// mutexes and why tests acknowledge what they leave kept.
class RudpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_init(&log_, kLogAll, sim::LogCapture::callback, &logs_);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds_), 0);
    // Noted separately because rudp_init takes the descriptor over and overwrites the variable it
    // is given.
    ownSocket_ = fds_[0];
    int sock = fds_[0];
    rudp_ = rudp_init(&sock, &log_);
    ASSERT_NE(rudp_, nullptr);
    EXPECT_EQ(sock, -1);  // taken over
    // A wait with nothing queued ends after 50 ms, which keeps the silent-console cases short:
    // three tries cost about 150 ms.
    rudp_->recv_timeout_ms = 50;
  }
  // The transport closes its own end in rudp_fini, so only the test's end is closed here, unless a
  // test has closed it already and put -1 in its place.
  void TearDown() override {
    if (rudp_ != nullptr) {
      EXPECT_EQ(rudp_fini(rudp_), ErrorCode::Success);
    }
    if (fds_[1] >= 0) close(fds_[1]);
  }

  // The value the next numbered message will carry, not the one last sent.
  uint16_t counter() {
    mutex_lock(&rudp_->counter_mutex);
    const uint16_t value = rudp_->local_counter;
    mutex_unlock(&rudp_->counter_mutex);
    return value;
  }
  void setCounter(uint16_t value) {
    mutex_lock(&rudp_->counter_mutex);
    rudp_->local_counter = value;
    mutex_unlock(&rudp_->counter_mutex);
  }
  // The next datagram the transport sent, empty when none arrives within timeout_ms.
  Bytes sent(int timeout_ms = 0) {
    // A timeout of 0 is enough after a send call, because a datagram on a local socket pair is
    // already queued when the send returns.
    pollfd pfd{fds_[1], POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) != 1) return {};
    Bytes buf(65536);
    const ssize_t n = recv(fds_[1], buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
  // Reads until nothing is queued. Besides collecting datagrams for a check, it clears the queue
  // between the cases of a loop.
  std::vector<Bytes> allSent() {
    std::vector<Bytes> all;
    for (Bytes d = sent(); !d.empty(); d = sent()) all.push_back(d);
    return all;
  }
  // Queues one datagram for the transport to read later. Replies come out in the order they were
  // queued, and each read takes one.
  void reply(const Bytes& datagram) {
    ASSERT_EQ(send(fds_[1], datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
  }
  // Sequence numbers in the order the buffer holds them. The mutex keeps the resend thread from
  // changing the packets during the walk.
  std::vector<uint16_t> kept() {
    std::vector<uint16_t> seq_nums;
    mutex_lock(&rudp_->send_buffer.mutex);
    for (size_t i = 0; i < rudp_->send_buffer.count; i++)
      seq_nums.push_back(rudp_->send_buffer.packets[i].seq_num);
    mutex_unlock(&rudp_->send_buffer.mutex);
    return seq_nums;
  }
  // The 14 bytes that init and cookie messages share: 2 of counter, 6 fixed, 4 of connection tag
  // and 2 fixed. With the header that makes the 22 seen in the expected lengths. The tag is read
  // from the transport because the test does not choose it.
  Bytes initBlock(uint16_t c) {
    return be16(c) + Bytes{0x0B, 0x01, 0x01, 0x00, 0x01, 0x00} + be32(rudp_->connection_tag) +
           Bytes{0x05, 0x82};
  }

  sim::LogCapture logs_;
  Log log_{};
  int fds_[2] = {-1, -1};
  int ownSocket_ = -1;
  Rudp* rudp_ = nullptr;
};

TEST_F(RudpTest, EachSendBuildsItsDatagram) {
  // Expected counters below are counted from this reading: init takes c, cookie c + 1, session c +
  // 2, the Ctrl Message c + 3 and the switch message c + 4.
  const uint16_t c = counter();
  ASSERT_EQ(rudp_send_init_message(rudp_), ErrorCode::Success);
  EXPECT_EQ(sent(), ours(22, 0x8030) + initBlock(c));

  const Bytes cookie = {0xC0, 0x0C, 0x1E, 0xFF, 0x00};
  ASSERT_EQ(rudp_send_cookie_message(rudp_, cookie.data(), cookie.size()), ErrorCode::Success);
  EXPECT_EQ(sent(), ours(22 + 5, 0x9030) + initBlock(c + 1) + cookie);

  const Bytes request = text("GET /sie/ps5/rp/sess/init HTTP/1.1\r\n\r\n");
  ASSERT_EQ(rudp_send_session_message(rudp_, 0x1234, request.data(), request.size()), ErrorCode::Success);
  // One datagram with two messages: a 12-byte session message with our counter and the console's,
  // then a Ctrl Message with the request. Both carry c + 2, so the pair uses up a single counter
  // value.
  EXPECT_EQ(sent(), ours(12, 0x2030) + be16(c + 2) + be16(0x1234) + ours(10 + request.size(), 0x0230) +
                        be16(c + 2) + request);

  // An Ack carries the value the next numbered message will carry and does not advance it.
  ASSERT_EQ(rudp_send_ack_message(rudp_, 0xBEEF), ErrorCode::Success);
  EXPECT_EQ(sent(), (ours(14, 0x2430) + be16(c + 3) + be16(0xBEEF) + Bytes{0x00, 0x92}));

  const Bytes payload = {0, 0, 0, 0, 0x01, 0xFE, 0, 0};
  ASSERT_EQ(rudp_send_ctrl_message(rudp_, payload.data(), payload.size()), ErrorCode::Success);
  EXPECT_EQ(sent(), ours(18, 0x0230) + be16(c + 3) + payload);

  ASSERT_EQ(rudp_send_switch_to_stream_connection_message(rudp_), ErrorCode::Success);
  const Bytes switched = sent();
  ASSERT_EQ(switched.size(), 34u);
  // The first 18 bytes are compared, header, counter and 8 bytes of payload. The 16 after them are
  // covered only by the total size of 34.
  EXPECT_EQ(Bytes(switched.begin(), switched.begin() + 18),
            (ours(34, 0x0230) + be16(c + 4) + Bytes{0x00, 0x00, 0x00, 0x10, 0x00, 0x0D, 0x00, 0x00}));
  // The size word checked without the helper: 34 is 0x22, and with the flags in front that is C0
  // 22.
  EXPECT_EQ(switched[0], 0xC0);
  EXPECT_EQ(switched[1], 0x22);

  // Five numbered sends advanced the counter five times, and the Ack between them did not.
  EXPECT_EQ(counter(), static_cast<uint16_t>(c + 5));
  // The two Ctrl Messages wait for the console's acknowledgement of counter + 1.
  EXPECT_EQ(kept(), (std::vector<uint16_t>{static_cast<uint16_t>(c + 4), static_cast<uint16_t>(c + 5)}));
  // Acknowledging the later number also removes c + 4, which lies before it.
  rudp_ack_packet(rudp_, static_cast<uint16_t>(c + 5));
  EXPECT_EQ(kept(), std::vector<uint16_t>{});
  // Each datagram was read right after its send, so a leftover here would be a send nobody asked
  // for, such as one caused by the acknowledgement.
  EXPECT_EQ(allSent(), std::vector<Bytes>{});
}

TEST_F(RudpTest, CounterStartsInRangeAndWraps) {
  // The starting value is sampled over 200 transports, since one reading would say little about
  // its range. They are made without a socket, which rudp_init accepts.
  for (int i = 0; i < 200; i++) {
    int sock = -1;
    Rudp* other = rudp_init(&sock, &log_);
    ASSERT_NE(other, nullptr);
    EXPECT_GE(other->local_counter, 511);
    EXPECT_LE(other->local_counter, 24574);
    rudp_fini(other);
  }

  // Puts the wrap between two sends: the datagrams carry 0xFFFF and 0x0000. The buffer keeps each
  // under the number after it, so 0x0000 and 0x0001.
  setCounter(0xFFFF);
  const Bytes payload = {1};
  ASSERT_EQ(rudp_send_ctrl_message(rudp_, payload.data(), payload.size()), ErrorCode::Success);
  ASSERT_EQ(rudp_send_ctrl_message(rudp_, payload.data(), payload.size()), ErrorCode::Success);
  EXPECT_EQ(sent(), ours(11, 0x0230) + be16(0xFFFF) + payload);
  EXPECT_EQ(sent(), ours(11, 0x0230) + be16(0x0000) + payload);
  EXPECT_EQ(kept(), (std::vector<uint16_t>{0x0000, 0x0001}));
}

TEST_F(RudpTest, MessagesBeyondTheSizeWordAreRefusedBeforeTakingACounter) {
  struct Case {
    const char* name;
    size_t most;  // the longest data that still fits
    size_t at;    // where the long message begins in the datagram
    ErrorCode (*send)(Rudp*, const Bytes&);
  };
  // The length has 12 bits, so a message ends at 4095 bytes including its own overhead: 10 for
  // header and counter, or 22 for a cookie message. The session row's limit concerns its second
  // message, which starts after the 12-byte first one.
  const Case cases[] = {
      {"ctrl", 4095 - 10, 0,
       [](Rudp* r, const Bytes& b) { return rudp_send_ctrl_message(r, b.data(), b.size()); }},
      {"session", 4095 - 10, 12,
       [](Rudp* r, const Bytes& b) { return rudp_send_session_message(r, 7, b.data(), b.size()); }},
      {"cookie", 4095 - 22, 0,
       [](Rudp* r, const Bytes& b) { return rudp_send_cookie_message(r, b.data(), b.size()); }},
  };
  for (const Case& c : cases) {
    const uint16_t before = counter();
    // One byte too many. The refusal has to come before a counter is taken, because a value used
    // up without a datagram would leave a gap in the numbering the console sees.
    EXPECT_EQ(c.send(rudp_, Bytes(c.most + 1, 'x')), ErrorCode::InvalidData) << c.name;
    EXPECT_EQ(counter(), before) << c.name;
    EXPECT_EQ(sent(), Bytes{}) << c.name;

    ASSERT_EQ(c.send(rudp_, Bytes(c.most, 'x')), ErrorCode::Success) << c.name;
    const Bytes datagram = sent();
    // For the session row this is 12 + 4095 = 4107 bytes. The others consist of the long message
    // alone.
    ASSERT_EQ(datagram.size(), c.at + 4095) << c.name;
    EXPECT_EQ(datagram[c.at], 0xCF) << c.name;  // 0xCFFF: the flags untouched
    EXPECT_EQ(datagram[c.at + 1], 0xFF) << c.name;
    EXPECT_EQ(counter(), static_cast<uint16_t>(before + 1)) << c.name;
  }
  // Clears the Ctrl Message kept from the first row, whose number lies before the current counter.
  rudp_ack_packet(rudp_, counter());
}

TEST_F(RudpTest, SocketFailures) {
  // A control message whose send fails is reported and still kept for resending, so the
  // counter value it took is no gap at the console.
  close(fds_[1]);
  // Stops TearDown from closing the same descriptor number a second time.
  fds_[1] = -1;
  const Bytes payload = {1, 2};
  EXPECT_EQ(rudp_send_ctrl_message(rudp_, payload.data(), payload.size()), ErrorCode::Network);
  EXPECT_TRUE(logs_.contains("Rudp raw failed to send packet: "));
  // The message took the old counter value and is kept under that value plus one, which is what
  // counter() now returns.
  EXPECT_EQ(kept(), std::vector<uint16_t>{counter()});
  // Without this the resend thread would pick the packet up again and log to the same capture that
  // is expected to stay empty further down.
  rudp_ack_packet(rudp_, counter());
  EXPECT_EQ(rudp_send_ack_message(rudp_, 1), ErrorCode::Network);

  // Without a socket every send is Disconnected, without a log line.
  int none = -1;
  Rudp* unconnected = rudp_init(&none, &log_);
  ASSERT_NE(unconnected, nullptr);
  logs_.clear();
  EXPECT_EQ(rudp_send_init_message(unconnected), ErrorCode::Disconnected);
  EXPECT_EQ(rudp_send_ctrl_message(unconnected, payload.data(), payload.size()), ErrorCode::Disconnected);
  EXPECT_EQ(unconnected->send_buffer.count, 0u);  // nothing to resend without a socket
  EXPECT_EQ(logs_.lines().size(), 0u) << logs_.dump();
  EXPECT_EQ(rudp_fini(unconnected), ErrorCode::Success);
}

TEST_F(RudpTest, FiniClosesTheSocketItTookOver) {
  // The hook is a plain function pointer and cannot capture, so the result travels through the
  // user pointer. It is atomic so that the store does not depend on which thread runs the hook.
  std::atomic<int> hooked{-1};
  thread_set_start_hook(
      [](CoreThreadType type, void* user) {
        if (type == CoreThreadType::RudpSendBuffer) static_cast<std::atomic<int>*>(user)->store(int(type));
        return 0;
      },
      &hooked);
  // A duplicate descriptor gives the second transport one of its own to close, while the fixture's
  // transport keeps using the original.
  int sock = dup(ownSocket_);
  Rudp* other = rudp_init(&sock, &log_);
  ASSERT_NE(other, nullptr);
  const int descriptor = other->socket;
  EXPECT_EQ(sock, -1);
  EXPECT_EQ(rudp_fini(other), ErrorCode::Success);
  // Asked right after the fini, before a newly opened descriptor could be given the same number.
  // errno is read next, before another call can change it.
  EXPECT_EQ(fcntl(descriptor, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  // The registered hook points at a local variable, so it has to be removed before this test
  // returns.
  thread_set_start_hook(nullptr, nullptr);
  EXPECT_EQ(hooked.load(), 6);
  EXPECT_EQ(rudp_fini(nullptr), ErrorCode::Success);
}

TEST_F(RudpTest, ReceivesWithinItsWait) {
  RudpMessage message;
  EXPECT_EQ(rudp_recv(rudp_, kRudpRecvBufferSize, &message), ErrorCode::Timeout);

  // Seven bytes, one short of a header. The datagram is consumed and reported as a network error,
  // not as a timeout.
  reply(Bytes{0xC0, 0x08, 0, 0, 0, 0, 0x24});
  EXPECT_EQ(rudp_recv(rudp_, kRudpRecvBufferSize, &message), ErrorCode::Network);
  EXPECT_TRUE(logs_.contains("Rudp recv returned less than the required 8 byte RUDP header"));

  reply(theirs(0x2430, {0x11, 0x22, 0x00, 0x07, 0x00, 0x92}));
  ASSERT_EQ(rudp_recv(rudp_, kRudpRecvBufferSize, &message), ErrorCode::Success);
  EXPECT_EQ(message.type, 0x2430);
  EXPECT_EQ(message.remote_counter, 0x1123);
  rudp_message_free(&message);

  StopPipe stop;
  ASSERT_EQ(stop_pipe_init(&stop), ErrorCode::Success);
  EXPECT_EQ(rudp_select(rudp_, &stop, 10), ErrorCode::Timeout);
  stop_pipe_stop(&stop);
  reply(theirs(0xC000, {}));
  EXPECT_EQ(rudp_select(rudp_, &stop, 10), ErrorCode::Canceled);  // a stop wins over data
  // The stop stays in force until it is reset. The refused select has read nothing, so the
  // datagram queued before is still there for the next two calls.
  stop_pipe_reset(&stop);
  ASSERT_EQ(rudp_select(rudp_, &stop, 1000), ErrorCode::Success);
  ASSERT_EQ(rudp_recv_only(rudp_, kRudpRecvBufferSize, &message), ErrorCode::Success);
  EXPECT_EQ(message.subtype, 0xC0);
  rudp_message_free(&message);
  stop_pipe_fini(&stop);
}

TEST_F(RudpTest, SendRecvFindsTheReplyBehindAnAck) {
  const uint16_t c = counter();
  const Bytes init_response = theirs(0xD000, {0, 1, 2, 3, 4, 5, 6, 7, 0xAA, 0xBB});
  // One datagram with three messages: an Ack, the wanted Init Response and a Finish. The call has
  // to look down the chain, hand out the second message as the result and drop the Ack before it.
  reply(theirs(0x2430, {0, 9, 0, 9, 0, 0x92}) + init_response + theirs(0xC000, {}));
  RudpMessage message;
  ASSERT_EQ(rudp_send_recv(rudp_, &message, nullptr, 0, 0, RudpPacketType::InitRequest,
                           RudpPacketType::InitResponse, 8, 3),
            ErrorCode::Success);
  EXPECT_EQ(message.type, 0xD000);
  // The returned data still starts with the two counter bytes. Only the 8 header bytes are skipped
  // in the expected value.
  EXPECT_EQ(Bytes(message.data, message.data + message.data_size),
            Bytes(init_response.begin() + 8, init_response.end()));
  ASSERT_NE(message.sub_message, nullptr);  // the messages after it stay attached
  EXPECT_EQ(message.sub_message->subtype, 0xC0);
  rudp_message_free(&message);
  // A single request went out, so the reply was found on the first of the three tries.
  EXPECT_EQ(allSent(), std::vector<Bytes>{ours(22, 0x8030) + initBlock(c)});
}

TEST_F(RudpTest, SendRecvRetriesWithAFreshSend) {
  const uint16_t c = counter();
  const Bytes cookie = {0xC0, 0x0C};
  // Three queued replies, one for each try: the wrong type, then one byte where at least two are
  // required, then a fitting one whose counter 0x3000 is reported as 0x3001.
  reply(theirs(0xD000, {0, 1, 2, 3, 4, 5, 6, 7}));  // not what a cookie request waits for
  reply(theirs(0xA030, {0}));                       // too small
  reply(theirs(0xA030, {0x30, 0x00}));
  RudpMessage message;
  ASSERT_EQ(rudp_send_recv(rudp_, &message, cookie.data(), cookie.size(), 0, RudpPacketType::CookieRequest,
                           RudpPacketType::CookieResponse, 2, 3),
            ErrorCode::Success);
  EXPECT_EQ(message.remote_counter, 0x3001);
  rudp_message_free(&message);
  EXPECT_TRUE(logs_.contains(
      "Expected COOKIE RESPONSE with subtype 0xA0.\nReceived unexpected RUDP message ... retrying"));
  EXPECT_TRUE(logs_.contains("Message Type: Init Response"));  // the unexpected message, printed
  EXPECT_TRUE(logs_.contains("Received message with too small of data size"));
  // Each try builds its request anew instead of repeating the old bytes, so the counter moves from
  // c to c + 2. The length 24 is the usual 22 plus two bytes of cookie.
  EXPECT_EQ(allSent(), (std::vector<Bytes>{ours(24, 0x9030) + initBlock(c) + cookie,
                                           ours(24, 0x9030) + initBlock(c + 1) + cookie,
                                           ours(24, 0x9030) + initBlock(c + 2) + cookie}));

  // A silent console: every try waits, sends afresh, then the call gives up.
  logs_.clear();
  EXPECT_EQ(rudp_send_recv(rudp_, &message, nullptr, 0, 5, RudpPacketType::Ack, RudpPacketType::Finish, 0, 2),
            ErrorCode::InvalidResponse);
  EXPECT_EQ(allSent().size(), 2u);
  EXPECT_TRUE(logs_.contains("Could not receive correct RUDP message after 2 tries"));
  EXPECT_TRUE(logs_.contains("Message Type: Finish"));
}

TEST_F(RudpTest, SendRecvMatchesCtrlMessagesBySubtype) {
  struct Case {
    uint16_t type;
    bool matches;
  };
  // The match goes by the high byte of the type: 0x02, 0x06, 0x12, 0x36 and 0x26 are taken, 0x24
  // and 0xC0 are not. The logged text names only two of them.
  for (const Case& c : {Case{0x0230, true}, Case{0x0630, true}, Case{0x1230, true}, Case{0x3630, true},
                        Case{0x2630, true}, Case{0x2430, false}, Case{0xC000, false}}) {
    logs_.clear();
    reply(theirs(c.type, {0x00, 0x01, 'o', 'k'}));
    RudpMessage message;
    // With a single try a mismatch ends the call at once instead of waiting for another reply.
    const ErrorCode err = rudp_send_recv(rudp_, &message, nullptr, 0, 2, RudpPacketType::Ack,
                                         RudpPacketType::CtrlMessage, 2, 1);
    EXPECT_EQ(err, c.matches ? ErrorCode::Success : ErrorCode::InvalidResponse) << std::hex << c.type;
    if (!c.matches) {
      EXPECT_TRUE(logs_.contains(
          "Expected CTRL MESSAGE with subtype 0x2 or 0x36.\nReceived unexpected RUDP message ... retrying"));
      EXPECT_TRUE(logs_.contains("Could not receive correct RUDP message after 1 tries"));
    }
    // Also runs after a mismatch, so rudp_send_recv has to leave the message in a state that can
    // be freed even when it fails.
    rudp_message_free(&message);
    allSent();
  }
}

TEST_F(RudpTest, SendRecvRefusals) {
  RudpMessage message;
  // No tries: nothing is sent.
  EXPECT_EQ(rudp_send_recv(rudp_, &message, nullptr, 0, 0, RudpPacketType::InitRequest,
                           RudpPacketType::InitResponse, 8, 0),
            ErrorCode::InvalidResponse);
  EXPECT_TRUE(logs_.contains("Could not receive correct RUDP message after 0 tries"));
  EXPECT_TRUE(logs_.contains("Message Type: Init Response"));
  EXPECT_EQ(allSent(), std::vector<Bytes>{});

  // A Ctrl Message is not among the requests this call can build, so it refuses before sending and
  // the three tries are not used.
  EXPECT_EQ(rudp_send_recv(rudp_, &message, nullptr, 0, 0, RudpPacketType::CtrlMessage,
                           RudpPacketType::InitResponse, 8, 3),
            ErrorCode::InvalidData);
  EXPECT_TRUE(
      logs_.contains("Selected RudpPacketType 0x0230 to send that is not supported by rudp send receive."));
  EXPECT_EQ(allSent(), std::vector<Bytes>{});

  // An unsupported reply type: the first datagram ends the call.
  reply(theirs(0x8030, {0, 0}));
  EXPECT_EQ(rudp_send_recv(rudp_, &message, nullptr, 0, 0, RudpPacketType::InitRequest,
                           RudpPacketType::InitRequest, 0, 3),
            ErrorCode::InvalidData);
  EXPECT_TRUE(logs_.contains(
      "Selected RudpPacketType 0x8030 to receive that is not supported by rudp send receive."));
  // The request had already gone out, because the reply type is examined only once a datagram has
  // arrived. The remaining tries are dropped.
  EXPECT_EQ(allSent().size(), 1u);

  // A datagram under 8 bytes ends the call at once.
  reply(Bytes{1, 2, 3});
  EXPECT_EQ(rudp_send_recv(rudp_, &message, nullptr, 0, 0, RudpPacketType::InitRequest,
                           RudpPacketType::InitResponse, 8, 3),
            ErrorCode::Network);
  EXPECT_EQ(allSent().size(), 1u);
}

TEST_F(RudpTest, HttpHeaderOverTheTransport) {
  const std::string answer = "HTTP/1.1 200 OK\r\nRP-Nonce: abc\r\n\r\nBODY";
  const std::string request = "GET /sie/ps5/rp/sess/init HTTP/1.1\r\nRP-Registkey: 00112233\r\n\r\n";
  char buf[64];
  size_t header_size = 0;
  size_t received = 0;
  // Goes in as the console's last counter and is quoted in the session message. The call then
  // overwrites it with the counter of the reply plus one, 0x0500 becoming 0x0501.
  uint16_t remote = 0x0400;

  const uint16_t c = counter();
  reply(theirs(0x2430, {0, 1, 0, 1, 0, 0x92}) + theirs(0x0230, be16(0x0500) + text(answer)));
  ASSERT_EQ(
      http_recv_http_header_rudp(rudp_, &log_, &remote, reinterpret_cast<const uint8_t*>(request.data()),
                                 request.size(), buf, sizeof buf, &header_size, &received),
      ErrorCode::Success);
  EXPECT_EQ(std::string(buf, received), answer);
  // The header size includes the blank line and leaves out the four bytes of BODY: 34 of the 38
  // received.
  EXPECT_EQ(header_size, answer.size() - 4);
  EXPECT_EQ(remote, 0x0501);
  EXPECT_EQ(allSent(), std::vector<Bytes>{ours(12, 0x2030) + be16(c) + be16(0x0400) +
                                          ours(10 + request.size(), 0x0230) + be16(c) + text(request)});
  EXPECT_EQ(logs_.lineWithText("00112233"), "");  // the dumps of what was sent leave the key out

  struct Case {
    std::string text;
    size_t buf_size;
    ErrorCode err;
    std::string line;
  };
  const std::string too_long = "Http session message response of " + std::to_string(answer.size()) +
                               " bytes doesn't fit in " + std::to_string(answer.size() - 1);
  // The answer is one byte longer than the first buffer, 38 against 37. In the second row the
  // reply holds nothing but its counter, which is treated as a closed connection. The third lacks
  // the blank line that ends a header.
  const Case cases[] = {
      {answer, answer.size() - 1, ErrorCode::BufTooSmall, too_long},
      {"", sizeof buf, ErrorCode::Disconnected, ""},
      {"HTTP/1.1 200 OK\r\n", sizeof buf, ErrorCode::InvalidResponse,
       "Http session message response has no complete header"},
  };
  for (const Case& k : cases) {
    logs_.clear();
    reply(theirs(0x0230, be16(0x0600) + text(k.text)));
    EXPECT_EQ(http_recv_http_header_rudp(rudp_, &log_, &remote, nullptr, 0, buf, k.buf_size, &header_size,
                                         &received),
              k.err)
        << k.text;
    if (!k.line.empty()) {
      EXPECT_TRUE(logs_.contains(k.line)) << logs_.dump();
    }
    // Discards the session message sent by this case, so the count after the loop starts from an
    // empty queue.
    allSent();
  }

  logs_.clear();
  EXPECT_EQ(
      http_recv_http_header_rudp(rudp_, &log_, &remote, nullptr, 0, buf, sizeof buf, &header_size, &received),
      ErrorCode::InvalidResponse);
  EXPECT_TRUE(logs_.contains("Didn't receive http session message response"));
  // Nothing was queued this time, so the session message went out once for each of three tries,
  // each waiting its 50 ms.
  EXPECT_EQ(allSent().size(), 3u);
}

}  // namespace
}  // namespace core
