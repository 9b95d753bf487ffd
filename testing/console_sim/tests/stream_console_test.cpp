// The simulated console's stream connection against a client written here by hand: a plain UDP
// socket runs the Takion handshake, sends a BIG made with OpenSSL (its own secp256k1 pair, the
// HMAC signature, the masked launch specification), acknowledges the console's DATA and checks
// what comes back byte by byte: the BANG in the clear, then everything with the console's MACs
// and AV payloads encrypted.
#include "testing/console_sim/stream_console.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/console_sim/audio_packets.h"
#include "testing/console_sim/key_stream.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/console_sim/text_codec.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using sim::takion::readBe16;
using sim::takion::readBe32;

const sim::Block16 kHandshakeKey = {0x48, 0x4b, 0x65, 0x79, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const sim::Block16 kSessionKey = {0x53, 0x4b, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const sim::Block16 kIvSeed = {0x49, 0x56, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint32_t kClientTag = 0x51525354;

Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The client's ECDH pair and signature, straight from OpenSSL.
struct ClientKeys {
  ClientKeys() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1");
    publicKey.resize(65);
    size_t length = 0;
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, publicKey.data(), 65,
                                              &length),
              1);
  }
  ~ClientKeys() { EVP_PKEY_free(key); }

  Bytes signature(const sim::Block16& handshakeKey) const {
    Bytes out(32);
    unsigned length = 0;
    HMAC(EVP_sha256(), handshakeKey.data(), 16, publicKey.data(), publicKey.size(), out.data(), &length);
    return out;
  }

  // The shared secret with the console's key, or empty.
  Bytes derive(const Bytes& consoleKey) const {
    EVP_PKEY* peer = EVP_PKEY_new();
    EVP_PKEY_copy_parameters(peer, key);
    Bytes secret;
    if (EVP_PKEY_set1_encoded_public_key(peer, consoleKey.data(), consoleKey.size()) == 1) {
      EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
      size_t length = 32;
      secret.resize(32);
      if (EVP_PKEY_derive_init(context) != 1 || EVP_PKEY_derive_set_peer(context, peer) != 1 ||
          EVP_PKEY_derive(context, secret.data(), &length) != 1 || length != 32)
        secret.clear();
      EVP_PKEY_CTX_free(context);
    }
    EVP_PKEY_free(peer);
    return secret;
  }

  EVP_PKEY* key = nullptr;
  Bytes publicKey;
};

// The launch specification a PS5 client writes for 1920 x 1080 at 60 fps, H.264.
std::string launchSpecText(const sim::Block16& handshakeKey) {
  return R"({"sessionId":"sessionId4321","streamResolutions":[{"resolution":{"width":1920,"height":1080},)"
         R"("maxFps":60,"score":10}],"network":{"bwKbpsSent":15000,"bwLoss":0.001000,"mtu":1454,"rtt":1,)"
         R"("ports":[53,2053]},"slotId":1,"appSpecification":{"minFps":30,"minBandwidth":0,"extTitleId":"ps3",)"
         R"("version":1,"timeLimit":1,"startTimeout":100,"afkTimeout":100,"afkTimeoutDisconnect":100},)"
         R"("konan":{"ps3AccessToken":"accessToken","ps3RefreshToken":"refreshToken"},)"
         R"("requestGameSpecification":{"model":"bravia_tv","platform":"android","audioChannels":"5.1",)"
         R"("language":"sp","acceptButton":"X","connectedControllers":["xinput","ds3","ds4"],)"
         R"("yuvCoefficient":"bt601","videoEncoderProfile":"hw4.1","audioEncoderProfile":"audio1",)"
         R"("adaptiveStreamMode": "resize"},"userProfile":{"onlineId":"psnId","npId":"npId","region":"US",)"
         R"("languagesUsed":["en","jp"]},"videoCodec":"avc","dynamicRange":"SDR","handshakeKey":")" +
         sim::base64Text(handshakeKey) + R"("})";
}

// What a client puts in `launch_spec`: the text and its NUL XORed with the cipher's output for
// zero bytes at a counter, in Base64.
std::string maskLaunchSpec(const sim::RpCipher& cipher, const std::string& text, uint64_t counter = 0) {
  Bytes bytes(text.begin(), text.end());
  bytes.push_back(0);
  const Bytes stream = cipher.encrypt(counter, Bytes(bytes.size(), 0));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= stream[i];
  return sim::base64Text(bytes);
}

// A datagram from the console, as the client took it.
struct ConsoleData {
  uint32_t tsn = 0;
  uint16_t channel = 0;
  uint8_t dataType = 0;
  Bytes payload;
  bool macZero = false;  // sent in the clear (MAC and key position 0)
};
struct ConsoleAv {
  Bytes header;
  Bytes payload;      // decrypted
  size_t dataBefore;  // DATA messages the client had taken when this arrived
};

// A hand-made Takion client on a connected UDP socket.
class HandClient {
 public:
  explicit HandClient(const sim::LoopbackAddress& address) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = address.sockaddr(sim::kTakionStreamPort);
    EXPECT_EQ(connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  }
  ~HandClient() { close(fd_); }

