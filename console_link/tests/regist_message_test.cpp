// The registration request's header and body, and the table of the console's answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console_link/core/base/base64.h"
#include "console_link/core/crypto/rpcrypt.h"
#include "console_link/core/regist/regist_request.h"
#include "console_link/core/regist/regist_response.h"
#include "console_link/tests/rp_constants_fixture.h"
#include "testing/console_sim/log_capture.h"

namespace {

using core::ErrorCode;

// Compares registration messages byte by byte and parses the console's answers from plain text.
// The request tests build their expected bytes from the same rpcrypt functions the formatter
// needs, so this fixture loads the process-wide constants before the first of them runs. The
// answer tests need no fixture: they pass text through parseAnswer and look at the error, the
// filled host and the captured log lines. Request and answer are tested apart, with no socket
// between them.
class RegistMessage : public ::testing::Test {
 protected:
  // Runs once for the suite, because building the constants starts a script in a subprocess. The
  // constructor also sets the environment variable and loads the set, so no test has to pass
  // constants_ on to the code it calls.
  static void SetUpTestSuite() { constants_ = new test_support::SyntheticRpConstants(); }
  static void TearDownTestSuite() {
    delete constants_;
    constants_ = nullptr;
  }

  // Fields not set here stay zero or null through the value initialization. The tests rely on
  // that: without an online id the body names the account id, and without holepunch_regist_info
  // the HOST line holds the fixed address rather than info.host.
  static core::RegistInfo info(int32_t target) {
    core::RegistInfo info{};
    info.target = target;
    info.host = "127.0.0.50";
    const uint8_t account[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
    memcpy(info.psn_account_id, account, sizeof account);
    info.pin = 12345678;
    return info;
  }

  static std::string clientTypeHex() {
    std::string hex;
    // Room for two hex digits and the terminating null.
    char digits[3];
    // The loop covers the 32 bytes of the loaded set, so the result is 64 lower-case digits and
    // changes with the seed of the synthetic constants.
    for (uint8_t byte : constants_->constants().client_type_id) {
      snprintf(digits, sizeof digits, "%02x", byte);
      hex += digits;
    }
    return hex;
  }

  static test_support::SyntheticRpConstants* constants_;
};
test_support::SyntheticRpConstants* RegistMessage::constants_ = nullptr;

// The path and the version line both depend on the target: 900 and 800 share the older path, but
// 800 sends no RP-Version line. The whole header is compared, so order and line ends count too.
TEST_F(RegistMessage, HeaderLinesPerTarget) {
  const struct {
    int32_t target;
    const char* path;
    const char* version;  // null: no RP-Version line
  } cases[] = {{1000100, "/sie/ps5/rp/sess/rgst", "1.0"},
               {1000, "/sie/ps4/rp/sess/rgst", "10.0"},
               {900, "/sce/rp/regist", "9.0"},
               {800, "/sce/rp/regist", nullptr}};
  for (const auto& c : cases) {
    const core::RegistInfo request = info(c.target);
    char header[core::kRegistHeaderMax];
    size_t size = 0;
    ASSERT_EQ(core::regist_format_header(&request, 520, header, &size), ErrorCode::Success);
    // The repeated HTTP/1.1 with its leading space is part of the expected bytes. A formatter that
    // tidies it up fails here.
    std::string expected = std::string("POST ") + c.path +
                           " HTTP/1.1\r\n HTTP/1.1\r\nHOST: 10.0.2.15\r\nUser-Agent: remoteplay Windows\r\n"
                           "Connection: close\r\nContent-Length: 520\r\n";
    if (c.version) expected += std::string("RP-Version: ") + c.version + "\r\n";
    expected += "\r\n";
    // The string is built from the returned size, so that size must cover the closing empty line
    // and leave out a terminating null.
    EXPECT_EQ(std::string(header, size), expected) << c.target;
  }

  // The internet path names its local address as the host.
  core::HolepunchRegistInfo psn{};
  snprintf(psn.local_addr, sizeof psn.local_addr, "192.0.2.7");
  core::RegistInfo request = info(1000100);
  // The request keeps a pointer to psn, which therefore has to outlive the formatting call.
  request.holepunch_regist_info = &psn;
  char header[core::kRegistHeaderMax];
  size_t size = 0;
  ASSERT_EQ(core::regist_format_header(&request, 520, header, &size), ErrorCode::Success);
  // The line ends on both sides make this match a whole line, so an address that merely starts
  // with the expected digits does not pass.
  EXPECT_NE(std::string(header, size).find("\r\nHOST: 192.0.2.7\r\n"), std::string::npos);
}

// The body is a 480-byte block followed by the encrypted identity lines. The test rebuilds the
// block by hand and decrypts the rest with a key it derives itself, so an error in the seed's
// place, the key position or the identity text shows up separately.
TEST_F(RegistMessage, BodyCarriesTheSeedAndTheEncryptedIdentity) {
  uint8_t ambassador[16];
  // Values from 0xa0 to 0xaf all differ from the filling 'A' (0x41), which keeps the input
  // distinguishable from it.
  for (int i = 0; i < 16; i++) ambassador[i] = static_cast<uint8_t>(0xa0 + i);
  // Eight bytes encode to 12 base64 characters, and with the null that fits in 16. The account id
  // does not depend on the target, so one encoding serves both rounds.
  char accountB64[16];
  const core::RegistInfo request10 = info(1000);
  ASSERT_EQ(core::base64_encode(request10.psn_account_id, 8, accountB64, sizeof accountB64),
            ErrorCode::Success);

  for (int32_t target : {1000100, 1000}) {
    const core::RegistInfo request = info(target);
    core::RpCrypt crypt{};
    uint8_t payload[core::kRegistPayloadMax];
    size_t size = 0;
    ASSERT_EQ(core::regist_format_payload(&request, ambassador, &crypt, payload, &size), ErrorCode::Success);

    // The 'A' filling gives key positions 1 (byte 397) and 8 (byte 0).
    uint8_t encoded[16];
    ASSERT_EQ(core::rpcrypt_encode_iv_seed(target, 8, encoded, ambassador), ErrorCode::Success);
    std::vector<uint8_t> block(480, 'A');
    // The two halves of the encoded seed are swapped: bytes 8 to 15 go to offsets 199 to 206,
    // bytes 0 to 7 to offsets 401 to 408. Neither range touches bytes 0 and 397, so the key
    // positions read there stay as the filling gives them.
    memcpy(block.data() + 199, encoded + 8, 8);
    memcpy(block.data() + 401, encoded, 8);
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + 480), block) << target;

