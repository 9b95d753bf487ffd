// The console simulator: the console's side of the local-network exchanges, on loopback, for the
// library's tests and the demo. It is written from the protocol's byte layouts with OpenSSL and
// shares no parser, encoder or key derivation with the library, so a misreading on one side shows
// up as a failure instead of agreeing with itself.
//
// Pieces (each header documents its own API):
//   LoopbackAddress      a 127.0.0.N of the test's own (or "::1", one test at a time)
//   PollLoop             the console's thread: sockets, timers, tasks
//   Recorder             everything received, in order (UDP datagrams, TCP receives)
//   FaultHooks           drop, delay, duplicate, corrupt or stay silent, per answer
//   LogCapture           the library's log lines, with a finder for leaked secrets
//   UdpResponder, TcpResponder   the socket plumbing the roles are made of
//   RpConstants          the constants file (read, write, synthetic set by seed)
//   RpCipher and the derivation functions   the console's payload cipher
//   DiscoveryResponder   UDP 9302 / 987: SRCH answered with the status text, WAKEUP recorded
//   RegistServer         UDP 9295 search, TCP 9295 registration, answered as a console does
//   ConsoleTcpPort       TCP 9295 shared by the roles there, each connection routed by its path
//   SessionServer        the session request and the control channel on that port
//   ControlConsole, ctrl::…   the control channel's console end (any carrier) and its messages
//   SimulatedConsole     one console with every role of a whole session on one address
//   KeyStream and the reference steps   the stream's key streams and packet MACs
//   takion::…            Takion datagram layouts, MAC fields and key-position amounts
//   TakionPeer           UDP 9296 / 9297: the console's end of a Takion connection
//   SenkushaResponder    UDP 9297: the network probe's answers, path-MTU emulation, its records
//   proto::…, stream::…  proto2 wire codec; the stream connection's StreamMessage and payloads
//   feedback::…          the client's feedback state and history packets, decoded with arrival times
//   audio::…             audio header, CBR Opus frames, audio and haptics AV packets
//   VideoProfileStream   a fixture stream cut into a profile header and frames
//   VideoGenerator       frames as source and FEC units in video AV packets, with chosen losses
//   StreamKeyPair        the console's secp256k1 pair, ECDH secret and HMAC-SHA256 signatures
//   StreamConsole        UDP 9296: BIG checked, BANG and STREAM_INFO answered (or scripted
//                        refusals), then the stream encrypted; client messages decoded
//   TestCertificates     a test CA and server certificates made with the openssl command
//   SessionManagerService  the session-manager web service over HTTPS: requests recorded,
//                        scripted answers, faults
//   NotificationFeed     the web service's notifications, pulled by the client's producer thread
//   rudp::…, RudpPeer    the internet path's reliable-UDP datagrams and the console's end of the
//                        transport (a role behind it answers the HTTP exchanges and control)
//   RudpConsole          session request, control channel and PSN registration over RudpPeer
//   InternetConsole      RudpConsole, the Senkusha probe and the stream connection on one address
//   probe messages       the 88-byte candidate probes: layout, encoded address, ids in either order
//   ConsoleProber        the console's probe sockets: answers, its own requests, faults, records
//   ConsoleHolepunch     the console's session messages of one hole punching (OFFER, RESULT,
//                        ACCEPT, TERMINATE), scripted, driving a prober
//   (test_support::TwoNatNetwork puts the console behind a NAT of its own, in namespaces)
//
// A typical test:
//   sim::LoopbackAddress address;                       // 127.0.0.N, held for the test
//   sim::PollLoop loop;
//   sim::Recorder recorder;
//   const auto constants = sim::makeSyntheticRpConstants("my-test");
//   // write them for the library: sim::writeRpConstantsFile(constants, path, &error),
//   // then point CORVEL_RP_CONSTANTS at path before the library reads it
//   sim::RegistConsole console;                         // a PS5, PIN 12345678
//   console.accountId = {…};
//   sim::RegistServer regist(loop, recorder, address.text(), constants, console);
//   … run the library's registration against address.text() …
//   EXPECT_EQ(regist.attempts().at(0).outcome, sim::RegistAttempt::Outcome::Registered);
// Destroy the roles before the loop (declare the loop first).
#pragma once

#include "testing/console_sim/audio_packets.h"
#include "testing/console_sim/console_holepunch.h"
#include "testing/console_sim/console_prober.h"
#include "testing/console_sim/console_tcp_port.h"
#include "testing/console_sim/control_console.h"
#include "testing/console_sim/ctrl_messages.h"
#include "testing/console_sim/discovery_responder.h"
#include "testing/console_sim/fault_hooks.h"
#include "testing/console_sim/feedback_packets.h"
#include "testing/console_sim/internet_console.h"
#include "testing/console_sim/key_stream.h"
#include "testing/console_sim/log_capture.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/console_sim/notification_feed.h"
#include "testing/console_sim/poll_loop.h"
#include "testing/console_sim/probe_message.h"
#include "testing/console_sim/proto_wire.h"
#include "testing/console_sim/recorder.h"
#include "testing/console_sim/regist_server.h"
#include "testing/console_sim/rp_cipher.h"
#include "testing/console_sim/rp_constants_file.h"
#include "testing/console_sim/rudp_console.h"
#include "testing/console_sim/rudp_peer.h"
#include "testing/console_sim/rudp_wire.h"
#include "testing/console_sim/senkusha_responder.h"
#include "testing/console_sim/session_manager_service.h"
#include "testing/console_sim/session_server.h"
#include "testing/console_sim/simulated_console.h"
#include "testing/console_sim/socket_address.h"
#include "testing/console_sim/stream_console.h"
#include "testing/console_sim/stream_keys.h"
#include "testing/console_sim/stream_message.h"
#include "testing/console_sim/takion_peer.h"
#include "testing/console_sim/takion_wire.h"
#include "testing/console_sim/tcp_responder.h"
#include "testing/console_sim/test_certificates.h"
#include "testing/console_sim/text_codec.h"
#include "testing/console_sim/udp_responder.h"
#include "testing/console_sim/video_generator.h"
#include "testing/console_sim/video_stream_cut.h"