  void send(const Bytes& bytes) {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  }
  // The next datagram, or none (errno tells a refused port from silence).
  std::optional<Bytes> receive(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    Bytes buffer(65536);
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

  void handshake() {
    send(join({Bytes(13, 0),
               {0x01, 0x00, 0x00, 0x14},
               be32(kClientTag),
               {0x00, 0x01, 0x90, 0x00},
               {0x00, 0x64, 0x00, 0x64},
               be32(kClientTag)}));
    const auto initAck = receive(2s);
    ASSERT_TRUE(initAck && initAck->size() == 65);
    consoleTag_ = readBe32(*initAck, 17);
    send(join({{0x00},
               be32(consoleTag_),
               Bytes(8, 0),
               {0x0a, 0x00, 0x00, 0x24},
               Bytes(initAck->begin() + 33, initAck->end())}));
    const auto cookieAck = receive(2s);
    ASSERT_TRUE(cookieAck && cookieAck->size() == 17 && (*cookieAck)[13] == 0x0b);
  }

  void setKeys(const Bytes& shared) {
    std::array<uint8_t, 32> s{};
    std::copy(shared.begin(), shared.end(), s.begin());
    local_.emplace(2, kHandshakeKey, s);
    remote_.emplace(3, kHandshakeKey, s);
  }
  bool hasKeys() const { return remote_.has_value(); }

  // One DATA chunk (a first piece carries the data type, a continuation none), MAC'd with keys.
  void sendChunk(uint16_t channel, std::optional<uint8_t> dataType, const Bytes& payload, uint8_t flags) {
    const size_t length = 12 + (dataType ? 1 : 0) + payload.size();
    Bytes datagram = join({{0x00},
                           be32(consoleTag_),
                           Bytes(4, 0),
                           be32(static_cast<uint32_t>(keyPos_)),
                           {0x00, flags, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)},
                           be32(tsn_++),
                           {static_cast<uint8_t>(channel >> 8), static_cast<uint8_t>(channel), 0, 0}});
    if (dataType) datagram.push_back(*dataType);
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    sign(datagram, payload.size());
    send(datagram);
  }
  void sendMessage(uint16_t channel, const Bytes& payload) { sendChunk(channel, 0, payload, 1); }

  // One feedback packet (type 1 history, 6 state): the 12-byte header with the key position at
  // byte 4 and the MAC at byte 8, the payload encrypted at the key position + 16.
  void sendFeedback(uint8_t type, uint16_t sequence, uint8_t countByte, const Bytes& payload) {
    Bytes datagram =
        join({{type, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence), countByte},
              be32(static_cast<uint32_t>(keyPos_)),
              Bytes(4, 0)});
    Bytes body = payload;
    if (local_) local_->applyXor(keyPos_ + 16, body);
    datagram.insert(datagram.end(), body.begin(), body.end());
    if (local_) {
      const sim::Tag4 tag = local_->tag(keyPos_, datagram);
      std::copy(tag.begin(), tag.end(), datagram.begin() + 8);
    }
    const size_t length = datagram.size() + 4;
    keyPos_ += length + length % 16;
    send(datagram);
  }

  // Receives for `wait` or until done(): acknowledges the console's DATA, keeps each TSN once,
  // checks MACs once the keys are set and decrypts AV payloads.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds wait = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (auto datagram = receive(left)) take(*datagram);
    }
    return true;
  }

  std::vector<ConsoleData> data;  // in TSN order of arrival, each TSN once
  std::vector<ConsoleAv> av;
  size_t badMacs = 0;

  std::vector<sim::stream::StreamMessage> messages() const {
    std::vector<sim::stream::StreamMessage> out;
    for (const ConsoleData& d : data) {
      if (d.dataType != 0) continue;
      if (auto m = sim::stream::decode(d.payload)) out.push_back(*m);
    }
    return out;
  }

 private:
  // MACs a message datagram at the current key position (MAC and key position zeroed while the
  // tag is made) and moves the position on by what `length` bytes use.
  void sign(Bytes& datagram, size_t length) {
    if (!local_) return;
    Bytes copy = datagram;
    std::fill_n(copy.begin() + 5, 8, 0);
    const sim::Tag4 tag = local_->tag(keyPos_, copy);
    std::copy(tag.begin(), tag.end(), datagram.begin() + 5);
    keyPos_ += length + length % 16;
  }

  bool verified(const Bytes& datagram, size_t macAt, size_t keyPosAt, bool zeroKeyPos) {
    if (!remote_) return true;
    Bytes copy = datagram;
    std::fill_n(copy.begin() + static_cast<ptrdiff_t>(macAt), 4, 0);
    const uint64_t keyPos = readBe32(datagram, keyPosAt);
    if (zeroKeyPos) std::fill_n(copy.begin() + static_cast<ptrdiff_t>(keyPosAt), 4, 0);
    const sim::Tag4 tag = remote_->tag(keyPos, copy);
    if (std::equal(tag.begin(), tag.end(), datagram.begin() + static_cast<ptrdiff_t>(macAt))) return true;
    ++badMacs;
    return false;
  }

  void take(const Bytes& datagram) {
    const uint8_t type = datagram[0] & 0x0f;
    if (type == 2 || type == 3) {
      if (!verified(datagram, 10, 14, false)) return;
      const size_t header = type == 2 ? 21 : 20;  // version 12: audio has its marker byte
      ConsoleAv packet{Bytes(datagram.begin(), datagram.begin() + header),
                       Bytes(datagram.begin() + header, datagram.end()), data.size()};
      if (remote_) remote_->applyXor(readBe32(datagram, 14) + 16, packet.payload);
      av.push_back(std::move(packet));
      return;
    }
    if (type != 0 || datagram[13] != 0x00) return;  // DATA_ACKs and the rest need nothing
    const bool clear =
        std::all_of(datagram.begin() + 5, datagram.begin() + 13, [](uint8_t b) { return b == 0; });
    if (!clear && !verified(datagram, 5, 9, true)) return;
    const uint32_t tsn = readBe32(datagram, 17);
    if (std::none_of(data.begin(), data.end(), [&](const ConsoleData& d) { return d.tsn == tsn; })) {
      data.push_back(
          {tsn, readBe16(datagram, 21), datagram[25], Bytes(datagram.begin() + 26, datagram.end()), clear});
      acceptBang(data.back());
    }
    Bytes ack = join({{0x00},
                      be32(consoleTag_),
                      Bytes(4, 0),
                      be32(static_cast<uint32_t>(keyPos_)),
                      {0x03, 0x00, 0x00, 0x10},
                      be32(tsn),
                      {0x00, 0x01, 0x90, 0x00, 0, 0, 0, 0}});
    if (local_) {
      sign(ack, 29);
    }
    send(ack);
  }

  // As a client does before it acknowledges an accepted BANG: the secret and both key streams.
  void acceptBang(const ConsoleData& d) {
    if (d.dataType != 0 || remote_) return;
    const auto message = sim::stream::decode(d.payload);
    if (!message || message->type != sim::stream::kBang || !message->bang) return;
    const sim::stream::BangPayload& bang = *message->bang;
    if (!bang.versionAccepted || !bang.encryptedKeyAccepted || !bang.ecdhPubKey || !bang.ecdhSig) return;
    secret = keys.derive(*bang.ecdhPubKey);
    if (secret.size() == 32) setKeys(secret);
  }

  int fd_ = -1;
  uint32_t consoleTag_ = 0;
  uint32_t tsn_ = kClientTag;
  uint64_t keyPos_ = 0;
  std::optional<sim::KeyStream> local_;
  std::optional<sim::KeyStream> remote_;

 public:
  ClientKeys keys;
  Bytes secret;  // from the accepted BANG
};

