// The candidates of a session's pending OFFER as (type, address, port), for comparing whole lists.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "console_link/core/internet/holepunch_session.h"

struct OfferCandidate {
  int32_t type;
  std::string addr;
  uint16_t port;
  // All three fields must match, so the same address with another type or port counts as a
  // different candidate.
  bool operator==(const OfferCandidate&) const = default;
};

// Lets a failed comparison print the candidates in readable form.
inline std::ostream& operator<<(std::ostream& out, const OfferCandidate& c) {
  return out << "{" << c.type << " " << c.addr << ":" << c.port << "}";
}

// The session must have a pending offer with a connection request, as neither pointer is checked.
// Candidates keep their order, and the addresses are copied into strings.
inline std::vector<OfferCandidate> offeredCandidates(const core::HolepunchSession& session) {
  std::vector<OfferCandidate> list;
  const core::ConnectionRequest* request = session.pending_offer->conn_request;
  for (uint64_t i = 0; i < request->num_candidates; i++)
    list.push_back({request->candidates[i].type, request->candidates[i].addr, request->candidates[i].port});
  return list;
}
