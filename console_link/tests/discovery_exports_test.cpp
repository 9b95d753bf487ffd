// The host's discovery, wake-up and pairing exports, without a console: argument checks, scan
// timing, the wake credential text, and the Base64 account id of h04. A test that listens on a
// console port takes a loopback address of its own, so runs beside it cannot hold that port.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "console_link/bridge/discovery_scan.h"
#include "console_link/bridge/pairing.h"
#include "console_link/bridge/wake_credential.h"
#include "console_link/include/console_link.h"
#include "console_link/tests/udp_probe.h"
#include "testing/console_sim/loopback_address.h"

namespace {

using test_support::UdpProbe;

// Zero and negative timeouts give 2000 ms; other values are clamped to 300..10000 ms. The second
// round starts after half the total, but no later than 350 ms: 600 gives 300, 700 gives 350 and
// 5000 still gives 350.
TEST(ScanTiming, TimeOutIsClampedAndTheSecondRoundComesEarly) {
  const struct {
    int32_t timeout;
    uint32_t total;
    uint32_t secondRound;
  } cases[] = {{0, 2000, 350},      {-5, 2000, 350},     {1, 300, 150},          {100, 300, 150},
               {300, 300, 150},     {600, 600, 300},     {700, 700, 350},        {5000, 5000, 350},
               {10000, 10000, 350}, {60000, 10000, 350}, {INT32_MAX, 10000, 350}};
  for (const auto& c : cases) {
    const bridge::ScanTiming timing = bridge::scanTiming(c.timeout);
    EXPECT_EQ(timing.totalMs, c.total) << c.timeout;
    EXPECT_EQ(timing.secondRoundAfterMs, c.secondRound) << c.timeout;
  }
}

// Reading stops at the first character that is not a hex digit, so "12xyz" gives 0x12. Text
// without a leading hex digit gives 0, which callers cannot tell from a real credential of zero.
TEST(WakeCredential, FirstSixteenHexDigits) {
  const struct {
    const char* text;
    uint64_t value;
  } cases[] = {{"00000000000000ff", 255},
               {"1a2B", 0x1a2b},
               {"ffffffffffffffff", UINT64_MAX},
               {"0123456789abcdef99", 0x0123456789abcdefull},  // characters after the 16th are not read
               {"12xyz", 0x12},
               {"", 0},
               {"zz", 0}};
  for (const auto& c : cases) EXPECT_EQ(bridge::parseWakeCredential(c.text), c.value) << c.text;
}

TEST(WakeExport, SendsTheCredentialInDecimal) {
  const sim::LoopbackAddress address;
  const char* host = address.text().c_str();
  // The probe has to be bound before the exports run, since a datagram sent to a port nobody holds
  // is lost.
  UdpProbe console(AF_INET, host, 9302);
  ASSERT_TRUE(console.bound());
  EXPECT_EQ(h19(host, "00000000000000ff", 1), 0);
  // The newlines on both sides make the match cover the whole value, so 2550 or 1255 would not
  // pass as 255.
  EXPECT_NE(console.receive(1000).find("\nuser-credential:255\n"), std::string::npos);
  // Hex goes in and decimal comes out: 0x1a2b is 4096 + 2560 + 32 + 11 = 6699.
  EXPECT_EQ(h05(host, "1a2b", 1), 0);
  EXPECT_NE(console.receive(1000).find("\nuser-credential:6699\n"), std::string::npos);

  EXPECT_EQ(h19(nullptr, "ff", 1), -1);
  EXPECT_EQ(h19(host, nullptr, 1), -1);
}

// Eleven Base64 characters carry 66 bits, enough for eight bytes, which is why the padding is
// optional. Whitespace is skipped and text after the '=' is ignored, but any other decoded length
// is refused.
TEST(AccountIdBase64, DecodesExactlyEightBytes) {
  const struct {
    const char* text;
    bool valid;
    uint8_t bytes[8];
  } cases[] = {
      {"AAAAAAAAAAA=", true, {}},
      {"AAAAAAAAAAA", true, {}},
      {"EDJUdpi63P4=", true, {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe}},
      {" EDJU\tdpi6\r\n3P4= ", true, {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe}},
      {"EDJUdpi63P4=garbage after the end", true, {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe}},
      {"AAAAAAAAAAAAAAAA", false, {}},                                     // 12 bytes
      {"AAAA", false, {}},                                                 // 3 bytes
      {"AAAAAAAAAA*=", false, {}},                                         // outside the alphabet
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false, {}},  // far too long
      {"", false, {}},
  };
  for (const auto& c : cases) {
    uint8_t out[8];
    // The pattern makes a decoder that reports success without writing fail, even where the
    // expected bytes are zero.
    memset(out, 0x5a, sizeof out);
    EXPECT_EQ(bridge::decodeAccountIdBase64(c.text, out), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(memcmp(out, c.bytes, 8), 0) << c.text;
    }
  }
}

TEST(PairingExport, InvalidAccountIdFailsWithoutTraffic) {
  const sim::LoopbackAddress address;
  UdpProbe console(AF_INET, address.text().c_str(), 9295);
  ASSERT_TRUE(console.bound());
  for (const char* accountId : {"AAAAAAAAAAAAAAAA", "AAAA", "AAAAAAAAAA*="}) {
    PairingResult result;
    // Filling the result with a non-zero pattern proves that the export itself wrote the status,
    // the message and the empty fields checked below.
    memset(&result, 0x7e, sizeof result);
    EXPECT_EQ(h04(address.text().c_str(), accountId, 12345678, 1, &result), -2);
    EXPECT_EQ(result.status, -2);
    EXPECT_STREQ(result.message, "PSN Account ID Base64 khong hop le (can dung 8 byte / 12 ky tu Base64).");
    EXPECT_STREQ(result.macText, "");
    EXPECT_EQ(result.registKey[0], 0);
  }
  // The probe holds the address and port the pairing was aimed at, so an empty result after 200 ms
  // means the account id was refused before anything was sent.
  EXPECT_EQ(console.receive(200), "");
}

TEST(PairingExport, MissingArgumentsTouchNothing) {
  PairingResult result;
  memset(&result, 0x7e, sizeof result);
  EXPECT_EQ(h04(nullptr, "AAAAAAAAAAA=", 1, 1, &result), -1);
  EXPECT_EQ(h04("127.0.0.52", nullptr, 1, 1, &result), -1);
  EXPECT_EQ(h04("127.0.0.52", "AAAAAAAAAAA=", 1, 1, nullptr), -1);
  // 0x7e7e7e7e is the fill pattern seen through the four bytes of status. A missing argument
  // returns -1 and leaves the result alone, unlike a bad account id, which fills it with -2.
  EXPECT_EQ(result.status, 0x7e7e7e7e);

  const uint8_t account[8] = {};
  EXPECT_EQ(h20(nullptr, 1, account, 1, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(h20("127.0.0.52", 1, nullptr, 1, nullptr, nullptr, nullptr), nullptr);
  // h21 has to accept null, because that is what h20 returns on failure.
  h21(nullptr);
}

TEST(ScanExport, ArrayArgumentsAreChecked) {
  // The array has room for one host, so in the second call only the count of zero is wrong.
  DiscoveredHost hosts[1];
  EXPECT_EQ(h03("127.0.0.53", 300, nullptr, 1), -1);
  EXPECT_EQ(h03("127.0.0.53", 300, hosts, 0), -1);
}

}  // namespace