class StreamConsoleTest : public ::testing::Test {
 protected:
  StreamConsoleTest()
      : constants_(sim::makeSyntheticRpConstants("stream-console-test")),
        cipher_(constants_, 1000100, kSessionKey, kIvSeed) {
    std::string error;
    auto profile = sim::loadVideoFixture(CORVEL_SOURCE_DIR, "h264_160x90_bt601.h264", &error);
    EXPECT_TRUE(profile.has_value()) << error;
    if (profile) config_.profiles = {*profile};
    config_.handshakeKey = kHandshakeKey;
    config_.sessionId = "session-7";
    config_.video.unitSize = 300;
  }

  std::unique_ptr<sim::StreamConsole> start() {
    return std::make_unique<sim::StreamConsole>(loop_, recorder_, address_.text(), cipher_, config_);
  }

  // The BIG of a PS5 client: version 12, the session id, the masked launch specification, four
  // zero bytes, the client's key and its signature.
  sim::stream::StreamMessage big(const HandClient& client) const {
    sim::stream::StreamMessage message;
    message.type = sim::stream::kBig;
    sim::stream::BigPayload& payload = message.big.emplace();
    payload.clientVersion = 12;
    payload.sessionId = "session-7";
    payload.launchSpec = maskLaunchSpec(cipher_, launchSpecText(kHandshakeKey));
    payload.encryptedKey = Bytes(4, 0);
    payload.ecdhPubKey = client.keys.publicKey;
    payload.ecdhSig = client.keys.signature(kHandshakeKey);
    return message;
  }

  sim::LoopbackAddress address_;
  sim::PollLoop loop_;
  sim::Recorder recorder_;
  sim::RpConstants constants_;
  sim::RpCipher cipher_;
  sim::StreamConsoleConfig config_;
};

