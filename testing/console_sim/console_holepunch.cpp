/*
 * Plays the console's side of the session message exchange, following a script. begin() or next()
 * makes a script current and pushes the console's OFFER; from then on State::handle, run for each
 * message the client posts, takes the steps. The client's OFFER is acknowledged with a RESULT and
 * can start probing, its ACCEPT is answered as the script says, and its RESULT to that answer ends
 * the exchange and starts a queued one. Progress is changed under State's mutex, while
 * notifications are pushed and probing is started after its release. A version count, raised after
 * such changes, wakes waitFor().
 */
#include "testing/console_sim/console_holepunch.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "testing/console_sim/text_codec.h"

namespace sim {

namespace {

using Json = nlohmann::ordered_json;

// An array and not a pointer, so that sizeof gives its length, terminating null included.
constexpr char kBodyMarker[] = "body=";

// Reads one field, noting the first that is missing or of another type.
template <typename T>
T field(const Json& object, const char* key, std::string* error) {
  // at() throws for a missing key and for a value that is not an object, get() for a wrong type.
  // Both end in a default value, so the caller can go on reading the other fields while the first
  // error is kept.
  try {
    return object.at(key).get<T>();
  } catch (const Json::exception&) {
    if (error->empty()) *error = std::string("no readable \"") + key + "\"";
    return T{};
  }
}

std::vector<uint8_t> base64Field(const Json& object, const char* key, std::string* error) {
  const std::string text = field<std::string>(object, key, error);
  // An empty string is accepted as no bytes; a missing field also ends here, but field() has
  // already noted the error.
  if (text.empty()) return {};
  std::optional<std::vector<uint8_t>> bytes = parseBase64(text);
  if (!bytes && error->empty()) *error = std::string("\"") + key + "\" is not Base64";
  return bytes.value_or(std::vector<uint8_t>{});
}

// Reads on after an error, so the result can be partly filled; `error` tells whether it is
// complete.
SessionConnRequest readConnRequest(const Json& object, std::string* error) {
  SessionConnRequest request;
  request.sid = field<uint32_t>(object, "sid", error);
  request.peerSid = field<uint32_t>(object, "peerSid", error);
  request.skey = base64Field(object, "skey", error);
  request.natType = field<int>(object, "natType", error);
  // contains() comes first because operator[] on a const object must not be used with a missing
  // key.
  if (object.contains("candidate") && object["candidate"].is_array()) {
    for (const Json& element : object["candidate"]) {
      SessionCandidate candidate;
      candidate.type = field<std::string>(element, "type", error);
      candidate.address = field<std::string>(element, "addr", error);
      candidate.mappedAddress = field<std::string>(element, "mappedAddr", error);
      candidate.port = field<uint16_t>(element, "port", error);
      candidate.mappedPort = field<uint16_t>(element, "mappedPort", error);
      // An element with unreadable fields is still added, with defaults in their place, so the
      // number of candidates matches the message.
      request.candidates.push_back(candidate);
    }
  } else if (error->empty()) {
    *error = "no \"candidate\" array";
  }
  request.defaultRouteMacAddr = field<std::string>(object, "defaultRouteMacAddr", error);
  if (object.contains("localPeerAddr") && object["localPeerAddr"].is_object()) {
    request.accountId = field<std::string>(object["localPeerAddr"], "accountId", error);
    request.platform = field<std::string>(object["localPeerAddr"], "platform", error);
  } else if (error->empty()) {
    *error = "no \"localPeerAddr\" object";
  }
  request.localHashedId = base64Field(object, "localHashedId", error);
  return request;
}

// Json is the ordered variant, so the keys appear in the text in the order they are assigned here.
Json writeConnRequest(const SessionConnRequest& request) {
  Json object;
  object["sid"] = request.sid;
  object["peerSid"] = request.peerSid;
  object["skey"] = base64Text(request.skey);
  object["natType"] = request.natType;
  // Set before the loop so that a request without candidates has an empty array and not a missing
  // key.
  object["candidate"] = Json::array();
  for (const SessionCandidate& c : request.candidates) {
    Json candidate;
    candidate["type"] = c.type;
    candidate["addr"] = c.address;
    candidate["mappedAddr"] = c.mappedAddress;
    candidate["port"] = c.port;
    candidate["mappedPort"] = c.mappedPort;
    object["candidate"].push_back(candidate);
  }
  object["defaultRouteMacAddr"] = request.defaultRouteMacAddr;
  object["localPeerAddr"]["accountId"] = request.accountId;
  object["localPeerAddr"]["platform"] = request.platform;
  object["localHashedId"] = request.localHashedId.empty() ? std::string() : base64Text(request.localHashedId);
  return object;
}

// Bytes of any other length give an id of zeros instead of an error.
ProbeHashedId hashedIdOf(const std::vector<uint8_t>& bytes) {
  ProbeHashedId id{};
  if (bytes.size() == id.size()) std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

}  // namespace

// Unpacks two layers of JSON: the envelope's `payload` is a string, and the message is the JSON
// text after the marker in it. On failure it returns what has been read so far, with the first
// problem in readError.
ClientSessionMessage readClientMessage(const std::string& body) {
  ClientSessionMessage message;
  message.body = body;
  // The last argument turns exceptions off; bad JSON comes back as a discarded value instead.
  const Json envelope = Json::parse(body, nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object()) {
    message.readError = "the body is not a JSON object";
    return message;
  }
  const std::string payload = field<std::string>(envelope, "payload", &message.readError);
  const size_t marker = payload.find(kBodyMarker);
  if (marker == std::string::npos) {
    if (message.readError.empty()) message.readError = "no \"body=\" in the payload";
    return message;
  }
  // Skips the marker without its terminating null: in the payload x,body={} the marker is at 2 and
  // the text starts at 2 + 6 - 1 = 7.
  message.text = payload.substr(marker + sizeof kBodyMarker - 1);
  const Json text = Json::parse(message.text, nullptr, false);
  if (text.is_discarded() || !text.is_object()) {
    message.readError = "the message text is not a JSON object";
    return message;
  }
  message.action = field<std::string>(text, "action", &message.readError);
  message.reqId = field<int>(text, "reqId", &message.readError);
  message.error = field<int>(text, "error", &message.readError);
  // An empty object is valid and leaves message.connRequest unset; only a missing one or another
  // type is an error.
  if (!text.contains("connRequest") || !text["connRequest"].is_object()) {
    if (message.readError.empty()) message.readError = "no \"connRequest\" object";
  } else if (!text["connRequest"].empty()) {
    message.connRequest = readConnRequest(text["connRequest"], &message.readError);
  }
  return message;
}

std::string consoleMessageText(const std::string& action, uint16_t reqId, int error,
                               const std::optional<SessionConnRequest>& connRequest) {
  Json text;
  text["action"] = action;
  text["reqId"] = reqId;
  text["error"] = error;
  // No request is written as an empty object, the same form readClientMessage accepts as none.
  text["connRequest"] = connRequest ? writeConnRequest(*connRequest) : Json::object();
  return text.dump();
}

// Shared between ConsoleHolepunch and the requests being handled. The mutex guards everything but
// `feed`, which is set once in the constructor.
struct ConsoleHolepunch::State {
  NotificationFeed* feed = nullptr;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  uint64_t version = 0;
  // Set by the destructor; requests that arrive later are answered with 204 and otherwise ignored.
  bool detached = false;
  bool active = false;
  ConsoleExchangeScript script;
  // Not owned: the prober has to live as long as an exchange can use it.
  ConsoleProber* prober = nullptr;
  ExchangeProgress progress;
  std::vector<ExchangeProgress> finished;
  // Holds one script at most; queuing another replaces it.
  std::optional<std::pair<ConsoleExchangeScript, ConsoleProber*>> queued;
  std::vector<ClientSessionMessage> messages;
  Hook hook;
  // Taken from a client OFFER and kept across exchanges, so a later console OFFER can name the
  // client as its peer.
  std::optional<uint32_t> clientSid;
  uint16_t nextReqId = 0x100;  // for messages outside the scripts

