// The console's ends of the punched holes against a client written here by hand, on loopback: a
// shared UDP port handing datagrams to the roles that claim them, and the internet console's
// control and data ports carrying the hole's probe messages, reliable UDP, the Senkusha probe
// and the stream, with probe messages, Takion handshake packets and reliable-UDP datagrams laid
// out byte by byte.
#include "testing/console_sim/internet_console.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/tests/hand_client.h"
#include "testing/console_sim/tests/rudp_client.h"
#include "testing/console_sim/udp_responder.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(SimSharedUdpSocket, DatagramsGoToTheFirstMemberThatClaimsThemUntilItRetires) {
  sim::LoopbackAddress address;
  sim::PollLoop loop;
  sim::Recorder recorder;
  sim::FaultHooks faults;
  sim::SharedUdpSocket shared(loop, recorder, address.text(), 0);
  // Each member answers with its name and what it got.
  auto answering = [](const std::string& name) {
    return [name](sim::UdpResponder& socket, const sim::Received& d) {
      socket.reply(d, bytesOf(name + ":" + d.text()));
    };
  };
  sim::UdpResponder letters(
      loop, recorder, faults, shared,
      [](const sim::Received& d) { return !d.bytes.empty() && d.bytes[0] == 'L'; }, answering("letters"));
  sim::UdpResponder rest(loop, recorder, faults, shared, nullptr, answering("rest"));
  sim::UdpResponder never(loop, recorder, faults, shared, nullptr, answering("never"));
  EXPECT_EQ(letters.port(), shared.port());

  hand::UdpClient client(address.text());
  auto exchange = [&](const std::string& text) -> std::string {
    client.send(address.text(), shared.port(), bytesOf(text));
    const std::optional<hand::Datagram> answer = client.receive(2s);
    if (!answer) return "(nothing)";
    EXPECT_EQ(answer->fromPort, shared.port());
    return std::string(answer->bytes.begin(), answer->bytes.end());
  };
  EXPECT_EQ(exchange("L1"), "letters:L1");
  EXPECT_EQ(exchange("x1"), "rest:x1");

  // A retired member sends nothing, delayed answers included, and its claims pass on.
  letters.retire();
  letters.sendTo(client.address(), client.port(), bytesOf("late"));
  EXPECT_EQ(exchange("L2"), "rest:L2");
  rest.retire();
  never.retire();
  EXPECT_EQ(exchange("x2"), "(nothing)");

  // Every datagram is recorded once; the one nobody took is kept as unclaimed.
  const std::vector<sim::Received> unclaimed = shared.unclaimed();
  ASSERT_EQ(unclaimed.size(), 1u);
  EXPECT_EQ(unclaimed[0].text(), "x2");
  EXPECT_EQ(unclaimed[0].peerPort, client.port());
  ASSERT_TRUE(recorder.waitForCount(sim::Transport::Udp, shared.port(), 4, 2s));
  std::vector<std::string> recorded;
  for (const sim::Received& r : recorder.on(sim::Transport::Udp, shared.port())) recorded.push_back(r.text());
  EXPECT_EQ(recorded, (std::vector<std::string>{"L1", "x1", "L2", "x2"}));
}

using hand::initAckTag;
using hand::takionInit;

const sim::ProbeHashedId kClientHashedId = [] {
  sim::ProbeHashedId id;
  id.fill(0x22);
  return id;
}();
const sim::ProbeRequestId kRequestId = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5};

// A probe response answering kRequestId that names the requester as the console saw it.
void expectProbeAnswer(const std::optional<hand::Datagram>& d, const std::string& address, uint16_t port) {
  ASSERT_TRUE(d) << "no answer to the probe";
  const std::optional<sim::ProbeMessage> answer = sim::decodeProbe(d->bytes);
  ASSERT_TRUE(answer) << d->bytes.size() << " bytes";
  EXPECT_TRUE(answer->isResponse());
  EXPECT_EQ(answer->requestId, kRequestId);
  EXPECT_EQ(sim::decodeProbeAddress(*answer), (std::pair<std::string, uint16_t>{address, port}));
}

TEST(SimInternetConsole, PunchedPortsCarryProbesThenTheSenkushaProbeThenTheStream) {
  sim::LoopbackAddress address;
  sim::PollLoop loop;
  sim::Recorder recorder;
  const auto constants = sim::makeSyntheticRpConstants("internet-console-punched-test");
  std::string error;
  const auto profile = sim::loadVideoFixture(CORVEL_SOURCE_DIR, "h264_160x90_bt601.h264", &error);
  ASSERT_TRUE(profile) << error;
  sim::InternetConsoleConfig config;
  config.stream.profiles = {*profile};
  config.console.control.sessionId = std::nullopt;  // no console message of its own after the connect
  config.peer.retransmitInterval = 10s;
  config.punched = sim::PunchedHoles{};
  sim::InternetConsole console(loop, recorder, address.text(), constants, config);
  ASSERT_NE(console.controlPort(), console.dataPort());
  const Bytes request =
      hand::probeBytes(6, kClientHashedId, config.punched->hashedId, 4660, config.punched->sid, kRequestId);

  // The data hole: the prober answers the probe; the client's first Takion INIT meets the
  // Senkusha probe.
  hand::UdpClient data(address.text());
  data.send(address.text(), console.dataPort(), request);
  expectProbeAnswer(data.receive(5s), address.text(), data.port());
  data.send(address.text(), console.dataPort(), takionInit(0x11111111));
  EXPECT_EQ(initAckTag(data.receive(5s)), 0x11111111u);
  EXPECT_EQ(console.senkusha().peer().inits().size(), 1u);
  EXPECT_TRUE(console.stream().peer().inits().empty());
  EXPECT_FALSE(console.switchedToStream());

  // The control hole: probes and reliable UDP on one port; the switch message hands the data
  // port to the stream before the client can read its acknowledgement.
  hand::Client control(address.text(), console.controlPort());
  control.send(request);
  const std::optional<Bytes> controlAnswer = control.receive(5s);
  ASSERT_TRUE(controlAnswer);
  EXPECT_TRUE(sim::isProbeShaped(*controlAnswer));
  EXPECT_EQ(console.controlProber().received().size(), 1u);
  hand::connectControl(control, console.rudp(), constants);
  control.control(hand::switchMessage());
  bool switchAcknowledged = false;
  for (int i = 0; i < 2 && !switchAcknowledged; ++i) {
    const auto d = control.next();
    switchAcknowledged = !d.messages.empty() && d.messages[0].subtype == 0x02;
  }
  ASSERT_TRUE(switchAcknowledged);
  EXPECT_TRUE(console.switchedToStream());

  // From now on the stream answers Takion and the retired probe stays silent; probe messages
  // still reach the prober.
  data.send(address.text(), console.dataPort(), takionInit(0x22222222));
  EXPECT_EQ(initAckTag(data.receive(5s)), 0x22222222u);
  EXPECT_FALSE(data.receive(300ms));
  EXPECT_EQ(console.stream().peer().inits().size(), 1u);
  EXPECT_EQ(console.senkusha().peer().inits().size(), 1u);
  data.send(address.text(), console.dataPort(), request);
  expectProbeAnswer(data.receive(5s), address.text(), data.port());
  EXPECT_EQ(console.dataProber().received().size(), 2u);
  EXPECT_TRUE(console.dataSocket().unclaimed().empty());
  EXPECT_TRUE(console.controlSocket().unclaimed().empty());
}

}  // namespace