    core::RpCrypt expectedCrypt{};
    // Uses key position 1 and the pin from info(), the values a console would take from the body
    // and from its own screen.
    ASSERT_EQ(core::rpcrypt_init_regist(&expectedCrypt, target, ambassador, 1, 12345678), ErrorCode::Success);
    const std::string identity =
        "Client-Type: " + clientTypeHex() + "\r\nNp-AccountId: " + accountB64 + "\r\n";
    // Encryption keeps the length, so the body grows by exactly the length of the identity text.
    ASSERT_EQ(size, 480 + identity.size());
    std::vector<uint8_t> plain(identity.size());
    ASSERT_EQ(core::rpcrypt_decrypt(&expectedCrypt, 0, payload + 480, plain.data(), plain.size()),
              ErrorCode::Success);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), identity);
    // The caller gets back the key the body was encrypted with, not just the body.
    EXPECT_EQ(memcmp(crypt.key, expectedCrypt.key, 16), 0);
  }
}

// For target 900 the 16 seed bytes stay in one piece, at offsets 284 to 299, and the client type
// is the plain word Windows. An online id takes the place of the account id when there is one.
TEST_F(RegistMessage, OlderPs4FormCarriesTheSeedAt284) {
  uint8_t ambassador[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t encoded[16];
  ASSERT_EQ(core::rpcrypt_encode_iv_seed_ps4_pre10(encoded, ambassador), ErrorCode::Success);
  core::RpCrypt expectedCrypt{};
  // This key depends on the ambassador and the pin alone, so one derivation serves both cases.
  // Decryption starts at position 0 in each of them.
  ASSERT_EQ(core::rpcrypt_init_regist_ps4_pre10(&expectedCrypt, ambassador, 12345678), ErrorCode::Success);

  const struct {
    const char* onlineId;
    std::string identity;
  } cases[] = {{"player-one", "Client-Type: Windows\r\nNp-Online-Id: player-one\r\n"},
               {nullptr, "Client-Type: Windows\r\nNp-AccountId: EDJUdpi63P4=\r\n"}};
  for (const auto& c : cases) {
    core::RegistInfo request = info(900);
    // With null the identity falls back to the account id, and EDJUdpi63P4= is the base64 form of
    // the eight bytes set in info().
    request.psn_online_id = c.onlineId;
    core::RpCrypt crypt{};
    uint8_t payload[core::kRegistPayloadMax];
    size_t size = 0;
    ASSERT_EQ(core::regist_format_payload(&request, ambassador, &crypt, payload, &size), ErrorCode::Success);
    std::vector<uint8_t> block(480, 'A');
    memcpy(block.data() + 284, encoded, 16);
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + 480), block);
    ASSERT_EQ(size, 480 + c.identity.size());
    std::vector<uint8_t> plain(c.identity.size());
    ASSERT_EQ(core::rpcrypt_decrypt(&expectedCrypt, 0, payload + 480, plain.data(), plain.size()),
              ErrorCode::Success);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), c.identity);
  }

  // An online id that does not fit the body is refused.
  const std::string longId(600, 'x');
  core::RegistInfo request = info(900);
  request.psn_online_id = longId.c_str();
  core::RpCrypt crypt{};
  uint8_t payload[core::kRegistPayloadMax];
  size_t size = 0;
  EXPECT_EQ(core::regist_format_payload(&request, ambassador, &crypt, payload, &size),
            ErrorCode::BufTooSmall);
}

