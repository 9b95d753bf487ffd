/*
 * Builds the roles of one simulated console, either each on its own port or joined on two shared
 * sockets. In both layouts the reliable-UDP console is made before the stream, which takes its
 * session cipher from it. With punched holes, the switch hook retires the Senkusha peer so that
 * the stream takes over the data port, and the public calls that concern the holes first check
 * that this layout is in use.
 */
#include "testing/console_sim/internet_console.h"

#include <stdexcept>

namespace sim {

InternetConsole::InternetConsole(PollLoop& loop, Recorder& recorder, const std::string& address,
                                 const RpConstants& constants, InternetConsoleConfig config)
    : address_(address), punched_(config.punched) {
  const bool ps5 = config.console.console.isPs5();
  StreamConsoleConfig stream = std::move(config.stream);
  // Replaces whatever version the caller's stream config held.
  stream.takion.version = ps5 ? 12 : 9;
  if (!punched_) {
    rudp_ = std::make_unique<RudpConsole>(loop, recorder, address, constants, config.console, config.peer);
    senkusha_ = std::make_unique<SenkushaResponder>(loop, recorder, address, config.senkusha);
    stream_ =
        std::make_unique<StreamConsole>(loop, recorder, address, rudp_->sessionCipher(), std::move(stream));
    return;
  }
  // The probers join first, so each port's probe messages reach them whoever else listens there.
  controlSocket_ = std::make_unique<SharedUdpSocket>(loop, recorder, address, punched_->controlPort);
  dataSocket_ = std::make_unique<SharedUdpSocket>(loop, recorder, address, punched_->dataPort);
  controlProber_ = std::make_unique<ConsoleProber>(loop, recorder, *controlSocket_, punched_->controlProber);
  dataProber_ = std::make_unique<ConsoleProber>(loop, recorder, *dataSocket_, punched_->dataProber);
  rudp_ =
      std::make_unique<RudpConsole>(loop, recorder, *controlSocket_, constants, config.console, config.peer);
  // Joins the data socket ahead of the stream, since it is the one to get the datagrams until it
  // is retired.
  senkusha_ = std::make_unique<SenkushaResponder>(loop, recorder, *dataSocket_, config.senkusha);
  stream_ = std::make_unique<StreamConsole>(loop, recorder, *dataSocket_, rudp_->sessionCipher(),
                                            std::move(stream));
  // Set last, because the hook reaches into senkusha_, which must exist by then.
  rudp_->onSwitch([this] { switchToStream(); });
}

// The explicit order matters: left to themselves, the members would go in reverse order of
// declaration, stream_ and senkusha_ before rudp_. The sockets go last because the roles were
// built on them.
InternetConsole::~InternetConsole() {
  // The reliable-UDP console first: once it is gone no switch hook runs into the data side.
  rudp_.reset();
  stream_.reset();
  senkusha_.reset();
  dataProber_.reset();
  controlProber_.reset();
  dataSocket_.reset();
  controlSocket_.reset();
}

// With fixed ports the sockets and probers are null, so this turns a null dereference into a clear
// exception.
void InternetConsole::requirePunched() const {
  if (!punched_) throw std::logic_error("the console has fixed ports, no punched holes");
}

uint16_t InternetConsole::controlPort() const {
  requirePunched();
  // Asks the socket, not the config, where 0 only means that a free port is wanted.
  return controlSocket_->port();
}

uint16_t InternetConsole::dataPort() const {
  requirePunched();
  return dataSocket_->port();
}

ConsoleProber& InternetConsole::controlProber() {
  requirePunched();
  return *controlProber_;
}

ConsoleProber& InternetConsole::dataProber() {
  requirePunched();
  return *dataProber_;
}

SharedUdpSocket& InternetConsole::controlSocket() {
  requirePunched();
  return *controlSocket_;
}

SharedUdpSocket& InternetConsole::dataSocket() {
  requirePunched();
  return *dataSocket_;
}

// Reads punched_ unchecked, so callers must run requirePunched first.
ConsoleExchangeScript InternetConsole::exchange(uint16_t port,
                                                const std::vector<std::string>& externalAddresses,
                                                uint16_t firstReqId) const {
  ConsoleExchangeScript script;
  script.offer.sid = punched_->sid;
  script.offer.localHashedId.assign(punched_->hashedId.begin(), punched_->hashedId.end());
  script.offer.candidates.push_back({"LOCAL", address_, "0.0.0.0", port, 0});
  for (const std::string& external : externalAddresses)
    script.offer.candidates.push_back({"STATIC", external, "0.0.0.0", port, 0});
  script.offerReqId = firstReqId;
  // Each exchange uses two consecutive ids: the control exchange has 1 and 2, the data exchange 3
  // and 4.
  script.acceptReqId = static_cast<uint16_t>(firstReqId + 1);
  return script;
}

ConsoleExchangeScript InternetConsole::controlExchange(
    const std::vector<std::string>& externalAddresses) const {
  requirePunched();
  return exchange(controlSocket_->port(), externalAddresses, 1);
}

ConsoleExchangeScript InternetConsole::dataExchange(const std::vector<std::string>& externalAddresses) const {
  requirePunched();
  // Request ids of its own, so the two exchanges' messages are told apart in the records.
  return exchange(dataSocket_->port(), externalAddresses, 3);
}

void InternetConsole::punch(ConsoleHolepunch& holepunch, const std::vector<std::string>& externalAddresses) {
  requirePunched();
  holepunch.begin(controlExchange(externalAddresses), *controlProber_);
  holepunch.next(dataExchange(externalAddresses), *dataProber_);
}

void InternetConsole::switchToStream() {
  requirePunched();
  // The exchange returns the former value, so when the hook and a direct call meet, only the first
  // retires the peer.
  if (switched_.exchange(true)) return;
  senkusha_->peer().retire();
}

}  // namespace sim
