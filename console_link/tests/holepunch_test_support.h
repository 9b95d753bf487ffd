// What the hole-punching tests share: the descriptor count of the process, the creator's
// producer thread that moves the simulated web service's notifications into the record's queue,
// hashed ids that are easy to tell apart and candidates as an offer lists them.
#pragma once

#include <dirent.h>
#include <json-c/json.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "console_link/core/holepunch_session.h"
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