// The whole exchange of a PS5 client: the BIG as the console read it, the BANG in the clear with
// a key that gives the client the console's secret, then the STREAM_INFO and the stream under
// the console's MACs, encrypted where it must be, and the client's own messages decoded.
TEST_F(StreamConsoleTest, AnswersASoundBigAndStreamsUnderTheExchangedKeys) {
  auto console = start();
  HandClient client(address_);
  client.handshake();
  const sim::stream::StreamMessage sent = big(client);
  const Bytes bigBytes = sim::stream::encode(sent);
  client.sendMessage(1, bigBytes);
  ASSERT_TRUE(client.pump([&] { return client.messages().size() >= 2; }));

  const auto bigs = console->bigs();
  ASSERT_EQ(bigs.size(), 1u);
  EXPECT_EQ(bigs[0].problems, std::vector<std::string>{});
  EXPECT_EQ(bigs[0].launchSpec, launchSpecText(kHandshakeKey));
  EXPECT_TRUE(bigs[0].launchSpecTerminated);
  EXPECT_EQ(bigs[0].big, sent.big);
  EXPECT_EQ(bigs[0].pieces, (std::vector<sim::BigPiece>{{bigBytes.size(), 1}}));
  EXPECT_EQ(bigs[0].values.width, 1920u);
  EXPECT_EQ(bigs[0].values.rtt, 1u);
  EXPECT_EQ(bigs[0].values.videoCodec, "avc");
  EXPECT_EQ(bigs[0].values.adaptiveStreamMode, "resize");

  // The BANG: in the clear, both accepted, the console's key signed with the handshake key.
  const auto messages = client.messages();
  ASSERT_EQ(messages[0].type, sim::stream::kBang);
  EXPECT_TRUE(client.data[0].macZero);
  EXPECT_EQ(client.data[0].channel, 1);
  const sim::stream::BangPayload& bang = *messages[0].bang;
  EXPECT_TRUE(bang.versionAccepted && bang.encryptedKeyAccepted);
  EXPECT_EQ(*bang.ecdhPubKey, console->consolePublicKey());
  ASSERT_EQ(bang.ecdhPubKey->size(), 65u);
  EXPECT_EQ((*bang.ecdhPubKey)[0], 0x04);
  const auto signature = sim::hmacSha256(kHandshakeKey, *bang.ecdhPubKey);
  EXPECT_EQ(*bang.ecdhSig, Bytes(signature.begin(), signature.end()));
  ASSERT_EQ(client.secret.size(), 32u);
  const auto consoleSecret = console->secret();
  ASSERT_TRUE(consoleSecret.has_value());
  EXPECT_EQ(client.secret, Bytes(consoleSecret->begin(), consoleSecret->end()));
  EXPECT_TRUE(console->keysInstalled());

  // The STREAM_INFO, MAC'd: the fixture's size and parameter sets, the audio header.
  EXPECT_FALSE(client.data[1].macZero);
  ASSERT_EQ(messages[1].type, sim::stream::kStreamInfo);
  const sim::stream::StreamInfoPayload& info = *messages[1].streamInfo;
  ASSERT_EQ(info.resolutions.size(), 1u);
  EXPECT_EQ(info.resolutions[0].width, 160u);
  EXPECT_EQ(info.resolutions[0].height, 90u);
  EXPECT_EQ(info.resolutions[0].videoHeader, config_.profiles[0].header);
  EXPECT_EQ(info.audioHeader, (Bytes{2, 16, 0, 0, 0xbb, 0x80, 0, 0, 0x01, 0xe0, 0, 0, 0, 1}));
  EXPECT_EQ(console->streamInfosSent(), 1u);

  // The client's answers, MAC'd with its key stream, recorded decoded.
  client.sendMessage(9, {0x08, 0x0e});
  sim::stream::StreamMessage controller;
  controller.type = sim::stream::kControllerConnection;
  controller.controllerConnection.emplace().connected = true;
  controller.controllerConnection->controllerType = 6;
  client.sendMessage(1, sim::stream::encode(controller));
  client.sendMessage(1, {0x08, 0x03});
  client.sendMessage(2, {0x08, 0x19});
  ASSERT_TRUE(console->waitFor([&] { return console->clientMessages().size() == 5; }, 3s));
  const auto received = console->clientMessages();
  EXPECT_EQ(received[1].channel, 9);
  EXPECT_EQ(received[1].message->type, sim::stream::kStreamInfoAck);
  EXPECT_EQ(received[2].message->controllerConnection->controllerType, 6u);
  EXPECT_EQ(console->clientMessages(sim::stream::kHeartbeat).size(), 1u);
  EXPECT_EQ(console->clientMessages(sim::stream::kIdrRequest).at(0).channel, 2);
  EXPECT_EQ(console->peer().badMacs(), 0u);

  // The stream: a video frame with one unit lost, an audio and a haptics packet, then the data
  // types and messages the console sends.
  const std::vector<uint16_t> lost = {1};
  const auto frame = console->sendVideoFrame(0, 0, lost);
  ASSERT_TRUE(frame.has_value());
  const auto audio = console->sendAudio();
  ASSERT_TRUE(audio.has_value());
  const std::vector<Bytes> haptics = {Bytes(8, 0x11), Bytes(8, 0x22)};
  ASSERT_TRUE(console->sendHaptics(haptics).has_value());
  EXPECT_EQ(console->nextHapticsFrameIndex(), 3);
  const Bytes rumble = {0, 0x40, 0x80};
  const Bytes padInfo(25, 0x01);
  const Bytes triggers(25, 0x02);
  ASSERT_TRUE(console->sendRumble(rumble));
  ASSERT_TRUE(console->sendPadInfo(padInfo));
  ASSERT_TRUE(console->sendTriggerEffects(triggers));
  ASSERT_TRUE(console->sendConnectionQuality({}));
  ASSERT_TRUE(console->sendDisconnect("Server shutting down"));
  const size_t videoPackets = frame->units.slots() - 1;
  ASSERT_TRUE(client.pump([&] { return client.av.size() == videoPackets + 2 && client.data.size() == 7; }));

  for (size_t i = 0, slot = 0; i < videoPackets; ++i, ++slot) {
    if (slot == 1) ++slot;
    EXPECT_EQ(client.av[i].payload, frame->units.payload(slot)) << "slot " << slot;
  }
  EXPECT_EQ(client.av[videoPackets].payload, audio->payload);
  EXPECT_EQ(client.av[videoPackets + 1].payload, join({haptics[0], haptics[1]}));
  EXPECT_EQ(client.av[videoPackets + 1].header[19], 2);  // the haptics marker
  const std::vector<std::pair<uint8_t, Bytes>> expected = {{7, rumble}, {9, padInfo}, {11, triggers}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(client.data[2 + i].dataType, expected[i].first);
    EXPECT_EQ(client.data[2 + i].payload, expected[i].second);
  }
  const auto last = client.messages();
  EXPECT_EQ(last[2].type, sim::stream::kConnectionQuality);
  EXPECT_EQ(last[2].connectionQuality, sim::stream::ConnectionQualityPayload{});
  EXPECT_EQ(last[3].disconnect->reason, "Server shutting down");
  EXPECT_EQ(client.badMacs, 0u);
}