  WebAnswer handle(const WebRequest& request);
  // Under mutex: makes the exchange current; returns the OFFER text to push.
  std::string startLocked(ConsoleExchangeScript next, ConsoleProber& nextProber);
  // Without mutex: tells the prober the console's ids and pushes the OFFER.
  void offer(const ConsoleExchangeScript& next, ConsoleProber& nextProber, const std::string& text);
  // The count changes under the mutex, so a waiter that has just checked it cannot miss the
  // wake-up.
  void bump() {
    {
      std::lock_guard lock(mutex);
      version++;
    }
    changed.notify_all();
  }
};

// Takes the lock twice: first to record the message and copy the hook, then to advance the
// exchange. What has to be sent is collected under the second lock and carried out after it.
WebAnswer ConsoleHolepunch::State::handle(const WebRequest& request) {
  ClientSessionMessage message = readClientMessage(request.bodyText());
  message.at = request.at;
  Hook currentHook;
  {
    std::lock_guard lock(mutex);
    if (detached) return WebAnswer{.status = 204};
    messages.push_back(message);
    currentHook = hook;
  }
  // Runs without the lock, so the hook may call methods that take it, such as progress() or
  // begin().
  if (currentHook) currentHook(message);

  std::vector<Notification> pushes;
  std::optional<std::pair<ConsoleExchangeScript, ConsoleProber*>> following;
  std::string followingText;
  ConsoleProber* probing = nullptr;
  std::vector<ProbeTarget> targets;
  WebAnswer answer{.status = 204};
  {
    std::lock_guard lock(mutex);
    // Checked again because the lock was free while the hook ran, and the exchange may have
    // changed in the meantime.
    if (!detached && active) {
      if (message.action == "RESULT") {
        if (progress.offerSent && message.reqId == script.offerReqId) progress.clientAckedOffer = true;
        // A RESULT counts only when its reqId is that of the console's answer. The test of `done`
        // keeps a repeated RESULT from ending the exchange twice.
        if (progress.acceptSent && message.reqId == script.acceptReqId && !progress.done) {
          progress.done = true;
          if (queued) {
            following = std::move(queued);
            queued.reset();
            // The queued exchange becomes current under the same lock, so no message falls between
            // the two. Its OFFER is pushed further down.
            followingText = startLocked(following->first, *following->second);
          }
        }
      } else if (message.action == "OFFER" && !progress.clientOffer) {
        // Only the first OFFER of an exchange is acted on; repeats are recorded and answered with
        // 204.
        progress.clientOffer = message;
        // A refused post gets no RESULT, so consoleAcked stays false and a later ACCEPT has no
        // effect.
        if (script.offerPostStatus != 0) {
          answer = WebAnswer{.status = script.offerPostStatus, .body = R"({"error":{"code":2}})"};
        } else {
          const auto reqId = static_cast<uint16_t>(message.reqId);
          // The wrong acknowledgement goes first: for reqId 1 the client sees a RESULT for 0x1001,
          // then the one for 1.
          if (script.wrongAckFirst)
            pushes.push_back(sessionMessageNotification(
                consoleMessageText("RESULT", static_cast<uint16_t>(reqId + 0x1000), 0, std::nullopt)));
          pushes.push_back(sessionMessageNotification(consoleMessageText("RESULT", reqId, 0, std::nullopt)));
          progress.consoleAcked = true;
          if (message.connRequest) {
            clientSid = message.connRequest->sid;
            // The prober must know the client's ids before probing starts. It gets the low 16 bits
            // of the sid: 0x12345 becomes 0x2345.
            prober->setClientIds(hashedIdOf(message.connRequest->localHashedId),
                                 static_cast<uint16_t>(message.connRequest->sid));
            // The targets are the candidates' own addresses and ports, not the mapped ones.
            if (script.probe) {
              probing = prober;
              for (const SessionCandidate& c : message.connRequest->candidates)
                targets.push_back({c.address, c.port});
            }
          }
        }
      } else if (message.action == "ACCEPT" && progress.consoleAcked && !progress.clientAccept) {
        // An ACCEPT counts once, and only after the console has acknowledged the client's OFFER.
        progress.clientAccept = message;
        SessionConnRequest accepted = script.offer;
        // The answer starts as a copy of the console's offer, now naming the client as peer. Its
        // candidates are replaced by the one that probing selected, or by none if there is no
        // selection.
        accepted.peerSid = clientSid.value_or(accepted.peerSid);
        accepted.candidates.clear();
        if (std::optional<ProbeTarget> selected = prober->selected()) {
          // The client's candidate the console's probing reached, as the client offered it.
          SessionCandidate candidate{"DERIVED", selected->address, "0.0.0.0", selected->port, 0};
          // The client's own entry for that address and port replaces the derived one, which
          // remains when the client listed no such pair.
          if (progress.clientOffer && progress.clientOffer->connRequest) {
            for (const SessionCandidate& c : progress.clientOffer->connRequest->candidates)
              if (c.address == selected->address && c.port == selected->port) candidate = c;
          }
          accepted.candidates.push_back(candidate);
        }
        switch (script.accept) {
          case ConsoleAccept::Send:
            pushes.push_back(sessionMessageNotification(
                consoleMessageText("ACCEPT", script.acceptReqId, 0, accepted), script.acceptDelay));
            progress.acceptSent = true;
            break;
          case ConsoleAccept::Terminate:
            // Uses the reqId of the ACCEPT it replaces and sets acceptSent too, so the client's
            // RESULT to it ends the exchange in the same way.
            pushes.push_back(sessionMessageNotification(
                consoleMessageText("TERMINATE", script.acceptReqId, 0, std::nullopt), script.acceptDelay));
            progress.acceptSent = true;
            break;
          // Nothing is sent, so acceptSent stays false and no RESULT can finish this exchange. A
          // queued script then keeps waiting, until begin() drops it.
          case ConsoleAccept::Withhold:
            break;
        }
      }
    }
  }
  // The acknowledgements go out before probing starts and before a following OFFER.
  for (Notification& n : pushes) feed->push(std::move(n));
  // Outside the lock: starting the rounds waits for the prober's loop.
  if (probing) probing->probe(std::move(targets));
  if (following) offer(following->first, *following->second, followingText);
  // Comes last, so waiters are woken when the pushes have already been made.
  bump();
  return answer;
}

std::string ConsoleHolepunch::State::startLocked(ConsoleExchangeScript next, ConsoleProber& nextProber) {
  // Keeps the progress of the exchange being replaced, finished or not.
  if (active && progress.offerSent) finished.push_back(progress);
  // A peerSid of 0 means not given: the first exchange sends 0 while no client sid is known, a
  // later one sends the sid the client offered.
  if (next.offer.peerSid == 0 && clientSid) next.offer.peerSid = *clientSid;
  script = next;
  prober = &nextProber;
  active = true;
  progress = ExchangeProgress{};
  // Marked as sent before the actual push, so even a very quick RESULT from the client finds it
  // set.
  progress.offerSent = true;
  return consoleMessageText(
      "OFFER", script.offerReqId, 0,
      script.offerWithoutConnRequest ? std::nullopt : std::optional<SessionConnRequest>(script.offer));
}

void ConsoleHolepunch::State::offer(const ConsoleExchangeScript& next, ConsoleProber& nextProber,
                                    const std::string& text) {
  // The ids must be in place before the push, since the client may react to the OFFER at once.
  nextProber.configure([&](ProberOptions& o) {
    o.ids.consoleHashedId = hashedIdOf(next.offer.localHashedId);
    o.ids.consoleSid = static_cast<uint16_t>(next.offer.sid);
  });
  feed->push(sessionMessageNotification(text));
}

ConsoleHolepunch::ConsoleHolepunch(SessionManagerService& service, NotificationFeed& feed)
    : state_(std::make_shared<State>()) {
  state_->feed = &feed;
  // The handler stays registered with the service, so it holds only a weak reference. Once the
  // state is gone it answers 204.
  std::weak_ptr<State> weak = state_;
  service.respond("POST", kSessionMessagePath, [weak](const WebRequest& request) {
    if (std::shared_ptr<State> state = weak.lock()) return state->handle(request);
    return WebAnswer{.status = 204};
  });
}

// A request in progress holds its own reference to the state, which therefore outlives this
// object; the flag makes it stop at its next check.
ConsoleHolepunch::~ConsoleHolepunch() {
  std::lock_guard lock(state_->mutex);
  state_->detached = true;
}

// Starts at once, replacing a running exchange and dropping a queued one. The script is copied
// into the state because offer() still needs it after the lock is released.
void ConsoleHolepunch::begin(ConsoleExchangeScript script, ConsoleProber& prober) {
  std::string text;
  {
    std::lock_guard lock(state_->mutex);
    state_->queued.reset();
    text = state_->startLocked(script, prober);
  }
  state_->offer(script, prober, text);
  state_->bump();
}

void ConsoleHolepunch::next(ConsoleExchangeScript script, ConsoleProber& prober) {
  std::string text;
  {
    std::lock_guard lock(state_->mutex);
    // While an exchange is unfinished the script only waits, and handle() starts it on the final
    // RESULT. With none running, it starts here.
    if (state_->active && !state_->progress.done) {
      state_->queued.emplace(std::move(script), &prober);
      return;
    }
    text = state_->startLocked(script, prober);
  }
  state_->offer(script, prober, text);
  state_->bump();
}

// The current exchange is not in this list, even when it is done: it is added when another one
// starts.
std::vector<ExchangeProgress> ConsoleHolepunch::finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

// Belongs to no script and leaves the progress as it is. Its ids count up from 0x100, a new one
// for each call.
void ConsoleHolepunch::terminate() {
  uint16_t reqId;
  {
    std::lock_guard lock(state_->mutex);
    reqId = state_->nextReqId++;
  }
  push(consoleMessageText("TERMINATE", reqId, 0, std::nullopt));
}

// Sends the text as given, without touching the exchange or waking waitFor().
void ConsoleHolepunch::push(const std::string& messageText, std::chrono::milliseconds delay) {
  state_->feed->push(sessionMessageNotification(messageText, delay));
}

// Replaces the previous hook; an empty one turns the calls off. A message already being handled
// may still use the old one.
void ConsoleHolepunch::onClientMessage(Hook hook) {
  std::lock_guard lock(state_->mutex);
  state_->hook = std::move(hook);
}

ExchangeProgress ConsoleHolepunch::progress() const {
  std::lock_guard lock(state_->mutex);
  return state_->progress;
}

std::vector<ClientSessionMessage> ConsoleHolepunch::clientMessages() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}

bool ConsoleHolepunch::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The count is read before done() is asked. If it goes from 4 to 5 while done() is returning
    // false, the wait below sees 5 != 4 and returns at once, so that change is not missed.
    uint64_t seen;
    {
      std::lock_guard lock(state_->mutex);
      seen = state_->version;
    }
    if (done()) return true;
    std::unique_lock lock(state_->mutex);
    // Sleeps until the count moves or the deadline passes. A condition that depends on something
    // that does not raise the count is looked at again only at the next change or at the deadline.
    if (!state_->changed.wait_until(lock, deadline, [&] { return state_->version != seen; })) return done();
  }
}

}  // namespace sim
