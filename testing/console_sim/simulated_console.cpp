/*
 * Builds the roles of one console on a single address, takes them down in reverse, and runs the
 * quit scripts that end a session from the console's side. Work that must wait, or that starts
 * inside a control message hook, goes through later(), which sets a timer on the poll loop and
 * keeps its id for the destructor to cancel. A quit step acts on the stream or on the control
 * channel and then records what came of it. asked() reads the client's wishes back from those same
 * two roles.
 */
#include "testing/console_sim/simulated_console.h"

#include <algorithm>
#include <cctype>
#include <thread>

namespace sim {
namespace {

// An id a client keeps rather than replacing it by one of its own: 24 to 78 letters and digits.
bool keptByClient(const std::string& id) {
  // Both limits count: 24 and 78 characters pass, 23 and 79 do not.
  return id.size() >= 24 && id.size() < 79 && std::all_of(id.begin(), id.end(), [](char c) {
           // Without the cast, a byte above 0x7f would be negative where char is signed, and
           // isalnum is undefined for that.
           return std::isalnum(static_cast<unsigned char>(c)) != 0;
         });
}

}  // namespace

SimulatedConsole::SimulatedConsole(PollLoop& loop, Recorder& recorder, const std::string& address,
                                   const RpConstants& constants, SimulatedConsoleConfig config)
    : loop_(loop), quitScript_(config.quit) {
  // The port comes first because registration and session both attach to it.
  port_ = std::make_unique<ConsoleTcpPort>(loop, recorder, address);
  if (config.regist)
    regist_ = std::make_unique<RegistServer>(loop, recorder, *port_, constants, *config.regist);
  session_ = std::make_unique<SessionServer>(loop, *port_, constants, config.session);
  senkusha_ = std::make_unique<SenkushaResponder>(loop, recorder, address, config.senkusha);
  StreamConsoleConfig stream = config.stream;
  stream.takion.version = config.session.isPs5() ? 12 : 9;
  const std::optional<std::string>& sentId = config.session.control.sessionId;
  // A session id named in the stream config wins. An id the client would replace stays out, as the
  // BIG check would otherwise expect a value that never comes.
  if (!stream.sessionId && sentId && keptByClient(*sentId)) stream.sessionId = sentId;
  // The session must exist by now, since the stream takes its payload cipher from it.
  stream_ = std::make_unique<StreamConsole>(loop, recorder, address, session_->cipher(), std::move(stream));
  if (quitScript_.onStandby) {
    session_->control().setMessageHook([this](const ControlClientMessage& message) {
      // Later on the loop, not inside the control console's receive.
      if (message.type == ctrl::kGotoBed) later(std::chrono::milliseconds(0), [this] { quit(); });
    });
  }
}

SimulatedConsole::~SimulatedConsole() {
  // The hook goes first, so that a late standby message cannot schedule another quit().
  session_->control().setMessageHook(nullptr);
  // On the loop thread no task of ours runs now; afterwards none will.
  loop_.runSync([this] {
    std::lock_guard lock(timersMutex_);
    // Set under the lock that later() takes, so a later() call that comes after this adds no
    // timer.
    stopping_ = true;
    for (uint64_t id : timers_) loop_.cancel(id);
    timers_.clear();
  });
  // Reverse order of construction: the port outlives the roles attached to it.
  stream_.reset();
  senkusha_.reset();
  session_.reset();
  regist_.reset();
  port_.reset();
}

void SimulatedConsole::quit() { quit(quitScript_); }

void SimulatedConsole::quit(const QuitScript& script) {
  // Counted at the start, so a quit whose second step is still waiting for its gap is already
  // included.
  ++quitsRun_;
  auto disconnect = [this, reason = script.reason] { step(QuitStep::Kind::Disconnect, reason); };
  auto close = [this] { step(QuitStep::Kind::Close, ""); };
  using Order = QuitScript::Order;
  switch (script.order) {
    case Order::DisconnectOnly:
      disconnect();
      return;
    case Order::CloseOnly:
      close();
      return;
    case Order::DisconnectThenClose:
      disconnect();
      // A sleep on the loop thread would stall the loop itself, so there the second step becomes a
      // timer and quit() returns before it runs. On another thread quit() returns after both
      // steps.
      if (loop_.onLoopThread()) {
        later(script.gap, close);
      } else {
        std::this_thread::sleep_for(script.gap);
        close();
      }
      return;
    case Order::CloseThenDisconnect:
      close();
      if (loop_.onLoopThread()) {
        later(script.gap, disconnect);
      } else {
        std::this_thread::sleep_for(script.gap);
        disconnect();
      }
      return;
  }
}

AskedStream SimulatedConsole::asked() const {
  AskedStream asked;
  const std::vector<BigRecord> bigs = stream_->bigs();
  // Searched from the back, so a later BIG with problems does not hide the last sound one.
  const auto big =
      std::find_if(bigs.rbegin(), bigs.rend(), [](const BigRecord& b) { return b.problems.empty(); });
  if (big != bigs.rend()) {
    asked.width = big->values.width;
    asked.height = big->values.height;
    asked.maxFps = big->values.maxFps;
    asked.bitrateKbps = big->values.bandwidthKbps;
    asked.videoCodec = big->values.videoCodec;
    asked.dynamicRange = big->values.dynamicRange;
  }
  const std::vector<ControlConnectRecord> connects = session_->control().connectRequests();
  if (!connects.empty()) {
    asked.streamingCodec = connects.back().codec;
    asked.deviceId = connects.back().deviceId;
  }
  return asked;
}

size_t SimulatedConsole::quitsRun() const { return quitsRun_; }

std::vector<QuitStep> SimulatedConsole::quitSteps() const {
  std::lock_guard lock(stepsMutex_);
  return steps_;
}

void SimulatedConsole::step(QuitStep::Kind kind, const std::string& reason) {
  QuitStep done{kind, false, std::chrono::steady_clock::now()};
  if (kind == QuitStep::Kind::Disconnect) {
    done.done = stream_->sendDisconnect(reason);
  } else {
    // Read before close(), which would change the answer.
    done.done = session_->control().connectionOpen();
    session_->control().close();
  }
  std::lock_guard lock(stepsMutex_);
  steps_.push_back(done);
}

void SimulatedConsole::later(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard lock(timersMutex_);
  if (stopping_) return;
  // The task needs its own timer id, which is known only once after() returns, so the two share
  // it. The mutex is held across after(): a timer firing at once on the loop thread waits until
  // its id is in timers_, and so finds it to erase.
  auto id = std::make_shared<uint64_t>(0);
  *id = loop_.after(delay, [this, id, task = std::move(task)] {
    {
      std::lock_guard lock(timersMutex_);
      if (stopping_) return;
      timers_.erase(*id);
    }
    task();
  });
  timers_.insert(*id);
}

}  // namespace sim
