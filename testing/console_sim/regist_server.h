// The console's registration (pairing) service on port 9295 of the console's address.
//
// 1. Search, UDP: "SRC3" (a PS5) or "SRC2" (a PS4), as 5 bytes with a final zero, is answered
//    from UDP 9295 with "RES3" / "RES2" (5 bytes likewise). Other datagrams are ignored.
// 2. Registration, TCP: the HTTP request header and its Content-Length body are read. The server
//    checks the path and RP-Version for its own protocol, takes the key positions (block byte 397
//    & 0x1F and byte 0 >> 3) and the encoded IV seed (bytes 401..408 and 199..206; 284..299 for
//    8.0/9.0) from the 480-byte block, decodes the IV seed, derives the payload key from its PIN
//    (sim::RpCipher, over the constants file both sides read), decrypts the identity after the
//    block, and checks the client type ("Windows" below 10.0, else the constants' client-type
//    identifier as 64 hex digits) and the Base64 account id (or the online id).
// 3. Answer: 200 with the registration content ("AP-Ssid", "PS5-Mac", "PS5-RegistKey", "RP-Key",
//    … as "key: value\r\n" lines; "PS4-" names for a PS4) encrypted at counter 0 with the same
//    cipher. A console's refusals: identity that does not decrypt to text lines (a wrong PIN) →
//    403 with RP-Application-Reason 80108b09; wrong account or client type → 403 with 80108b02;
//    an RP-Version for another protocol → 403 with 80108b11; another path → 404; a body shorter
//    than the block → 400. Every answer closes the connection.
//
//   sim::RegistConsole console;             // a PS5 with PIN 12345678 …
//   console.accountId = {1, 2, 3, 4, 5, 6, 7, 8};
//   sim::RegistServer server(loop, recorder, address.text(), constants, console);
//   … pair with address.text() …
//   auto attempts = server.attempts();      // what arrived, what was decrypted, what was said
//
// On a port shared with the session roles (sim::ConsoleTcpPort), the server takes the requests
// that no other role's path matches, so its answers stay the same (404 for a path of neither).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/console_sim/console_tcp_port.h"
#include "testing/console_sim/fault_hooks.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/rp_cipher.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/console_sim/tcp_responder.h"
#include "testing/console_sim/udp_responder.h"

namespace sim {

inline constexpr uint16_t kRegistPort = 9295;
inline constexpr size_t kRegistBlockSize = 480;

// An HTTP answer: status line "HTTP/1.1 <status> <reason>", the fields, then the body.
struct HttpAnswer {
  int status = 200;
  std::string reason = "OK";
  HeaderFields fields;
};

// The RP-Version text of a target: "8.0", "9.0", "10.0", "1.0"; empty for any other.
std::string rpVersionText(int32_t target);

// The answer's bytes: status line, fields, empty line, body.
std::vector<uint8_t> httpAnswer(const HttpAnswer& answer, std::span<const uint8_t> body);

struct RegistConsole {
  int32_t target = 1000100;  // 1000100 PS5, 1000 PS4 10.0, 900 / 800 PS4 9.0 / 8.0
  uint32_t pin = 12345678;
  std::array<uint8_t, 8> accountId{};
  std::string onlineId;  // accepted from 8.0/9.0 clients that send Np-Online-Id

  // What a successful registration returns (texts are sent as they are).
  std::string apSsid = "PS5-SIMULATED";
  std::string apBssid = "0a1b2c3d4e5f";
  std::string apKey = "0123456789abcdef";
  std::string apName = "PS5";
  std::string mac = "0a1b2c3d4e5f";
  std::string nickname = "PS5-SIM";
  std::string registKey = "7f1e2d3c4b5a69788796a5b4c3d2e1f0";  // hex
  std::string rpKeyType = "2";
  std::string rpKey = "00112233445566778899aabbccddeeff";  // hex
  // When set, sent instead of the lines built from the values above (repeat, drop or spoil keys).
  std::optional<HeaderFields> responseContent;

  // When set, every registration request is answered with this instead (after being read and
  // recorded); its body is empty and Content-Length 0 is added.
  std::optional<HttpAnswer> answerOverride;