// A BIG with a fault is answered by one BANG that refuses both, and the record says why.
TEST_F(StreamConsoleTest, RefusesAFaultyBigAndSaysWhy) {
  struct Case {
    const char* name;
    std::function<void(sim::stream::BigPayload&, const HandClient&)> spoil;
    const char* problem;
  };
  const Case cases[] = {
      {"version", [](auto& big, auto&) { big.clientVersion = 9; }, "client_version 9, expected 12"},
      {"session", [](auto& big, auto&) { big.sessionId = "other"; },
       "session_id \"other\", expected \"session-7\""},
      {"encrypted key",
       [](auto& big, auto&) {
         big.encryptedKey = {0, 0, 0, 1};
       },
       "encrypted_key is not four zero bytes"},
      {"counter",
       [&](auto& big, auto&) { big.launchSpec = maskLaunchSpec(cipher_, launchSpecText(kHandshakeKey), 1); },
       "launch_spec text is not terminated by its one NUL"},
      {"handshake key",
       [&](auto& big, auto&) {
         sim::Block16 other = kHandshakeKey;
         other[0] ^= 1;
         big.launchSpec = maskLaunchSpec(cipher_, launchSpecText(other));
       },
       "launch_spec handshakeKey differs from the session's"},
      {"signature", [](auto& big, auto&) { big.ecdhSig->at(31) ^= 1; },
       "ecdh_sig is not HMAC-SHA256 of the key with the handshake key"},
      {"point", [](auto& big, auto&) { big.ecdhPubKey->at(64) ^= 1; }, "ecdh_pub_key: not a secp256k1 point"},
      {"no key", [](auto& big, auto&) { big.ecdhPubKey.reset(); }, "no ecdh_pub_key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto console = start();
    HandClient client(address_);
    client.handshake();
    sim::stream::StreamMessage message = big(client);
    c.spoil(*message.big, client);
    client.sendMessage(1, sim::stream::encode(message));
    ASSERT_TRUE(client.pump([&] { return !client.messages().empty(); }));
    ASSERT_TRUE(console->waitFor([&] { return console->answerDone(); }, 2s));
    const auto bigs = console->bigs();
    ASSERT_EQ(bigs.size(), 1u);
    EXPECT_NE(std::find(bigs[0].problems.begin(), bigs[0].problems.end(), c.problem), bigs[0].problems.end())
        << ::testing::PrintToString(bigs[0].problems);
    const auto bang = client.messages().at(0).bang;
    EXPECT_FALSE(bang->versionAccepted);
    EXPECT_FALSE(bang->encryptedKeyAccepted);
    EXPECT_FALSE(client.pump([&] { return client.messages().size() > 1; }, 100ms));
    EXPECT_FALSE(console->keysInstalled());
  }
}

// Scripted answers, as the client takes them: each message's type, whether it came in the clear,
// and what the BANGs and STREAM_INFOs say.
TEST_F(StreamConsoleTest, RunsScriptedAnswersOneAtATime) {
  using sim::BangAnswer;
  using sim::StreamInfoForm;
  struct Case {
    const char* name;
    std::vector<sim::StreamStep> steps;
    std::vector<uint32_t> types;
    std::vector<bool> clear;
    std::function<void(const std::vector<sim::stream::StreamMessage>&, const std::vector<ConsoleData>&)>
        check;
  };
  const Case cases[] = {
      {"early", {sim::streamInfo(), sim::bang()}, {13, 1}, {true, true}, nullptr},
      {"early twice",
       {sim::streamInfo(), sim::streamInfo(), sim::bang()},
       {13, 13, 1},
       {true, true, true},
       nullptr},
      {"twice",
       {sim::bang(), sim::streamInfo(), sim::streamInfo()},
       {1, 13, 13},
       {true, false, false},
       nullptr},
      {"refused then accepted",
       {sim::bang(BangAnswer::RefuseVersion), sim::bang(), sim::streamInfo()},
       {1, 1, 13},
       {true, true, false},
       [](const auto& m, const auto&) {
         EXPECT_FALSE(m[0].bang->versionAccepted);
         EXPECT_TRUE(m[0].bang->encryptedKeyAccepted);
         EXPECT_TRUE(m[1].bang->versionAccepted);
       }},
      {"second bang", {sim::bang(), sim::bang()}, {1, 1}, {true, false}, nullptr},
      {"refusals",
       {sim::bang(BangAnswer::RefuseEncryptedKey), sim::bang(BangAnswer::RefuseBoth),
        sim::bang(BangAnswer::WithoutKey), sim::bang(BangAnswer::WithoutSignature),
        sim::bang(BangAnswer::KeyOffCurve), sim::bang(BangAnswer::OverlongSignature)},
       {1, 1, 1, 1, 1, 1},
       {true, true, true, true, true, true},
       [](const auto& m, const auto&) {
         EXPECT_FALSE(m[0].bang->encryptedKeyAccepted);
         EXPECT_TRUE(m[0].bang->versionAccepted);
         EXPECT_FALSE(m[1].bang->encryptedKeyAccepted || m[1].bang->versionAccepted);
         EXPECT_FALSE(m[2].bang->ecdhPubKey.has_value());
         EXPECT_TRUE(m[2].bang->ecdhSig.has_value());
         EXPECT_FALSE(m[3].bang->ecdhSig.has_value());
         EXPECT_EQ(m[4].bang->ecdhPubKey->size(), 65u);
         EXPECT_TRUE(ClientKeys().derive(*m[4].bang->ecdhPubKey).empty());
         EXPECT_EQ(m[5].bang->ecdhSig->size(), 33u);
       }},
      {"overlong key",
       {sim::bang(BangAnswer::OverlongKey)},
       {1},
       {true},
       [](const auto& m, const auto&) { EXPECT_EQ(m[0].bang->ecdhPubKey->size(), 129u); }},
      {"malformed stream infos",
       {sim::bang(), sim::streamInfo(StreamInfoForm::ShortAudioHeader),
        sim::streamInfo(StreamInfoForm::NineResolutions), sim::streamInfo(StreamInfoForm::WithoutPayload)},
       {1, 13, 13, 13},
       {true, false, false, false},
       [](const auto& m, const auto&) {
         EXPECT_EQ(m[1].streamInfo->audioHeader.size(), 13u);
         EXPECT_EQ(m[2].streamInfo->resolutions.size(), 9u);
         EXPECT_FALSE(m[3].streamInfo.has_value());
       }},
      {"a raw message", {sim::bang(), sim::rawMessage({0x08, 0x10})}, {1, 16}, {true, false}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.answer = c.steps;
    auto console = start();
    HandClient client(address_);
    client.handshake();
    client.sendMessage(1, sim::stream::encode(big(client)));
    ASSERT_TRUE(client.pump([&] { return client.data.size() >= c.types.size(); }));
    ASSERT_TRUE(console->waitFor([&] { return console->answerDone(); }, 2s));
    EXPECT_FALSE(client.pump([&] { return client.data.size() > c.types.size(); }, 100ms));
    const auto messages = client.messages();
    ASSERT_EQ(messages.size(), c.types.size());
    for (size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i].type, c.types[i]) << i;
      EXPECT_EQ(client.data[i].macZero, c.clear[i]) << i;
    }
    if (c.check) c.check(messages, client.data);
    // Keys come with the first accepted BANG only; nothing the client sent was refused.
    const auto bangs = console->bangs();
    const bool accepting = std::any_of(c.steps.begin(), c.steps.end(), [](const sim::StreamStep& s) {
      return s.kind == sim::StreamStep::Kind::Bang && s.bang == BangAnswer::Accept;
    });
    EXPECT_EQ(std::count_if(bangs.begin(), bangs.end(), [](const auto& b) { return b.installedKeys; }),
              accepting ? 1 : 0);
    EXPECT_EQ(console->keysInstalled(), accepting);
    EXPECT_EQ(console->peer().badMacs(), 0u);
    EXPECT_EQ(client.badMacs, 0u);
  }
}

