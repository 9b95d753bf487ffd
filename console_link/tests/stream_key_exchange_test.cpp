// The stream's key exchange: the launch specification's text, the ECDH pair, secret and signature,
// BIG as the console receives and decrypts it, BIG's pieces for small MTUs, and BANG's handling.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console_link/core/crypto/ecdh.h"
#include "console_link/core/session/session.h"
#include "console_link/core/stream/launch_spec.h"
#include "console_link/core/stream/stream_connection.h"
#include "console_link/core/takion/takion.h"
#include "console_link/tests/rp_constants_fixture.h"
#include "console_link/tests/takion_bare.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/rp_cipher.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/console_sim/stream_message.h"
#include "testing/console_sim/takion_peer.h"
#include "testing/console_sim/text_codec.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The sixteen bytes count up from 0 to 15, so their base64 form is the "AAECAwQFBgcICQoLDA0ODw=="
// at the end of both expected texts. Changing a byte here means changing that string in kPs4Json
// and ps5Json too.
const uint8_t kHandshakeKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Compared byte for byte with the formatter's output, so member order, spacing and the six
// decimals of bwLoss all count. The resolution, frame rate, bandwidth, mtu and rtt must agree with
// the non-PS5 values in specFor, and with those that the BIG test puts in the session.
const char kPs4Json[] =
    R"({"sessionId":"sessionId4321","streamResolutions":[{"resolution":{"width":1280,"height":720},"maxFps":30,)"
    R"("score":10}],"network":{"bwKbpsSent":10000,"bwLoss":0.001000,"mtu":1454,"rtt":5,"ports":[53,2053]},)"
    R"("slotId":1,"appSpecification":{"minFps":30,"minBandwidth":0,"extTitleId":"ps3","version":1,"timeLimit":1,)"
    R"("startTimeout":100,"afkTimeout":100,"afkTimeoutDisconnect":100},"konan":{"ps3AccessToken":"accessToken",)"
    R"("ps3RefreshToken":"refreshToken"},"requestGameSpecification":{"model":"bravia_tv","platform":"android",)"
    R"("audioChannels":"5.1","language":"sp","acceptButton":"X","connectedControllers":["xinput","ds3","ds4"],)"
    R"("yuvCoefficient":"bt601","videoEncoderProfile":"hw4.1","audioEncoderProfile":"audio1"},)"
    R"("userProfile":{"onlineId":"psnId","npId":"npId","region":"US","languagesUsed":["en","jp"]},)"
    R"("handshakeKey":"AAECAwQFBgcICQoLDA0ODw=="})";

// A PS5 text up to its codec members.
std::string ps5Json(const char* codecMembers) {
  // codecMembers goes in directly before "handshakeKey", so it has to end with its own comma. The
  // space after the colon of "adaptiveStreamMode" belongs to the expected text, although no other
  // member has one.
  return std::string(
             R"({"sessionId":"sessionId4321","streamResolutions":[{"resolution":{"width":1920,"height":1080},)"
             R"("maxFps":60,"score":10}],"network":{"bwKbpsSent":15000,"bwLoss":0.001000,"mtu":1400,"rtt":1,)"
             R"("ports":[53,2053]},"slotId":1,"appSpecification":{"minFps":30,"minBandwidth":0,"extTitleId":"ps3",)"
             R"("version":1,"timeLimit":1,"startTimeout":100,"afkTimeout":100,"afkTimeoutDisconnect":100},)"
             R"("konan":{"ps3AccessToken":"accessToken","ps3RefreshToken":"refreshToken"},)"
             R"("requestGameSpecification":{"model":"bravia_tv","platform":"android","audioChannels":"5.1",)"
             R"("language":"sp","acceptButton":"X","connectedControllers":["xinput","ds3","ds4"],)"
             R"("yuvCoefficient":"bt601","videoEncoderProfile":"hw4.1","audioEncoderProfile":"audio1",)"
             R"("adaptiveStreamMode": "resize"},"userProfile":{"onlineId":"psnId","npId":"npId","region":"US",)"
             R"("languagesUsed":["en","jp"]},)") +
         codecMembers + R"("handshakeKey":"AAECAwQFBgcICQoLDA0ODw=="})";
}