// Parses one decrypted answer for the target.
struct Answer {
  ErrorCode err;
  core::RegisteredHost host;
  sim::LogCapture logs;
};

// Takes the content by value, so the parser works on a buffer of its own and kPs5Answer stays
// intact for the next test. The log writes into out->logs by address, which is why the result is
// filled in place.
void parseAnswer(Answer* out, int32_t target, std::string content) {
  core::Log log;
  core::log_init(&log, core::kLogAll, sim::LogCapture::callback, &out->logs);
  out->err = core::regist_parse_response(&out->host, target, content.data(), content.size(), &log);
}

// The MAC and RP-Key mix or use upper-case digits to show that hex is read in either case.
// Extra-Key is there to show that an unknown key does not spoil the answer.
const std::string kPs5Answer =
    "AP-Ssid: PS5-SSID\r\nAP-Bssid: 0a1b2c3d4e5f\r\nAP-Key: ap-secret-key\r\nAP-Name: PS5\r\n"
    "PS5-Mac: 0A1b2c3d4e5F\r\nPS5-RegistKey: 7f1e2d3c4b5a6978\r\nRP-KeyType: 2\r\n"
    "RP-Key: 00112233445566778899AABBCCDDEEFF\r\nPS5-Nickname: Living room\r\nRP-SupportCmd: 3\r\n"
    "Extra-Key: x\r\n";