TEST_F(StreamConsoleTest, AStreamInfoWithoutItsVideoHeaderDoesNotDecode) {
  auto console = start();
  std::string why;
  EXPECT_FALSE(sim::stream::decode(console->streamInfoBytes(sim::StreamInfoForm::NoVideoHeader), &why));
  EXPECT_NE(why.find("missing required field 3"), std::string::npos) << why;
  EXPECT_TRUE(sim::stream::decode(console->streamInfoBytes()));
}

// A pause holds the next step back; a BIG in pieces is joined and its pieces recorded.
TEST_F(StreamConsoleTest, PausesAndRecordsTheBigsPieces) {
  config_.answer = {sim::bang(), sim::pause(300ms), sim::streamInfo()};
  auto console = start();
  HandClient client(address_);
  client.handshake();
  const Bytes whole = sim::stream::encode(big(client));
  ASSERT_GT(whole.size(), 1001u);
  client.sendChunk(1, 0, Bytes(whole.begin(), whole.begin() + 500), 0);
  client.sendChunk(1, std::nullopt, Bytes(whole.begin() + 500, whole.begin() + 1001), 0);
  client.sendChunk(1, std::nullopt, Bytes(whole.begin() + 1001, whole.end()), 1);
  ASSERT_TRUE(client.pump([&] { return client.data.size() == 1; }));
  const auto bangAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.pump([&] { return client.data.size() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - bangAt, 250ms);
  const auto bigs = console->bigs();
  ASSERT_EQ(bigs.size(), 1u);
  EXPECT_EQ(bigs[0].problems, std::vector<std::string>{});
  EXPECT_EQ(bigs[0].pieces, (std::vector<sim::BigPiece>{{500, 0}, {501, 0}, {whole.size() - 1001, 1}}));
}

// Closing the port mid-stream: the client's next datagram meets a closed port, and what the
// console recorded stays readable.
TEST_F(StreamConsoleTest, ClosingThePortRefusesTheClient) {
  auto console = start();
  HandClient client(address_);
  client.handshake();
  client.sendMessage(1, sim::stream::encode(big(client)));
  ASSERT_TRUE(client.pump([&] { return client.data.size() == 2; }));
  console->closePort();
  EXPECT_TRUE(console->closed());
  EXPECT_FALSE(console->sendAudio().has_value());
  EXPECT_FALSE(console->sendDisconnect("late"));
  client.sendMessage(1, {0x08, 0x03});
  EXPECT_FALSE(client.receive(200ms).has_value());
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(console->clientMessages().size(), 1u);
}

// The power of one frequency in a signal (Goertzel).
double tonePower(const std::vector<double>& samples, double frequency, double rate) {
  const double coefficient = 2 * std::cos(2 * M_PI * frequency / rate);
  double previous = 0, beforePrevious = 0;
  for (double sample : samples) {
    const double current = sample + coefficient * previous - beforePrevious;
    beforePrevious = previous;
    previous = current;
  }
  return previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
}

// The live stream, as the client takes it: after the STREAM_INFO, the fixture's frames looped
// under running frame indices at the 60 fps the launch specification asked for, and the Opus
// tone with 440 Hz on the left and 1 kHz on the right; it stops when asked, and refuses to start
// without a client, for a profile that does not exist, or once the port is closed.
TEST_F(StreamConsoleTest, StreamsTheLoopedFixtureAndTheToneAtTheRequestedRate) {
  auto console = start();
  EXPECT_FALSE(console->startLiveStream());  // no client yet
  console.reset();
  config_.live = sim::LiveStreamConfig{};
  console = start();
  const sim::VideoProfileStream& profile = config_.profiles[0];
  const size_t loop = profile.frames.size();
  ASSERT_GE(loop, 2u);
  HandClient client(address_);
  client.handshake();
  client.sendMessage(1, sim::stream::encode(big(client)));

  // Frames whose every source unit came, by frame index; the tone's frames by frame index.
  std::map<uint16_t, std::map<uint16_t, Bytes>> units;
  std::map<uint16_t, size_t> sourceUnits;
  std::map<uint16_t, Bytes> opus;
  size_t seen = 0;
  const auto take = [&] {
    for (; seen < client.av.size(); ++seen) {
      const ConsoleAv& packet = client.av[seen];
      const uint16_t frameIndex = readBe16(packet.header, 3);
      const uint32_t unitWord = readBe32(packet.header, 5);
      if ((packet.header[0] & 0x0f) == 2) {
        EXPECT_GE(packet.dataBefore, 2u) << "video before the STREAM_INFO";
        const auto total = static_cast<uint16_t>((unitWord >> 10 & 0x7ff) + 1);
        const auto fec = static_cast<uint16_t>(unitWord & 0x3ff);
        sourceUnits[frameIndex] = total - fec;
        units[frameIndex][static_cast<uint16_t>(unitWord >> 21)] = packet.payload;
      } else if (packet.header[19] == 0) {
        const size_t unitSize = packet.header[7];
        opus[frameIndex] =
            Bytes(packet.payload.begin(), packet.payload.begin() + static_cast<ptrdiff_t>(unitSize));
      }
    }
    size_t complete = 0;
    for (const auto& [frameIndex, received] : units) {
      size_t sources = 0;
      for (const auto& [slot, payload] : received) sources += slot < sourceUnits[frameIndex];
      complete += sources == sourceUnits[frameIndex];
    }
    return complete;
  };
  const size_t wanted = loop + 3;
  ASSERT_TRUE(client.pump([&] { return take() >= wanted && opus.size() >= 30; }, 10s))
      << take() << " frames, " << opus.size() << " audio packets";
  console->stopLiveStream();
  EXPECT_FALSE(console->liveStreamRunning());
  EXPECT_EQ(console->liveFps(), 60u);

  // Each frame the console sent: frame indices from 1, the fixture's frames in a loop, and no
  // sooner than the rate allows.
  const std::vector<sim::LiveFrame> sent = console->liveFrames();
  ASSERT_GE(sent.size(), wanted);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].frameIndex, i + 1);
    EXPECT_EQ(sent[i].frame, i % loop);
    EXPECT_EQ(sent[i].profile, 0u);
  }
  EXPECT_GE(sent.back().at - sent.front().at,
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>(static_cast<double>(sent.size() - 1) / 60)) -
                1ms);

  // What the client reassembles is the fixture's frame of each position of the loop.
  for (uint16_t frameIndex = 1; frameIndex <= wanted; ++frameIndex) {
    SCOPED_TRACE(frameIndex);
    ASSERT_EQ(units.count(frameIndex), 1u);
    Bytes content;
    for (uint16_t slot = 0; slot < sourceUnits[frameIndex]; ++slot) {
      const Bytes& payload = units[frameIndex].at(slot);
      content.insert(content.end(), payload.begin() + 2, payload.end());
    }
    EXPECT_EQ(content, profile.frames[(frameIndex - 1) % loop]);
  }

  // The tone: its frames in order from frame index 1, decoded, each channel at its pitch.
  std::vector<std::optional<Bytes>> frames;
  for (uint16_t frameIndex = 1; opus.count(frameIndex); ++frameIndex) frames.push_back(opus[frameIndex]);
  ASSERT_GE(frames.size(), 30u);
  EXPECT_GE(console->liveAudioPackets(), frames.size());
  const std::vector<int16_t> pcm = sim::audio::referenceDecode(config_.audio, frames);
  std::vector<double> left, right;
  for (size_t i = 10 * 480 * 2; i + 1 < pcm.size(); i += 2) {  // past the codec's start-up
    left.push_back(pcm[i]);
    right.push_back(pcm[i + 1]);
  }
  EXPECT_GT(tonePower(left, 440, 48000), 100 * tonePower(left, 1000, 48000));
  EXPECT_GT(tonePower(right, 1000, 48000), 100 * tonePower(right, 440, 48000));

  EXPECT_FALSE(console->startLiveStream({.profile = 1}));  // one profile only
  ASSERT_TRUE(console->startLiveStream({.fps = 25, .audio = false}));
  EXPECT_TRUE(console->liveStreamRunning());
  EXPECT_EQ(console->liveFps(), 25u);
  EXPECT_FALSE(console->startLiveStream());  // running already
  console->closePort();
  EXPECT_FALSE(console->liveStreamRunning());
  EXPECT_FALSE(console->startLiveStream());
}

