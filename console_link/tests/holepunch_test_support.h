// What the hole-punching tests share: the descriptor count of the process, the creator's
// producer thread that moves the simulated web service's notifications into the record's queue,
// the creator's record on the simulated web service, hashed ids that are easy to tell apart and
// candidates as an offer lists them.
#pragma once

#include <dirent.h>
#include <json-c/json.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "console_link/core/base/thread.h"
#include "console_link/core/internet/holepunch_session.h"
#include "testing/console_sim/notification_feed.h"
#include "testing/console_sim/probe_message.h"

inline size_t openDescriptors() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) count++;
    closedir(dir);
  }
  return count;
}

// The descriptor count once the simulated web service has closed its side of the client's
// connections (it notices their end a moment later, on its own thread); after 5 s, whatever it is.
inline size_t settledDescriptors(size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t count = openDescriptors();
  while (count > expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = openDescriptors();
  }
  return count;
}

// The creator's producer thread: runs until finalisation fires the socket stop pipe.
struct NotificationProducer {
  core::HolepunchSession* session;
  sim::NotificationFeed* feed;
};

inline void* produceNotifications(void* arg) {
  auto* producer = static_cast<NotificationProducer*>(arg);
  core::HolepunchSession* session = producer->session;
  while (auto n = producer->feed->waitNext(session->socket_stop_pipe.fds[0])) {
    core::holepunch_session_push_notification(session, n->type, json_tokener_parse(n->json.c_str()),
                                              strdup(n->raw().c_str()));
  }
  return nullptr;
}

// The creator's part of the record on the simulated web service: the service's address and CA,
// a web session, the client's sid and hashed id, short waits, and the producer thread that
// `producer` (which must outlive the record's finalisation) runs. The record's finalisation
// stops the producer.
struct CreatorRecord {
  std::string baseUrl;
  std::string caFile;
  uint16_t sid = 0x1234;
  std::array<uint8_t, 20> hashedId{};
  uint32_t messageTimeoutMs = 1500;
  uint32_t probeRoundMs = 50;
  uint32_t probeQuietMs = 300;
};

inline core::ErrorCode startCreatorRecord(core::HolepunchSession* session, const core::Log* log,
                                          const CreatorRecord& settings, sim::NotificationFeed* feed,
                                          NotificationProducer* producer) {
  core::ErrorCode err = core::holepunch_session_init(session, log);
  if (err != core::ErrorCode::Success) return err;
  session->web_base_url = strdup(settings.baseUrl.c_str());
  session->ca_file = strdup(settings.caFile.c_str());
  session->header_line = strdup("Authorization: Bearer web-secret-7f3a");
  std::strcpy(session->session_id, "6f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b");
  session->web_timeout_ms = 2000;
  session->message_timeout_ms = settings.messageTimeoutMs;
  session->deletion_timeout_ms = 100;
  session->probe_round_ms = settings.probeRoundMs;
  session->probe_quiet_ms = settings.probeQuietMs;
  session->sid_local = settings.sid;
  std::memcpy(session->hashed_id_local, settings.hashedId.data(), core::kHashedIdSize);
  session->local_req_id = 10;
  *producer = {session, feed};
  err = core::thread_create(&session->notification_thread, produceNotifications, producer);
  session->notification_thread_running = err == core::ErrorCode::Success;
  return err;
}

// 20 bytes counting up from `first`.
inline std::array<uint8_t, 20> countingHashedId(uint8_t first) {
  std::array<uint8_t, 20> id{};
  for (size_t i = 0; i < id.size(); i++) id[i] = static_cast<uint8_t>(first + i);
  return id;
}

// A candidate at address:port with the mapped address an offer gives it ("0.0.0.0", port 0).
inline core::Candidate probeCandidate(core::CandidateType type, const std::string& address, uint16_t port) {
  core::Candidate c{};
  c.type = type;
  std::snprintf(c.addr, sizeof c.addr, "%s", address.c_str());
  std::snprintf(c.addr_mapped, sizeof c.addr_mapped, "0.0.0.0");
  c.port = port;
  return c;
}

// The exchange's sids and hashed ids, as both OFFERs have given them to the client's record.
inline void setExchangeIds(core::HolepunchSession& session, const sim::ProbeIds& ids) {
  std::memcpy(session.hashed_id_local, ids.clientHashedId.data(), core::kHashedIdSize);
  std::memcpy(session.hashed_id_console, ids.consoleHashedId.data(), core::kHashedIdSize);
  session.sid_local = ids.clientSid;
  session.sid_console = ids.consoleSid;
}
