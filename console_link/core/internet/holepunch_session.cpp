/*
 * Carries one connection attempt's record from set-up to teardown and queues the notifications
 * that drive it. A producer thread appends nodes at the rear of a linked list, and the waits scan
 * from the front and leave a match queued until it is removed explicitly. notification_mutex
 * guards the list, flag_mutex the cancel and stop flags, and state_mutex the changes of the state
 * bits. Where two of them are held together, notification_mutex is taken first and flag_mutex
 * second. Teardown asks the web service for deletion while the producer still runs, then joins the
 * threads, and only then releases what they use.
 */
#include "console_link/core/internet/holepunch_session.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "console_link/core/base/monotonic_clock.h"
#include "console_link/core/internet/holepunch_web.h"
#include "console_link/core/internet/upnp.h"

namespace core {

namespace {

// Usable only after holepunch_global_init has succeeded; holepunch_global_mutex hands out its
// address without checking that.
Mutex g_holepunch_mutex;
// A plain flag without a lock, so the first holepunch_global_init has to finish before another
// thread may call it.
bool g_holepunch_started = false;

// Pairs one state bit with its label. A bit without an entry would still count in the printed
// number but show no name, so a new state bit needs a row in the table below.
struct StateName {
  uint32_t bit;
  const char* name;
};

// The order of the state line: DELETED third, after WS_OPEN.
constexpr StateName kStateNames[] = {
    {kHolepunchInit, "INIT"},
    {kHolepunchWsOpen, "WS_OPEN"},
    {kHolepunchDeleted, "DELETED"},
    {kHolepunchCreated, "CREATED"},
    {kHolepunchStarted, "STARTED"},
    {kHolepunchClientJoined, "CLIENT_JOINED"},
    {kHolepunchDataSent, "DATA_SENT"},
    {kHolepunchConsoleJoined, "CONSOLE_JOINED"},
    {kHolepunchCustomData1Received, "CUSTOMDATA1_RECEIVED"},
    {kHolepunchCtrlOfferReceived, "CTRL_OFFER_RECEIVED"},
    {kHolepunchCtrlOfferSent, "CTRL_OFFER_SENT"},
    {kHolepunchCtrlConsoleAccepted, "CTRL_CONSOLE_ACCEPTED"},
    {kHolepunchCtrlClientAccepted, "CTRL_CLIENT_ACCEPTED"},
    {kHolepunchCtrlEstablished, "CTRL_ESTABLISHED"},
    {kHolepunchDataOfferReceived, "DATA_OFFER_RECEIVED"},
    {kHolepunchDataOfferSent, "DATA_OFFER_SENT"},
    {kHolepunchDataConsoleAccepted, "DATA_CONSOLE_ACCEPTED"},
    {kHolepunchDataClientAccepted, "DATA_CLIENT_ACCEPTED"},
    {kHolepunchDataEstablished, "DATA_ESTABLISHED"},
};

// The kind of data is ignored: look-ups and TLS sessions go through the one mutex that was set as
// the share's user data.
void share_lock(CURL*, curl_lock_data, curl_lock_access, void* user) {
  mutex_lock(static_cast<Mutex*>(user));
}
void share_unlock(CURL*, curl_lock_data, void* user) { mutex_unlock(static_cast<Mutex*>(user)); }

// Name look-ups and TLS sessions are shared by the session's requests.
CURLSH* share_create(Mutex* mutex) {
  CURLSH* share = curl_share_init();
  if (!share) return nullptr;
  // The mutex and both callbacks are in place before any data is shared. The chain stops at the
  // first option that fails, and the half-configured handle is then released.
  if (curl_share_setopt(share, CURLSHOPT_USERDATA, mutex) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, share_lock) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, share_unlock) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    curl_share_cleanup(share);
    return nullptr;
  }
  return share;
}

// Releases the JSON reference and the text along with the node, so the node must already be out of
// the list.
void free_notification(HolepunchNotification* node) {
  json_object_put(node->json);
  std::free(node->text);
  std::free(node);
}

// Unlinks a node; the notification mutex is held.
void unlink_notification(HolepunchNotificationQueue* queue, HolepunchNotification* node) {
  // The list is singly linked, so the predecessor is tracked on the way. A node that isn't in the
  // list is neither changed nor freed.
  HolepunchNotification* previous = nullptr;
  for (HolepunchNotification* it = queue->front; it; previous = it, it = it->next) {
    if (it != node) continue;
    if (previous)
      previous->next = node->next;
    else
      queue->front = node->next;
    // Removing B from A, B leaves A as the rear. Removing a sole node makes both front and rear
    // null, which the next push needs to recognise the empty queue.
    if (queue->rear == node) queue->rear = previous;
    free_notification(node);
    return;
  }
}

