// The hole-punching session: one attempt to reach a console over the internet.
//
// The record keeps the web session the client and the console share at the session-manager web
// service, the identifiers both sides exchange, the UDP sockets being prepared, the results of
// each hole punching and the queue of notifications the web service pushes to the client.
//
// Its creator fills it (holepunch_session_init, then the service's address, credentials,
// identifiers, the web session and a producer thread that appends every notification with
// holepunch_session_push_notification), punches the control connection and hands it to
// session_init. The Session then owns it: session_fini, or a failing session_init, runs
// holepunch_session_fini once. The creator releases the record's storage afterwards.
#pragma once

#include <curl/curl.h>
#include <json-c/json.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "console_link/core/base/cond.h"
#include "console_link/core/base/error_code.h"
#include "console_link/core/base/log.h"
#include "console_link/core/base/mutex.h"
#include "console_link/core/base/stop_pipe.h"
#include "console_link/core/base/thread.h"
#include "console_link/core/internet/holepunch_regist_info.h"
#include "console_link/core/internet/session_message.h"

// The UPnP records of the Internet gateway (miniupnpc's types).
struct UPNPUrls;
struct IGDdatas;

namespace core {

// Notification types the waits look for.
enum HolepunchNotificationType : int32_t {
  kHolepunchNotificationDeleted = 4,          // the web session was deleted
  kHolepunchNotificationSessionMessage = 16,  // carries a SessionMessage
  kHolepunchNotificationMemberDeleted = 32,   // our membership was deleted
};

struct HolepunchNotification {
  HolepunchNotification* next;
  int32_t type;
  json_object* json;  // owned
  char* text;         // owned (malloc): the notification as received
};

struct HolepunchNotificationQueue {
  HolepunchNotification* front;  // null when empty
  HolepunchNotification* rear;
};

enum class HolepunchPortType : int32_t { Ctrl = 0, Data = 1 };

// State bits; bits 0 to 7, 9 to 11 and 14 to 16 are the creator's.
enum HolepunchSessionState : uint32_t {
  kHolepunchInit = 1u << 0,
  kHolepunchWsOpen = 1u << 1,
  kHolepunchCreated = 1u << 2,
  kHolepunchStarted = 1u << 3,
  kHolepunchClientJoined = 1u << 4,
  kHolepunchDataSent = 1u << 5,
  kHolepunchConsoleJoined = 1u << 6,
  kHolepunchCustomData1Received = 1u << 7,
  kHolepunchCtrlOfferReceived = 1u << 8,
  kHolepunchCtrlOfferSent = 1u << 9,
  kHolepunchCtrlConsoleAccepted = 1u << 10,
  kHolepunchCtrlClientAccepted = 1u << 11,
  kHolepunchCtrlEstablished = 1u << 12,
  kHolepunchDataOfferReceived = 1u << 13,
  kHolepunchDataOfferSent = 1u << 14,
  kHolepunchDataConsoleAccepted = 1u << 15,
  kHolepunchDataClientAccepted = 1u << 16,
  kHolepunchDataEstablished = 1u << 17,
  kHolepunchDeleted = 1u << 18,
};

inline constexpr size_t kDeviceUniqueIdSize = 32;
inline constexpr size_t kHolepunchAddrSize = 46;
inline constexpr size_t kStunServerSlots = 10;

// Time-outs: the web requests' transfer, a wait for a session message, a wait for the deletion
// notifications at finalisation.
inline constexpr uint32_t kHolepunchWebTimeoutMs = 10000;
inline constexpr uint32_t kHolepunchMessageTimeoutMs = 30000;
inline constexpr uint32_t kHolepunchDeletionTimeoutMs = 3000;
// Candidate probing: one round of waiting for probes, and the silence that ends the answering of
// the console's probes on a connected socket.
inline constexpr uint32_t kHolepunchProbeRoundMs = 500;
inline constexpr uint32_t kHolepunchProbeQuietMs = 1000;

struct StunServer {
  char* host;  // owned (malloc)
  uint16_t port;
};

struct HolepunchSession {
  char* header_line;       // owned: sent with every web request (the service's credentials)
  char* header_line_list;  // owned: sent only with the session-list request
  uint8_t device_uid[kDeviceUniqueIdSize];
  uint32_t console_ps5;
  Candidate* pending_local_candidates;  // owned: 2, from the current offer
  SessionMessage* pending_offer;        // owned: the current offer, not yet sent
  int64_t psn_account_id;
  char* creator_text;   // owned; not read here
  char session_id[64];  // the web session, placed in request paths
  uint16_t sid_local;
  uint16_t sid_console;
  uint8_t hashed_id_local[kHashedIdSize];
  uint8_t hashed_id_console[kHashedIdSize];
  uint64_t local_req_id;  // request counter; its low 16 bits are the outgoing "reqId"
  uint16_t local_port_ctrl;
  uint16_t local_port_data;
  int32_t stun_allocation_increment;  // -1: not measured yet
  bool stun_random_allocation;
  bool port_rewrite_detection;
  int32_t random_allocation_guesses;
  int32_t random_allocation_extra_sockets;
  StunServer stun_servers_ipv4[kStunServerSlots];
  size_t num_stun_servers_ipv4;
  StunServer stun_servers_ipv6[kStunServerSlots];
  size_t num_stun_servers_ipv6;
  char gateway_lan_addr[kHolepunchAddrSize];
  UPNPUrls* gateway_urls;  // owned
  IGDdatas* gateway_data;  // owned; non-null means port mappings may exist
  int32_t gateway_status;
  bool upnp_mapped_ctrl;  // the gateway accepted the mapping of local_port_ctrl
  bool upnp_mapped_data;  // the gateway accepted the mapping of local_port_data
  Thread upnp_discovery_thread;
  std::atomic<bool> upnp_discovery_thread_running;
  uint8_t regist_value_a[16];
  uint8_t regist_value_b[16];
  uint8_t custom_data1[16];
  char console_addr[kHolepunchAddrSize];
  uint16_t console_port_ctrl;
  char local_addr[kHolepunchAddrSize];
  CURLSH* curl_share;  // owned
  Mutex curl_share_mutex;
  char* creator_text_2;        // owned; not read here
  char* creator_text_3;        // owned; not read here
  Thread notification_thread;  // the creator's producer of the queue
  std::atomic<bool> notification_thread_running;
  HolepunchNotificationQueue* notification_queue;  // owned
  bool stop;                                       // guarded by flag_mutex
  bool created;                                    // guarded by state_mutex
  bool cancel;                                     // guarded by flag_mutex; one-shot
  StopPipe creator_stop_pipe;
  StopPipe socket_stop_pipe;  // fired by finalisation to wake the producer
  Mutex notification_mutex;
  Cond notification_cond;       // signalled when a node is appended or a wait is canceled
  std::atomic<uint32_t> state;  // HolepunchSessionState bits, changed under state_mutex
  Mutex state_mutex;
  Mutex flag_mutex;
  Cond state_cond;
  int ipv4_sock;
  int ipv6_sock;
  int ctrl_sock;  // a taker sets it to -1
  int data_sock;  // a taker sets it to -1
  const Log* log;

