#include "testing/console_sim/internet_console.h"

namespace sim {

InternetConsole::InternetConsole(PollLoop& loop, Recorder& recorder, const std::string& address,
                                 const RpConstants& constants, InternetConsoleConfig config) {
  const bool ps5 = config.console.console.isPs5();
  rudp_ = std::make_unique<RudpConsole>(loop, recorder, address, constants, config.console, config.peer);
  senkusha_ = std::make_unique<SenkushaResponder>(loop, recorder, address, config.senkusha);
  StreamConsoleConfig stream = std::move(config.stream);
  stream.takion.version = ps5 ? 12 : 9;
  stream_ =
      std::make_unique<StreamConsole>(loop, recorder, address, rudp_->sessionCipher(), std::move(stream));
}

InternetConsole::~InternetConsole() {
  stream_.reset();
  senkusha_.reset();
  rudp_.reset();
}

}  // namespace sim