// The live stream's scripts as the client meets them: a frame that loses one slot more than its
// FEC units rebuild arrives without those slots, one that loses a single slot arrives without
// it, a scripted hold puts a frame and the rest of the schedule off, and an IDR_REQUEST starts
// the loop again at the fixture's first frame under the next frame index. Every frame the client
// reassembles is the access unit the console says it sent at that position.
TEST_F(StreamConsoleTest, LiveStreamLosesHoldsAndRestartsAsScripted) {
  config_.video.unitSize = 100;  // several source units per frame
  constexpr unsigned kFps = 50;
  constexpr auto kHold = 300ms;
  config_.live = sim::LiveStreamConfig{.fps = kFps, .audio = false};
  config_.live->losses = {{.frame = 2, .beyondFec = true}, {.frame = 4, .slots = {1, 900}}};
  config_.live->gaps = {{.frame = 6, .hold = kHold}};
  config_.live->restartOnIdrRequest = true;
  auto console = start();
  console->addLiveLoss({.frame = 7, .slots = {0}});
  HandClient client(address_);
  client.handshake();
  client.sendMessage(1, sim::stream::encode(big(client)));

  // The slots that arrived, by frame index, and each frame's slot and source counts.
  std::map<uint16_t, std::map<uint16_t, Bytes>> units;
  std::map<uint16_t, std::pair<uint16_t, uint16_t>> counts;  // total, source
  size_t seen = 0;
  const auto take = [&] {
    for (; seen < client.av.size(); ++seen) {
      const ConsoleAv& packet = client.av[seen];
      if ((packet.header[0] & 0x0f) != 2) continue;
      const uint16_t frameIndex = readBe16(packet.header, 3);
      const uint32_t unitWord = readBe32(packet.header, 5);
      const auto total = static_cast<uint16_t>((unitWord >> 10 & 0x7ff) + 1);
      counts[frameIndex] = {total, static_cast<uint16_t>(total - (unitWord & 0x3ff))};
      units[frameIndex][static_cast<uint16_t>(unitWord >> 21)] = packet.payload;
    }
    return units.size();
  };
  ASSERT_TRUE(client.pump([&] { return take() >= 13; }, 10s)) << take() << " frames";  // 12 whole ones

  // The console's own record of the losses.
  std::vector<sim::LiveFrame> sent = console->liveFrames();
  ASSERT_GE(sent.size(), 12u);
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint16_t> lost = i == 2   ? std::vector<uint16_t>{0, 1, 2}
                                       : i == 4 ? std::vector<uint16_t>{1}
                                       : i == 7 ? std::vector<uint16_t>{0}
                                                : std::vector<uint16_t>{};
    EXPECT_EQ(sent[i].lostSlots, lost);
    EXPECT_EQ(sent[i].fecFails, i == 2);
    EXPECT_FALSE(sent[i].restart);
  }
  // What reached the client: every slot but the lost ones; FEC cannot rebuild frame 2 from the
  // slots that came (fewer than its source units), but can rebuild frames 4 and 7.
  for (size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const uint16_t frameIndex = sent[i].frameIndex;
    ASSERT_EQ(units.count(frameIndex), 1u);
    const auto [total, sources] = counts[frameIndex];
    EXPECT_GE(sources, 3) << "a frame too small for the test";
    for (uint16_t slot = 0; slot < total; ++slot) {
      const bool lost = std::count(sent[i].lostSlots.begin(), sent[i].lostSlots.end(), slot) == 1;
      EXPECT_EQ(units[frameIndex].count(slot), lost ? 0u : 1u) << "slot " << slot;
    }
    EXPECT_EQ(units[frameIndex].size() < sources, i == 2);
  }
  // The hold: frame 6 went out no sooner than six intervals and the hold after the first.
  EXPECT_GE(sent[6].at - sent[0].at, 6 * 1000ms / kFps + kHold);
  for (const sim::LiveFrame& frame : sent) EXPECT_GE(frame.done, frame.at);

  // An IDR request: a later frame starts the loop again, under the next running frame index.
  client.sendMessage(2, {0x08, 0x19});
  ASSERT_TRUE(console->waitFor(
      [&] {
        const auto frames = console->liveFrames();
        return std::any_of(frames.begin(), frames.end(), [](const sim::LiveFrame& f) { return f.restart; });
      },
      5s));
  console->stopLiveStream();
  sent = console->liveFrames();
  // Every packet that was not lost reaches the client.
  const auto whole = [&](const sim::LiveFrame& f) {
    const auto received = units.find(f.frameIndex);
    return received != units.end() &&
           received->second.size() + f.lostSlots.size() == counts[f.frameIndex].first;
  };
  ASSERT_TRUE(client.pump(
      [&] {
        take();
        return std::all_of(sent.begin(), sent.end(), whole);
      },
      5s));
  const auto restart =
      std::find_if(sent.begin(), sent.end(), [](const sim::LiveFrame& f) { return f.restart; });
  ASSERT_NE(restart, sent.end());
  EXPECT_EQ(restart->frame, 0u);
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const sim::LiveFrame& f) { return f.restart; }), 1);
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].frameIndex, sent[i - 1].frameIndex + 1);
    if (!sent[i].restart) {
      EXPECT_EQ(sent[i].frame, (sent[i - 1].frame + 1) % config_.profiles[0].frames.size());
    }
  }

  // The access units in the order sent, and what the client reassembles of each whole frame.
  const std::vector<Bytes> accessUnits = console->liveAccessUnits();
  ASSERT_EQ(accessUnits.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(accessUnits[i], config_.profiles[0].frames[sent[i].frame]);
    if (!sent[i].lostSlots.empty()) continue;
    Bytes content;
    for (uint16_t slot = 0; slot < counts[sent[i].frameIndex].second; ++slot) {
      const Bytes& payload = units[sent[i].frameIndex].at(slot);
      content.insert(content.end(), payload.begin() + 2, payload.end());
    }
    EXPECT_EQ(content, accessUnits[i]);
  }
}

