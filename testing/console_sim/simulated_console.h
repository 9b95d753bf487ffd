// One simulated console on one address, with every role a whole session meets: TCP 9295 shared
// by the registration (optional), the session request and the control channel
// (sim::SessionServer), the Senkusha probe on UDP 9297 (sim::SenkushaResponder) and the stream
// connection on UDP 9296 (sim::StreamConsole), all keyed alike: the stream's payload cipher is
// the session's, from the console's nonce and RP key.
//
// The config's pieces follow the session's target: the stream's Takion version is 12 for a PS5
// and 9 for a PS4; the stream checks the BIG's session id against the control script's session
// id when the script sends one a client keeps (24 to 78 letters and digits) and the stream config
// names none.
//
// Quit script: quit() ends the session from the console's side as `SimulatedConsoleConfig::quit`
// says: the stream's DISCONNECT with the reason text and the control connection's close, in
// either order with a gap between them, or only one of them. With `quit.onStandby` the console
// runs it by itself once the client's go-to-standby (0x0050) arrives. A DISCONNECT always carries
// its reason field: "Server shutting down" is the shutdown a client tells apart, any other text
// (the empty one included, reason "") a plain remote disconnect; a quit without any text is the
// client's own stop, which needs nothing from the console.
//
// What the client asked for (`asked()`): the launch spec of the last sound BIG (size, frame
// rate, bit rate, and for a PS5 the codec and dynamic range) and the control connect request's
// values (the PS5's RP-StreamingType codec; the RP-Did device id as the console decrypts it).
// A client given its own device id: set `session.control.expectDeviceId` so that RP-Did is
// checked against it rather than against the form a client makes itself.
//
// PIN script: `session.control.requestPin` asks for a login PIN, `refusePins` refuses that many
// whatever they are, then `pin` is accepted (see control_console.h).
//
//   sim::LoopbackAddress address;
//   sim::PollLoop loop;
//   sim::Recorder recorder;
//   sim::SimulatedConsoleConfig config;                  // a PS5 with the default keys
//   config.session.control.requestPin = true;            // PIN "1234", the first one refused
//   config.session.control.pin = "1234";
//   config.session.control.refusePins = 1;
//   config.stream.profiles = {*sim::loadVideoFixture(CORVEL_SOURCE_DIR, "h264_160x90_bt601.h264")};
//   config.quit.onStandby = true;
//   sim::SimulatedConsole console(loop, recorder, address.text(), constants, config);
//   … a session against address.text() with config.session.registKey / rpKey …
//   console.stream().waitFor([&] { return console.stream().streamInfosSent() == 1; }, 10s);
//   console.stream().sendVideoFrame(0, 0);
//   console.quit();                                       // "Server shutting down", then close
//   console.asked().videoCodec;                           // "hevc": what the launch spec asked
//   console.asked().deviceId;                             // RP-Did, decrypted
//
// Destroy it before the loop. Safe to call from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/console_sim/console_tcp_port.h"
#include "testing/console_sim/control_console.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/regist_server.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/console_sim/senkusha_responder.h"
#include "testing/console_sim/session_server.h"
#include "testing/console_sim/stream_console.h"

namespace sim {

struct QuitScript {
  enum class Order {
    DisconnectThenClose,  // the stream's DISCONNECT, then the control connection closes
    CloseThenDisconnect,
    DisconnectOnly,
    CloseOnly,
  };
  std::string reason = "Server shutting down";
  Order order = Order::DisconnectThenClose;
  std::chrono::milliseconds gap{50};  // between the two
  bool onStandby = false;             // run when the client asks for standby
};

// One step of a quit script as it ran.
struct QuitStep {
  enum class Kind { Disconnect, Close };
  Kind kind = Kind::Disconnect;
  bool done = false;  // the DISCONNECT went out (a stream client was known) / a connection was open
  std::chrono::steady_clock::time_point at;
};

// What the client asked the console for; absent what it did not send (yet).
struct AskedStream {
  // The launch spec of the last sound BIG.
  std::optional<uint64_t> width, height, maxFps, bitrateKbps;
  std::optional<std::string> videoCodec;    // PS5: "hevc" or "avc"
  std::optional<std::string> dynamicRange;  // PS5: "HDR" or "SDR"
  // The last control connect request.
  std::optional<int32_t> streamingCodec;            // PS5's RP-StreamingType: 0 H.264, 1 HEVC, 2 HEVC HDR
  std::optional<std::array<uint8_t, 32>> deviceId;  // RP-Did
};

struct SimulatedConsoleConfig {
  SessionConsole session;
  std::optional<RegistConsole> regist;  // also pairs on the same port when set
  SenkushaConsole senkusha;
  StreamConsoleConfig stream;  // its profiles are required (1 to 8)
  QuitScript quit;
};

class SimulatedConsole {
 public:
  // Binds TCP 9295 (and UDP 9295 with a registration), UDP 9296 and 9297 on address; throws as
  // the roles do (std::system_error, std::invalid_argument).
  SimulatedConsole(PollLoop& loop, Recorder& recorder, const std::string& address,
                   const RpConstants& constants, SimulatedConsoleConfig config);
  ~SimulatedConsole();
  SimulatedConsole(const SimulatedConsole&) = delete;
  SimulatedConsole& operator=(const SimulatedConsole&) = delete;

  ConsoleTcpPort& port() { return *port_; }
  RegistServer* regist() { return regist_.get(); }  // null without a registration
  SessionServer& session() { return *session_; }
  ControlConsole& control() { return session_->control(); }
  SenkushaResponder& senkusha() { return *senkusha_; }
  StreamConsole& stream() { return *stream_; }

  // Ends the session from the console's side (the config's script, or the one given).
  void quit();
  void quit(const QuitScript& script);
  size_t quitsRun() const;
  std::vector<QuitStep> quitSteps() const;  // every step of every quit run, in order
  size_t standbyReceived() const { return session_->control().standbyCount(); }
  AskedStream asked() const;

 private:
  PollLoop& loop_;
  const QuitScript quitScript_;
  std::unique_ptr<ConsoleTcpPort> port_;
  std::unique_ptr<RegistServer> regist_;
  std::unique_ptr<SessionServer> session_;
  std::unique_ptr<SenkushaResponder> senkusha_;
  std::unique_ptr<StreamConsole> stream_;
  std::atomic<size_t> quitsRun_{0};
  void step(QuitStep::Kind kind, const std::string& reason);  // runs and records one step
  mutable std::mutex stepsMutex_;
  std::vector<QuitStep> steps_;

  void later(std::chrono::milliseconds delay, std::function<void()> task);  // cancelled at the end
  std::mutex timersMutex_;
  std::set<uint64_t> timers_;
  bool stopping_ = false;  // under timersMutex_
};

}  // namespace sim