  // Search: answered unless false; the answer bytes can be replaced (e.g. a wrong tag).
  bool answerSearch = true;
  std::optional<std::string> searchAnswer;
  // Whether the UDP and TCP ports are open at all; closed ports make the client's search or
  // connect fail as refused (the constructor does not bind them).
  bool openSearchPort = true;
  bool openRequestPort = true;

  bool isPs5() const { return target >= 1000000; }
  // The content lines built from the values above, in the order a console sends them.
  HeaderFields defaultResponseContent() const;
};

// What the console made of one registration request.
struct RegistAttempt {
  enum class Outcome { Registered, WrongPin, WrongIdentity, WrongVersion, WrongPath, Malformed, Overridden };

  std::string header;  // the request header as received, up to and including the empty line
  std::string requestLine;
  HeaderFields fields;  // "key: value" lines of the header
  std::vector<uint8_t> body;
  size_t keyPos0 = 0, keyPos1 = 0;  // targets of 10.0 and above
  Block16 encodedIvSeed{};
  Block16 ivSeed{};           // decoded: the client's ambassador
  Block16 payloadKey{};       // from the console's PIN
  std::string identity;       // decrypted identity text (garbage with a wrong PIN)
  std::string clientType;     // "Client-Type" value
  std::string accountIdText;  // "Np-AccountId" value
  std::string onlineIdText;   // "Np-Online-Id" value
  Outcome outcome = Outcome::Malformed;
  int answeredStatus = 0;
  std::vector<uint8_t> answerContent;  // plaintext of the 200 answer's content

  std::optional<std::string> field(const std::string& key) const;
};

// The values of a hole-punched session from which the internet path's registration keys its
// cipher instead of a PIN (what the client's `HolepunchRegistInfo` holds), and the local address
// the client puts in its HOST line.
struct PsnRegistValues {
  Block16 valueA{};       // the PSN key
  Block16 valueB{};       // the PSN IV seed
  Block16 customData1{};  // the PSN block
  std::string localAddress;
};
// A made-up set: each value is SHA-256 of "<seed>\0<name>" cut to 16 bytes; the local address is
// given.
PsnRegistValues makeSyntheticPsnRegistValues(std::string_view seed, std::string localAddress);

// The console's answer to one registration request: `header` up to and including its empty
// line, `body` its Content-Length bytes. Fills `attempt` with what the console made of it. With
// `psn` the payload key and the IV seed's encoding are those of the internet path, keyed from the
// PSN values; without, from the console's PIN.
std::vector<uint8_t> answerRegistRequest(const RpConstants& constants, const RegistConsole& console,
                                         const std::string& header, std::span<const uint8_t> body,
                                         const PsnRegistValues* psn, RegistAttempt& attempt);

class RegistServer {
 public:
  // Opens UDP and TCP 9295 on address (as console.openSearchPort / openRequestPort say);
  // throws std::system_error when a port cannot be bound.
  RegistServer(PollLoop& loop, Recorder& recorder, const std::string& address, const RpConstants& constants,
               RegistConsole console);
  // The same on a TCP port shared with other roles (UDP 9295 is still bound on the port's
  // address); console.openRequestPort false leaves registration requests to the port's 404.
  RegistServer(PollLoop& loop, Recorder& recorder, ConsoleTcpPort& port, const RpConstants& constants,
               RegistConsole console);
  ~RegistServer();

  void setConsole(RegistConsole console);  // the open ports stay as they were
  RegistConsole console() const;

  std::vector<RegistAttempt> attempts() const;
  size_t searchCount() const;  // search datagrams received (any content)

  // Answers to the search and to the TCP request have separate hooks.
  FaultHooks& searchFaults() { return searchFaults_; }
  FaultHooks& requestFaults() { return requestFaults_; }

 private:
  void onSearch(UdpResponder& socket, const Received& datagram);
  void onRequest(TcpConnection& connection);

  Recorder& recorder_;
  const RpConstants constants_;
  FaultHooks searchFaults_;
  FaultHooks requestFaults_;
  mutable std::mutex mutex_;
  RegistConsole console_;
  std::vector<RegistAttempt> attempts_;
  size_t searchCount_ = 0;
  std::unique_ptr<UdpResponder> search_;
  std::unique_ptr<ConsoleTcpPort> ownPort_;
  ConsoleTcpPort* port_ = nullptr;  // the port the server answers on, own or shared
};

}  // namespace sim