// Descriptor 0 is valid, so only negative values count as closed. Storing -1 afterwards makes a
// second call harmless.
void close_socket(int* socket) {
  if (*socket >= 0) close(*socket);
  *socket = -1;
}

// Takes the pointer's address so that it can be nulled after the release; a repeated call then
// frees null, which does nothing.
template <typename T>
void free_pointer(T** pointer) {
  std::free(*pointer);
  *pointer = nullptr;
}

void free_text(char** text) { free_pointer(text); }

}  // namespace

ErrorCode holepunch_global_init() {
  if (g_holepunch_started) return ErrorCode::Success;
  if (mutex_init(&g_holepunch_mutex, false) != ErrorCode::Success) return ErrorCode::Unknown;
  // libcurl's global state is set up here, before any thread makes a request.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    // Undone so that a later call can start again from the beginning, as the started flag is still
    // false.
    mutex_fini(&g_holepunch_mutex);
    return ErrorCode::Unknown;
  }
  // Set only after both parts are up, so a failed call is retried in full by the next one.
  g_holepunch_started = true;
  return ErrorCode::Success;
}

Mutex* holepunch_global_mutex() { return &g_holepunch_mutex; }

ErrorCode holepunch_session_init(HolepunchSession* session, const Log* log) {
  // Constructs the record in the caller's raw storage with every member zeroed. Anything the
  // storage owned before would be lost, so a live record must not be passed.
  new (session) HolepunchSession{};
  session->log = log;
  // Zero would name a real descriptor, and teardown would close it.
  session->ipv4_sock = session->ipv6_sock = session->ctrl_sock = session->data_sock = -1;
  session->stun_allocation_increment = -1;
  session->web_timeout_ms = kHolepunchWebTimeoutMs;
  session->message_timeout_ms = kHolepunchMessageTimeoutMs;
  session->deletion_timeout_ms = kHolepunchDeletionTimeoutMs;
  session->probe_round_ms = kHolepunchProbeRoundMs;
  session->probe_quiet_ms = kHolepunchProbeQuietMs;

  // The set-up steps in order, each with its undoing; a failure undoes the steps before it.
  struct Step {
    // Both lambdas capture the record by reference and run only inside this call. A failing init
    // has to clean up after itself, because its own fini isn't run.
    std::function<ErrorCode()> init;
    std::function<void()> fini;
  };
  const Step steps[] = {
      {[&] { return stop_pipe_init(&session->creator_stop_pipe); },
       [&] { stop_pipe_fini(&session->creator_stop_pipe); }},
      {[&] { return stop_pipe_init(&session->socket_stop_pipe); },
       [&] { stop_pipe_fini(&session->socket_stop_pipe); }},
      {[&] { return mutex_init(&session->notification_mutex, false); },
       [&] { mutex_fini(&session->notification_mutex); }},
      {[&] { return cond_init(&session->notification_cond); },
       [&] { cond_fini(&session->notification_cond); }},
      {[&] { return mutex_init(&session->state_mutex, false); }, [&] { mutex_fini(&session->state_mutex); }},
      {[&] { return mutex_init(&session->flag_mutex, false); }, [&] { mutex_fini(&session->flag_mutex); }},
      {[&] { return cond_init(&session->state_cond); }, [&] { cond_fini(&session->state_cond); }},
      {[&] { return mutex_init(&session->curl_share_mutex, true); },
       [&] { mutex_fini(&session->curl_share_mutex); }},
      {[&] {
         session->notification_queue =
             static_cast<HolepunchNotificationQueue*>(std::calloc(1, sizeof(HolepunchNotificationQueue)));
         return session->notification_queue ? ErrorCode::Success : ErrorCode::Memory;
       },
       [&] { free_pointer(&session->notification_queue); }},
      {[&] {
         // Last in the list, so no later step can fail and its undoing stays empty. It also needs
         // curl_share_mutex, which is set up two steps earlier.
         session->curl_share = share_create(&session->curl_share_mutex);
         return session->curl_share ? ErrorCode::Success : ErrorCode::Unknown;
       },
       [] {}},
  };
  // Counts the finished steps. If the queue allocation, the ninth step, fails, done is 8 and the
  // undoing runs from curl_share_mutex back to creator_stop_pipe.
  size_t done = 0;
  for (const Step& step : steps) {
    const ErrorCode err = step.init();
    if (err != ErrorCode::Success) {
      while (done > 0) steps[--done].fini();
      return err;
    }
    done++;
  }
  return ErrorCode::Success;
}