// One row of formatter input with the exact text it must give. Everything else in the LaunchSpec
// follows from target, through specFor.
struct SpecCase {
  const char* name;
  uint32_t target;
  uint32_t codec;
  std::string json;
};

// Codecs 1 and 2 both give "hevc" and differ only in dynamicRange, SDR against HDR. The PS4 text
// has neither of these members.
std::vector<SpecCase> specCases() {
  return {
      {"ps4", 1000, 0, kPs4Json},
      {"ps5 avc", 1000100, 0, ps5Json(R"("videoCodec":"avc","dynamicRange":"SDR",)")},
      {"ps5 hevc", 1000100, 1, ps5Json(R"("videoCodec":"hevc","dynamicRange":"SDR",)")},
      {"ps5 hevc hdr", 1000100, 2, ps5Json(R"("videoCodec":"hevc","dynamicRange":"HDR",)")},
  };
}

LaunchSpec specFor(const SpecCase& c) {
  // Splits the targets in use: 1000 is a PS4 and 1000100 a PS5. The BIG test repeats the same
  // threshold, so the two must stay in step.
  const bool ps5 = c.target > 999999;
  LaunchSpec spec{};
  spec.target = c.target;
  spec.mtu = ps5 ? 1400 : 1454;
  spec.rtt = ps5 ? 1 : 5;
  // The spec holds a pointer to the key and not the bytes, so the key must live as long as the
  // spec; kHandshakeKey is a global and does.
  spec.handshake_key = kHandshakeKey;
  spec.width = ps5 ? 1920 : 1280;
  spec.height = ps5 ? 1080 : 720;
  spec.max_fps = ps5 ? 60 : 30;
  spec.codec = c.codec;
  spec.bw_kbps_sent = ps5 ? 15000 : 10000;
  return spec;
}

TEST(LaunchSpecTest, TextsForEachTargetAndCodec) {
  for (const SpecCase& c : specCases()) {
    const LaunchSpec spec = specFor(c);
    char buf[kLaunchSpecCapacity];
    const int len = launch_spec_format(buf, sizeof(buf), &spec);
    EXPECT_EQ(std::string(buf), c.json) << c.name;
    // The returned length leaves out the terminating NUL, as snprintf's does.
    EXPECT_EQ(len, static_cast<int>(c.json.size())) << c.name;
    // The text and its NUL must fit: one byte short fails.
    std::vector<char> small(c.json.size());
    EXPECT_EQ(launch_spec_format(small.data(), small.size(), &spec), -1) << c.name;
    // The boundary from the other side: text length plus one for the NUL is just enough, and the
    // result is the same length as with the large buffer.
    std::vector<char> exact(c.json.size() + 1);
    EXPECT_EQ(launch_spec_format(exact.data(), exact.size(), &spec), len) << c.name;
  }
}