  // What the creator supplies besides the record's own fields: the service's base address
  // ("https://host[:port]", owned), an optional CA file for its certificate (owned; null: the
  // system's store) and the time-outs (defaults above; tests shorten them).
  char* web_base_url;
  char* ca_file;
  uint32_t web_timeout_ms;
  uint32_t message_timeout_ms;
  uint32_t deletion_timeout_ms;
  uint32_t probe_round_ms;
  uint32_t probe_quiet_ms;
};

// The internet path's process-wide start (run by lib_init): its mutex and libcurl's global
// state. Unknown when either cannot be created. Later calls return Success.
ErrorCode holepunch_global_init();

// The internet path's process-wide mutex, for the record's creator; nothing in the core locks it.
Mutex* holepunch_global_mutex();

// The creator's first step: zeroes the record and sets up what holepunch_session_fini releases:
// the log, both stop pipes, the mutexes and conditions, the queue, the share handle, all sockets
// -1, the allocation increment -1 and the default time-outs. On failure nothing is left behind.
ErrorCode holepunch_session_init(HolepunchSession* session, const Log* log);

// The producer's step: appends a notification (taking over json and text) and wakes a wait.
// Memory when the node cannot be allocated (json and text are released then).
ErrorCode holepunch_session_push_notification(HolepunchSession* session, int32_t type, json_object* json,
                                              char* text);

// The owner's way to abandon the current wait: that wait returns Canceled and clears the flag.
void holepunch_session_cancel(HolepunchSession* session);
// Clears the cancel flag when it is set; true then (the check of every step that can be canceled).
bool holepunch_session_take_cancel(HolepunchSession* session);

// Leaves the web session, stops the threads, releases everything the record owns and closes its
// sockets. Runs once; the record's storage stays with the creator.
void holepunch_session_fini(HolepunchSession* session);

HolepunchRegistInfo holepunch_session_regist_info(const HolepunchSession* session);
void holepunch_session_console_addr(const HolepunchSession* session, char out[kHolepunchAddrSize]);
uint16_t holepunch_session_console_ctrl_port(const HolepunchSession* session);

// The address of the control (Ctrl) or data (Data) socket field, so that the caller uses and
// takes it over; null (with an error line) for any other type.
int* holepunch_session_socket(HolepunchSession* session, HolepunchPortType type);

// Logs "Holepunch session state: %d = [ ✅INIT ... ]" at verbose level.
void holepunch_session_print_state(const HolepunchSession* session);

// Sets state bits under the state mutex.
void holepunch_session_set_state(HolepunchSession* session, uint32_t bits);

// Waits for the first queued notification whose type has a bit in type_mask; it stays queued.
// Success, Canceled, or Timeout once timeout_ms have passed since the call, however many other
// notifications arrived meanwhile.
ErrorCode wait_for_notification(HolepunchSession* session, int32_t type_mask, uint64_t timeout_ms,
                                HolepunchNotification** out);

// Waits for the next session message whose action is in action_mask; it stays queued and the
// message points at it. Messages of other actions are logged and removed; a TERMINATE ends the
// wait with Canceled; a notification that cannot be parsed fails this and every later wait.
ErrorCode wait_for_session_message(HolepunchSession* session, int32_t action_mask, SessionMessage** out);

// Unlinks a node and releases it; under the notification mutex.
void holepunch_session_remove_notification(HolepunchSession* session, HolepunchNotification* node);

}  // namespace core