ErrorCode holepunch_session_push_notification(HolepunchSession* session, int32_t type, json_object* json,
                                              char* text) {
  // Allocated before the lock is taken, which keeps the locked part short. The zeroed memory gives
  // the node the null next pointer that a new rear needs.
  auto* node = static_cast<HolepunchNotification*>(std::calloc(1, sizeof(HolepunchNotification)));
  if (!node) {
    // The caller has given up json and text whatever the result, so they are released here too and
    // the caller must not touch them again.
    json_object_put(json);
    std::free(text);
    return ErrorCode::Memory;
  }
  node->type = type;
  node->json = json;
  node->text = text;
  mutex_lock(&session->notification_mutex);
  HolepunchNotificationQueue* queue = session->notification_queue;
  // A null rear means an empty queue, and the node then becomes the front as well.
  if (queue->rear)
    queue->rear->next = node;
  else
    queue->front = node;
  queue->rear = node;
  cond_signal(&session->notification_cond);
  mutex_unlock(&session->notification_mutex);
  return ErrorCode::Success;
}

// Reads and clears the flag in one locked section, so a single cancel is consumed by a single
// check and can't end two waits.
bool holepunch_session_take_cancel(HolepunchSession* session) {
  mutex_lock(&session->flag_mutex);
  const bool canceled = session->cancel;
  session->cancel = false;
  mutex_unlock(&session->flag_mutex);
  return canceled;
}

void holepunch_session_cancel(HolepunchSession* session) {
  mutex_lock(&session->flag_mutex);
  session->cancel = true;
  // flag_mutex is released before notification_mutex is taken. Holding both here would reverse the
  // order used in wait_for_notification and could deadlock.
  mutex_unlock(&session->flag_mutex);
  // Signalled under the notification mutex, so a wait between its checks and its sleep sees it.
  mutex_lock(&session->notification_mutex);
  cond_signal(&session->notification_cond);
  mutex_unlock(&session->notification_mutex);
}

// The node is freed as well, so pointers to it, including a message's notification field, are dead
// afterwards.
void holepunch_session_remove_notification(HolepunchSession* session, HolepunchNotification* node) {
  mutex_lock(&session->notification_mutex);
  unlink_notification(session->notification_queue, node);
  mutex_unlock(&session->notification_mutex);
}