// What the client's controller and IDR requests look like at the console: history events
// applied once each (a resent packet adds nothing), the sticks of the state packet, the
// IDR_REQUESTs on channel 2; all still readable once the port is closed.
TEST_F(StreamConsoleTest, RecordsTheControllerAndTheIdrRequestsTheClientSends) {
  auto console = start();
  HandClient client(address_);
  client.handshake();
  client.sendMessage(1, sim::stream::encode(big(client)));
  ASSERT_TRUE(client.pump([&] { return client.messages().size() >= 2; }));
  ASSERT_TRUE(client.hasKeys());
  EXPECT_EQ(console->controller().buttons, 0u);
  EXPECT_FALSE(console->controller().analog.has_value());

  // Bits 10 and 12 pressed, one change each; left stick x 0x0102, the rest at rest.
  client.sendFeedback(1, 0, 0, {0x80, 0xAF});
  client.sendFeedback(1, 1, 1, {0x80, 0xAC, 0x80, 0xAF});
  client.sendFeedback(1, 1, 1, {0x80, 0xAC, 0x80, 0xAF});
  const Bytes state = {0xA0, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0x99, 0x99, 0xFF, 0x7F, 0xFE,
                       0xF7, 0xEF, 0x1F, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  client.sendFeedback(6, 0, 0, state);
  client.sendMessage(2, {0x08, 0x19});
  client.sendMessage(2, {0x08, 0x19});
  ASSERT_TRUE(console->waitFor(
      [&] { return console->peer().feedback().size() == 4 && console->idrRequests().size() == 2; }, 3s));

  const auto states = console->controllerStates();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].buttons, 0x400u);
  EXPECT_EQ(states[1].buttons, 0x1400u);
  EXPECT_FALSE(states[1].analog.has_value());
  ASSERT_TRUE(states[2].analog.has_value());
  EXPECT_EQ(states[2].analog->leftX, 0x0102);
  EXPECT_EQ(states[2].analog->rightY, 0);
  EXPECT_EQ(states[2].buttons, 0x1400u);
  EXPECT_EQ(states[2].events, 2u);
  for (const sim::ClientMessage& request : console->idrRequests()) {
    EXPECT_EQ(request.channel, 2);
    EXPECT_EQ(request.bytes, (Bytes{0x08, 0x19}));
  }
  EXPECT_EQ(console->peer().badMacs(), 0u);

  console->closePort();
  EXPECT_EQ(console->controller().buttons, 0x1400u);
  EXPECT_EQ(console->controllerStates().size(), 3u);
  EXPECT_EQ(console->idrRequests().size(), 2u);
}

}  // namespace