// Computes the expected signature directly with OpenSSL, so the tests do not check the ECDH code
// against itself. SHA-256 gives 32 bytes, and the final resize follows the length HMAC reports.
Bytes hmacSha256(const uint8_t* key, size_t keyLen, const Bytes& data) {
  Bytes out(32);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key, static_cast<int>(keyLen), data.data(), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

struct LocalKey {
  Bytes key;
  Bytes sig;
};

// Both lengths go in as buffer capacities and come back as the bytes written, hence the resizes.
// The check is an EXPECT because gtest's ASSERT macros need a function returning void.
LocalKey localKey(const Ecdh& ecdh) {
  LocalKey k{Bytes(128), Bytes(32)};
  size_t keyLen = k.key.size(), sigLen = k.sig.size();
  EXPECT_EQ(ecdh_get_local_pub_key(&ecdh, k.key.data(), &keyLen, kHandshakeKey, k.sig.data(), &sigLen), 0);
  k.key.resize(keyLen);
  k.sig.resize(sigLen);
  return k;
}

TEST(EcdhTest, BothSidesDeriveOneSecretFromSignedUncompressedKeys) {
  Ecdh ours{}, theirs{};
  ASSERT_EQ(ecdh_init(&ours), 0);
  ASSERT_EQ(ecdh_init(&theirs), 0);
  const LocalKey a = localKey(ours), b = localKey(theirs);
  ASSERT_EQ(a.key.size(), kEcdhPubKeySize);
  // 0x04 is the standard prefix of an uncompressed curve point, followed by the full x and y
  // coordinates.
  EXPECT_EQ(a.key[0], 0x04);
  EXPECT_NE(a.key, b.key);
  // The signature is an HMAC over the whole encoded key, prefix included, keyed with the handshake
  // key that both sides share.
  EXPECT_EQ(a.sig, hmacSha256(kHandshakeKey, 16, a.key));

  uint8_t s1[32], s2[32];
  // Each side combines its own private key with the other's public key and signature. Passing a
  // side its own public key would give a different secret.
  ASSERT_EQ(
      ecdh_derive_secret(&ours, s1, b.key.data(), b.key.size(), kHandshakeKey, b.sig.data(), b.sig.size()),
      0);
  ASSERT_EQ(
      ecdh_derive_secret(&theirs, s2, a.key.data(), a.key.size(), kHandshakeKey, a.sig.data(), a.sig.size()),
      0);
  EXPECT_EQ(std::memcmp(s1, s2, 32), 0);

  // Refused: a point off the curve, a truncated key, no key, no signature.
  Bytes offCurve(65, 0x01);
  // The prefix is put back so that this key has the form of a real one and differs from it in its
  // coordinates, while the next one fails by its length of 40 bytes.
  offCurve[0] = 0x04;
  const Bytes truncated(b.key.begin(), b.key.begin() + 40);
  EXPECT_EQ(ecdh_derive_secret(&ours, s1, offCurve.data(), offCurve.size(), kHandshakeKey, b.sig.data(), 32),
            1);
  EXPECT_EQ(
      ecdh_derive_secret(&ours, s1, truncated.data(), truncated.size(), kHandshakeKey, b.sig.data(), 32), 1);
  // No key means length 0 with a valid pointer here, while the missing signature below is a null
  // pointer with length 0.
  EXPECT_EQ(ecdh_derive_secret(&ours, s1, b.key.data(), 0, kHandshakeKey, b.sig.data(), 32), 1);
  EXPECT_EQ(ecdh_derive_secret(&ours, s1, b.key.data(), b.key.size(), kHandshakeKey, nullptr, 0), 1);

  // A key buffer too small for the point fails.
  uint8_t tiny[64], sig[32];
  // An uncompressed point on a 256-bit curve takes 1 + 32 + 32 = 65 bytes, so 64 is one short. The
  // signature buffer is large enough, which leaves the key buffer as the reason for the failure.
  size_t tinyLen = sizeof(tiny), sigLen = sizeof(sig);
  EXPECT_EQ(ecdh_get_local_pub_key(&ours, tiny, &tinyLen, kHandshakeKey, sig, &sigLen), 1);
  ecdh_fini(&ours);
  ecdh_fini(&theirs);
  // ecdh_fini also clears the pointer, so a finished Ecdh can be told from a live one.
  EXPECT_EQ(ours.key, nullptr);
}

// A session made by session_init whose stream connection's Takion talks to the simulator's peer.
class StreamKeyExchangeTest : public ::testing::Test {
 protected:
  // gtest skips the test body when an ASSERT fails here but still runs TearDown, so sessionMade_
  // is set only once session_init has succeeded.
  void SetUp() override {
    log_init(&log_, kLogAll, sim::LogCapture::callback, &logs_);
    SessionConnectInfo info{};
    info.host = "127.0.0.1";
    info.video_profile = {1920, 1080, 60, 15000, Codec::H265Hdr};
    ASSERT_EQ(session_init(&session_, &info, &log_), ErrorCode::Success);
    sessionMade_ = true;
    ASSERT_EQ(ecdh_init(&session_.ecdh), 0);
    // Replaces the session's handshake key with the fixed one, so signatures and the launch
    // specification's text can be predicted.
    std::memcpy(session_.handshake_key, kHandshakeKey, 16);
  }
  void TearDown() override {
    // The Takion is a member of the session, so it has to be closed before session_fini. The peer
    // goes last and is still there to talk to while the connection closes.
    if (connected_) takion_close(&session_.stream_connection.takion);
    if (sessionMade_) session_fini(&session_);
    peer_.reset();
  }

  void connect(uint8_t version) {
    sim::TakionConsole console;
    console.version = version;
    // Destroys the old peer first. The assignment below alone would build the new peer while the
    // old one still existed, with both on the same address.
    peer_.reset();
    peer_ = std::make_unique<sim::TakionPeer>(loop_, recorder_, address_.text(), console);
    to_ = address_.sockaddr(sim::kTakionStreamPort);
    const TakionConnectInfo info = test_support::crypt_connect_info(
        &log_, to_, test_support::TakionEventLog::callback, &events_, version);
    ASSERT_EQ(takion_connect(&session_.stream_connection.takion, &info, nullptr), ErrorCode::Success);
    connected_ = true;
    // The event log keeps events from earlier connections, so the wait is for the running total:
    // the first call waits for one Connected event, the second for two.
    ASSERT_TRUE(events_.waitForCount(TakionEventType::Connected, ++connects_));
  }

  // The console's key pair and a BANG carrying its public half.
  LocalKey consoleKey() {
    // The pair is made on first use and then kept, so the key sent in a BANG belongs to the same
    // private half that later derives the console's secret.
    if (!console_.key) {
      EXPECT_EQ(ecdh_init(&console_), 0);
    }
    return localKey(console_);
  }
  // key and sig are taken by value, and the two message buffers point into these copies, which
  // live until the handler has returned. An empty vector becomes a buffer of size 0, which is how
  // the tests leave out a key or signature.
  void bang(bool versionAccepted, bool keyAccepted, Bytes key, Bytes sig) {
    BangPayload payload{};
    payload.version_accepted = versionAccepted;
    payload.encrypted_key_accepted = keyAccepted;
    MsgFixedBuffer keyBuf{key.size(), key.size(), key.data()};
    MsgFixedBuffer sigBuf{sig.size(), sig.size(), sig.data()};
    StreamConnection* c = &session_.stream_connection;
    // The handler is called with the state mutex already held, since it changes state_finished and
    // the key stream pointers.
    mutex_lock(&c->state_mutex);
    stream_connection_handle_bang(c, &payload, &keyBuf, &sigBuf);
    mutex_unlock(&c->state_mutex);
  }

  sim::LoopbackAddress address_;
  // Members are destroyed in reverse order, so the loop and recorder stay declared before peer_,
  // which is built from them.
  sim::PollLoop loop_;
  sim::Recorder recorder_;
  sim::LogCapture logs_;
  Log log_{};
  Session session_{};
  bool sessionMade_ = false;
  std::unique_ptr<sim::TakionPeer> peer_;
  sockaddr_in to_{};
  test_support::TakionEventLog events_;
  bool connected_ = false;
  size_t connects_ = 0;
  Ecdh console_{};

 public:
  ~StreamKeyExchangeTest() override { ecdh_fini(&console_); }
};

TEST_F(StreamKeyExchangeTest, RefusedBangsLogTheirReasonAndLeaveNoKeyStreams) {
  const LocalKey k = consoleKey();
  Bytes offCurve(65, 0x01);
  offCurve[0] = 0x04;
  struct Case {
    const char* name;
    bool version;
    bool key;
    Bytes pub;
    Bytes sig;
    const char* text;
  };
  // With both flags false only the version message is logged, so the version is checked first and
  // the first failed check ends the handling. The cases share one connection, so each also shows
  // that the refusals before it left nothing behind.
  const Case cases[] = {
      {"both refused", false, false, k.key, k.sig, "StreamConnection bang remote didn't accept version"},
      {"key refused", true, false, k.key, k.sig, "StreamConnection bang remote didn't accept encrypted key"},
      {"no key", true, true, {}, k.sig, "StreamConnection didn't get remote ECDH pub key from bang"},
      {"no sig", true, true, k.key, {}, "StreamConnection didn't get remote ECDH sig from bang"},
      {"off the curve", true, true, offCurve, k.sig, "StreamConnection failed to derive secret from bang"},
  };
  StreamConnection* c = &session_.stream_connection;
  for (const Case& cs : cases) {
    logs_.clear();
    bang(cs.version, cs.key, cs.pub, cs.sig);
    const auto lines = logs_.lines();
    ASSERT_EQ(lines.size(), 2u) << cs.name << "\n" << logs_.dump();
    EXPECT_EQ(lines[0].text, "BANG received") << cs.name;
    EXPECT_EQ(lines[1].text, cs.text) << cs.name;
    EXPECT_EQ(lines[1].level, static_cast<uint32_t>(kLogError)) << cs.name;
    // A refusal does not finish the state: the connection keeps waiting for a usable BANG.
    EXPECT_FALSE(c->state_finished) << cs.name;
    EXPECT_EQ(c->gkcrypt_local, nullptr) << cs.name;
    EXPECT_EQ(c->gkcrypt_remote, nullptr) << cs.name;
    EXPECT_EQ(c->ecdh_secret, nullptr) << cs.name;
  }

  // After the refusals an accepted BANG is still handled.
  bang(true, true, k.key, k.sig);
  EXPECT_TRUE(c->state_finished);
  EXPECT_NE(c->gkcrypt_local, nullptr);
}

TEST_F(StreamKeyExchangeTest, AcceptedBangMakesKeyStreamsFromTheSharedSecretOnce) {
  const LocalKey k = consoleKey();
  StreamConnection* c = &session_.stream_connection;
  bang(true, true, k.key, k.sig);
  ASSERT_TRUE(c->state_finished);
  ASSERT_NE(c->ecdh_secret, nullptr);
  ASSERT_NE(c->gkcrypt_local, nullptr);
  ASSERT_NE(c->gkcrypt_remote, nullptr);
  EXPECT_EQ(c->gkcrypt_local->index, 2);
  EXPECT_EQ(c->gkcrypt_remote->index, 3);
  EXPECT_EQ(c->gkcrypt_local->key_buf_size, 512u * 4096u);
  // Pointers are compared, so the Takion must use the very same key stream objects as the stream
  // connection and not equal ones.
  EXPECT_EQ(c->takion.gkcrypt_local.load(), c->gkcrypt_local);
  EXPECT_EQ(c->takion.gkcrypt_remote.load(), c->gkcrypt_remote);

  // The console derives the same secret from our public key.
  const LocalKey ours = localKey(session_.ecdh);
  uint8_t secret[32];
  ASSERT_EQ(ecdh_derive_secret(&console_, secret, ours.key.data(), ours.key.size(), kHandshakeKey,
                               ours.sig.data(), ours.sig.size()),
            0);
  EXPECT_EQ(std::memcmp(secret, c->ecdh_secret, 32), 0);

  // A second BANG changes nothing (no second pair of key streams).
  GKCrypt* local = c->gkcrypt_local;
  GKCrypt* remote = c->gkcrypt_remote;
  logs_.clear();
  bang(true, true, k.key, k.sig);
  EXPECT_EQ(c->gkcrypt_local, local);
  EXPECT_EQ(c->gkcrypt_remote, remote);
  EXPECT_EQ(logs_.count("StreamConnection ignoring another bang"), 1u) << logs_.dump();
}

TEST_F(StreamKeyExchangeTest, BigCarriesTheLaunchSpecAsTheConsoleDecryptsIt) {
  test_support::SyntheticRpConstants constants;
  struct Case {
    uint8_t version;
    int32_t target;
    Codec codec;
    std::string json;
  };
  const std::string hdr = ps5Json(R"("videoCodec":"hevc","dynamicRange":"HDR",)");
  for (const Case& cs : {Case{12, 1000100, Codec::H265Hdr, hdr}, Case{9, 1000, Codec::H264, kPs4Json}}) {
    SCOPED_TRACE(cs.version);
    const bool ps5 = cs.target > 999999;
    session_.target = cs.target;
    session_.connect_video_profile = ps5 ? ConnectVideoProfile{1920, 1080, 60, 15000, cs.codec}
                                         : ConnectVideoProfile{1280, 720, 30, 10000, cs.codec};
    // Only mtu_in reaches the text: the PS5 case expects "mtu":1400 although mtu_out is 1454.
    session_.mtu_in = ps5 ? 1400 : 1454;
    session_.mtu_out = 1454;
    // The text has whole milliseconds, rounded down: 1999 becomes 1 and 5999 becomes 5. Rounding
    // to the nearest would give 2 and 6.
    session_.rtt_us = ps5 ? 1999 : 5999;
    std::strcpy(session_.session_id, "0123456789ABCDEFsession");
    sim::Block16 key{}, ivSeed{};
    // Key bytes run from 0x30 to 0x3F and seed bytes from 0x90 to 0x9F, so swapping the two or
    // using the handshake key instead would spoil the decrypted text.
    for (int i = 0; i < 16; i++) {
      key[i] = static_cast<uint8_t>(0x30 + i);
      ivSeed[i] = static_cast<uint8_t>(0x90 + i);
    }
    session_.rpcrypt.target = cs.target;
    std::memcpy(session_.rpcrypt.key, key.data(), 16);
    std::memcpy(session_.rpcrypt.iv_seed, ivSeed.data(), 16);
    if (connected_) {
      takion_close(&session_.stream_connection.takion);
      // Cleared at once, so that TearDown does not close the same Takion again if the new
      // connection fails.
      connected_ = false;
    }
    connect(cs.version);
    logs_.clear();

    ASSERT_EQ(stream_connection_send_big(&session_.stream_connection), ErrorCode::Success) << logs_.dump();
    // Each pass has a new peer with an empty message list, so exactly one message is right in the
    // second pass too.
    ASSERT_TRUE(peer_->waitFor([&] { return peer_->messages().size() == 1; }, 5s));
    const sim::TakionDataMessage m = peer_->messages().at(0);
    EXPECT_EQ(m.channel, 1);
    std::string why;
    const auto msg = sim::stream::decode(m.payload, &why);
    ASSERT_TRUE(msg) << why;
    ASSERT_EQ(msg->type, sim::stream::kBig);
    ASSERT_TRUE(msg->big);
    const sim::stream::BigPayload& big = *msg->big;
    EXPECT_EQ(big.clientVersion, cs.version);
    // BIG itself carries the session's real id, while the launch specification inside it keeps the
    // fixed "sessionId4321".
    EXPECT_EQ(big.sessionId, "0123456789ABCDEFsession");
    EXPECT_EQ(big.encryptedKey, Bytes(4, 0));
    ASSERT_TRUE(big.ecdhPubKey && big.ecdhSig);
    EXPECT_EQ(*big.ecdhPubKey, localKey(session_.ecdh).key);
    EXPECT_EQ(*big.ecdhSig, hmacSha256(kHandshakeKey, 16, *big.ecdhPubKey));

    const auto cipher = sim::parseBase64(big.launchSpec);
    ASSERT_TRUE(cipher);
    sim::RpConstants simConstants;
    std::string error;
    ASSERT_TRUE(sim::readRpConstantsFile(constants.path(), &simConstants, &error)) << error;
    const sim::RpCipher rp(simConstants, cs.target, key, ivSeed);
    // The console XORs the text with the cipher's key stream at position 0: what encrypting
    // zeros yields.
    Bytes plain = rp.encrypt(0, Bytes(cipher->size(), 0));
    for (size_t i = 0; i < plain.size(); i++) plain[i] ^= (*cipher)[i];
    // The extra byte is the text's NUL, which is encrypted and sent along with it.
    ASSERT_EQ(plain.size(), cs.json.size() + 1);
    EXPECT_EQ(plain.back(), 0);
    EXPECT_EQ(std::string(plain.begin(), plain.end() - 1), cs.json);

    // The log shows the specification without the handshake key.
    const std::string shown = cs.json.substr(0, cs.json.find(",\"handshakeKey\"")) + "}";
    // The expected line is the text cut at the comma before "handshakeKey" and closed with a
    // brace, so what is logged is still complete JSON.
    EXPECT_TRUE(logs_.contains("LaunchSpec: " + shown)) << logs_.dump();
    EXPECT_EQ(logs_.lineWithSecret(std::span<const uint8_t>(kHandshakeKey, 16)), "");
  }
}

TEST_F(StreamKeyExchangeTest, LongMessagesGoOutInPiecesThatFitTheMtu) {
  connect(12);
  // In these cases the first piece holds at most mtu - 76 bytes and later ones one byte more. At
  // mtu 576 that is 500 and then 501, so 1400 bytes go out as 500 + 501 + 399, and 1002 as 500 +
  // 501 + 1.
  struct Case {
    uint32_t mtu;
    size_t size;
    std::vector<size_t> pieces;  // the last flagged 1, the others 0
  };
  const Case cases[] = {
      {1454, 1378, {1378}},    {1454, 1379, {1378, 1}},    {576, 1400, {500, 501, 399}},
      {576, 1001, {500, 501}}, {576, 1002, {500, 501, 1}},
  };
  // The peer's chunk list grows across all cases; this is the index where the current case's
  // pieces begin.
  size_t seen = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(testing::Message() << cs.mtu << " " << cs.size);
    Bytes payload(cs.size);
    // The step of 7 makes the bytes repeat only every 256, so pieces that were swapped, lost or
    // cut at the wrong place would change the joined payload.
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 7 + cs.size);
    ASSERT_EQ(stream_connection_send_split(&session_.stream_connection.takion, 1, payload.data(),
                                           payload.size(), cs.mtu),
              ErrorCode::Success);
    const size_t want = seen + cs.pieces.size();
    ASSERT_TRUE(peer_->waitFor([&] { return peer_->chunks().size() >= want; }, 5s));
    const auto chunks = peer_->chunks();
    for (size_t i = 0; i < cs.pieces.size(); i++) {
      const sim::TakionDataChunk& chunk = chunks.at(seen + i);
      EXPECT_EQ(chunk.payload.size(), cs.pieces[i]) << i;
      EXPECT_EQ(chunk.flags, i + 1 == cs.pieces.size() ? 1 : 0) << i;
      // Only the first piece states the data type. The later ones continue the same message, and
      // the flag 1 on the last tells the receiver that it is complete.
      EXPECT_EQ(chunk.dataType.has_value(), i == 0) << i;
      EXPECT_EQ(chunk.channel, 1) << i;
    }
    seen = want;
    const auto messages = peer_->messages();
    ASSERT_FALSE(messages.empty());
    // The peer must join the pieces back into the bytes that were sent, whatever their number.
    EXPECT_EQ(messages.back().payload, payload);
  }
}

}  // namespace
}  // namespace core