void holepunch_session_fini(HolepunchSession* session) {
  if (!session) return;
  const Log* log = session->log;

  mutex_lock(&session->state_mutex);
  const bool created = session->created;
  mutex_unlock(&session->state_mutex);
  // The deletion is confirmed by a pushed notification, which only the running producer can
  // append. Without that thread the wait could only time out.
  if (created && session->notification_thread_running) {
    if (!delete_session(session))
      log_printf(log, kLogError,
                 "Couldn't remove our holepunch session gracefully from PlayStation servers.");
    HolepunchNotification* node = nullptr;
    // Waits even if the delete request failed, for at most deletion_timeout_ms. No outcome stops
    // the teardown; the branches below differ only in logging and in marking the state.
    const ErrorCode err =
        wait_for_notification(session, kHolepunchNotificationDeleted | kHolepunchNotificationMemberDeleted,
                              session->deletion_timeout_ms, &node);
    if (err == ErrorCode::Timeout) {
      log_printf(log, kLogError,
                 "holepunch_session_fini: Timed out waiting for holepunch session deletion notifications.");
    } else if (err != ErrorCode::Success) {
      log_printf(log, kLogError,
                 "holepunch_session_fini: Failed to wait for holepunch session deletion notifications.");
    } else if (node->type == kHolepunchNotificationDeleted ||
               node->type == kHolepunchNotificationMemberDeleted) {
      holepunch_session_set_state(session, kHolepunchDeleted);
      holepunch_session_print_state(session);
      log_printf(log, kLogInfo, "holepunch_session_fini: Holepunch session deleted.");
      holepunch_session_remove_notification(session, node);
    } else {
      log_printf(log, kLogError, "holepunch_session_fini: Got unexpected notification of type %d",
                 node->type);
    }
  }

  // The flag is set before the pipe fires, so a producer woken by the pipe finds it set. The join
  // has to come before the queue is freed, because the producer appends to it.
  if (session->notification_thread_running) {
    mutex_lock(&session->flag_mutex);
    session->stop = true;
    mutex_unlock(&session->flag_mutex);
    stop_pipe_stop(&session->socket_stop_pipe);
    thread_join(&session->notification_thread, nullptr);
    session->notification_thread_running = false;
  }
  if (session->upnp_discovery_thread_running) {
    log_printf(log, kLogInfo, "Waiting for UPnP discovery thread to finish...");
    // Discovery has to be over before the mappings are removed, so that the two don't run at the
    // same time.
    thread_join(&session->upnp_discovery_thread, nullptr);
    session->upnp_discovery_thread_running = false;
  }
  upnp_remove_session_mappings(session);

  // These texts are freed only now because the delete request above still used the header line,
  // the base address and the CA file.
  free_text(&session->header_line);
  free_text(&session->header_line_list);
  free_text(&session->creator_text);
  free_text(&session->creator_text_2);
  free_text(&session->creator_text_3);
  free_text(&session->web_base_url);
  free_text(&session->ca_file);
  // The share's callbacks lock curl_share_mutex, so the handle has to go before that mutex is
  // finalised at the end.
  if (session->curl_share) curl_share_cleanup(session->curl_share);
  session->curl_share = nullptr;

  mutex_lock(&session->notification_mutex);
  if (HolepunchNotificationQueue* queue = session->notification_queue) {
    while (queue->front) unlink_notification(queue, queue->front);
    std::free(queue);
    session->notification_queue = nullptr;
  }
  mutex_unlock(&session->notification_mutex);

  // Goes through all slots, whatever the counts say. Unused slots hold null from the zeroed
  // record, and freeing null does nothing.
  for (size_t i = 0; i < kStunServerSlots; i++) {
    free_text(&session->stun_servers_ipv4[i].host);
    free_text(&session->stun_servers_ipv6[i].host);
  }
  session->num_stun_servers_ipv4 = session->num_stun_servers_ipv6 = 0;

  // What an unfinished hole punching left: the offer, its candidates and its sockets, and any
  // established socket nobody took over.
  session_message_free(session->pending_offer);
  session->pending_offer = nullptr;
  std::free(session->pending_local_candidates);
  session->pending_local_candidates = nullptr;
  close_socket(&session->ipv4_sock);
  close_socket(&session->ipv6_sock);
  // A socket that was taken over reads -1 here and is left open for its new owner.
  close_socket(&session->ctrl_sock);
  close_socket(&session->data_sock);

  // The locks and pipes go last, after both threads have been joined and the queue has been
  // emptied under its mutex.
  stop_pipe_fini(&session->creator_stop_pipe);
  stop_pipe_fini(&session->socket_stop_pipe);
  cond_fini(&session->notification_cond);
  mutex_fini(&session->notification_mutex);
  cond_fini(&session->state_cond);
  mutex_fini(&session->state_mutex);
  mutex_fini(&session->flag_mutex);
  mutex_fini(&session->curl_share_mutex);
}

HolepunchRegistInfo holepunch_session_regist_info(const HolepunchSession* session) {
  HolepunchRegistInfo info{};
  std::memcpy(info.value_a, session->regist_value_a, sizeof(info.value_a));
  std::memcpy(info.value_b, session->regist_value_b, sizeof(info.value_b));
  std::memcpy(info.custom_data1, session->custom_data1, sizeof(info.custom_data1));
  // The copy length comes from the destination, so the record's array must be at least as long.
  // Both are 46 bytes now, from two separate constants that have to stay in step.
  std::memcpy(info.local_addr, session->local_addr, sizeof(info.local_addr));
  // Forces an end to the text even if the source fills its array; at most 45 characters remain.
  info.local_addr[sizeof(info.local_addr) - 1] = '\0';
  return info;
}

void holepunch_session_console_addr(const HolepunchSession* session, char out[kHolepunchAddrSize]) {
  std::memcpy(out, session->console_addr, kHolepunchAddrSize);
  out[kHolepunchAddrSize - 1] = '\0';
}

uint16_t holepunch_session_console_ctrl_port(const HolepunchSession* session) {
  return session->console_port_ctrl;
}

int* holepunch_session_socket(HolepunchSession* session, HolepunchPortType type) {
  switch (type) {
    case HolepunchPortType::Ctrl:
      return &session->ctrl_sock;
    case HolepunchPortType::Data:
      return &session->data_sock;
  }
  // Reached only when a number outside the enumeration was cast to the type.
  log_printf(session->log, kLogError, "chose an invalid holepunch port type!");
  return nullptr;
}

void holepunch_session_print_state(const HolepunchSession* session) {
  // Loaded once, so the number and the names in the line describe the same moment even if another
  // thread sets bits meanwhile. INIT, WS_OPEN and DELETED together give 1 + 2 + 262144 = 262147,
  // and no bits give "[ ]".
  const uint32_t state = session->state.load();
  std::string text = "[";
  for (const StateName& entry : kStateNames) {
    if (!(state & entry.bit)) continue;
    text += " \u2705";
    text += entry.name;
  }
  text += " ]";
  log_printf(session->log, kLogVerbose, "Holepunch session state: %d = %s", static_cast<int>(state),
             text.c_str());
}