TEST(RegistAnswer, CompletePs5AnswerFillsTheHostWithoutLoggingValues) {
  Answer a;
  parseAnswer(&a, 1000100, kPs5Answer);
  ASSERT_EQ(a.err, ErrorCode::Success);
  EXPECT_EQ(a.host.target, 1000100);
  EXPECT_STREQ(a.host.ap_ssid, "PS5-SSID");
  EXPECT_STREQ(a.host.ap_bssid, "0a1b2c3d4e5f");
  EXPECT_STREQ(a.host.ap_key, "ap-secret-key");
  EXPECT_STREQ(a.host.ap_name, "PS5");
  EXPECT_STREQ(a.host.console_nickname, "Living room");
  const uint8_t mac[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  EXPECT_EQ(memcmp(a.host.console_mac, mac, 6), 0);
  const uint8_t registKey[16] = {0x7f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78};  // the rest stays zero
  EXPECT_EQ(memcmp(a.host.regist_key, registKey, 16), 0);
  EXPECT_EQ(a.host.rp_key_type, 2u);
  const uint8_t rpKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(memcmp(a.host.rp_key, rpKey, 16), 0);
  EXPECT_TRUE(a.logs.contains("RP-Support Cmd: 3"));
  EXPECT_TRUE(a.logs.contains("Regist received unknown key Extra-Key in response payload"));
  // The fragments are spelled as in the answer, so a log line that echoes even part of a raw value
  // is caught.
  for (const char* secret : {"7f1e2d3c", "00112233", "AABBCC", "ap-secret-key"}) {
    EXPECT_FALSE(a.logs.contains(secret)) << secret;
  }
}

TEST(RegistAnswer, Ps4NamesApplyBelowThePs5Targets) {
  std::string ps4 = kPs5Answer;
  for (const char* key : {"Mac", "RegistKey", "Nickname"}) {
    const std::string from = std::string("PS5-") + key, to = std::string("PS4-") + key;
    // Each of the three names occurs once in the PS5 answer. If one were removed there, find would
    // return npos and replace would throw.
    ps4.replace(ps4.find(from), from.size(), to);
  }
  Answer a;
  parseAnswer(&a, 1000, ps4);
  EXPECT_EQ(a.err, ErrorCode::Success);
  EXPECT_STREQ(a.host.console_nickname, "Living room");
  // A PS4 answer read as a PS5 one lacks every PS5 key.
  Answer b;
  // For this target the parser looks for the PS5- names, so the same text that was just accepted
  // now has no registration key.
  parseAnswer(&b, 1000100, ps4);
  EXPECT_EQ(b.err, ErrorCode::InvalidResponse);
  EXPECT_TRUE(b.logs.contains("Regist response is missing RegistKey (or it was invalid)"));
}

TEST(RegistAnswer, MissingOrInvalidRequiredValues) {
  const std::string mac = "PS5-Mac: 0a1b2c3d4e5f\r\n";
  const std::string registKey = "PS5-RegistKey: 7f1e2d3c\r\n";
  const std::string rpKey = "RP-Key: 00112233445566778899aabbccddeeff\r\n";
  // The three lines above are the smallest accepted answer, and each refused case spoils one of
  // them. A MAC needs 12 digits; a RegistKey needs an even number of digits and at most 32, so 7
  // and 34 fail; an RP-Key needs exactly 32 hex digits. Messages may be shortened, because
  // contains looks for a part of the log.
  const struct {
    std::string content;
    const char* message;  // the line that says why; null when the answer is accepted
  } cases[] = {
      {registKey + rpKey, "Regist response is missing MAC Adress (or it was invalid)"},
      {mac + rpKey, "Regist response is missing RegistKey (or it was invalid)"},
      {mac + registKey, "Regist response is missing key (or it was invalid)"},
      {"PS5-Mac: 0a1b2c3d4e\r\n" + registKey + rpKey, "Regist received invalid MAC Address in response"},
      {mac + "PS5-RegistKey: 7f1e2d3\r\n" + rpKey, "Regist received invalid RegistKey in response"},
      {mac + "PS5-RegistKey: " + std::string(34, 'a') + "\r\n" + rpKey, "Regist received invalid RegistKey"},
      {mac + registKey + "RP-Key: 00112233445566778899aabbccddeeffaa\r\n",
       "Regist received invalid key in response"},
      {mac + registKey + "RP-Key: 0011223344556677zz99aabbccddeeff\r\n",
       "Regist received invalid key in response"},
      // Repeated keys: the first occurrence decides, valid or not.
      {mac + registKey + rpKey + "PS5-Mac: nonsense\r\n", nullptr},
      {"PS5-Mac: nonsense\r\n" + mac + registKey + rpKey, "Regist response is missing MAC Adress"},
  };
  for (const auto& c : cases) {
    Answer a;
    parseAnswer(&a, 1000100, c.content);
    if (c.message == nullptr) {
      EXPECT_EQ(a.err, ErrorCode::Success) << c.content;
    } else {
      EXPECT_EQ(a.err, ErrorCode::InvalidResponse) << c.content;
      EXPECT_TRUE(a.logs.contains(c.message)) << c.content;
    }
  }
}

TEST(RegistAnswer, TooLongTextsStayEmptyWhileTheRegistrationSucceeds) {
  // The nickname field holds 31 characters and a null, so 32 is the first length that does not
  // fit.
  const std::string longNickname(32, 'n');
  std::string content =
      "PS5-Nickname: " + longNickname + "\r\nAP-Ssid: " + std::string(48, 's') + "\r\n" + kPs5Answer;
  Answer b;
  parseAnswer(&b, 1000100, content);
  EXPECT_EQ(b.err, ErrorCode::Success);
  // The fitting nickname later in kPs5Answer does not fill the gap: the first occurrence decides,
  // even when it is too long.
  EXPECT_STREQ(b.host.console_nickname, "");
  EXPECT_STREQ(b.host.ap_ssid, "");
  EXPECT_TRUE(b.logs.contains("Regist value for PS5-Nickname in response is too long"));
  EXPECT_TRUE(b.logs.contains("Regist value for AP-Ssid in response is too long"));

  // 31 characters still fit.
  Answer c;
  parseAnswer(&c, 1000100, "PS5-Nickname: " + std::string(31, 'n') + "\r\n" + kPs5Answer);
  EXPECT_EQ(std::string(c.host.console_nickname), std::string(31, 'n'));
}

TEST(RegistAnswer, TextThatIsNotHeaderLinesIsRefused) {
  Answer a;
  parseAnswer(&a, 1000100, "no separator here\r\n");
  // Any error will do here; the log line below pins down the reason.
  EXPECT_NE(a.err, ErrorCode::Success);
  EXPECT_TRUE(a.logs.contains("Regist failed to parse response payload HTTP header"));
}

}  // namespace
