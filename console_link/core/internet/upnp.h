// UPnP port mappings on the local Internet gateway (miniupnpc): a permanent UDP mapping of the
// offer socket's port, the gateway's external IPv4 address, and the removal of the mappings when
// the hole-punching session ends.
//
// The gateway's records come from the session's creator (its UPnP discovery): gateway_urls is a
// UPNPUrls allocated with malloc and filled by miniupnpc, gateway_data an IGDdatas allocated with
// malloc; finalisation releases both.
#pragma once

#include <cstdint>

#include "console_link/core/base/log.h"
#include "console_link/core/internet/holepunch_session.h"

namespace core {

inline constexpr char kUpnpMappingDescription[] = "Tessavane Streaming";

// Asks the gateway to map UDP external_port to internal_port of lan_address, with no remote host
// and an unlimited lease. False (logged) when the gateway refuses or cannot be reached.
bool upnp_add_udp_port_mapping(const Log* log, const UPNPUrls* urls, const IGDdatas* data,
                               const char* lan_address, uint16_t internal_port, uint16_t external_port);

// The gateway's external IPv4 address in dotted notation (address holds at least 16 bytes).
bool upnp_get_external_ip(const Log* log, const char* control_url, const IGDdatas* data, char* address);

// Finalisation's part: deletes the mappings of the control and the data port that the gateway
// accepted (never one it refused: that port may be mapped for another host), then releases the
// gateway records.
void upnp_remove_session_mappings(HolepunchSession* session);

}  // namespace core