// Bits are only added, never cleared. The field is atomic, so holepunch_session_print_state can
// read it without this mutex.
void holepunch_session_set_state(HolepunchSession* session, uint32_t bits) {
  mutex_lock(&session->state_mutex);
  session->state.fetch_or(bits);
  mutex_unlock(&session->state_mutex);
}

ErrorCode wait_for_notification(HolepunchSession* session, int32_t type_mask, uint64_t timeout_ms,
                                HolepunchNotification** out) {
  // One deadline for the whole call: notifications of other types wake the wait but never
  // restart its time.
  const uint64_t start_us = time_now_monotonic_us();
  mutex_lock(&session->notification_mutex);
  HolepunchNotification* examined = nullptr;  // the last node looked at in this call
  for (;;) {
    // Resumes behind the last node looked at, so a wake-up examines only new arrivals. A new call
    // starts at the front again and finds the same match until that node is removed.
    HolepunchNotification* node = examined ? examined->next : session->notification_queue->front;
    for (; node; node = node->next) {
      examined = node;
      if (node->type & type_mask) {
        log_printf(session->log, kLogVerbose, "wait_for_notification: Found notification of type %d",
                   node->type);
        // The node still belongs to the queue. The caller may use it without the lock only as long
        // as nobody removes it.
        mutex_unlock(&session->notification_mutex);
        *out = node;
        return ErrorCode::Success;
      }
    }
    // Checked after the scan, so a match already queued wins over a cancel, and the flag then
    // stays set for the next check. The time-out comes later still, so even a zero time-out finds
    // a queued match.
    if (holepunch_session_take_cancel(session)) {
      mutex_unlock(&session->notification_mutex);
      return ErrorCode::Canceled;
    }
    const uint64_t elapsed_ms = (time_now_monotonic_us() - start_us) / 1000;
    if (elapsed_ms >= timeout_ms) {
      log_printf(session->log, kLogError,
                 "wait_for_notification: Timed out waiting for holepunch session messages");
      mutex_unlock(&session->notification_mutex);
      return ErrorCode::Timeout;
    }
    // The check above guarantees a positive remainder: with 3000 ms allowed and 1200 ms gone, it
    // sleeps at most 1800 ms. The result isn't needed, because the loop checks queue, flag and
    // clock again after every wake-up.
    cond_timedwait(&session->notification_cond, &session->notification_mutex, timeout_ms - elapsed_ms);
  }
}

ErrorCode wait_for_session_message(HolepunchSession* session, int32_t action_mask, SessionMessage** out) {
  const Log* log = session->log;
  for (;;) {
    HolepunchNotification* node = nullptr;
    // Each pass gets the full message_timeout_ms, so every ignored message starts the time anew.
    ErrorCode err = wait_for_notification(session, kHolepunchNotificationSessionMessage,
                                          session->message_timeout_ms, &node);
    if (err == ErrorCode::Timeout) {
      log_printf(log, kLogError, "Timed out waiting for holepunch session message notification.");
      return err;
    }
    if (err != ErrorCode::Success) {
      log_printf(log, kLogError, "Failed to wait for holepunch session message notification.");
      return err;
    }
    // Catches a cancel that arrived while a match was being found. The node stays queued.
    if (holepunch_session_take_cancel(session)) return ErrorCode::Canceled;

    json_object* json = session_message_get_payload(log, node->json);
    SessionMessage* message = nullptr;
    err = session_message_parse(log, json, &message);
    // Drops only the payload reference; node->json stays with the queued node.
    json_object_put(json);
    if (err != ErrorCode::Success) {
      log_printf(log, kLogError, "Failed to parse holepunch session message");
      return err;
    }
    // Tested before the wanted actions, so a terminate ends the wait even if action_mask includes
    // its bit. Its node stays in the queue.
    if (message->action & kSessionMessageActionTerminate) {
      log_printf(log, kLogWarning, "Holepunch session received Terminate message, terminating %d",
                 message->action);
      session_message_free(message);
      return ErrorCode::Canceled;
    }
    if (message->action & action_mask) {
      // Lets the caller remove the notification once it has dealt with the message, which passes
      // to the caller here.
      message->notification = node;
      *out = message;
      return ErrorCode::Success;
    }
    log_printf(log, kLogVerbose, "Ignoring holepunch session message with action %d", message->action);
    session_message_free(message);
    // Without the removal the next pass would start at the front and find this same message again.
    holepunch_session_remove_notification(session, node);
  }
}

}  // namespace core
