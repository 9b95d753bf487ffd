// The console's side of one hole-punching exchange through the simulated session-manager web
// service: the session messages the console sends (pushed to the client as notifications of type
// 16) and those it reads from the client's posts, scripted, driving a ConsoleProber between them.
//
// One exchange as the console plays it:
//   begin()              → the console's OFFER (its sid, hashed id, skey, candidates)
//   client RESULT        (the client's acknowledgement of that OFFER; noted)
//   client OFFER         → the console's RESULT for its request id (optionally a RESULT with
//                          another id first); the prober learns the client's sid and hashed id
//                          and starts probing the client's candidates
//   client ACCEPT        → the console's ACCEPT (or nothing, or a TERMINATE), after acceptDelay;
//                          an ACCEPT before the console acknowledged an OFFER gets nothing
//   client RESULT        (the acknowledgement of the console's ACCEPT): the exchange is done
// The control exchange and then the data exchange each get their begin(), with a prober of
// their own (the data candidates name another port). Begin the data exchange only once the
// control exchange is done: a console message that reaches the client while it waits for
// another action is dropped there as ignored, an early data OFFER with it. next() queues the
// data exchange so that it begins at that moment by itself (the client's session thread punches
// the data hole long after the control exchange, and finds the data OFFER queued by then). Every post is
// answered 204 unless the script says otherwise (offerPostStatus: the client's OFFER post is answered with
// that status and never acknowledged).
//
//   sim::NotificationFeed feed;
//   sim::SessionManagerService service(address, &certificates, {.feed = &feed});
//   sim::ConsoleHolepunch console(service, feed);
//   sim::ConsoleExchangeScript control;
//   control.offer.sid = 0x5678;
//   control.offer.localHashedId = consoleHashedId;             // 20 bytes
//   control.offer.candidates = {{"LOCAL", "192.168.88.2", "0.0.0.0", 9295, 0},
//                               {"STATIC", "46.46.0.1", "0.0.0.0", 9295, 0}};
//   console.begin(control, prober);
//   console.onClientMessage([&](const sim::ClientSessionMessage& m) { if (m.action == "ACCEPT") … });
//   … the client punches (its producer thread pulls the feed) …
//   ASSERT_TRUE(console.waitFor([&] { return console.progress().done; }, 10s));
//   console.progress().clientAccept->connRequest->candidates.at(0)   // what the client selected
//
// The client's posts are read from the envelope ("payload": "ver=1.0, type=text, body=<text>")
// with the simulator's own JSON reader. Methods are safe from any thread. Destroy it before the
// service's last request could reach it, or leave it: once destroyed its route answers 204 and
// does nothing. The feed and the probers must outlive it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/console_sim/console_prober.h"
#include "testing/console_sim/notification_feed.h"
#include "testing/console_sim/session_manager_service.h"

namespace sim {

// One address candidate as the session messages write it.
struct SessionCandidate {
  std::string type = "STATIC";  // "STATIC", "LOCAL", "STUN", "DERIVED"
  std::string address;
  std::string mappedAddress = "0.0.0.0";
  uint16_t port = 0;
  uint16_t mappedPort = 0;
  bool operator==(const SessionCandidate&) const = default;
};

// A message's "connRequest" object.
struct SessionConnRequest {
  uint32_t sid = 0;
  uint32_t peerSid = 0;
  std::vector<uint8_t> skey = std::vector<uint8_t>(16, 0);
  int natType = 2;
  std::vector<SessionCandidate> candidates;
  std::string defaultRouteMacAddr;
  std::string accountId = "0";  // "localPeerAddr"
  std::string platform = "REMOTE_PLAY";
  std::vector<uint8_t> localHashedId = std::vector<uint8_t>(20, 0);
};

// One session message the client posted, as the console reads it.
struct ClientSessionMessage {
  std::chrono::steady_clock::time_point at;
  std::string body;  // the request body as posted
  std::string text;  // the message text after "body="
  std::string action;
  int reqId = -1;
  int error = 0;
  std::optional<SessionConnRequest> connRequest;  // none for {}
  std::string readError;                          // empty when the post was read whole
};

// Reads a client's post (the envelope around the message text); readError says what failed.
ClientSessionMessage readClientMessage(const std::string& body);
// The text of a console message: {"action":…,"reqId":…,"error":…,"connRequest":{…} or {}}.
std::string consoleMessageText(const std::string& action, uint16_t reqId, int error,
                               const std::optional<SessionConnRequest>& connRequest);

enum class ConsoleAccept {
  Send,       // the console's ACCEPT after the client's
  Withhold,   // nothing: the client's wait for it times out
  Terminate,  // a TERMINATE in its place
};

struct ConsoleExchangeScript {
  SessionConnRequest offer;  // the console's OFFER; peerSid 0 is filled with the client's sid once known
  uint16_t offerReqId = 1;
  bool offerWithoutConnRequest = false;  // "connRequest":{} in the OFFER
  bool wrongAckFirst = false;            // a RESULT with another request id before the right one
  int offerPostStatus = 0;  // non-zero: the answer to the client's OFFER post, never acknowledged
  ConsoleAccept accept = ConsoleAccept::Send;
  uint16_t acceptReqId = 2;
  std::chrono::milliseconds acceptDelay{0};
  bool probe = true;  // start the prober on the client's candidates when acknowledging its OFFER
};

struct ExchangeProgress {
  bool offerSent = false;
  bool clientAckedOffer = false;  // a RESULT for the console's OFFER
  bool consoleAcked = false;      // the console's RESULT for the client's OFFER went out
  bool acceptSent = false;        // the console's ACCEPT (or TERMINATE) went out
  bool done = false;              // the client acknowledged the console's ACCEPT
  std::optional<ClientSessionMessage> clientOffer;
  std::optional<ClientSessionMessage> clientAccept;
};

class ConsoleHolepunch {
 public:
  using Hook = std::function<void(const ClientSessionMessage&)>;

  ConsoleHolepunch(SessionManagerService& service, NotificationFeed& feed);
  ~ConsoleHolepunch();
  ConsoleHolepunch(const ConsoleHolepunch&) = delete;
  ConsoleHolepunch& operator=(const ConsoleHolepunch&) = delete;

  // Starts an exchange (ending the one before): pushes the console's OFFER now; `prober` answers
  // and probes for it.
  void begin(ConsoleExchangeScript script, ConsoleProber& prober);
  // The exchange after the current one: begins (its OFFER pushed) as soon as the client has
  // acknowledged the current exchange's ACCEPT, or at once when no exchange is under way. This
  // is how the console offers its data hole right after the control hole, as the client's
  // session thread expects; a begin() drops an exchange still waiting here.
  void next(ConsoleExchangeScript script, ConsoleProber& prober);
  // Pushes a TERMINATE now (reqId: the next free one).
  void terminate();
  // Pushes any console message text.
  void push(const std::string& messageText, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Runs on the service's thread for each client post, before it is answered (a cancel set here
  // is seen by the client as soon as its post returns).
  void onClientMessage(Hook hook);

  ExchangeProgress progress() const;               // of the current exchange
  std::vector<ExchangeProgress> finished() const;  // of the exchanges before it, in order
  std::vector<ClientSessionMessage> clientMessages() const;
  // Waits (real time) until `done` holds; checked whenever a client message was handled.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace sim
